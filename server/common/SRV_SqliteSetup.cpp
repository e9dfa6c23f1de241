// SQLite set up with the utility layer's allocator and a log callback, and
// the open of the server's SQLite files.
#include "SRV_SqliteSetup.h"

#include "ZarnUtility.h"

#include <cstdint>

#include "SRV_Log.h"

static void* SRV_SqliteMalloc(int size) { return c_malloc(static_cast<size_t>(static_cast<int64_t>(size))); }

static void SRV_SqliteFree(void* block) { c_free(block); }

static void* SRV_SqliteRealloc(void* block, int size) {
    return c_realloc(block, static_cast<size_t>(static_cast<int64_t>(size)));
}

static int SRV_SqliteSize(void* block) { return static_cast<int>(c_malloc_size(block)); }

static int SRV_SqliteRoundup(int size) { return size; }

static int SRV_SqliteInit(void*) { return 0; }

static void SRV_SqliteShutdown(void*) {}

static void SRV_SqliteLogCallback(void* argument, int code, const char* message) {
    c_lprintf(static_cast<const c_LogModule_t*>(argument), C_LOG_ERROR, 0, "sqlite3 error %i (%s): %s", code,
              sqlite3_errstr(code), message != NULL ? message : "");
}

SRVStatus_t ConfigureSqlite(void) {
    static const sqlite3_mem_methods METHODS = {SRV_SqliteMalloc,  SRV_SqliteFree, SRV_SqliteRealloc,  SRV_SqliteSize,
                                                SRV_SqliteRoundup, SRV_SqliteInit, SRV_SqliteShutdown, NULL};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &METHODS) != SQLITE_OK) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR, "sqlite3_config(SQLITE_CONFIG_MALLOC) failed.");
        return SRV_ERR_DATABASE;
    }
    if (sqlite3_config(SQLITE_CONFIG_LOG, SRV_SqliteLogCallback,
                       const_cast<c_LogModule_t*>(ZarnLogModule(SRVLog::Common))) != SQLITE_OK) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR, "sqlite3_config(SQLITE_CONFIG_LOG) failed.");
        return SRV_ERR_DATABASE;
    }
    if (sqlite3_initialize() != SQLITE_OK) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR, "sqlite3_initialize() failed.");
        return SRV_ERR_DATABASE;
    }
    return SRV_SUCCESS;
}

// How often a statement that met another process's lock tries again.
static const uint64_t LOCK_RETRY_MS = 10;

// SQLite's busy handler: another try while the connection's deadline (the
// handler's argument, in c_get_time milliseconds) lies ahead. The deadline
// is kept by the clock, not by adding up the sleeps, which a loaded machine
// stretches. It travels as the argument itself, so that nothing has to
// outlive the connection.
static int SRV_SqliteWaitForLock(void* deadline, int) {
    uint64_t until = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(deadline));
    uint64_t now = c_get_time();
    if (now >= until)
        return 0;
    c_sleep(static_cast<uint32_t>(until - now < LOCK_RETRY_MS ? until - now : LOCK_RETRY_MS));
    return 1;
}

int SRV_OpenSqliteFile(const char* name, int flags, uint32_t waitMs, sqlite3** database) {
    static_assert(sizeof(uintptr_t) >= sizeof(uint64_t), "a deadline must fit the busy handler's argument");
    int result = sqlite3_open_v2(name, database, flags | SQLITE_OPEN_NOFOLLOW, NULL);
    if (result != SQLITE_OK)
        return result;
    // Another process holds its lock only while it reads or writes: a
    // statement that meets it waits for it instead of failing at once.
    uint64_t deadline = c_get_time() + waitMs;
    return sqlite3_busy_handler(*database, SRV_SqliteWaitForLock,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(deadline)));
}
