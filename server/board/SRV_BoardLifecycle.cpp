// The board's lifecycle: the open of the global record's board (digitizer
// record, server parameters, locks, board thread) and its close.
#include "SRV_BoardLifecycle.h"

#include <cstdio>
#include <cstring>

#include "SRVBoardThread.h"
#include "SRV_BoardIdentity.h"
#include "SRV_BoardLock.h"
#include "SRV_Globals.h"
#include "SRV_Log.h"
#include "SRV_ParameterBuild.h"
#include "SRV_Versions.h"
#include "ZarnROBuffDumper.h"

// Logs the connection parameters only for a live open (connParams given and no file); otherwise it
// logs the file line, with an empty name when neither was given. It then opens the board through
// SRV_OpenBoard, returns its failure unchanged, and on success logs model, serial number, DPP type
// and channel count read from the freshly opened descriptor.
SRVStatus_t SRV_AddBoard(const SRVConnParams_t* connParams, const char* rawDataFile) {
    if (connParams != NULL && rawDataFile == NULL)
        SRV_LOG(SRVLog::Common, C_LOG_INFO, "Adding board with LT=%hi, LN=%hi, CN=%hi, VB=%u.", connParams->linkType,
                connParams->linkNumber, connParams->node, connParams->vmeBase);
    else
        SRV_LOG(SRVLog::Common, C_LOG_INFO, "Adding board from file %s.", rawDataFile != NULL ? rawDataFile : "");
    SRVStatus_t status = SRV_OpenBoard(connParams, rawDataFile);
    if (status != SRV_SUCCESS)
        return status;
    const c_BoardDescriptor_t* descriptor = &SRV_Globals->board.digitizer.descriptor;
    SRV_LOG(SRVLog::Common, C_LOG_INFO, "Connected to board %.*s_%u with %.*s (Number of ch.=%u).",
            SRV_DESCRIPTOR_TEXT(descriptor->ModelName), descriptor->SerialNumber,
            SRV_DESCRIPTOR_TEXT(descriptor->DPPTypeName), static_cast<unsigned>(descriptor->NumChannels));
    return SRV_SUCCESS;
}

// A raw-data file takes precedence: when rawDataFile is non-NULL, connParams are ignored and the
// digitizer replays the file. Any nonzero library result is logged with its code and mapped to
// SRV_ERR_OPEN_DIGITIZER.
static SRVStatus_t openDigitizer(SRVBoard_t* board, const SRVConnParams_t* connParams, const char* rawDataFile) {
    int result;
    if (rawDataFile != NULL) {
        result = c_newFileDigitizer(&board->digitizer, rawDataFile);
        if (result != 0) {
            SRV_LOG(SRVLog::Common, C_LOG_ERROR, "Error %i opening digitizer from file %s.", result, rawDataFile);
            return SRV_ERR_OPEN_DIGITIZER;
        }
        return SRV_SUCCESS;
    }
    // Zeroed parameters give the error log below fields to print when connParams is NULL.
    SRVConnParams_t none = {0, 0, 0, 0};
    const SRVConnParams_t* given = connParams != NULL ? connParams : &none;
    c_ConnParams_t params;
    // Clears every library field beyond the four copied below, so none holds leftover stack bytes.
    std::memset(&params, 0, sizeof params);
    params.linkType = given->linkType;
    params.linkNumber = given->linkNumber;
    params.node = given->node;
    params.vmeBase = given->vmeBase;
    // With no parameters, or with the global noConnection flag set, the library gets NULL instead
    // of the parameters; a NULL SRV_Globals does not force this.
    bool noConnection = connParams == NULL || (SRV_Globals != NULL && SRV_Globals->noConnection);
    result = c_newDigitizer(&board->digitizer, noConnection ? NULL : &params);
    if (result != 0) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR, "Error %i opening digitizer with parameters T=%hi, L=%hi, C=%hi, A=%u.",
                result, given->linkType, given->linkNumber, given->node, given->vmeBase);
        return SRV_ERR_OPEN_DIGITIZER;
    }
    return SRV_SUCCESS;
}

static void freeServerParameters(SRVBoard_t* board) { SRV_FreeServerParameters(board); }

// Raw-data files are written into the folder "Run" of the working folder.
static void pointRecordingAtRunFolder(SRVBoard_t* board) {
    c_ROBuffDumper_t* writer = &board->digitizer.writer;
    char baseName[205];
    std::snprintf(baseName, sizeof baseName, "%s%s%.*s", "Run", "/",
                  static_cast<int>(strnlen(writer->baseName, sizeof writer->baseName)), writer->baseName);
    if (c_bdsetbf(writer, baseName) != 0)
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_WARNING, "Can't set raw-data base name '%s'.", baseName);
}

