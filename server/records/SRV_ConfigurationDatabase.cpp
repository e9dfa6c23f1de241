// The server's configuration database "boardconfig.info": saves of the
// board's server parameters written, applied, listed and deleted. Commands 31
// to 34 (SRV_ConfigurationManagement) and the start-up call it.
#include "SRV_ConfigurationDatabase.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SRVParameters.h"
#include "SRV_ClientPaths.h"
#include "SRV_IndexPath.h"
#include "SRV_Log.h"
#include "SRV_SqliteSetup.h"

// The database logs into the log of its commands.

// Every value that reaches an SQL statement (a save name from a client, a
// page offset, the rows of a save) is bound to a parameter of a prepared
// statement; no statement text is ever built from data.

namespace {

// Each save gets its id from AUTOINCREMENT, which makes SQLite keep the last id handed out in
// sqlite_sequence; SAVE_ID_SQL reads it from there. A save made without a name falls back to the
// insert time as its name, and the UNIQUE name column rejects a second save of the same name.
const char CREATE_SAVES_SQL[] =
    "CREATE TABLE IF NOT EXISTS Saves(saveid\t\t\tINTEGER PRIMARY KEY AUTOINCREMENT,savename\t\tTEXT UNIQUE DEFAULT "
    "CURRENT_TIMESTAMP,timestamp\t\tDATETIME DEFAULT CURRENT_TIMESTAMP)";
// One row per parameter of a save: the save id, the object kind, up to four object indexes, the
// parameter's code name and its value as a REAL. Nothing ties these rows to Saves, so every delete
// removes a save's Parameters rows itself, before removing the save.
const char CREATE_PARAMETERS_SQL[] =
    "CREATE TABLE IF NOT EXISTS Parameters(saveid\t\t\tINTEGER,parenttype\t\tINTEGER,parentid1\t\tINTEGER,parentid2\t\t"
    "INTEGER,parentid3\t\tINTEGER,parentid4\t\tINTEGER,paramcodename\tTEXT,value\t\t\tREAL)";
// Saves made within one second share their time stamp: the later id is the
// newer save.
const char LIST_SAVES_SQL[] = "SELECT savename FROM Saves ORDER BY timestamp DESC, saveid DESC LIMIT ? OFFSET ?";
// Used by a load that gives no name. '__default' is never picked, so the newest save made by a
// client is applied.
const char NEWEST_SAVE_SQL[] =
    "SELECT savename FROM Saves WHERE savename!='__default' ORDER BY timestamp DESC, saveid DESC LIMIT 1";
// Rows come back in rowid order, which is the order the save inserted them. A load therefore
// applies board parameters before channel parameters, as insertAllCollections wrote them.
const char SAVE_ROWS_SQL[] =
    "SELECT parenttype, parentid1, parentid2, parentid3, parentid4, paramcodename, value FROM Parameters INNER JOIN "
    "Saves ON Saves.saveid = Parameters.saveid WHERE savename=? ORDER BY Parameters.rowid";
// A name that already exists breaks the UNIQUE constraint, so the insert fails and the whole save
// is rolled back.
const char INSERT_NAMED_SAVE_SQL[] = "INSERT INTO Saves(savename) VALUES (?);";
// A save without a name is named by its UTC time stamp, with " (2)", " (3)" ...
// after it when saves of that second exist already: the name column is
// unique, and a client that saves twice in one second has done nothing wrong.
const char INSERT_UNNAMED_SAVE_SQL[] = "INSERT OR IGNORE INTO Saves(savename) VALUES (CURRENT_TIMESTAMP || ?);";
// The most suffixes tried for one second: the plain time stamp, then " (2)" up to " (1000)".
const int UNNAMED_SAVE_TRIES = 1000;
// Read inside the save's own transaction, right after the insert, so the value is the id of the
// save just created.
const char SAVE_ID_SQL[] = "SELECT seq FROM sqlite_sequence WHERE name = 'Saves'";
// The eight placeholders take, in order: save id, object kind, four ids, code name and value.
const char INSERT_PARAMETER_SQL[] = "INSERT INTO Parameters VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Parameters go before the save row, because the subquery finds the save id through the save's
// name.
const char DELETE_PARAMETERS_SQL[] =
    "DELETE FROM Parameters WHERE saveid IN (SELECT saveid FROM Saves WHERE savename=?)";
// Deleting all saves leaves '__default' and its parameters in place.
const char DELETE_ALL_PARAMETERS_SQL[] =
    "DELETE FROM Parameters WHERE saveid IN (SELECT saveid FROM Saves WHERE savename!='__default')";
const char DELETE_SAVE_SQL[] = "DELETE FROM Saves WHERE savename=?";
const char DELETE_ALL_SAVES_SQL[] = "DELETE FROM Saves WHERE savename!='__default'";
// Reclaims the pages freed by a delete. SQLite refuses VACUUM inside a transaction, so
// SRV_DeleteConfiguration runs it only after the commit.
const char VACUUM_SQL[] = "VACUUM";
const char BEGIN_SQL[] = "BEGIN TRANSACTION";
const char END_SQL[] = "END TRANSACTION";
const char ROLLBACK_SQL[] = "ROLLBACK TRANSACTION";

// A NULL board gives a NULL digitizer, so the log lines written before anything is opened can take
// a NULL board.
const c_Digitizer_t* digitizerOf(const SRVBoard_t* board) { return board != NULL ? &board->digitizer : NULL; }

// Keeps NULL out of the "%s" arguments of log lines.
const char* orText(const char* text, const char* fallback) { return text != NULL ? text : fallback; }

// Opens the database file with the given mode inside the working folder (its
// folder reached and the file opened following no link; one with other links
// is written as a file of its own): 0, -30, or -36 when it can't be opened
// (the handle and the folder are closed again). An empty path would open a
// private temporary database that vanishes on close, so it is refused too.
// Locks that other processes hold on the file are waited for,
// SRV_SQLITE_BUSY_TIMEOUT_MS at most over the whole operation. The folder
// stays open until closeDatabase.
SRVStatus_t openDatabase(const SRVBoard_t* board, const char* path, int flags, sqlite3** database,
                         SRVClientFile_t* folder) {
    *database = NULL;
    // The folder is marked unopened before any early return, so a caller never sees a stale
    // descriptor.
    folder->folder = -1;
    if (path == NULL || path[0] == '\0') {
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_ERROR, "Can't open '%s': %s",
                      orText(path, ""), "no database path");
        return SRV_ERR_FILE_OPEN;
    }
    char name[SRV_CLIENT_DATABASE_NAME_SIZE];
    // Saves and deletes open the file for writing; loads and listings open it read-only.
    bool writes = (flags & SQLITE_OPEN_READWRITE) != 0;
    SRVStatus_t status = SRV_OpenClientDatabase(ZarnLogModule(SRVLog::ConfigurationManagement), "Database file", path,
                                                false, writes, folder, name);
    // An invalid file name goes back to the caller as it is, without the errno message below.
    if (status == SRV_ERR_INVALID_FILE_NAME)
        return status;
    if (status != SRV_SUCCESS) {
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_ERROR, "Can't open '%s': %s", path,
                      std::strerror(errno));
        return SRV_ERR_FILE_OPEN;
    }
    // Opens the database by the name that the folder helper returned, not by the client's path.
    int result = SRV_OpenSqliteFile(name, flags, SRV_SQLITE_BUSY_TIMEOUT_MS, database);
    if (result != SQLITE_OK) {
        // A failed sqlite3 open may still give back a handle that carries the detailed message;
        // without a handle, the result code's generic text is logged. Closing a NULL handle does
        // nothing, so the close that follows is harmless either way.
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_ERROR, "Can't open '%s': %s", path,
                      *database != NULL ? sqlite3_errmsg(*database) : sqlite3_errstr(result));
        sqlite3_close(*database);
        *database = NULL;
        SRV_CloseClientFolder(folder);
        return SRV_ERR_FILE_OPEN;
    }
    return SRV_SUCCESS;
}

