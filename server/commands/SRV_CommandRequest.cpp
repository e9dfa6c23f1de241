// The opening of a request that every command shares: the head read as the
// row says, unknown mask bits refused, the object found, the board lock
// taken; and what handlers ask of their request.
#include "SRV_CommandRequest.h"

#include "SRV_BoardLock.h"
#include "SRV_Log.h"

namespace {

// ------------------------------------------------------------ the opening

// Logs unknown bits of a mask and refuses them: 0, or -33.
SRVStatus_t refuseUnknown(const SRVCommandRequest& request, const char* which, uint64_t mask, uint64_t known) {
    // Passes when the row leaves this mask unchecked or no set bit lies outside the known ones;
    // for example, mask 0b1011 with known 0b0011 leaves 0b1000 and is refused.
    if (known == SRV_MASK_ANY || (mask & ~known) == 0)
        return SRV_SUCCESS;
    // Both the whole mask and only its unknown bits go to the row's log.
    SRV_LogUnsupportedMask(request.entry->log, request.board, which, mask, mask & ~known);
    return SRV_ERR_UNSUPPORTED;
}

// An M-form row checks cmdMaskIn; every other form checks its data mask against the same knownIn.
SRVStatus_t refuseUnknownIn(const SRVCommandRequest& request) {
    if (request.entry->form == SRV_FORM_MASKS)
        return refuseUnknown(request, "cmdMaskIn", request.maskIn, request.entry->knownIn);
    return refuseUnknown(request, "dataMask", request.dataMask, request.entry->knownIn);
}

SRVStatus_t refuseUnknownOut(const SRVCommandRequest& request) {
    if (request.entry->form == SRV_FORM_MASKS)
        return refuseUnknown(request, "cmdMaskOut", request.maskOut, request.entry->knownOut);
    return refuseUnknown(request, "dataMask", request.dataMask, request.entry->knownOut);
}

// Reads the object that follows the masks.
bool readObject(SRVCommandRequest& request) {
    // Each object kind fills its own request field; a row with no object reads nothing and
    // succeeds.
    switch (request.entry->object) {
    case SRV_OBJECT_CHANNEL: return request.fields.i32(&request.channel);
    case SRV_OBJECT_CHANNEL_MASK: return request.fields.u32(&request.channelMask);
    case SRV_OBJECT_PATH: return request.fields.indexPath(request.path, &request.pathLength);
    default: return true;
    }
}

// The head of the request and its refusals, as the row says: 0, or the
// status of the refusal.
SRVStatus_t readHead(SRVCommandRequest& request) {
    const SRVCommandEntry_t* entry = request.entry;
    // False when the row sets SRV_OPEN_OWN_IN_CHECK, so the handler does the input refusal
    // instead.
    const bool checksIn = (entry->opening & SRV_OPEN_OWN_IN_CHECK) == 0;
    SRVRequest& fields = request.fields;
    // D form: the data mask, then the object, then the refusal; the M path below is never reached.
    if (entry->form == SRV_FORM_DATA) {
        if (!fields.u64(&request.dataMask) || !readObject(request))
            return fields.status();
        return checksIn ? refuseUnknownIn(request) : static_cast<SRVStatus_t>(SRV_SUCCESS);
    }
    if (!fields.u64(&request.maskIn) || !fields.u64(&request.maskOut))
        return fields.status();
    const bool refusesFirst = (entry->opening & SRV_OPEN_REFUSE_FIRST) != 0;
    // With SRV_OPEN_REFUSE_FIRST an unknown input bit stops the request before the object is read.
    if (checksIn && refusesFirst && refuseUnknownIn(request) != SRV_SUCCESS)
        return SRV_ERR_UNSUPPORTED;
    if (!readObject(request))
        return fields.status();
    if ((entry->opening & SRV_OPEN_IN_WORDS) != 0) {
        // Words are read only for bits both set and known, in ascending order; for example,
        // knownIn 0b110 and maskIn 0b011 read a single u32 into words[1]. A read failure is
        // checked once, after the loop.
        SRV_EachField(entry->knownIn & request.maskIn, [&](SRVField field) { fields.u32(&request.words[field.bit]); });
        if (!fields.ok())
            return fields.status();
    }
    // Without SRV_OPEN_REFUSE_FIRST the refusal comes only after the object and the words were
    // read.
    return checksIn && !refusesFirst ? refuseUnknownIn(request) : static_cast<SRVStatus_t>(SRV_SUCCESS);
}

} // namespace

