/*
 * ZarnAccess_Live: the access row of a live board, reached through the
 * digitizer-access layer (ZarnDigitizer: open, information, board commands,
 * the flushed read) and its link (ZarnComm: registers, interrupt wait and
 * block reads). Its messages keep the board layer's modules they have always
 * been logged under: the open's, the acquisition control's, the read path's.
 */
#include "ZarnBoardAccess.h"

#include <stddef.h>
#include <string.h>

#include "DravikLog.h"
#include "ZarnBoard_GENERIC.h"
#include "ZarnComm.h"
#include "ZarnDigitizer.h"
#include "ZarnFirmwareTable.h"
#include "ZarnTypes_Status.h"

/* A row names every field of ZarnBoardAccess_t: one it leaves out fails the build. */
#pragma GCC diagnostic error "-Wmissing-field-initializers"

static_assert(sizeof(ZARN_DGTZ_BoardInfo_t) == DPPL_BOARD_INFO_SIZE, "board information is the descriptor's head");
// Together with the assertion above, this lets ZarnAccess_ReadLiveInformation copy the board
// information over the start of the descriptor: the copy fills exactly the fields before DPPCode
// and none after.
static_assert(offsetof(c_BoardDescriptor_t, DPPCode) == DPPL_BOARD_INFO_SIZE,
              "descriptor head is the board information");

namespace {

// Cap on the words one block read may ask for: 0x200000 words of 4 bytes is 8,388,608 bytes per
// call, however large the readout buffer is.
constexpr uint32_t kMaxBlockWords = 0x200000;
// How long readLive waits for the board's interrupt; a timeout is not an error, it only means
// there is nothing to read this time.
constexpr uint32_t kIrqWaitMs = 100;

/* ------------------------------------------------------------------- open */

int openLink(const c_ConnParams_t* params, int* handle) {
    // A network link is addressed by its address string, any other link type by a pointer to its
    // link number.
    const void* linkArg =
        params->linkType == ZARN_DGTZ_LINK_NETWORK ? (const void*)params->address : (const void*)&params->linkNumber;
    return ZARN_DGTZ_OpenDigitizer2(params->linkType, linkArg, params->node, params->vmeBase, handle);
}

// The handle is stored as -1 when the open fails, so undoLiveOpen later knows there is nothing to
// close.
int openLive(c_Digitizer_t* d, const c_ConnParams_t* params) {
    int handle = -1;
    int code = openLink(params, &handle);
    d->handle = code == 0 ? handle : -1;
    return code;
}

// Any failure to get the information is reported as DPPL_ERR_DIGITIZER_API; the reserved fields
// are cleared only after a successful copy.
int readLiveInformation(c_Digitizer_t* d) {
    int code = ZarnAccess_ReadLiveInformation(d->handle, &d->descriptor);
    if (code != 0) {
        DRAVIK_LOG(DravikLog::BoardGeneric, C_LOG_ERROR, "Error in ZARN_DGTZ_GetInfo: %i", code);
        return DPPL_ERR_DIGITIZER_API;
    }
    clearReservedFields(&d->descriptor);
    return 0;
}

// Closes only a handle that openLive actually obtained.
void undoLiveOpen(c_Digitizer_t* d) {
    if (d->handle >= 0)
        ZARN_DGTZ_CloseDigitizer(d->handle);
}

// Uses a handle of its own, not a digitizer's, so a board can be checked without being opened:
// open, read the information into the caller's descriptor, close. An already-open board gets its
// own error code, and the handle is closed on every path after a successful open.
int checkLive(const c_ConnParams_t* params, c_BoardDescriptor_t* descriptor) {
    int handle = -1;
    int result = openLink(params, &handle);
    if (result != 0) {
        DRAVIK_LOG(DravikLog::DPPLayer, C_LOG_ERROR,
                   "Error checking board: ZARN_DGTZ_OpenDigitizer failed with error %d.", result);
        return result == ZARN_DGTZ_AlreadyOpen ? DPPL_ERR_DIGITIZER_ALREADY_OPEN : DPPL_ERR_OPEN_DIGITIZER;
    }
    result = ZarnAccess_ReadLiveInformation(handle, descriptor);
    if (result != 0) {
        ZARN_DGTZ_CloseDigitizer(handle);
        DRAVIK_LOG(DravikLog::DPPLayer, C_LOG_ERROR, "Error checking board: ZARN_DGTZ_GetInfo failed with error %d.",
                   result);
        return DPPL_ERR_DIGITIZER_API;
    }
    // A failed close is still an error here, even though the descriptor has already been filled.
    result = ZARN_DGTZ_CloseDigitizer(handle);
    if (result != 0) {
        DRAVIK_LOG(DravikLog::DPPLayer, C_LOG_ERROR,
                   "Error checking board: ZARN_DGTZ_CloseDigitizer failed with error %d.", result);
        return DPPL_ERR_DIGITIZER_API;
    }
    return DPPL_OK;
}

// Returns the access layer's code as it is, unlike reset, start and stop, which map failures to
// library codes.
int closeLive(c_Digitizer_t* d) { return ZARN_DGTZ_CloseDigitizer(d->handle); }

/* -------------------------------------------------------- board commands */

int resetLive(c_Digitizer_t* d) {
    // Any nonzero code from the reset is reported and becomes DPPL_ERR_DIGITIZER_API.
    int outside = ZARN_DGTZ_Reset(d->handle);
    if (outside != 0) {
        DRAVIK_BOARD_LOG(DravikLog::DPPLayer, d, C_LOG_ERROR, "error %i in ZARN_DGTZ_Reset()", outside);
        return DPPL_ERR_DIGITIZER_API;
    }
    return 0;
}

/* The board-access code, unchanged. */
int clearLive(c_Digitizer_t* d) { return ZARN_DGTZ_ClearData(d->handle); }

// The board's own start step, which GENERIC_StartBoard runs as part of its start sequence.
int startLiveBoard(c_Digitizer_t* d) {
    int outside = ZARN_DGTZ_SWStartAcquisition(d->handle);
    if (outside != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR,
                         "Error in ZARN_DGTZ_SWStartAcquisition: %i", outside);
        return DPPL_ERR_DIGITIZER_API;
    }
    return 0;
}

