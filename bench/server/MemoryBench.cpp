/*
 * Resident memory of the built server while it acquires with waveforms on,
 * at the board's default buffer settings and at larger ones (record length
 * 10 us with 64 events per aggregate and 160 aggregates per transfer, and
 * with 1023 events per aggregate). Each setting gets a server of its own on
 * the simulated board (default "orlu-pha", at its profile's rate), with
 * waveforms on, the settings set over TCP and every channel acquiring for
 * some seconds; then the server's resident memory (VmRSS), the most it held
 * (VmHWM), its address space (VmSize) and the events its spectra hold are
 * printed, with the resident memory against the default setting's.
 *
 * A measured program, not a test: it fails (exit 1) only when a server
 * can't be started or its board can't be found.
 *
 * Usage: memory_bench [seconds a setting, default 4] [board profile, default
 *        orlu-pha] [setting names, default all: default 10us-64x160 10us-1023x160]
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ResidentMemory.h"
#include "SimProfiles.h"

using namespace srvtest;
using namespace srvtest::command;

namespace {

const BufferSettings kSettings[] = {
    {"default", 0, 0, 0},
    {"10us-64x160", 10000, 64, 160},
    {"10us-1023x160", 10000, 1023, 160},
};

struct Figures {
    TakenSettings taken;
    ProcessMemory memory;
    std::optional<uint64_t> events;
    int16_t startStatus = 0;
};

double mib(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// One server on the board, the settings set, every channel acquiring for
// the given time; false when the server doesn't start.
bool measure(const testsup::SimProfile& board, const BufferSettings& settings, double seconds, Figures* out) {
    uint16_t port = freePort();
    std::vector<std::string> options = testsup::serverOptions(board);
    options.insert(options.end(), {"-p", std::to_string(port)});
    ServerProcess server(options);
    if (!server.waitReady())
        return false;
    Client client(port);
    if (!client.connected())
        return false;
    const uint32_t channels = board.info.Channels;
    client.request(SET_PARAMETER, setParameter(PARAM_WAVEFORMS, -1, 1.0), std::chrono::milliseconds(60000));
    out->taken = applyBufferSettings(client, settings);
    auto start = client.request(START, acquisitionRequest((1u << channels) - 1u), std::chrono::milliseconds(60000));
    out->startStatus = start ? start->status() : INT16_MIN;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    out->memory = processMemory(server.pid()).value_or(ProcessMemory{});
    out->events = histogrammedEvents(client, channels);
    client.request(STOP, acquisitionRequest((1u << channels) - 1u), std::chrono::milliseconds(60000));
    client.request(QUIT, masks(0, 0), std::chrono::milliseconds(60000));
    server.waitExit(std::chrono::milliseconds(60000));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    std::string boardName = argc > 2 ? argv[2] : "orlu-pha";
    std::vector<std::string> wanted;
    for (int i = 3; i < argc; i++)
        wanted.push_back(argv[i]);
    setenv("DRAVIKDIR", MORVANE_DEFINITIONS_DIR, 0);
    setenv("MORVANESERVERDIR", MORVANE_DEFINITIONS_DIR, 0);

    const testsup::SimProfile* board = nullptr;
    for (const testsup::SimProfile& p : testsup::shippedProfiles().boards)
        if (p.name == boardName)
            board = &p;
    if (board == nullptr || testsup::serverOptions(*board).empty()) {
        std::fprintf(stderr, "no simulated board \"%s\" that the server opens\n", boardName.c_str());
        return 1;
    }
    std::printf("board %s (%u channels), waveforms on, %.1f s of acquisition a setting\n", boardName.c_str(),
                (unsigned)board->info.Channels, seconds);
    std::printf("%-14s %9s %8s %8s %10s %10s %10s %10s %12s\n", "setting", "reclen ns", "ev/aggr", "aggr/blt",
                "VmRSS MiB", "VmHWM MiB", "VmSize MiB", "events", "RSS/default");
    double defaultResident = 0;
    for (const BufferSettings& settings : kSettings) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), settings.name) == wanted.end())
            continue;
        Figures figures;
        if (!measure(*board, settings, seconds, &figures)) {
            std::fprintf(stderr, "%s: the server did not start\n", settings.name);
            return 1;
        }
        const TakenSettings& t = figures.taken;
        double resident = mib(figures.memory.residentKiB);
        if (std::string(settings.name) == "default")
            defaultResident = resident;
        std::string events = figures.events ? std::to_string(*figures.events) : "-";
        std::string ratio = defaultResident > 0 ? std::to_string(resident / defaultResident).substr(0, 5) : "-";
        std::printf("%-14s %9.0f %8.0f %8.0f %10.1f %10.1f %10.1f %10s %12s", settings.name, t.recordLengthNs,
                    t.eventsPerAggregate, t.aggregatesPerTransfer, resident, mib(figures.memory.peakResidentKiB),
                    mib(figures.memory.addressSpaceKiB), events.c_str(), ratio.c_str());
        if (t.refused())
            std::printf("  (sets answered %d %d %d)", t.aggregatesStatus, t.eventsStatus, t.recordLengthStatus);
        if (figures.startStatus != 0)
            std::printf("  (start answered %d)", figures.startStatus);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