// Closes the file, then its folder; a failed close turns the status into -43.
SRVStatus_t closeDatabase(const SRVBoard_t* board, sqlite3* database, SRVClientFile_t* folder, SRVStatus_t status) {
    // sqlite3_close fails with SQLITE_BUSY while a prepared statement is still unfinalized. Every
    // caller therefore finalizes its statements first. The folder is closed whether or not the
    // close succeeded.
    int closed = sqlite3_close(database);
    SRV_CloseClientFolder(folder);
    if (closed != SQLITE_OK) {
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_ERROR, "Error closing file");
        return SRV_ERR_DATABASE;
    }
    // The caller's status is kept unless the close itself failed.
    return status;
}

// Prepares a whole statement, binding text to its one parameter when given.
// NULL after logging "<failure>: <engine message>".
sqlite3_stmt* prepare(sqlite3* database, const char* sql, const char* text, const char* failure) {
    sqlite3_stmt* statement = NULL;
    // The length -1 makes SQLite read up to the NUL. SQLITE_TRANSIENT makes it copy the bound
    // text, so a stack buffer such as createUnnamedSave's suffix may go out of scope before the
    // step.
    bool ready = sqlite3_prepare_v2(database, sql, -1, &statement, NULL) == SQLITE_OK &&
                 (text == NULL || sqlite3_bind_text(statement, 1, text, -1, SQLITE_TRANSIENT) == SQLITE_OK);
    if (!ready) {
        // The failure text is the format string of this log line and must hold exactly one %s,
        // which receives the engine's message.
        SRV_LOG(SRVLog::ConfigurationManagement, C_LOG_ERROR, failure, sqlite3_errmsg(database));
        // Finalizing NULL, or a statement whose bind failed, does nothing harmful, so this one
        // call covers both ways of failing.
        sqlite3_finalize(statement);
        return NULL;
    }
    return statement;
}

