/*
 * ZarnAccess_Replay: the access row of a replayed raw-data file. It is opened
 * from its file and has no board: it neither starts, stops, triggers nor
 * calibrates one, has no counters or registers to read, and the board's own
 * commands are the recorded family's row's (ZarnAccess_OfBoard). Its reads
 * log as the board layer's read path, its rewind as its acquisition control.
 */
#include "ZarnBoardAccess.h"

#include "DravikLog.h"
#include "ZarnBoard_GENERIC.h"
#include "ZarnROBuffDumperRecords.h"

/* A row names every field of ZarnBoardAccess_t: one it leaves out fails the build. */
#pragma GCC diagnostic error "-Wmissing-field-initializers"

namespace {

/* One data record of the file; its end signals the end of the run. */
int readReplay(c_Digitizer_t* d) {
    int code = c_bdreadrecord(&d->reader, &d->roBuffer, d->descriptor.FamilyCode);
    if (code == BD_END_OF_FILE)
        code = GENERIC_SignalEndOfRun(d);
    if (code != 0) {
        d->roBuffer.ROBytes = 0;
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericRead, d, C_LOG_ERROR, "GENERIC_ReadData_File exits with error %i",
                         code);
    }
    return code;
}

/* Back to the file's first data record. */
int rewindReplay(c_Digitizer_t* d) {
    if (c_bdrewind(&d->reader) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR,
                         "Can't move the replayed file back to its first data record.");
        return DPPL_ERR_READ_DATA;
    }
    return 0;
}

/* The recorded triggers are in the file: there is no board to trigger. */
int triggerNoChannel(c_Digitizer_t*, int32_t) { return 0; }

} // namespace

const ZarnBoardAccess_t ZarnAccess_Replay = {
    .name = "replayed file",
    .opening = ZarnAccess_OpenedFromFile,
    .reset = ZarnAccess_NotSupported,
    .clear = ZarnAccess_Nothing,
    .start = ZarnAccess_Nothing,
    .stop = ZarnAccess_Nothing,
    .rewind = rewindReplay,
    .drainsAfterStop = false,
    .flushesWhenIdle = false,
    .startOpensRunGates = false,
    .softwareTrigger = ZarnAccess_Nothing,
    .calibrate = ZarnAccess_Nothing,
    .boardStatus = true,
    .startChannel = ZarnAccess_ChannelNotSupported,
    .stopChannel = ZarnAccess_ChannelNotSupported,
    .channelSoftwareTrigger = triggerNoChannel,
    .channelAutoSet = false,
    .readRegister = ZarnAccess_ReadRegisterNotSupported,
    .writeRegister = ZarnAccess_WriteRegisterNotSupported,
    .hvRangeFromControl = false,
    .read = readReplay,
    .readFlushed = ZarnAccess_NotSupported,
    .readTimeCounters = ZarnAccess_TimeCountersNotSupported,
    .allocReadout = ZarnAccess_AllocReadoutNotSupported,
    .readoutAllocator = ROBUF_ALLOC_LIBRARY,
};
