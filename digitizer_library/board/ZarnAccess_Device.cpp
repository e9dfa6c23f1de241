/*
 * ZarnAccess_Device: the access row of the register-level device (family
 * 8560, DPP code 142), reached through its own layer (CBoard_Morvane*: the
 * device table, its board and channel commands, its block read and time
 * sums) and its link. The open's buffers log as the board layer's open.
 */
#include "ZarnBoardAccess.h"

#include <math.h>

#include "CBoard_Morvane.h"
#include "DravikLog.h"
#include "ZarnBoard_GENERIC.h"
#include "ZarnParameters.h"
#include "ZarnRecordMemory.h"

/* A row names every field of ZarnBoardAccess_t: one it leaves out fails the build. */
#pragma GCC diagnostic error "-Wmissing-field-initializers"

namespace {

/* The device is found without connection parameters. */
int openDevice(c_Digitizer_t* d, const c_ConnParams_t*) { return MORVANE_OpenRecordDevice(d); }

/* The largest value a parameter may take, rounded up to a whole number. */
bool parameterCeilMax(c_Digitizer_t* d, int32_t code, const char* name, double* out) {
    c_Parameter_t* p = c_pfind(d, code);
    if (p == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't find %s.", name);
        return false;
    }
    *out = ceil(p->max);
    return true;
}

/* Fixed-size buffers of the device, sized from the largest values its
 * parameters allow. */
int allocateFixedBuffers(c_Digitizer_t* d) {
    double nablt = 0, aggr = 0, reclen = 0;
    if (!parameterCeilMax(d, DPPL_PARAM_NABLT, "DPPL_PARAM_NABLT", &nablt) ||
        !parameterCeilMax(d, DPPL_PARAM_EVENTAGGR, "DPPL_PARAM_EVENTAGGR", &aggr))
        return DPPL_ERR_NULL_ARGUMENT;
    c_Parameter_t* rec = c_pfind(d, DPPL_PARAM_RECLEN);
    if (rec == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Can't find DPPL_PARAM_RECLEN.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    reclen = ceil(rec->max / d->descriptor.SamplePeriod);
    uint32_t events = (uint32_t)(int64_t)nablt * (uint32_t)(int64_t)aggr;
    int code = _bfixedalloc(d, 0x100000u, events, 1, (uint32_t)reclen);
    if (code != 0) {
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "From %s: %s", "c_bfixedealloc", c_decodeError(code));
        DRAVIK_BOARD_LOG(DravikLog::BoardGeneric, d, C_LOG_ERROR, "Error in c_bfixedealloc: %i", code);
    }
    return code;
}

int closeDevice(c_Digitizer_t* d) { return XMOR_DGTZ_CloseDigitizer(d->handle); }

int clearDevice(c_Digitizer_t* d) { return XMOR_DGTZ_ClearData(d->handle); }

int startDevice(c_Digitizer_t* d) { return GENERIC_StartBoard(d, MORVANE_BoardStart); }

int stopDevice(c_Digitizer_t* d) { return GENERIC_StopBoard(d, MORVANE_BoardStop); }

/* A replay of the device has no device: only the record's channel state
 * changes, and a channel trigger has nothing to reach. */
int startDeviceChannel(c_Digitizer_t* d, int32_t channel) { return d->replay ? 0 : MORVANE_ChannelStart(d, channel); }

int triggerDeviceChannel(c_Digitizer_t* d, int32_t channel) {
    return d->replay ? 0 : MORVANE_ChannelSWTrigger(d, channel);
}

int stopDeviceChannel(c_Digitizer_t* d, int32_t channel) {
    return XMOR_DGTZ_StopChannelAcquisition(d->handle, (uint32_t)channel);
}

/* The device's sums, taken on every read. */
int readDeviceTimeCounters(c_Digitizer_t* d, const ZarnTimeCounters_t*, int32_t channel, uint64_t* realTime,
                           uint64_t* deadTime) {
    return MORVANE_GetRealtimeAndDeadtime(d, channel, realTime, deadTime);
}

} // namespace

/* The device needs no calibration before a start and has no manual flush
 * (its board definition names none), so nothing is read after an idle one. */
const ZarnBoardAccess_t ZarnAccess_Device = {
    .name = "register-level device",
    .opening =
        {
            .open = openDevice,
            .prepare = MORVANE_PrepareRecord,
            .readInformation = MORVANE_ReadBoardInformation,
            .finishOpen = allocateFixedBuffers,
            .undoOpen = MORVANE_CloseRecordDevice,
            .checkBoard = ZarnAccess_CheckNotSupported,
            .close = closeDevice,
        },
    .reset = MORVANE_BoardReset,
    .clear = clearDevice,
    .start = startDevice,
    .stop = stopDevice,
    .rewind = ZarnAccess_Nothing,
    .drainsAfterStop = true,
    .flushesWhenIdle = true,
    .startOpensRunGates = false,
    .softwareTrigger = MORVANE_SWTrigger,
    .calibrate = ZarnAccess_Nothing,
    .boardStatus = true,
    .startChannel = startDeviceChannel,
    .stopChannel = stopDeviceChannel,
    .channelSoftwareTrigger = triggerDeviceChannel,
    .channelAutoSet = true,
    .readRegister = ZarnAccess_ReadLinkRegister,
    .writeRegister = ZarnAccess_WriteLinkRegister,
    .hvRangeFromControl = true,
    .read = XMOR_DGTZ_ReadData,
    .readFlushed = ZarnAccess_NotSupported,
    .readTimeCounters = readDeviceTimeCounters,
    .allocReadout = GENERIC_AccessAllocDeviceReadout,
    .readoutAllocator = ROBUF_ALLOC_LIBRARY,
};