// Runs a statement that returns no rows: true when it finished with
// SQLITE_DONE, else logs "<failure>: <engine message>".
bool runStatement(sqlite3* database, const char* sql, const char* text, const char* failure) {
    sqlite3_stmt* statement = prepare(database, sql, text, failure);
    if (statement == NULL)
        return false;
    // A single step: statements with no result rows end in SQLITE_DONE. A broken constraint, such
    // as a duplicate save name, shows up here as an error.
    bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done)
        SRV_LOG(SRVLog::ConfigurationManagement, C_LOG_ERROR, failure, sqlite3_errmsg(database));
    sqlite3_finalize(statement);
    return done;
}

// Transaction control. Unlike a plain script, a save and a delete check that
// their transaction began and committed: a save that did not commit is not a
// save, and a delete must never leave a save without its parameters.
bool beginTransaction(sqlite3* database) {
    // Opens a deferred transaction on the connection; every later statement of the save or delete
    // runs inside it until commitTransaction or rollbackTransaction.
    if (sqlite3_exec(database, BEGIN_SQL, NULL, NULL, NULL) == SQLITE_OK)
        return true;
    SRV_LOG(SRVLog::ConfigurationManagement, C_LOG_ERROR, "Error starting transaction: %s", sqlite3_errmsg(database));
    return false;
}

bool commitTransaction(sqlite3* database) {
    // When the commit fails the transaction stays open, and the caller then rolls it back.
    if (sqlite3_exec(database, END_SQL, NULL, NULL, NULL) == SQLITE_OK)
        return true;
    SRV_LOG(SRVLog::ConfigurationManagement, C_LOG_ERROR, "Error ending transaction: %s", sqlite3_errmsg(database));
    return false;
}

void rollbackTransaction(sqlite3* database) {
    // Autocommit off means a transaction is still open. SQLite can roll back on its own after some
    // errors, and a ROLLBACK with no transaction open would only fail, so it is sent only in the
    // first case.
    if (sqlite3_get_autocommit(database) == 0)
        sqlite3_exec(database, ROLLBACK_SQL, NULL, NULL, NULL);
}

// The value as a save keeps it: six digits after the decimal point.
double savedValue(double value) {
    // Even DBL_MAX printed with "%f" takes about 317 characters, so 400 always holds the text.
    // Example: 0.1234567 prints as "0.123457" and is stored as 0.123457.
    char text[400];
    std::snprintf(text, sizeof text, "%f", value);
    return std::strtod(text, NULL);
}

// A column read as a signed 32-bit object index; values outside that range
// become -1, which no object has.
int32_t columnIndex(sqlite3_stmt* statement, int column) {
    // Example: a stored 4294967295 is out of the int32 range and becomes -1, so no object is
    // matched; 3 stays 3.
    sqlite3_int64 value = sqlite3_column_int64(statement, column);
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}

// The fourth id is always 0: no object kind saved here uses more than three indexes.
void setIds(uint32_t ids[4], uint32_t id1, uint32_t id2, uint32_t id3) {
    SRV_ClearParentIds(ids);
    ids[0] = id1;
    ids[1] = id2;
    ids[2] = id3;
}

// One collection of the save, logging the object kind's message on failure.
SRVStatus_t insertCollection(SRVBoard_t* board, sqlite3* database, uint32_t saveId,
                             const c_ParamCollection_t* collection, uint32_t parentType, const uint32_t ids[4],
                             const char* failure) {
    // Logs the kind-specific message in addition to whatever SRV_InsertCollectionParameters logged
    // itself.
    SRVStatus_t status =
        SRV_InsertCollectionParameters(&board->digitizer, collection, database, saveId, parentType, ids);
    if (status != SRV_SUCCESS)
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR, "%s", failure);
    return status;
}