int startLive(c_Digitizer_t* d) { return GENERIC_StartBoard(d, startLiveBoard); }

/* The board's own stop, then every channel's run gate closed (the start
 * opens them). */
int stopLiveBoard(c_Digitizer_t* d) {
    int outside = ZARN_DGTZ_SWStopAcquisition(d->handle);
    if (outside != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR, "Error in ZARN_DGTZ_SWStopAcquisition: %i",
                         outside);
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR, "Error stopping acquisition: %i",
                         DPPL_ERR_DIGITIZER_API);
        return DPPL_ERR_DIGITIZER_API;
    }
    // Reached only when the board's stop succeeded; a failed stop leaves the run gates as they
    // were.
    return GENERIC_SetEveryRunParameter(d, 0.0);
}

int stopLive(c_Digitizer_t* d) { return GENERIC_StopBoard(d, stopLiveBoard); }

// Any nonzero code from the trigger becomes DPPL_ERR_DIGITIZER_API.
int softwareTriggerLive(c_Digitizer_t* d) {
    return ZARN_DGTZ_SendSWtrigger(d->handle) != 0 ? DPPL_ERR_DIGITIZER_API : 0;
}

// Any nonzero code from the calibration becomes DPPL_ERR_DIGITIZER_API.
int calibrateLive(c_Digitizer_t* d) { return ZARN_DGTZ_Calibrate(d->handle) != 0 ? DPPL_ERR_DIGITIZER_API : 0; }

