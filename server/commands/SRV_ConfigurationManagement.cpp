// Commands 31 to 34 and 55: the saves of the configuration database
// (SRV_ConfigurationDatabase) and the database file's path.
#include <cstdint>
#include <cstring>

#include "SRV_BoardLock.h"
#include "SRV_ClientPaths.h"
#include "SRV_CommandRequest.h"
#include "SRV_ConfigurationDatabase.h"
#include "SRV_Log.h"

namespace {

// After the action: the header and status, or -33 for cmdMaskOut bits the
// command does not send. Releases the board lock.
void* finishWithoutFields(const SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    SRVStatus_t result = SRV_RefuseUnknownOut(request, *status);
    SRVReply reply(request.command);
    if (result == SRV_SUCCESS && !reply.ok())
        result = SRV_ERR_SERIALIZE;
    return SRV_UnlockAndReply(&reply, request.board, result, replySize, status);
}

// The optional save name of the field (a field without a terminator keeps
// its first 47 characters). False when the field can't be read.
bool readName(SRVCommandRequest& request, SRVField field, char name[SRV_CONFIG_NAME_SIZE]) {
    std::memset(name, 0, SRV_CONFIG_NAME_SIZE);
    if ((request.maskIn & field) == 0)
        return true;
    return request.fields.text(name, SRV_CONFIG_NAME_SIZE);
}

// Commands 31 and 34: an action on the save named in the command's NAME
// field (or the default one) under the board lock, answered without fields.
template <SRVCommand_t code>
void* runNamedCommand(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status,
                      SRVStatus_t (*action)(SRVBoard_t*, const char*, const char*)) {
    const SRVField nameField = SRVFields<code>::NAME;
    char name[SRV_CONFIG_NAME_SIZE];
    if (!readName(request, nameField, name)) {
        *status = request.fields.status();
        return NULL;
    }
    *status = SRV_LockBoard(request.board);
    if (*status != SRV_SUCCESS)
        return NULL;
    *status = action(request.board, request.databasePath, (request.maskIn & nameField) != 0 ? name : NULL);
    return finishWithoutFields(request, replySize, status);
}

} // namespace

// Commands 31 (save), 32 (load), 33 (list), 34 (delete) and 55 (database
// path), in the command-mask form. Fields: the save name char[48], the page
// offset u32, the number of names u32, a u32 count and count names of
// char[48], include high voltage u32, the database path char[401].
void* SRV_CmdSaveConfiguration(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    return runNamedCommand<SRV_CMD_SAVE_CONFIGURATION>(request, replySize, status, SRV_SaveConfiguration);
}

void* SRV_CmdLoadConfiguration(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    using F = SRVFields<SRV_CMD_LOAD_CONFIGURATION>;
    const uint64_t maskIn = request.maskIn;
    char name[SRV_CONFIG_NAME_SIZE];
    uint32_t includeHV = 0;
    if (!readName(request, F::NAME, name) || ((maskIn & F::INCLUDE_HV) != 0 && !request.fields.u32(&includeHV))) {
        *status = request.fields.status();
        return NULL;
    }
    *status = SRV_LockBoard(request.board);
    if (*status != SRV_SUCCESS)
        return NULL;
    *status = SRV_LoadConfiguration(request.board, request.databasePath, (maskIn & F::NAME) != 0 ? name : NULL,
                                    includeHV != 0);
    return finishWithoutFields(request, replySize, status);
}

void* SRV_CmdListConfigurations(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    using F = SRVFields<SRV_CMD_LIST_CONFIGURATIONS>;
    SRVBoard_t* board = request.board;
    const uint64_t maskOut = request.maskOut;
    uint32_t offset = 0;
    if ((request.maskIn & F::OFFSET) != 0 && !request.fields.u32(&offset)) {
        *status = request.fields.status();
        return NULL;
    }
    *status = SRV_LockBoard(board);
    if (*status != SRV_SUCCESS)
        return NULL;
    uint32_t count = 0;
    char(*names)[SRV_CONFIG_NAME_SIZE] =
        static_cast<char(*)[SRV_CONFIG_NAME_SIZE]>(c_calloc(SRV_CONFIG_LIST_MAX, SRV_CONFIG_NAME_SIZE));
    SRVStatus_t result = names != NULL ? SRV_GetSavedConfigurations(board, request.databasePath, &count, names, offset)
                                       : static_cast<SRVStatus_t>(SRV_ERR_BUFFER);
    SRVReply reply(request.command);
    if (result == SRV_SUCCESS) {
        if ((maskOut & F::COUNT) != 0)
            reply.u32(count);
        if ((maskOut & F::NAMES) != 0) {
            reply.u32(count);
            if (count > 0)
                reply.text(names[0], count * SRV_CONFIG_NAME_SIZE);
        }
        result = SRV_RefuseUnknownOut(request, reply.ok() ? SRV_SUCCESS : SRV_ERR_SERIALIZE);
    }
    c_free(names);
    return SRV_UnlockAndReply(&reply, board, result, replySize, status);
}

void* SRV_CmdDeleteConfiguration(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    return runNamedCommand<SRV_CMD_DELETE_CONFIGURATION>(request, replySize, status, SRV_DeleteConfiguration);
}

// Command 55 reads its path under the board lock.
void* SRV_CmdDatabasePath(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    using F = SRVFields<SRV_CMD_DATABASE_PATH>;
    SRVRequest& fields = request.fields;
    char* dbPath = request.databasePath;
    SRVStatus_t result = SRV_SUCCESS;
    if ((request.maskIn & F::NEW_PATH) != 0) {
        // Read whole before it replaces the path: a short field changes nothing.
        // Zero-filled, so the path kept holds no stale bytes after its text.
        char path[SRV_PATH_SIZE] = {};
        if (!fields.text(path, SRV_PATH_SIZE))
            result = fields.status();
        else // the database is written and read only inside the working folder
            result = SRV_CheckClientPath(ZarnLogModule(SRVLog::ConfigurationManagement), "Database file", path, false);
        if (result == SRV_SUCCESS)
            std::memcpy(dbPath, path, SRV_PATH_SIZE);
    }
    SRVReply reply(request.command);
    if (result == SRV_SUCCESS) {
        if ((request.maskOut & F::PATH) != 0) {
            // The field is the text and then NUL bytes up to its width.
            char field[SRV_PATH_SIZE] = {};
            std::memcpy(field, dbPath, strnlen(dbPath, SRV_PATH_SIZE - 1));
            reply.text(field, SRV_PATH_SIZE);
        }
        // A reply that could not be built is answered with -1 here.
        if (!reply.ok())
            result = SRV_ERR_GENERIC;
    }
    return SRV_GiveReply(&reply, result, replySize, status);
}