// The collections of one channel: the channel, each energy spectrum with its
// ROIs, each MCS spectrum.
SRVStatus_t insertChannel(SRVBoard_t* board, sqlite3* database, uint32_t saveId, uint32_t ch) {
    uint32_t ids[4];
    SRVChannel_t& channel = board->channels[ch];
    // The ids are (channel, 0, 0) for the channel, (channel, spectrum, 0) for an energy spectrum,
    // (channel, spectrum, roi) for a ROI and (channel, mcs, 0) for an MCS spectrum. The parent
    // type tells the two kinds of spectrum apart.
    setIds(ids, ch, 0, 0);
    SRVStatus_t status = insertCollection(board, database, saveId, channel.collection, SRV_OBJ_CHANNEL, ids,
                                          "Can't save Channel parameters");
    // Counts are capped at the array sizes, so a count larger than its array never leads to reads
    // past the end.
    uint32_t spectra =
        channel.energySpectrumCount < SRV_MAX_ENERGY_SPECTRA ? channel.energySpectrumCount : SRV_MAX_ENERGY_SPECTRA;
    // Every loop condition checks the status, so the first failure ends the channel and its status
    // is returned.
    for (uint32_t es = 0; es < spectra && status == SRV_SUCCESS; es++) {
        SRVEnergySpectrum_t& spectrum = channel.energySpectra[es];
        setIds(ids, ch, es, 0);
        status = insertCollection(board, database, saveId, spectrum.collection, SRV_OBJ_ENERGY_SPECTRUM, ids,
                                  "Can't save Energy Spectrum parameters");
        uint32_t rois = spectrum.roiCount < SRV_MAX_ROIS ? spectrum.roiCount : SRV_MAX_ROIS;
        for (uint32_t r = 0; r < rois && status == SRV_SUCCESS; r++) {
            setIds(ids, ch, es, r);
            status = insertCollection(board, database, saveId, spectrum.rois[r].collection, SRV_OBJ_ROI, ids,
                                      "Can't save ROI parameters");
        }
    }
    uint32_t mcs = channel.mcsSpectrumCount < SRV_MAX_MCS_SPECTRA ? channel.mcsSpectrumCount : SRV_MAX_MCS_SPECTRA;
    for (uint32_t m = 0; m < mcs && status == SRV_SUCCESS; m++) {
        setIds(ids, ch, m, 0);
        status = insertCollection(board, database, saveId, channel.mcsSpectra[m].collection, SRV_OBJ_MCS_SPECTRUM, ids,
                                  "Can't save MCS Spectrum parameters");
    }
    return status;
}

// The collections of a board-level kind of object, one row set per index.
SRVStatus_t insertEach(SRVBoard_t* board, sqlite3* database, uint32_t saveId, c_ParamCollection_t* const* collections,
                       uint32_t count, uint32_t objectType, const char* failure) {
    uint32_t ids[4];
    SRVStatus_t status = SRV_SUCCESS;
    for (uint32_t i = 0; i < count && status == SRV_SUCCESS; i++) {
        setIds(ids, i, 0, 0);
        status = insertCollection(board, database, saveId, collections[i], objectType, ids, failure);
    }
    return status;
}

// Every collection of the board, in the order the load applies them.
SRVStatus_t insertAllCollections(SRVBoard_t* board, sqlite3* database, uint32_t saveId) {
    // The board itself has all four ids 0.
    uint32_t ids[4];
    SRV_ClearParentIds(ids);
    SRVStatus_t status =
        insertCollection(board, database, saveId, board->collection, SRV_OBJ_BOARD, ids, "Can't save Board parameters");
    // The order is: board, then each channel with its spectra, ROIs and MCS spectra, then LVDS
    // groups, traces, monitor outputs, and finally HV channels with their ranges. Because a load
    // follows rowid order, it applies the parameters in this same order.
    for (uint32_t ch = 0; ch < SRV_ChannelCount(board) && status == SRV_SUCCESS; ch++)
        status = insertChannel(board, database, saveId, ch);
    if (status == SRV_SUCCESS)
        status = insertEach(board, database, saveId, board->lvdsGroups, SRV_LVDSGroupCount(board), SRV_OBJ_LVDS_GROUP,
                            "Can't save LVDSGroups parameters");
    if (status == SRV_SUCCESS)
        status = insertEach(board, database, saveId, board->virtualTraces, SRV_VirtualTraceCount(board),
                            SRV_OBJ_VIRTUAL_TRACE, "Can't save Trace parameters");
    if (status == SRV_SUCCESS)
        status = insertEach(board, database, saveId, board->monOuts, SRV_MonOutCount(board), SRV_OBJ_MON_OUT,
                            "Can't save Monitor Output parameters");
    for (uint32_t h = 0; h < SRV_HVChannelCount(board) && status == SRV_SUCCESS; h++) {
        SRVHVBlock_t& hv = board->hv[h];
        setIds(ids, h, 0, 0);
        status = insertCollection(board, database, saveId, hv.collection, SRV_OBJ_HV_CHANNEL, ids,
                                  "Can't save HV Channel parameters");
        // Range rows use the ids (HV channel, range, 0). A failure logs the same message as the HV
        // channel itself.
        uint32_t ranges = hv.rangeCount < SRV_MAX_HV_RANGES ? hv.rangeCount : SRV_MAX_HV_RANGES;
        for (uint32_t r = 0; r < ranges && status == SRV_SUCCESS; r++) {
            setIds(ids, h, r, 0);
            status = insertCollection(board, database, saveId, hv.ranges[r].collection, SRV_OBJ_HV_RANGE, ids,
                                      "Can't save HV Channel parameters");
        }
    }
    return status;
}

