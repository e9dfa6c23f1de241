/*
 * SRV_SqliteSetup: SQLite with the utility layer's allocator and a log
 * callback, and the open that every SQLite file of the server goes through.
 */
#ifndef SRV_SQLITE_SETUP_H
#define SRV_SQLITE_SETUP_H

#include <stdint.h>

#include <sqlite3.h>

#include "SRV_Status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the utility layer's allocator and the log callback into SQLite and
 * initialises it: 0 or -43. */
SRVStatus_t ConfigureSqlite(void);

/* How long a connection of the server waits, at most, for the locks that
 * other processes hold on its file (an analysis script reading a spectrum
 * file, a tool browsing the configuration database) before its statement
 * fails as locked. */
#define SRV_SQLITE_BUSY_TIMEOUT_MS 3000u

/* sqlite3_open_v2 of a file as the server opens each of its files: no link
 * followed in the file's place, and the locks of other processes waited for
 * until waitMs after the open (0: not at all), by the clock. SQLite's result
 * code; *database is what sqlite3_open_v2 left there, to be closed by the
 * caller in any case. */
int SRV_OpenSqliteFile(const char* name, int flags, uint32_t waitMs, sqlite3** database);

#ifdef __cplusplus
}
#endif

#endif /* SRV_SQLITE_SETUP_H */
