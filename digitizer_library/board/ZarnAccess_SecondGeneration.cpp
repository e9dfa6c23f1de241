/*
 * ZarnAccess_SecondGeneration: the access row of the second-generation
 * families, which have no board layer: a record of one (a replay the open
 * refuses once its buffers are made) reads and commands nothing. Its start
 * and stop go through the board's steps and fail at the board's own; its
 * channels go through their run parameters, as a live board's.
 */
#include "ZarnBoardAccess.h"

#include "DravikLog.h"
#include "ZarnBoard_GENERIC.h"

/* A row names every field of ZarnBoardAccess_t: one it leaves out fails the build. */
#pragma GCC diagnostic error "-Wmissing-field-initializers"

namespace {

int startSecondGeneration(c_Digitizer_t* d) { return GENERIC_StartBoard(d, ZarnAccess_NotSupported); }

int refuseStop(c_Digitizer_t* d) {
    DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR, "Error stopping acquisition: %i",
                     DPPL_ERR_NOT_SUPPORTED);
    return DPPL_ERR_DIGITIZER_API;
}

int stopSecondGeneration(c_Digitizer_t* d) { return GENERIC_StopBoard(d, refuseStop); }

} // namespace

const ZarnBoardAccess_t ZarnAccess_SecondGeneration = {
    .name = "second-generation board",
    .opening = ZarnAccess_OpenedFromFile,
    .reset = ZarnAccess_NotSupported,
    .clear = ZarnAccess_NotSupported,
    .start = startSecondGeneration,
    .stop = stopSecondGeneration,
    .rewind = ZarnAccess_Nothing,
    .drainsAfterStop = true,
    .flushesWhenIdle = false,
    .startOpensRunGates = false,
    .softwareTrigger = ZarnAccess_NotSupported,
    .calibrate = ZarnAccess_NotSupported,
    .boardStatus = false,
    .startChannel = _startSingleChannel,
    .stopChannel = _stopSingleChannel,
    .channelSoftwareTrigger = ZarnAccess_ChannelNotSupported,
    .channelAutoSet = false,
    .readRegister = ZarnAccess_ReadRegisterNotSupported,
    .writeRegister = ZarnAccess_WriteRegisterNotSupported,
    .hvRangeFromControl = false,
    .read = ZarnAccess_NotSupported,
    .readFlushed = ZarnAccess_NotSupported,
    .readTimeCounters = ZarnAccess_TimeCountersNotSupported,
    .allocReadout = ZarnAccess_AllocReadoutNotSupported,
    .readoutAllocator = ROBUF_ALLOC_LIBRARY,
};