// Creates the locks, semaphores and the idle condition of the board; on a
// failure the ones already made are destroyed.
static bool initSynchronisation(SRVBoard_t* board) {
    // Creation order is boardLock, flagsLock, startedSem, idleCondition, doneSem; each failure
    // branch destroys exactly the ones made before it, newest first. Both semaphores start at 0.
    if (c_ticket_init(&board->boardLock) != 0)
        return false;
    if (c_ticket_init(&board->flagsLock) != 0) {
        c_ticket_delete(&board->boardLock);
        return false;
    }
    if (c_semaphore_init(&board->startedSem, 0) != 0) {
        c_ticket_delete(&board->flagsLock);
        c_ticket_delete(&board->boardLock);
        return false;
    }
    if (c_condition_init(&board->idleCondition) != 0) {
        c_semaphore_destroy(&board->startedSem);
        c_ticket_delete(&board->flagsLock);
        c_ticket_delete(&board->boardLock);
        return false;
    }
    if (c_semaphore_init(&board->doneSem, 0) != 0) {
        c_condition_destroy(&board->idleCondition);
        c_semaphore_destroy(&board->startedSem);
        c_ticket_delete(&board->flagsLock);
        c_ticket_delete(&board->boardLock);
        return false;
    }
    return true;
}

// Steps run in this order: digitizer, access table, server parameters, recording folder,
// synchronisation, flags, board thread. Each failure undoes only the steps already done, and every
// failure returns SRV_ERR_OPEN_DIGITIZER.
SRVStatus_t SRV_OpenBoard(const SRVConnParams_t* connParams, const char* rawDataFile) {
    if (SRV_Globals == NULL)
        return SRV_ERR_OPEN_DIGITIZER;
    SRVBoard_t* board = &SRV_Globals->board;
    SRVStatus_t status = openDigitizer(board, connParams, rawDataFile);
    if (status != SRV_SUCCESS)
        return status;
    // Chosen once: nothing after the open asks the board's family again.
    board->access = SRV_BoardAccessOf(&board->digitizer.descriptor);

    if (SRV_InitServerParameters(board) != SRV_SUCCESS) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR, "Can't initialize server parameters.");
        c_freeDgtz(&board->digitizer);
        return SRV_ERR_OPEN_DIGITIZER;
    }
    pointRecordingAtRunFolder(board);

    if (!initSynchronisation(board)) {
        freeServerParameters(board);
        c_freeDgtz(&board->digitizer);
        return SRV_ERR_OPEN_DIGITIZER;
    }
    // The flags are set before the thread starts, so it first sees an open, idle board that is not
    // quitting.
    board->quit = 0;
    board->pending = 0;
    board->open = 1;
    board->idle = 1;
    SRV_StartBoardThread(board);

    if (board->access->serverVersionAsFirmware) {
        // The board thread runs by now: the descriptor changes under the lock.
        // The field keeps at most 19 characters and its terminator.
        c_BoardDescriptor_t* descriptor = &board->digitizer.descriptor;
        SRV_LockBoard(board);
        // snprintf truncates a longer server version to the field size.
        std::snprintf(descriptor->BoardFirmwareRel, sizeof descriptor->BoardFirmwareRel, "%s", SRV_GetServerVersion());
        SRV_UnlockBoard(board);
    }
    return SRV_SUCCESS;
}

// How long a close waits for the board thread to end.
static const uint32_t BOARD_THREAD_JOIN_MS = 10000;

// A failed destroy is only logged; the remaining objects are still destroyed.
static void destroySynchronisation(SRVBoard_t* board) {
    if (c_ticket_delete(&board->boardLock) != 0)
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_WARNING, "Error deleting ticket.");
    if (c_ticket_delete(&board->flagsLock) != 0)
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_WARNING, "Error deleting ticket.");
    if (c_semaphore_destroy(&board->startedSem) != 0)
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_WARNING, "Error destroying semaphore.");
    if (c_condition_destroy(&board->idleCondition) != 0)
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_WARNING, "Error destroying semaphore.");
    if (c_semaphore_destroy(&board->doneSem) != 0)
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_WARNING, "Error destroying semaphore.");
}

// A NULL or already closed board returns success, so a repeated close is harmless. Quit is set
// before the join so the thread can leave its loop. If the join times out, SRV_ERR_GENERIC is
// returned and nothing is freed.
SRVStatus_t SRV_CloseBoard(SRVBoard_t* board) {
    if (board == NULL || !board->open)
        return SRV_SUCCESS;
    SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_DETAIL, "Setting QUIT flag to TRUE...");
    SRV_SetQuitFlag(board);
    SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_DETAIL, "QUIT flag set to TRUE.");
    SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_DETAIL, "Waiting acquisition thread to terminate...");
    if (board->thread != NULL) {
        if (c_thread_timedjoin(board->thread, NULL, BOARD_THREAD_JOIN_MS) != 0) {
            // The thread still uses the digitizer record, the server
            // parameters and the locks: the board stays open with all of it,
            // and its handle is kept so that a later close can join it.
            SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_WARNING,
                          "It seems that acquisition thread won't terminate! Going on anyway...");
            SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_ERROR,
                          "The acquisition thread did not end within %u ms: the board stays open and nothing "
                          "it uses is freed.",
                          BOARD_THREAD_JOIN_MS);
            return SRV_ERR_GENERIC;
        }
        SRV_BOARD_LOG(SRVLog::Common, &board->digitizer, C_LOG_INFO, "Acquisition thread correctly terminated.");
        // Cleared so a later close does not join the ended thread again.
        board->thread = NULL;
    }
    // Freed only after the join, in reverse dependency order; open is cleared last, so an earlier
    // return leaves the board marked open.
    destroySynchronisation(board);
    freeServerParameters(board);
    c_freeDgtz(&board->digitizer);
    board->open = 0;
    return SRV_SUCCESS;
}
