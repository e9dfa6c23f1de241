/*
 * KelsorLog: the plug-in's log modules, and its log calls.
 *
 * Every file of the plug-in logs to a module of this table: its log file and
 * the source name its lines carry. A file names its module by the table's
 * name (KelsorLog::Kelsor); a step that several modules share takes the
 * module record from its caller (ZarnLogModule gives it).
 */
#ifndef KELSOR_LOG_H
#define KELSOR_LOG_H

#include "ZarnLogTable.h"
#include "ZarnPluginSupport.h"

/* name, log file, source */
#define KELSOR_LOG_MODULES(MODULE)            \
    MODULE(Kelsor, "KelsorLog.txt", "Kelsor") \
    MODULE(Orlu, "OrluLog.txt", "Orlu")       \
    MODULE(Pemb, "PembLog.txt", "Pemb")

ZARN_LOG_TABLE(KelsorLog, KELSOR_LOG_MODULES)

/* A line about the board of the call ("<model>_<serial>: " before the text). */
#define KELSOR_BOARD_LOG(module, digitizer, level, ...) \
    c_extendedLogMsg(ZarnLogModule(module), (digitizer), (level), __LINE__, __VA_ARGS__)
/* A line without a board at hand. */
#define KELSOR_LOG(module, level, ...) c_lprintf(ZarnLogModule(module), (level), __LINE__, __VA_ARGS__)

#endif