// The parameter that a row of a save addresses, or NULL after the lookup's
// message and "Parameter code '%i' not found.".
SRVParameter_t* findSavedParameter(SRVBoard_t* board, int32_t parentType, const int32_t id[3], const char* codename) {
    // A NULL code name comes from a NULL column. It is treated like an unknown code name.
    int32_t code = 0;
    if (codename == NULL || SRV_GetParameterCode(board, codename, &code) != 0) {
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR,
                      "Parameter codename '%s' not found.", orText(codename, "(null)"));
        return NULL;
    }
    SRVParameter_t* param = NULL;
    // Each kind reads only the ids it needs: none for the board; one for a channel, HV channel,
    // LVDS group, trace or monitor output; two for an HV range, energy spectrum or MCS spectrum;
    // three for a ROI.
    switch (parentType) {
    case SRV_OBJ_BOARD: param = SRV_GetBoardParameter(board, code); break;
    case SRV_OBJ_CHANNEL: param = SRV_GetChannelParameter(board, id[0], code); break;
    case SRV_OBJ_HV_CHANNEL: param = SRV_GetHVChannelParameter(board, id[0], code); break;
    case SRV_OBJ_HV_RANGE: param = SRV_GetHVRangeParameter(board, id[0], id[1], code); break;
    case SRV_OBJ_LVDS_GROUP: param = SRV_GetLVDSGroupParameter(board, id[0], code); break;
    case SRV_OBJ_VIRTUAL_TRACE: param = SRV_GetVirtualTraceParameter(board, id[0], code); break;
    case SRV_OBJ_ENERGY_SPECTRUM: param = SRV_GetEnergySpectrumParameter(board, id[0], id[1], code); break;
    case SRV_OBJ_MCS_SPECTRUM: param = SRV_GetMCSSpectrumParameter(board, id[0], id[1], code); break;
    case SRV_OBJ_ROI: param = SRV_GetROIParameter(board, id[0], id[1], id[2], code); break;
    case SRV_OBJ_MON_OUT: param = SRV_GetMonOutParameter(board, id[0], code); break;
    default:
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR, "Parent type '%d' not valid.",
                      parentType);
        break;
    }
    // An unknown parent type also reaches this line with param NULL, so it logs two messages.
    if (param == NULL)
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR, "Parameter code '%i' not found.",
                      code);
    return param;
}

// The name of the newest save but "__default" into a new text (freed by the
// caller): 0, -43 when there is none, -41 out of memory.
SRVStatus_t newestSaveName(sqlite3* database, char** name) {
    sqlite3_stmt* statement = prepare(database, NEWEST_SAVE_SQL, NULL, "No save found: %s");
    if (statement == NULL)
        return SRV_ERR_DATABASE;
    SRVStatus_t status = SRV_SUCCESS;
    const unsigned char* text = NULL;
    // This fails when there is no row, because the database holds only '__default' or nothing, and
    // also when the name column is NULL; both give -43.
    if (sqlite3_step(statement) != SQLITE_ROW || (text = sqlite3_column_text(statement, 0)) == NULL) {
        SRV_LOG(SRVLog::ConfigurationManagement, C_LOG_ERROR, "No save found: %s", sqlite3_errmsg(database));
        status = SRV_ERR_DATABASE;
    } else {
        // The column text is valid only until the statement is finalized, so the name is copied
        // into memory the caller owns.
        size_t length = std::strlen(reinterpret_cast<const char*>(text));
        *name = static_cast<char*>(c_malloc(length + 1));
        if (*name == NULL)
            status = SRV_ERR_BUFFER;
        else
            std::memcpy(*name, text, length + 1);
    }
    sqlite3_finalize(statement);
    return status;
}

