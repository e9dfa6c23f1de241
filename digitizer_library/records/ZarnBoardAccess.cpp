/* ZarnBoardAccess: what the access rows share (the rows are the board layer's
 * ZarnAccess_*.cpp). */
#include "ZarnBoardAccess.h"

#include "ZarnComm.h"

/* ------------------------------------------- a call the board lacks */

int ZarnAccess_NotSupported(c_Digitizer_t*) { return DPPL_ERR_NOT_SUPPORTED; }

// Fits the channel fields (startChannel, stopChannel, channelSoftwareTrigger) of a row whose board
// lacks them; the channel number is not looked at.
int ZarnAccess_ChannelNotSupported(c_Digitizer_t*, int32_t) { return DPPL_ERR_NOT_SUPPORTED; }

// The open of ZarnAccess_OpenedFromFile, so a record opened from its file never opens a board.
int ZarnAccess_OpenNotSupported(c_Digitizer_t*, const c_ConnParams_t*) { return DPPL_ERR_NOT_SUPPORTED; }

// The board check of ZarnAccess_OpenedFromFile; the descriptor is left as it was.
int ZarnAccess_CheckNotSupported(const c_ConnParams_t*, c_BoardDescriptor_t*) { return DPPL_ERR_NOT_SUPPORTED; }

// Neither realTime nor deadTime is written, so a caller must not read them after this code.
int ZarnAccess_TimeCountersNotSupported(c_Digitizer_t*, const ZarnTimeCounters_t*, int32_t, uint64_t*, uint64_t*) {
    return DPPL_ERR_NOT_SUPPORTED;
}

// The value is left unwritten.
int ZarnAccess_ReadRegisterNotSupported(const c_Digitizer_t*, uint32_t, uint32_t*) { return DPPL_ERR_NOT_SUPPORTED; }

int ZarnAccess_WriteRegisterNotSupported(const c_Digitizer_t*, uint32_t, uint32_t) { return DPPL_ERR_NOT_SUPPORTED; }

int ZarnAccess_AllocReadoutNotSupported(c_Digitizer_t*, c_ReadoutBuffer_t*) { return DPPL_ERR_NOT_SUPPORTED; }

// The close of ZarnAccess_OpenedFromFile: closing a record opened from its file succeeds at once.
int ZarnAccess_Nothing(c_Digitizer_t*) { return 0; }

// The undoOpen of ZarnAccess_OpenedFromFile: a failed open from a file has nothing to give back.
void ZarnAccess_NothingToUndo(c_Digitizer_t*) {}

/* ---------------------------------------------------- registers on a link */

int ZarnAccess_ReadLinkRegister(const c_Digitizer_t* digitizer, uint32_t address, uint32_t* value) {
    // The link layer's status comes back unchanged, not turned into a DPPL code.
    return ZarnComm_Read32(digitizer->descriptor.CommHandle, address, value);
}

int ZarnAccess_WriteLinkRegister(const c_Digitizer_t* digitizer, uint32_t address, uint32_t value) {
    return ZarnComm_Write32(digitizer->descriptor.CommHandle, address, value);
}
