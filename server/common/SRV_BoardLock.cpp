// The board lock and the quit flag set under it.
#include "SRV_BoardLock.h"

#include "SRV_Log.h"

// Takes the board's ticket lock; a nonzero result from c_ticket_lock is logged with its code and
// turned into SRV_ERR_LOCK.
SRVStatus_t SRV_LockBoard(SRVBoard_t* board) {
    int result = c_ticket_lock(&board->boardLock);
    if (result != 0) {
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_ERROR, "Cannot lock Mutex (lock ERR %i)", result);
        return SRV_ERR_LOCK;
    }
    return SRV_SUCCESS;
}

SRVStatus_t SRV_UnlockBoard(SRVBoard_t* board) {
    int result = c_ticket_unlock(&board->boardLock);
    if (result != 0) {
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_ERROR, "Cannot unlock Mutex (lock ERR %i)", result);
        return SRV_ERR_UNLOCK;
    }
    return SRV_SUCCESS;
}

// Unlocks while keeping the first failure: an earlier error passes through even if the unlock also
// fails, and only SRV_SUCCESS gives way to the unlock's own result.
SRVStatus_t SRV_UnlockBoardInto(SRVBoard_t* board, SRVStatus_t status) {
    SRVStatus_t unlocked = SRV_UnlockBoard(board);
    return status == SRV_SUCCESS ? unlocked : status;
}

SRVStatus_t SRV_SetQuitFlag(SRVBoard_t* board) {
    // The board lock comes before the flags lock; if it fails, quit stays unset and its error is
    // returned.
    SRVStatus_t status = SRV_LockBoard(board);
    if (status != SRV_SUCCESS)
        return status;
    // The board thread reads the flag under the thread-flags lock.
    c_ticket_lock(&board->flagsLock);
    board->quit = 1;
    c_ticket_unlock(&board->flagsLock);
    return SRV_UnlockBoard(board);
}
