/* ZarnBoard_GENERIC_Acquisition: acquisition statuses, start and stop of the board and of single channels. */
#include "ZarnBoard_GENERIC.h"

#include "DravikLog.h"
#include "ZarnBoardAccess.h"
#include "ZarnBoard_GENERICShared.h"
#include "ZarnParameters.h"
#include "ZarnTypes_Status.h"

namespace {

/* Flags of the acquisition control's own parameter writes: no access,
 * acquisition or high-voltage test. */
constexpr uint32_t kAcqSetFlags = C_SETPARAM_SKIP_ACCESS | C_SETPARAM_SKIP_ACQUISITION | C_SETPARAM_SKIP_HV;

// Logs a failed code decoded to text under the acquisition log, naming the step it came from; the
// start and stop use it only for the codes they hand back.
void logFromFunction(const char* function, int code) {
    DRAVIK_LOG(DravikLog::BoardGenericAcquisition, C_LOG_ERROR, "From %s: %s", function, c_decodeError(code));
}

/* Priority of a status in the board fold; -1 for none. */
int statusPriority(int32_t status) {
    // Ranks the more active status higher, so a fold of board and channel statuses keeps the
    // busiest one: PAUSED (2) against RUNNING (5) gives RUNNING.
    switch (status) {
    case ACQSTATUS_RUNNING: return 5;
    case ACQSTATUS_PAUSING: return 4;
    case ACQSTATUS_STOPPING: return 3;
    case ACQSTATUS_PAUSED: return 2;
    case ACQSTATUS_STOPPED: return 1;
    default: return -1;
    }
}

/* A channel parameter that the single-channel stop needs; -42 after logging
 * when it is missing or unreadable. */
int readStopParameter(c_Digitizer_t* d, uint32_t ch, int32_t code, const char* codeName, double* value) {
    c_Parameter_t* p = c_pfindc(d, (int32_t)ch, code);
    if (p == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR,
                         "Can't find parameter %s for channel %u. Single channel pause/stop not supported.", codeName,
                         (unsigned)ch);
        return DPPL_ERR_NOT_SUPPORTED;
    }
    // A failed read also returns DPPL_ERR_NOT_SUPPORTED, not c_pget's own code, so the caller
    // cannot tell a missing parameter from an unreadable one.
    if (c_pget(d, p, value) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR, "Can't get parameter %s for channel %u",
                         codeName, (unsigned)ch);
        return DPPL_ERR_NOT_SUPPORTED;
    }
    return 0;
}

} // namespace

/* ------------------------------------------------ acquisition statuses */

bool _isChannelEnabledForStatus(c_Digitizer_t* d, int32_t channel) {
    c_Parameter_t* enable = c_pfindc(d, channel, DPPL_PARAM_CH_ENABLED);
    // A missing enable parameter, or any value other than exactly 1.0, counts as disabled.
    return enable != NULL && enable->value == 1.0;
}

// Sets the board status as given, not folded, and forces each disabled channel to STOPPED; a null
// record is ignored.
void _setAcqStatus(c_Digitizer_t* d, int32_t status) {
    if (d == NULL)
        return;
    d->acqStatus = status;
    for (uint32_t ch = 0; ch < acqChannels(d); ++ch)
        d->channels[ch].acqStatus = _isChannelEnabledForStatus(d, (int32_t)ch) ? status : ACQSTATUS_STOPPED;
}

// Keeps the higher-ranked status, and a on a tie. One unranked status loses to any ranked one:
// UNDETERMINED against STOPPED gives STOPPED. Only when both are unranked does the result become
// UNDETERMINED.
int32_t _foldAcqStatus(c_Digitizer_t* d, int32_t a, int32_t b) {
    int pa = statusPriority(a), pb = statusPriority(b);
    if (pa < 0 && pb < 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_WARNING,
                         "Cannot determine priority of acquisition statuses %d and %d. Will return lesser %d.", (int)a,
                         (int)b, (int)ACQSTATUS_UNDETERMINED);
        return ACQSTATUS_UNDETERMINED;
    }
    return pa >= pb ? a : b;
}