// Applies the rows of a prepared, bound select of a save's parameters.
SRVStatus_t applyRows(SRVBoard_t* board, sqlite3* database, sqlite3_stmt* statement, const char* name, bool includeHV) {
    // With no rows at all, a missing name and a save without any parameters both give the same
    // warning and -43.
    int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) {
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_WARNING, "No save named '%s' found.",
                      name);
        return SRV_ERR_DATABASE;
    }
    for (; step == SQLITE_ROW; step = sqlite3_step(statement)) {
        int32_t parentType = columnIndex(statement, 0);
        int32_t id[3] = {columnIndex(statement, 1), columnIndex(statement, 2), columnIndex(statement, 3)};
        const char* codename = reinterpret_cast<const char*>(sqlite3_column_text(statement, 5));
        double value = sqlite3_column_double(statement, 6);
        SRVParameter_t* param = findSavedParameter(board, parentType, id, codename);
        // A row that matches no parameter was already logged by findSavedParameter. It is skipped,
        // and the rest of the save is still applied.
        if (param == NULL)
            continue;
        // HV rows are looked up before this check, so an HV row whose parameter is unknown is
        // logged as an error even when HV is skipped.
        if ((parentType == SRV_OBJ_HV_CHANNEL || parentType == SRV_OBJ_HV_RANGE) && !includeHV) {
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_DETAIL,
                          "Skipping reload of HV parameter %s", param->name);
            continue;
        }
        // A value the board refuses ends the load with -15 or whatever the status maps to.
        // Parameters set by earlier rows keep their new values: nothing is undone.
        if (SRVParameter_SetValue(&board->digitizer, param, value) != 0) {
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR,
                          "Error setting parameter %s.", param->name);
            return SRV_ERR_INVALID_PARAMETER;
        }
    }
    // The loop ended on an error, not on the end of the rows, so the save was applied only in
    // part.
    if (step != SQLITE_DONE) {
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR, "Error reading save '%s': %s",
                      name, sqlite3_errmsg(database));
        return SRV_ERR_DATABASE;
    }
    SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_INFO, "Save '%s' correctly loaded.", name);
    return SRV_SUCCESS;
}

} // namespace

void SRV_ClearParentIds(uint32_t ids[4]) {
    for (int i = 0; i < 4; i++)
        ids[i] = 0;
}

// IF NOT EXISTS makes this harmless on a database that already has its tables. A save runs it
// inside its transaction, so a new file gets its tables only if the save commits.
SRVStatus_t SRV_CreateTables(sqlite3* database) {
    if (!runStatement(database, CREATE_SAVES_SQL, NULL, "Error creating save table: %s") ||
        !runStatement(database, CREATE_PARAMETERS_SQL, NULL, "Error creating parameter table: %s"))
        return SRV_ERR_DATABASE;
    return SRV_SUCCESS;
}

// The first free name of the time stamp and its numbered suffixes.
static bool createUnnamedSave(sqlite3* database) {
    // Example: when the time-stamp name is taken, n = 2 tries "<stamp> (2)". The 16-byte suffix
    // holds even " (1000)".
    for (int n = 1; n <= UNNAMED_SAVE_TRIES; n++) {
        char suffix[16] = "";
        if (n > 1)
            std::snprintf(suffix, sizeof suffix, " (%d)", n);
        if (!runStatement(database, INSERT_UNNAMED_SAVE_SQL, suffix, "Error creating save: %s"))
            return false;
        // INSERT OR IGNORE changes no row when the name is taken. So one changed row means this
        // name was free and the save exists; zero means the next suffix is tried.
        if (sqlite3_changes(database) == 1)
            return true;
    }
    SRV_LOG(SRVLog::ConfigurationManagement, C_LOG_ERROR, "Error creating save: %d saves of this second exist already.",
            UNNAMED_SAVE_TRIES);
    return false;
}

SRVStatus_t SRV_CreateSave(sqlite3* database, const char* name, uint32_t* saveId) {
    // A NULL name asks for a time-stamp name; any other name, including an empty one, is inserted
    // as it is.
    bool created = name != NULL ? runStatement(database, INSERT_NAMED_SAVE_SQL, name, "Error creating save: %s")
                                : createUnnamedSave(database);
    if (!created)
        return SRV_ERR_DATABASE;
    sqlite3_stmt* statement = prepare(database, SAVE_ID_SQL, NULL, "Error getting save ID: %s");
    if (statement == NULL)
        return SRV_ERR_DATABASE;
    SRVStatus_t status = SRV_SUCCESS;
    // The 64-bit sequence value is narrowed to 32 bits; the id is then used for every Parameters
    // row of this save.
    if (sqlite3_step(statement) == SQLITE_ROW) {
        *saveId = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
    } else {
        SRV_LOG(SRVLog::ConfigurationManagement, C_LOG_ERROR, "Error getting save ID: %s", sqlite3_errmsg(database));
        status = SRV_ERR_DATABASE;
    }
    sqlite3_finalize(statement);
    return status;
}

SRVStatus_t SRV_DeleteSave(sqlite3* database, const char* name) {
    // A NULL name deletes every save but '__default'. Otherwise only the named save is deleted. In
    // both cases the parameters go first, and a name with no save is not an error.
    bool deleted = name != NULL ? runStatement(database, DELETE_PARAMETERS_SQL, name, "Error deleting save: %s") &&
                                      runStatement(database, DELETE_SAVE_SQL, name, "Error deleting save: %s")
                                : runStatement(database, DELETE_ALL_PARAMETERS_SQL, NULL, "Error deleting save: %s") &&
                                      runStatement(database, DELETE_ALL_SAVES_SQL, NULL, "Error deleting save: %s");
    return deleted ? SRV_SUCCESS : SRV_ERR_DATABASE;
}

