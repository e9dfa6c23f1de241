/*
 * KelsorLog: the plug-in's log modules, and its log calls.
 *
 * Every file of the plug-in logs to a module of this table: its log file and
 * the source name its lines carry. A file names its module by the table's
 * name (KelsorLog::Kelsor); a step that several modules share takes the
 * module record from its caller (KelsorLogModule gives it).
 */
#ifndef KELSOR_LOG_H
#define KELSOR_LOG_H

#include <stddef.h>

#include "ZarnPluginSupport.h"

/* name, log file, source */
#define KELSOR_LOG_MODULES(MODULE)            \
    MODULE(Kelsor, "KelsorLog.txt", "Kelsor") \
    MODULE(Orlu, "OrluLog.txt", "Orlu")       \
    MODULE(Pemb, "PembLog.txt", "Pemb")

#define KELSOR_LOG_NAME(name, file, source) name,
enum class KelsorLog { KELSOR_LOG_MODULES(KELSOR_LOG_NAME) };
#undef KELSOR_LOG_NAME

#define KELSOR_LOG_RECORD(name, file, source) {file, source},
static constexpr c_LogModule_t kKelsorLogModules[] = {KELSOR_LOG_MODULES(KELSOR_LOG_RECORD)};
#undef KELSOR_LOG_RECORD

/* The record of a module of the table; a record already taken from it
 * stands as it is. */
static constexpr const c_LogModule_t* KelsorLogModule(KelsorLog module) {
    return &kKelsorLogModules[static_cast<size_t>(module)];
}
static constexpr const c_LogModule_t* KelsorLogModule(const c_LogModule_t* module) { return module; }

/* A line about the board of the call ("<model>_<serial>: " before the text). */
#define KELSOR_BOARD_LOG(module, digitizer, level, ...) \
    c_extendedLogMsg(KelsorLogModule(module), (digitizer), (level), __LINE__, __VA_ARGS__)
/* A line without a board at hand. */
#define KELSOR_LOG(module, level, ...) c_lprintf(KelsorLogModule(module), (level), __LINE__, __VA_ARGS__)

#endif