void _setChannelAcqStatus(c_Digitizer_t* d, int32_t channel, int32_t status) {
    // A null record or an out-of-range channel is ignored silently; nothing is logged and nothing
    // is returned.
    if (d == NULL || channel < 0 || (uint32_t)channel >= acqChannels(d))
        return;
    d->channels[channel].acqStatus = _isChannelEnabledForStatus(d, channel) ? status : ACQSTATUS_STOPPED;
    // The fold starts from the status just given, not from the old board status, so the board ends
    // as the busiest of that status and every channel's stored status.
    int32_t folded = status;
    for (uint32_t ch = 0; ch < acqChannels(d); ++ch) {
        folded = _foldAcqStatus(d, folded, d->channels[ch].acqStatus);
        d->acqStatus = folded;
    }
}

// The channel must index d->channels; neither it nor d is checked. The time-tag trackers and
// roll-over counters return to 0, and endOfRun returns to its unmarked state.
void _clearChannelTimeState(c_Digitizer_t* d, int32_t channel) {
    c_ChannelRecord_t* rec = &d->channels[channel];
    rec->lastRawTimeTag = rec->rollOver1 = rec->lastExtTimeTag = rec->rollOver2 = 0;
    rec->endOfRun = 0;
}

/* ------------------------------------------------ board commands */

/* Two calls of the exported interface that the start and the open use; they
 * log as the interface does. */

int c_bdclear(c_Digitizer_t* d) {
    if (!isOpenRecord(d))
        return failedIn("c_bdclear", DPPL_ERR_DIGITIZER_NOT_OPEN);
    int code = ZarnAccess_OfData(d)->clear(d);
    if (code != 0)
        logFrom("c_bdclear", code);
    return code;
}

int c_breset(c_Digitizer_t* d) {
    if (!isOpenRecord(d))
        return failedIn("c_breset", DPPL_ERR_DIGITIZER_NOT_OPEN);
    // Both the not-open code and the reset's own code are returned through failedIn.
    return failedIn("c_breset", ZarnAccess_OfBoard(d)->reset(d));
}

/* --------------------------------------------------------- start, stop */

int _startBoardAcquisition(c_Digitizer_t* d) {
    // Only a null record is refused; the access layer's code is returned unlogged, and the callers
    // log it.
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    return ZarnAccess_OfData(d)->start(d);
}

int _stopBoardAcquisition(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    return ZarnAccess_OfData(d)->stop(d);
}

// d must not be null. Order matters: the board is cleared first, then a board found in
// auto-shutdown or without PLL lock is restored, and only then is startBoard called. Positive
// codes come back without the origin line; only negative ones get it.
int GENERIC_StartBoard(c_Digitizer_t* d, int (*startBoard)(c_Digitizer_t*)) {
    if (d->acqStatus == ACQSTATUS_RUNNING) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_WARNING, "Digitizer acquisition already running");
        return 0;
    }
    int code = c_bdclear(d);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR, "Error in c_bdclear: %i", code);
        if (code < 0)
            logFromFunction("_startBoardAcquisition", code);
        return code;
    }
    // Because of ||, the PLL check runs only when the auto-shutdown check returns 0; either
    // failure leads to one restore.
    if (GENERIC_CheckAutoShutdown(d) != 0 || GENERIC_CheckPLLLock(d) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_INFO,
                         "Digitizer found in failure status before start acquisition. Restoring it.");
        code = GENERIC_RestoreStatus(d);
        if (code != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR, "Cannot clear status errors. ERR: %i",
                             code);
            if (code < 0)
                logFromFunction("_startBoardAcquisition", code);
            return code;
        }
    }
    if ((code = startBoard(d)) != 0)
        logFromFunction("_startBoardAcquisition", code);
    return code;
}

int GENERIC_StopBoard(c_Digitizer_t* d, int (*stopBoard)(c_Digitizer_t*)) {
    // PAUSED counts as already stopped; RUNNING, PAUSING, STOPPING and any other status reach
    // stopBoard.
    if (d->acqStatus == ACQSTATUS_STOPPED || d->acqStatus == ACQSTATUS_PAUSED) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_WARNING, "Digitizer acquisition already stopped");
        return 0;
    }
    int result = stopBoard(d);
    if (result < 0)
        logFromFunction("_stopBoardAcquisition", result);
    return result;
}

