/*
 * ZarnPlatformLog: the log modules of the platform layers (the utility layer,
 * the board-access layers and the simulated board), and their log call.
 *
 * Every file of the platform logs to a module of this table: its log file and
 * the source name its lines carry. The platform has no board-prefixed lines
 * (that prefix is the digitizer library's): its one call is the plain line.
 */
#ifndef ZARN_PLATFORM_LOG_H
#define ZARN_PLATFORM_LOG_H

#include "ZarnLogTable.h"
#include "ZarnUtility.h"

/* name, log file, source */
#define PLATFORM_LOG_MODULES(MODULE)                              \
    MODULE(Memory, "ZarnUtilityLog.txt", "ZarnMemory")            \
    MODULE(Xml, "ZarnUtilityLog.txt", "ZarnXml")                  \
    MODULE(Plugin, "ZarnUtilityLog.txt", "ZarnPlugin")            \
    MODULE(Expression, "ZarnUtilityLog.txt", "ZarnExpression")    \
    MODULE(Socket, "ZarnUtilityLog.txt", "ZarnSocket")            \
    MODULE(Packet, "ZarnUtilityLog.txt", "ZarnPacket")            \
    MODULE(Digitizer, "ZarnDigitizerLog.txt", "ZarnDigitizer")    \
    MODULE(Comm, "ZarnCommLog.txt", "ZarnComm")                   \
    MODULE(SimBoard, "ZarnSimBoardLog.txt", "ZarnSimBoard")       \
    MODULE(SimProfiles, "ZarnSimBoardLog.txt", "ZarnSimProfiles") \
    MODULE(SimRegistry, "ZarnSimBoardLog.txt", "ZarnSimRegistry")

ZARN_LOG_TABLE(PlatformLog, PLATFORM_LOG_MODULES)

/* A line of the module's log. */
#define PLATFORM_LOG(module, level, ...) c_lprintf(ZarnLogModule(module), (level), __LINE__, __VA_ARGS__)

#endif
