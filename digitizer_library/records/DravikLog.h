/*
 * DravikLog: the library's log modules, and its log calls.
 *
 * Every file of the library logs to a module of this table: its log file and
 * the source name its lines carry. A file names its module by the table's
 * name (DravikLog::Orlu); a step that several modules share takes the module
 * record from its caller (ZarnLogModule gives it).
 */
#ifndef DRAVIK_LOG_H
#define DRAVIK_LOG_H

#include <string.h>

#include "ZarnLogTable.h"
#include "ZarnUtility.h"

/* name, log file, source */
#define DRAVIK_LOG_MODULES(MODULE)                                                               \
    MODULE(Types, "DravikLog.txt", "ZarnTypes")                                                  \
    MODULE(DPPLayer, "ZarnDPPLayerLog.txt", "ZarnDPPLayer")                                      \
    MODULE(BoardGeneric, "ZarnBoard_GENERICLog.txt", "ZarnBoard_GENERIC")                        \
    MODULE(BoardGenericAcquisition, "ZarnBoard_GENERICLog.txt", "ZarnBoard_GENERIC_Acquisition") \
    MODULE(BoardGenericRead, "ZarnBoard_GENERICLog.txt", "ZarnBoard_GENERIC_Read")               \
    MODULE(BoardGenericReadCache, "ZarnBoard_GENERICLog.txt", "ZarnBoard_GENERIC_ReadCache")     \
    MODULE(BoardGenericCFD, "ZarnBoard_GENERICLog.txt", "ZarnBoard_GENERIC_CFD")                 \
    MODULE(BoardGenericDACFlash, "ZarnBoard_GENERICLog.txt", "ZarnBoard_GENERIC_DACFlash")       \
    MODULE(Orlu, "ZarnBoard_OrluLog.txt", "ZarnBoard_Orlu")                                      \
    MODULE(Pemb, "ZarnBoard_PembLog.txt", "ZarnBoard_Pemb")                                      \
    MODULE(Vesk, "ZarnBoard_VeskLog.txt", "ZarnBoard_Vesk")                                      \
    MODULE(Tilk, "ZarnBoard_TilkLog.txt", "ZarnBoard_Tilk")                                      \
    MODULE(Draq, "ZarnBoard_DraqLog.txt", "ZarnBoard_Draq")                                      \
    MODULE(Scope, "CBoard_ScopeLog.txt", "CBoard_Scope")                                         \
    MODULE(Morvane, "CBoard_MorvaneLog.txt", "CBoard_Morvane")                                   \
    MODULE(MorvaneFlash, "CBoard_MorvaneLog.txt", "CBoard_Morvane_Flash")                        \
    MODULE(MorvaneRead, "CBoard_MorvaneLog.txt", "CBoard_Morvane_Read")                          \
    MODULE(HighVoltage, "ZarnHighVoltageLog.txt", "ZarnHighVoltage")                             \
    MODULE(Parameters, "ZarnParametersLog.txt", "ZarnParameters")                                \
    MODULE(ParameterValues, "ZarnParametersLog.txt", "ZarnParameters_Values")                    \
    MODULE(ROBuffDumper, "ZarnROBuffDumperLog.txt", "ZarnROBuffDumper")

ZARN_LOG_TABLE(DravikLog, DRAVIK_LOG_MODULES)

/* A line of the module's log. */
#define DRAVIK_LOG(module, level, ...) c_lprintf(ZarnLogModule(module), (level), __LINE__, __VA_ARGS__)

/*
 * A line about one board: "<model name>_<serial number>: " and the text, as
 * c_extendedLogMsg writes it, but formed in one call without a heap copy of
 * the format (some sit on the set and get paths); without a board the text
 * stands alone. The format is a literal, and the caller knows the digitizer
 * record (ZarnRecords.h): this header leaves the records out, as the module
 * the records' header includes (ZarnTypes) logs through it.
 */
#define DRAVIK_BOARD_LOG(module, digitizer, level, format, ...)                                                      \
    do {                                                                                                             \
        const c_Digitizer_t* logBoard_ = (digitizer);                                                                \
        if (logBoard_ != NULL)                                                                                       \
            c_lprintf(ZarnLogModule(module), (level), __LINE__, "%.*s_%u: " format,                                  \
                      (int)strnlen(logBoard_->descriptor.ModelName, sizeof logBoard_->descriptor.ModelName),         \
                      logBoard_->descriptor.ModelName, (unsigned)logBoard_->descriptor.SerialNumber, ##__VA_ARGS__); \
        else                                                                                                         \
            c_lprintf(ZarnLogModule(module), (level), __LINE__, format, ##__VA_ARGS__);                              \
    } while (0)

#endif
