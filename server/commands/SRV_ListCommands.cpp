// Commands 35 and 36: a channel's list-mode settings, and its buffered
// events.
#include "SRV_ListCommands.h"

#include <cstdio>

#include "SRV_BoardLock.h"
#include "SRV_ClientPaths.h"
#include "SRV_List.h"
#include "SRV_Log.h"

using SetFields = SRVFields<SRV_CMD_SET_LIST_PARAMS>;
using GetFields = SRVFields<SRV_CMD_GET_LIST_PARAMS>;

// Reads the fields of the mask, in bit order, into the settings, each
// setting given as its field is read. False when a field is missing.
static bool readSettings(uint64_t mask, SRVListSettings_t* s, SRVRequest* request) {
    using F = SetFields;
    s->given = 0;
    auto give = [&](uint32_t setting) {
        s->given |= setting;
        return request;
    };
    SRV_EachField(mask, [&](SRVField field) {
        switch (field) {
        case F::ENABLED: give(SRV_LIST_SET_ENABLED)->u32(&s->enabled); break;
        case F::FORMAT: give(SRV_LIST_SET_FORMAT)->i32(&s->format); break;
        case F::FILE_NAME: give(SRV_LIST_SET_FILE_NAME)->text(s->fileName, sizeof s->fileName); break;
        case F::FIELDS: give(SRV_LIST_SET_FIELDS)->u32(&s->fields); break;
        case F::KEEP_PSEUDO: give(SRV_LIST_SET_KEEP_PSEUDO)->u32(&s->keepPseudo); break;
        case F::BUFFER_SIZE: give(SRV_LIST_SET_BUFFER_SIZE)->u32(&s->bufferSize); break;
        case F::KEEP_FLAG400: give(SRV_LIST_SET_KEEP_FLAG400)->u32(&s->keepFlag400); break;
        case F::ALL_ENERGIES: give(SRV_LIST_SET_ALL_ENERGIES)->u32(&s->allEnergies); break;
        default: break;
        }
    });
    return request->ok();
}

// Command 35: u64 dataMask, int32 channel, one field per set bit.
void* SRV_CmdSetListParams(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    SRVBoard_t* board = request.board;
    const uint64_t mask = request.dataMask;
    const int32_t channel = request.channel;
    SRVListSettings_t settings = {};
    if (!readSettings(mask, &settings, &request.fields)) {
        *status = request.fields.status();
        return NULL;
    }
    // A format no flush can write is refused here, with nothing stored, rather
    // than failing the acquisition at its first flush.
    if ((settings.given & SRV_LIST_SET_FORMAT) != 0 && !SRV_ListFormatKnown(settings.format)) {
        SRV_BOARD_LOG(SRVLog::List, &board->digitizer, C_LOG_ERROR,
                      "Unknown list file format %d (0 text, 1 binary, 2 no file).", static_cast<int>(settings.format));
        *status = SRV_ERR_LIST_RECORD;
        return NULL;
    }
    // The file is made where the client says only inside the server's folders.
    if ((settings.given & SRV_LIST_SET_FILE_NAME) != 0) {
        *status = SRV_CheckClientPath(ZarnLogModule(SRVLog::List), "List file", settings.fileName, true);
        if (*status != SRV_SUCCESS)
            return NULL;
    }
    *status = SRV_LockBoard(board);
    if (*status != SRV_SUCCESS)
        return NULL;
    SRVListSave_t* list = NULL;
    SRVStatus_t result = SRV_GetListSave(board, channel, &list);
    if (result == SRV_SUCCESS)
        result = SRV_SetListSettings(board, list, &settings);
    SRVReply reply(request.command);
    if (result == SRV_SUCCESS && !reply.ok())
        result = SRV_ERR_SERIALIZE;
    return SRV_UnlockAndReply(&reply, board, result, replySize, status);
}

// Appends count values of an event array; a missing array can be sent only
// when it holds no event.
template <typename T>
static void appendEvents(SRVReply* reply, const T* values, uint32_t count,
                         void (SRVReply::*append)(const T*, uint32_t)) {
    if (count == 0)
        return;
    if (values == NULL)
        reply->abandon();
    else
        (reply->*append)(values, count);
}

static void appendListFields(SRVReply* reply, uint64_t mask, const SRVListSave_t* list) {
    using F = GetFields;
    if (mask & F::ENABLED)
        reply->u32(list->enabled);
    if (mask & F::FORMAT)
        reply->i32(list->format);
    if (mask & F::FILE_NAME)
        reply->text(list->fileName, SRV_PATH_SIZE);
    if (mask & F::FIELDS)
        reply->u32(SRV_ListFields(list));
    if (mask & F::KEEP_PSEUDO)
        reply->u32(list->keepPseudo);
    if (mask & F::BUFFER_SIZE)
        reply->u32(list->bufferSize);
    if (mask & F::COUNT)
        reply->u32(list->count);
    if (mask & F::TIME_TAGS)
        appendEvents<uint64_t>(reply, list->timeTags, list->count, &SRVReply::u64);
    if (mask & F::ENERGIES)
        appendEvents<uint16_t>(reply, list->energies, list->count, &SRVReply::u16);
    if (mask & F::FLAGS)
        appendEvents<uint32_t>(reply, list->flags, list->count, &SRVReply::u32);
    if (mask & F::KEEP_FLAG400)
        reply->u32(list->keepFlag400);
    if (mask & F::ALL_ENERGIES)
        reply->u32(list->allEnergies);
}

// Command 36: u64 dataMask, int32 channel; one reply field per set bit.
// Fetching events (time tags, energies, flags) empties the buffer.
void* SRV_CmdGetListParams(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    const uint64_t mask = request.dataMask;
    SRVListSave_t* list = NULL;
    SRVStatus_t result = SRV_GetListSave(request.board, request.channel, &list);
    SRVReply reply(request.command);
    if (result == SRV_SUCCESS) {
        appendListFields(&reply, mask, list);
        if (!reply.ok())
            result = SRV_ERR_SERIALIZE;
    }
    // Fetching the events empties the buffer, whatever the format; a request
    // with an unknown bit is refused and fetches nothing.
    if (result == SRV_SUCCESS && SRV_KnowsOutput(request) &&
        (mask & (GetFields::TIME_TAGS | GetFields::ENERGIES | GetFields::FLAGS)) != 0)
        SRV_DropListEvents(list);
    return SRV_GiveReply(&reply, result, replySize, status);
}