/* Two channel registers counted in sample periods. */
int readLiveTimeCounters(c_Digitizer_t* d, const ZarnTimeCounters_t* counters, int32_t channel, uint64_t* realTime,
                         uint64_t* deadTime) {
    // The channel is checked before it is folded into a register address, where a negative or
    // too-large number would reach another channel's registers.
    if (channel < 0 || channel >= channelCount(d))
        return DPPL_ERR_INVALID_CHANNEL;
    uint32_t real = 0, dead = 0;
    // Each channel has its own 0x100-wide register block: channel 3 gives base 0x300, and a
    // register offset of 0x84 is ORed in to give 0x384.
    uint32_t base = (uint32_t)channel << 8;
    int outside = ZARN_DGTZ_ReadRegister(d->handle, base | counters->realTimeRegister, &real);
    if (outside != 0) {
        DRAVIK_BOARD_LOG(DravikLog::DPPLayer, d, C_LOG_ERROR, " [CH %i]: Can't read realtime. Zarn Digitizer Error %i",
                         channel, outside);
        return DPPL_ERR_READ_REGISTER;
    }
    // If this second read fails, both outputs are left unwritten, even though the real time was
    // already read.
    if ((outside = ZARN_DGTZ_ReadRegister(d->handle, base | counters->deadTimeRegister, &dead)) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::DPPLayer, d, C_LOG_ERROR, " [CH %i]: Can't read deadtime. Zarn Digitizer Error %i",
                         channel, outside);
        return DPPL_ERR_READ_REGISTER;
    }
    // A zero or negative sample period gives zero times rather than negative ones. Otherwise each
    // count is scaled and truncated: 1000 counts at a period of 4.0 give 4000.
    double period = d->descriptor.SamplePeriod > 0.0 ? d->descriptor.SamplePeriod : 0.0;
    *realTime = (uint64_t)((double)real * period);
    *deadTime = (uint64_t)((double)dead * period);
    return 0;
}

/* ----------------------------------------------------------------- reads */

/* The words that one block read may ask for: what is left of the buffer. */
uint32_t blockWords(const c_ReadoutBuffer_t* buffer, uint32_t bytes) {
    // bytes never exceeds ROAllocSize, because readLive clamps every read. With ROAllocSize 1000
    // and bytes 992, two words are left to ask for.
    uint32_t words = (buffer->ROAllocSize - bytes) / 4;
    return words < kMaxBlockWords ? words : kMaxBlockWords;
}

/* Block reads on the link until the board has nothing more or the buffer is
 * full; a read that brings nothing checks the board's failure status. */
int readLive(c_Digitizer_t* d) {
    // Without a buffer nothing is read, and ROBytes is left as it was.
    c_ReadoutBuffer_t* buffer = &d->roBuffer;
    if (buffer->ROBuf == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // Block reads go through the link's own handle from the descriptor, not through the
    // access-layer handle d->handle.
    const int32_t link = d->descriptor.CommHandle;
    int result = 0;
    bool noData = false;
    // With interrupt waits on, only an interrupt lets the block reads run. Both a timeout and a
    // failed wait skip them, but only the failure is reported as an error.
    if (d->irqWait) {
        int code = ZarnComm_IRQWait(link, kIrqWaitMs);
        if (code != 0 && code != ZARN_COMM_Timeout) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGenericRead, d, C_LOG_ERROR, "Error (%i) in ZarnComm_IRQWait(...)", code);
            result = DPPL_ERR_READ_DATA;
        }
        noData = code != 0; /* no interrupt: no data */
    }
    uint32_t bytes = 0;
    while (!noData) {
        uint32_t words = blockWords(buffer, bytes);
        if (words == 0) {
            /* The buffer is full of whole aggregates: keep them; what the
             * board still holds comes with the next read. */
            DRAVIK_BOARD_LOG(DravikLog::BoardGenericRead, d, C_LOG_DETAIL,
                             "Readout buffer filled (%u B); the rest stays for the next read.", buffer->ROAllocSize);
            break;
        }
        uint32_t got = 0;
        int code = ZarnComm_MBLTRead(link, 0, buffer->ROBuf + bytes, words, &got);
        // A count larger than the request is trimmed, so bytes stays within the buffer.
        if (got > words) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGenericRead, d, C_LOG_ERROR,
                             "ZarnComm_MBLTRead(...) reported %u words for a read of %u.", got, words);
            got = words;
        }
        // The words are added before the code is checked, so data brought by a read that ends the
        // transfer or fails is still kept.
        bytes += got * 4;
        if (code == ZARN_COMM_NoMoreData)
            break;
        if (code != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGenericRead, d, C_LOG_ERROR,
                             "Error (%i) in ZarnComm_MBLTRead(...). handle=%i", code, (int)d->handle);
            result = DPPL_ERR_READ_DATA;
            break;
        }
        if (got == 0) /* a read that brings nothing ends the transfer like -13 */
            break;
    }
    // ROBytes is set even when a read failed, so what arrived before the error can still be used.
    buffer->ROBytes = bytes;
    // With data in hand, only a read error is returned. With none, the board is checked for auto
    // shutdown and then, if that passed, for PLL lock; a read error still takes precedence over
    // either check.
    if (bytes > 0)
        return result;
    int check = GENERIC_CheckAutoShutdown(d);
    if (check == 0)
        check = GENERIC_CheckPLLLock(d);
    return result != 0 ? result : check;
}

