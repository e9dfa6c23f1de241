/*
 * ZarnLogTable: the form of a layer's table of log modules (C++).
 *
 * A layer lists its modules once, as MODULE(name, log file, source name)
 * entries of a list macro, and ZARN_LOG_TABLE(Enum, LIST) makes of it the
 * enum of the names, the array of the records (kEnumModules) and
 * ZarnLogModule(Enum::name), the record of a module. ZarnLogModule also takes
 * a record as it is: a step that logs for several modules is handed the
 * record its caller took from the table, and the layer's log call takes
 * either.
 */
#ifndef ZARN_LOG_TABLE_H
#define ZARN_LOG_TABLE_H

#include <stddef.h>

#include "ZarnUtility.h"

static constexpr const c_LogModule_t* ZarnLogModule(const c_LogModule_t* module) { return module; }

#define ZARN_LOG_TABLE_NAME(name, file, source)   name,
#define ZARN_LOG_TABLE_RECORD(name, file, source) {file, source},
#define ZARN_LOG_TABLE(Enum, MODULES)                                                     \
    enum class Enum { MODULES(ZARN_LOG_TABLE_NAME) };                                     \
    static constexpr c_LogModule_t k##Enum##Modules[] = {MODULES(ZARN_LOG_TABLE_RECORD)}; \
    static constexpr const c_LogModule_t* ZarnLogModule(Enum module) {                    \
        return &k##Enum##Modules[static_cast<size_t>(module)];                            \
    }

#endif
