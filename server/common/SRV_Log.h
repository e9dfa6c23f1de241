/*
 * SRV_Log: the server's log modules, and its log calls.
 *
 * Every file of the server logs to a module of this table: its log file and
 * the source name its lines carry. A file names its module by the table's
 * name (SRVLog::List); a step that several modules share takes the module
 * record from its caller (ZarnLogModule gives it), and the terminal's lines
 * name a module's file by its record.
 */
#ifndef SRV_LOG_H
#define SRV_LOG_H

#include "ZarnLogTable.h"
#include "ZarnTypes.h"
#include "ZarnUtility.h"

/* name, log file, source */
#define SRV_LOG_MODULES(MODULE)                                                          \
    MODULE(MorvaneServer, "MorvaneServerLog.txt", "MorvaneServer")                       \
    MODULE(Common, "SRV_CommonLog.txt", "SRV_Common")                                    \
    MODULE(ConnectionManager, "SRV_ConnectionManagerLog.txt", "SRV_ConnectionManager")   \
    MODULE(BoardThread, "SRVBoardThreadLog.txt", "SRVBoardThread")                       \
    MODULE(AcquisitionControl, "SRVAcquisitionControlLog.txt", "SRV_AcquisitionControl") \
    MODULE(Parameters, "SRVParametersLog.txt", "SRVParameters")                          \
    MODULE(Parameter, "SRVParameterLog.txt", "SRVParameter")                             \
    MODULE(Spectra, "SRV_SpectraLog.txt", "SRV_Spectra")                                 \
    MODULE(List, "SRV_ListLog.txt", "SRV_List")                                          \
    MODULE(Waveforms, "SRV_WaveformsLog.txt", "SRV_Waveforms")                           \
    MODULE(MCS, "SRV_MCSLog.txt", "SRV_MCS")                                             \
    MODULE(DTSpectrum, "SRV_DTSpectrumLog.txt", "SRV_DTSpectrum")                        \
    MODULE(GainStabilizer, "SRV_GainStabilizer.txt", "SRV_GainStabilizer")               \
    MODULE(HVRange, "SRV_HVRange.txt", "SRV_HVRange")                                    \
    MODULE(Registers, "SRV_RegistersLog.txt", "SRV_Registers")                           \
    MODULE(ConfigurationManagement, "SRV_ConfigurationManagementLog.txt", "SRV_ConfigurationManagement")

ZARN_LOG_TABLE(SRVLog, SRV_LOG_MODULES)

/* A line about the board ("<model>_<serial>: " before the text). */
#define SRV_BOARD_LOG(module, digitizer, level, ...) \
    c_extendedLogMsg(ZarnLogModule(module), (digitizer), (level), __LINE__, __VA_ARGS__)
/* A line without a board at hand. */
#define SRV_LOG(module, level, ...) c_lprintf(ZarnLogModule(module), (level), __LINE__, __VA_ARGS__)

#endif
