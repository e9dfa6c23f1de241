// The memory a process holds, as the system counts it, and the board
// parameters that size the buffers of a run (record length, events per
// aggregate, aggregates per transfer), set over TCP as a client sets them:
// what the memory test and the memory benchmark share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ServerRequests.h"

namespace srvtest {

// A process's memory from /proc/<pid>/status, in KiB: what is resident now
// (VmRSS), the most that was resident (VmHWM) and its address space (VmSize).
struct ProcessMemory {
    uint64_t residentKiB = 0;
    uint64_t peakResidentKiB = 0;
    uint64_t addressSpaceKiB = 0;
};

inline std::optional<ProcessMemory> processMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    ProcessMemory memory;
    int found = 0;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        uint64_t kib = 0;
        if (!(fields >> name >> kib))
            continue;
        if (name == "VmRSS:")
            memory.residentKiB = kib, found++;
        else if (name == "VmHWM:")
            memory.peakResidentKiB = kib, found++;
        else if (name == "VmSize:")
            memory.addressSpaceKiB = kib, found++;
    }
    if (found != 3)
        return std::nullopt;
    return memory;
}

// Server codes of the board parameters that size the buffers.
const int32_t PARAM_RECLEN = 0;
const int32_t PARAM_EVENTAGGR = 3;
const int32_t PARAM_NABLT = 4;

// Buffer settings of a run; a value of 0 leaves the board's own.
struct BufferSettings {
    const char* name;
    double recordLengthNs;
    double eventsPerAggregate;
    double aggregatesPerTransfer;
};

// Command 14 on a board parameter: its value, or nothing when the request
// fails.
inline std::optional<double> boardParameter(Client& client, int32_t code) {
    Bytes request;
    putU64(request, 1);
    for (uint32_t word : {2u, static_cast<uint32_t>(code), 7u})
        putU32(request, word);
    auto reply = client.request(command::GET_PARAMETER, request, std::chrono::milliseconds(60000));
    if (!reply || reply->status() != 0 || reply->payload.size() < 10)
        return std::nullopt;
    double value;
    uint64_t bits = getU64(reply->payload, 2);
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// What a board made of the settings: the status of each set (0 for one not
// asked or not made) and the values it holds after them.
struct TakenSettings {
    int16_t aggregatesStatus = 0, eventsStatus = 0, recordLengthStatus = 0;
    double recordLengthNs = 0, eventsPerAggregate = 0, aggregatesPerTransfer = 0;
    bool refused() const { return aggregatesStatus != 0 || eventsStatus != 0 || recordLengthStatus != 0; }
};

// The settings the board holds, read with command 14 (-1 for one that can't
// be read).
inline TakenSettings heldBufferSettings(Client& client) {
    TakenSettings held;
    held.recordLengthNs = boardParameter(client, PARAM_RECLEN).value_or(-1);
    held.eventsPerAggregate = boardParameter(client, PARAM_EVENTAGGR).value_or(-1);
    held.aggregatesPerTransfer = boardParameter(client, PARAM_NABLT).value_or(-1);
    return held;
}

// Sets the settings with command 13 (aggregates per transfer, events per
// aggregate, record length: each set reallocates the buffers) and reads
// back what the board holds. A set the board can't take answers its status;
// the next ones are sent all the same.
inline TakenSettings applyBufferSettings(Client& client, const BufferSettings& settings) {
    auto set = [&](int32_t code, double value) -> int16_t {
        if (value == 0)
            return 0;
        auto reply =
            client.request(command::SET_PARAMETER, setParameter(code, -1, value), std::chrono::milliseconds(60000));
        return reply ? reply->status() : INT16_MIN;
    };
    const int16_t aggregatesStatus = set(PARAM_NABLT, settings.aggregatesPerTransfer);
    const int16_t eventsStatus = set(PARAM_EVENTAGGR, settings.eventsPerAggregate);
    const int16_t recordLengthStatus = set(PARAM_RECLEN, settings.recordLengthNs);
    TakenSettings taken = heldBufferSettings(client);
    taken.aggregatesStatus = aggregatesStatus;
    taken.eventsStatus = eventsStatus;
    taken.recordLengthStatus = recordLengthStatus;
    return taken;
}

// Events that the channels' energy spectra hold (entries, overflows and
// underflows), or nothing when a spectrum can't be read (a board of the
// standard waveform firmware has none).
inline std::optional<uint64_t> histogrammedEvents(Client& client, uint32_t channels) {
    uint64_t total = 0;
    for (uint32_t ch = 0; ch < channels; ch++) {
        auto reply = client.request(command::GET_SPECTRUM, spectrumRequest(0x10 | 0x20 | 0x40, ch),
                                    std::chrono::milliseconds(60000));
        if (!reply || reply->status() != 0 || reply->payload.size() != 2 + 16)
            return std::nullopt;
        total += getU32(reply->payload, 2) + getU32(reply->payload, 6) + getU64(reply->payload, 10);
    }
    return total;
}

} // namespace srvtest