// Channels without a run parameter are skipped. A failure on one channel does not stop the loop,
// and the code of the last failing channel is returned: if channels 1 and 3 fail, channel 3's code
// comes back.
int GENERIC_SetEveryRunParameter(c_Digitizer_t* d, double value) {
    int result = 0;
    for (uint32_t ch = 0; ch < acqChannels(d); ++ch) {
        c_Parameter_t* run = c_pfindc(d, (int32_t)ch, DPPL_PARAM_CH_ACQ_RUN);
        if (run == NULL)
            continue;
        int code = GENERIC_SetParam(d, run, value, kAcqSetFlags);
        if (code != 0) {
            DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR,
                             "Cannot set DPPL_PARAM_CH_ACQ_RUN to %s for channel %u", value != 0 ? "TRUE" : "FALSE",
                             (unsigned)ch);
            result = code;
        }
    }
    return result;
}

// A missing board-wide running parameter returns DPPL_ERR_NULL_ARGUMENT. A channel without a run
// parameter still counts as started.
int _startSingleChannel(c_Digitizer_t* d, int32_t channel) {
    c_Parameter_t* running = c_pfind(d, DPPL_PARAM_ACQRUNNING);
    if (running == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::DPPLayer, d, C_LOG_ERROR,
                         "Can't find parameter DPPL_PARAM_ACQRUNNING. Can't start channel acquisition.");
        return DPPL_ERR_NULL_ARGUMENT;
    }
    double value = 0.0;
    int code = c_pget(d, running, &value);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::DPPLayer, d, C_LOG_ERROR,
                         "Can't get value of parameter DPPL_PARAM_ACQRUNNING. Can't start channel acquisition.");
        return code;
    }
    // The board is started only when ACQRUNNING reads exactly 0.0. If the run bit then fails to
    // set, the board stays started.
    if (value == 0.0 && (code = _startBoardAcquisition(d)) != 0)
        return code;
    /* A replay's run parameters are pinned to their recorded values, which
     * its decoders ignore: there is no run gate to open. */
    c_Parameter_t* run = d->replay ? NULL : c_pfindc(d, channel, DPPL_PARAM_CH_ACQ_RUN);
    if (run != NULL) {
        code = GENERIC_SetParam(d, run, 1.0, kAcqSetFlags);
        if (code != 0) {
            DRAVIK_BOARD_LOG(DravikLog::DPPLayer, d, C_LOG_ERROR,
                             "Cannot set DPPL_PARAM_CH_ACQ_RUN to TRUE for channel %u", (unsigned)channel);
            return code;
        }
    }
    return 0;
}

// Replay records always succeed here. A channel without a run parameter cannot be stopped alone.
int _stopSingleChannel(c_Digitizer_t* d, int32_t channel) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    if (d->replay)
        return 0; /* no board, and run parameters pinned to their recorded values */
    c_Parameter_t* run = c_pfindc(d, channel, DPPL_PARAM_CH_ACQ_RUN);
    if (run == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericAcquisition, d, C_LOG_ERROR,
                         "Single channel pause/stop not supported.");
        return DPPL_ERR_NOT_SUPPORTED;
    }
    // Looks for another channel that is enabled and running, each value exactly 1.0; disabled
    // channels are skipped before their run bit is read. Any unreadable parameter aborts the stop.
    for (uint32_t other = 0; other < acqChannels(d); ++other) {
        if ((int32_t)other == channel)
            continue;
        double enabled = 0.0, running = 0.0;
        int code = readStopParameter(d, other, DPPL_PARAM_CH_ENABLED, "DPPL_PARAM_CH_ENABLED", &enabled);
        if (code != 0)
            return code;
        if (enabled != 1.0)
            continue;
        code = readStopParameter(d, other, DPPL_PARAM_CH_ACQ_RUN, "DPPL_PARAM_CH_ACQ_RUN", &running);
        if (code != 0)
            return code;
        if (running == 1.0) /* another channel goes on: only this one's run bit */
            return GENERIC_SetParam(d, run, 0.0, kAcqSetFlags);
    }
    // No other channel runs, so the whole board stops, while this channel's run bit keeps its
    // value: stopping channel 0 of four while only 0 runs stops the board.
    return _stopBoardAcquisition(d);
}