SRVStatus_t SRV_CheckBoardOpen(const SRVBoard_t* board, const SRVCommandEntry_t* entry) {
    // The check passes when the board is open or the row does not need a board.
    if (board->open || !entry->needsBoard)
        return SRV_SUCCESS;
    SRV_LOG(SRVLog::Common, C_LOG_ERROR,
            "No board is open (the last board open failed): command %hu refused. A run file that loads opens "
            "a board again.",
            entry->code);
    return SRV_ERR_OPEN_DIGITIZER;
}

void* SRV_RunCommand(const SRVCommandEntry_t* entry, SRVBoard_t* board, const void* payload, uint32_t payloadSize,
                     char* databasePath, uint32_t* replySize, SRVStatus_t* status) {
    SRVCommandRequest request(entry, board, payload, payloadSize, databasePath);
    request.command = entry->code;
    if (entry->form != SRV_FORM_OWN) {
        *status = readHead(request);
        // A row with SRV_OPEN_FIND_LATER leaves the lookup to its handler (SRV_FindAndLockObject).
        if (*status == SRV_SUCCESS && entry->finder != NULL && (entry->opening & SRV_OPEN_FIND_LATER) == 0)
            *status = entry->finder(board, request.path, request.pathLength, &request.object);
        if (*status != SRV_SUCCESS)
            return NULL;
    }
    // An unlocked row's handler runs with no lock held and takes it itself if it needs it.
    if ((entry->opening & SRV_OPEN_LOCKED) == 0)
        return entry->handler(request, replySize, status);
    *status = SRV_LockBoard(board);
    if (*status != SRV_SUCCESS)
        return NULL;
    void* reply = entry->handler(request, replySize, status);
    SRVStatus_t result = *status;
    // The command has acted: an unknown output bit only changes the answer.
    if (result == SRV_SUCCESS)
        result = refuseUnknownOut(request);
    // The unlock's own outcome is merged with the result before anything is returned.
    result = SRV_UnlockBoardInto(board, result);
    // Any failure, including a refused output bit, discards a reply the handler built.
    if (result != SRV_SUCCESS) {
        c_free(reply);
        reply = NULL;
    }
    *status = result;
    return reply;
}

// ------------------------------------------------------- for the handlers

SRVStatus_t SRV_RefuseUnknownIn(const SRVCommandRequest& request) { return refuseUnknownIn(request); }

SRVStatus_t SRV_RefuseUnknownOut(const SRVCommandRequest& request, SRVStatus_t result) {
    // A failed action keeps its own status; only a success can become a refusal.
    return result == SRV_SUCCESS ? refuseUnknownOut(request) : result;
}

bool SRV_KnowsOutput(const SRVCommandRequest& request) {
    uint64_t known = request.entry->knownOut;
    // An M-form row checks cmdMaskOut; other forms check their data mask.
    uint64_t mask = request.entry->form == SRV_FORM_MASKS ? request.maskOut : request.dataMask;
    return known == SRV_MASK_ANY || (mask & ~known) == 0;
}

void* SRV_GiveReply(SRVReply* reply, SRVStatus_t result, uint32_t* replySize, SRVStatus_t* status) {
    // Only a success is turned into SRV_ERR_SERIALIZE; a handler's own error is kept as it is.
    if (result == SRV_SUCCESS && !reply->ok())
        result = SRV_ERR_SERIALIZE;
    *status = result;
    return result == SRV_SUCCESS ? reply->release(replySize) : NULL;
}

SRVStatus_t SRV_FindAndLockObject(SRVCommandRequest& request) {
    SRVStatus_t result = request.entry->finder(request.board, request.path, request.pathLength, &request.object);
    // The lock is taken only when the finder succeeded, so on a lookup failure it is not held.
    return result == SRV_SUCCESS ? SRV_LockBoard(request.board) : result;
}