/* What the flush closed, in one read of the digitizer-access layer. */
int readFlushedLive(c_Digitizer_t* d) {
    uint32_t bytes = 0;
    // A single read through the access layer's handle, with no interrupt wait and no block loop.
    int outside = ZARN_DGTZ_ReadData(d->handle, 0, d->roBuffer.ROBuf, &bytes);
    if (outside != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericRead, d, C_LOG_ERROR, "Error in ZARN_DGTZ_ReadData: %d", outside);
        return DPPL_ERR_DIGITIZER_API;
    }
    // The size reported by the read is checked only after it has been written; on a mismatch, and
    // on any failure, ROBytes keeps its old value.
    if (bytes > d->roBuffer.ROAllocSize) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericRead, d, C_LOG_ERROR,
                         "ZARN_DGTZ_ReadData reported %u bytes for a buffer of %u.", bytes, d->roBuffer.ROAllocSize);
        return DPPL_ERR_READ_DATA;
    }
    d->roBuffer.ROBytes = bytes;
    return 0;
}

} // namespace

/* --------------------------------------------- by the handle alone */

int ZarnAccess_ReadLiveRegister(int32_t handle, uint32_t address, uint32_t* value) {
    // A plain pass-through that returns the access layer's own code.
    return ZARN_DGTZ_ReadRegister(handle, address, value);
}

// A plain pass-through that returns the access layer's own code.
int ZarnAccess_WriteLiveRegister(int32_t handle, uint32_t address, uint32_t value) {
    return ZARN_DGTZ_WriteRegister(handle, address, value);
}

int ZarnAccess_ReadLiveInformation(int32_t handle, c_BoardDescriptor_t* descriptor) {
    ZARN_DGTZ_BoardInfo_t info;
    // The information is zeroed first and copied only when GetInfo succeeds, so a failed call
    // leaves the caller's descriptor untouched.
    memset(&info, 0, sizeof info);
    int code = ZARN_DGTZ_GetInfo(handle, &info);
    if (code == 0)
        memcpy(descriptor, &info, sizeof info);
    return code;
}

// Passes the probe number straight through and returns the access layer's code.
int ZarnAccess_LiveProbeName(int32_t probe, char* name) { return ZARN_DGTZ_GetDPP_VirtualProbeName(probe, name); }

/* ------------------------------------------------------------------ row */

/* Its channels start and stop through their run parameters; it has no
 * channel trigger. */
const ZarnBoardAccess_t ZarnAccess_Live = {
    .name = "live board",
    .opening =
        {
            .open = openLive,
            .prepare = ZarnAccess_Nothing,
            .readInformation = readLiveInformation,
            .finishOpen = ZarnAccess_Nothing,
            .undoOpen = undoLiveOpen,
            .checkBoard = checkLive,
            .close = closeLive,
        },
    .reset = resetLive,
    .clear = clearLive,
    .start = startLive,
    .stop = stopLive,
    .rewind = ZarnAccess_Nothing,
    .drainsAfterStop = true,
    .flushesWhenIdle = true,
    .startOpensRunGates = true,
    .softwareTrigger = softwareTriggerLive,
    .calibrate = calibrateLive,
    .boardStatus = true,
    .startChannel = _startSingleChannel,
    .stopChannel = _stopSingleChannel,
    .channelSoftwareTrigger = ZarnAccess_ChannelNotSupported,
    .channelAutoSet = false,
    .readRegister = ZarnAccess_ReadLinkRegister,
    .writeRegister = ZarnAccess_WriteLinkRegister,
    .hvRangeFromControl = false,
    .read = readLive,
    .readFlushed = readFlushedLive,
    .readTimeCounters = readLiveTimeCounters,
    .allocReadout = GENERIC_AccessAllocLiveReadout,
    .readoutAllocator = ROBUF_ALLOC_DIGITIZER,
};
