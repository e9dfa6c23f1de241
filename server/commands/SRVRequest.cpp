// The shared heads of requests and ends of replies of the command handlers.
#include "SRVRequest.h"

#include "SRV_BoardLock.h"
#include "SRV_Log.h"

// Builds a reply that carries only a status: a header for the command, then the status as one i16
// appended to it; NULL when the header can't be made.
void* SRV_BuildStatusReply(SRVCommand_t command, SRVStatus_t status, uint32_t* replySize) {
    void* reply = c_createheader(0, command, replySize);
    if (reply == NULL)
        return NULL;
    return serialize_i16(&status, 1, reply, replySize);
}

void SRV_LogUnsupportedMask(const c_LogModule_t* module, const SRVBoard_t* board, const char* which, uint64_t mask,
                            uint64_t unknown) {
    SRV_BOARD_LOG(module, &board->digitizer, C_LOG_ERROR, "Unsupported %s 0x%llx (0x%llx unknown)", which,
                  static_cast<unsigned long long>(mask), static_cast<unsigned long long>(unknown));
}

// *status takes what SRV_UnlockBoardInto returns for result, and the reply's buffer is released
// only when that is 0; otherwise the answer is NULL.
void* SRV_UnlockAndReply(SRVReply* reply, SRVBoard_t* board, SRVStatus_t result, uint32_t* replySize,
                         SRVStatus_t* status) {
    *status = SRV_UnlockBoardInto(board, result);
    return *status == SRV_SUCCESS ? reply->release(replySize) : NULL;
}