SRVStatus_t SRV_FreeSpace(sqlite3* database) {
    return runStatement(database, VACUUM_SQL, NULL, "Error freeing space: %s") ? SRV_SUCCESS : SRV_ERR_DATABASE;
}

SRVStatus_t SRV_InsertCollectionParameters(c_Digitizer_t* digitizer, const c_ParamCollection_t* collection,
                                           sqlite3* database, uint32_t saveId, uint32_t parentType,
                                           const uint32_t ids[4]) {
    // An empty or NULL collection saves nothing and prepares no statement.
    if (collection == NULL || collection->count <= 0)
        return SRV_SUCCESS;
    sqlite3_stmt* statement = prepare(database, INSERT_PARAMETER_SQL, NULL, "Error inserting data: %s");
    if (statement == NULL)
        return SRV_ERR_DATABASE;
    SRVStatus_t status = SRV_SUCCESS;
    // The counter is 64 bits wide, so the loop ends even when lastCode is INT32_MAX. It also stops
    // on the first failure.
    for (int64_t code = collection->firstCode; code <= collection->lastCode && status == SRV_SUCCESS; code++) {
        SRVParameter_t* param = reinterpret_cast<SRVParameter_t*>(_pretrieve(collection, static_cast<int32_t>(code)));
        // Codes without a parameter, gaps in the collection, are skipped.
        if (param == NULL)
            continue;
        double value = 0;
        if (SRVParameter_GetValue(digitizer, param, &value) != 0) {
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizer, C_LOG_ERROR, "Error getting parameter %s.",
                          param->name);
            status = SRV_ERR_INVALID_PARAMETER;
            break;
        }
        // All eight values are bound again for every row. The ids are bound as 64-bit values, so
        // unsigned 32-bit ids are stored whole.
        bool bound = sqlite3_bind_int64(statement, 1, saveId) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 2, parentType) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 3, ids[0]) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 4, ids[1]) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 5, ids[2]) == SQLITE_OK &&
                     sqlite3_bind_int64(statement, 6, ids[3]) == SQLITE_OK &&
                     sqlite3_bind_text(statement, 7, param->codename, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                     sqlite3_bind_double(statement, 8, savedValue(value)) == SQLITE_OK;
        if (!bound || sqlite3_step(statement) != SQLITE_DONE) {
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizer, C_LOG_ERROR, "Error inserting data: %s",
                          sqlite3_errmsg(database));
            status = SRV_ERR_DATABASE;
        }
        // The reset lets the one prepared statement insert the next parameter. A failed row still
        // ends the loop, through the status check.
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    return status;
}

// Open, begin, create tables, create the save, insert every collection, then commit. Any failure
// rolls back, so a save exists only together with all its rows, and the database is always closed.
SRVStatus_t SRV_SaveConfiguration(SRVBoard_t* board, const char* dbPath, const char* name) {
    SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_INFO, "Saving configuration '%s' on '%s.",
                  orText(name, "(default name)"), orText(dbPath, ""));
    sqlite3* database = NULL;
    SRVClientFile_t folder;
    SRVStatus_t status = openDatabase(board, dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &database, &folder);
    if (status != SRV_SUCCESS)
        return status;
    status = beginTransaction(database) ? SRV_SUCCESS : SRV_ERR_DATABASE;
    if (status == SRV_SUCCESS) {
        status = SRV_CreateTables(database);
        if (status != SRV_SUCCESS)
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR, "Can't create tables");
    }
    uint32_t saveId = 0;
    if (status == SRV_SUCCESS) {
        status = SRV_CreateSave(database, name, &saveId);
        if (status != SRV_SUCCESS)
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR,
                          "Can't create new save with name '%s'", orText(name, "(default name)"));
    }
    if (status == SRV_SUCCESS)
        status = insertAllCollections(board, database, saveId);
    // A commit that fails also counts as a failed save, and the transaction is rolled back below.
    if (status == SRV_SUCCESS && !commitTransaction(database))
        status = SRV_ERR_DATABASE;
    if (status != SRV_SUCCESS)
        rollbackTransaction(database);
    return closeDatabase(board, database, &folder, status);
}

// A NULL name loads the newest save other than '__default'. The copied name is freed at the end,
// whichever path is taken.
SRVStatus_t SRV_ApplySavedConfiguration(SRVBoard_t* board, sqlite3* database, const char* name, bool includeHV) {
    char* newest = NULL;
    if (name == NULL) {
        SRVStatus_t status = newestSaveName(database, &newest);
        if (status != SRV_SUCCESS)
            return status;
        name = newest;
    }
    SRVStatus_t status = SRV_ERR_DATABASE;
    sqlite3_stmt* statement = prepare(database, SAVE_ROWS_SQL, name, "Error reading save: %s");
    if (statement != NULL)
        status = applyRows(board, database, statement, name, includeHV);
    // Finalizing the NULL left by a failed prepare does nothing, so this one call covers both
    // cases.
    sqlite3_finalize(statement);
    c_free(newest);
    return status;
}

SRVStatus_t SRV_LoadConfiguration(SRVBoard_t* board, const char* dbPath, const char* name, bool includeHV) {
    SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_INFO,
                  "Loading configuration '%s' from '%s.", orText(name, "(last saved)"), orText(dbPath, ""));
    sqlite3* database = NULL;
    SRVClientFile_t folder;
    // The file is opened read-only, without SQLITE_OPEN_CREATE, so loading from a path where there
    // is no database fails at the open.
    SRVStatus_t status = openDatabase(board, dbPath, SQLITE_OPEN_READONLY, &database, &folder);
    if (status != SRV_SUCCESS)
        return status;
    status = SRV_ApplySavedConfiguration(board, database, name, includeHV);
    if (status != SRV_SUCCESS)
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR, "Can't load save");
    return closeDatabase(board, database, &folder, status);
}

SRVStatus_t SRV_GetSavedConfigurations(SRVBoard_t* board, const char* dbPath, uint32_t* count,
                                       char names[SRV_CONFIG_LIST_MAX][SRV_CONFIG_NAME_SIZE], uint32_t offset) {
    *count = 0;
    SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_INFO,
                  "Getting saved configurations on '%s.", orText(dbPath, ""));
    sqlite3* database = NULL;
    SRVClientFile_t folder;
    SRVStatus_t status = openDatabase(board, dbPath, SQLITE_OPEN_READONLY, &database, &folder);
    if (status != SRV_SUCCESS)
        return status;
    sqlite3_stmt* statement = prepare(database, LIST_SAVES_SQL, NULL, "Error listing saves: %s");
    // LIMIT and OFFSET make pages. Example: with a page size of 20, offset 0 gives the 20 newest
    // saves and offset 20 the next 20.
    if (statement == NULL || sqlite3_bind_int64(statement, 1, SRV_CONFIG_LIST_MAX) != SQLITE_OK ||
        sqlite3_bind_int64(statement, 2, offset) != SQLITE_OK) {
        status = SRV_ERR_DATABASE;
    } else {
        int step = SQLITE_DONE;
        // The count is checked on this side as well, so names is never written past
        // SRV_CONFIG_LIST_MAX.
        while (*count < SRV_CONFIG_LIST_MAX && (step = sqlite3_step(statement)) == SQLITE_ROW) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            // The name is zeroed and at most SIZE-1 characters are copied, so it always ends with
            // a NUL. A longer name is cut short, and a NULL name stays empty.
            std::memset(names[*count], 0, SRV_CONFIG_NAME_SIZE);
            if (text != NULL)
                std::strncpy(names[*count], text, SRV_CONFIG_NAME_SIZE - 1);
            (*count)++;
        }
        // A page cut short by an error is reported, not passed off as the end.
        if (step != SQLITE_ROW && step != SQLITE_DONE) {
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, &board->digitizer, C_LOG_ERROR, "Error listing saves: %s",
                          sqlite3_errmsg(database));
            status = SRV_ERR_DATABASE;
        }
    }
    sqlite3_finalize(statement);
    return closeDatabase(board, database, &folder, status);
}

SRVStatus_t SRV_DeleteConfiguration(SRVBoard_t* board, const char* dbPath, const char* name) {
    SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_INFO,
                  "Deleting configuration '%s' from '%s'", orText(name, "(all)"), orText(dbPath, ""));
    sqlite3* database = NULL;
    SRVClientFile_t folder;
    SRVStatus_t status = openDatabase(board, dbPath, SQLITE_OPEN_READWRITE, &database, &folder);
    if (status != SRV_SUCCESS)
        return status;
    // Both deletes in one transaction: a save is removed with its parameters
    // or not at all.
    status = beginTransaction(database) ? SRV_DeleteSave(database, name) : static_cast<SRVStatus_t>(SRV_ERR_DATABASE);
    if (status == SRV_SUCCESS && !commitTransaction(database))
        status = SRV_ERR_DATABASE;
    if (status != SRV_SUCCESS) {
        rollbackTransaction(database);
        SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_ERROR, "Can't delete configuration");
    } else {
        // VACUUM runs after the commit because SQLite refuses it inside a transaction. If it
        // fails, -43 is reported even though the deletion has already been committed.
        status = SRV_FreeSpace(database);
        if (status != SRV_SUCCESS)
            SRV_BOARD_LOG(SRVLog::ConfigurationManagement, digitizerOf(board), C_LOG_ERROR, "Can't free space");
    }
    return closeDatabase(board, database, &folder, status);
}
