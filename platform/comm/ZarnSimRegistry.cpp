// Open boards, their handles, the readout buffers handed out, and the
// faults and defaults that tests set. Process-wide, behind one lock; each
// board's own state has its own mutex (ZarnSimBoard.h).
#include "ZarnSimBoard.h"

#include "ZarnComm.h"
#include "ZarnSimulator.h"
#include "ZarnUtility.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "ZarnPlatformLog.h"

namespace zsim {
namespace {

// All fields are guarded by mutex. The links map holds every open board from both layers, keyed by
// link number. Digitizers holds only those opened through OpenDigitizer, indexed by handle.
// OpenProfiles holds the profile names open in either layer, so one board can't be opened twice
// even through the two layers.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<Board> digitizers[ZARN_DGTZ_MAX_BOARDS];
    std::map<int32_t, std::shared_ptr<Board>> links;
    std::set<int32_t> ownLinks; // links opened by ZarnComm_OpenLink
    std::set<std::string> openProfiles;
    // Each open takes the next number and none is handed back, so a closed board's link number is
    // never reused.
    int32_t nextLink = 16;
    // Keyed by pointer value and holding the size as requested, so a zero-byte request is recorded
    // as 0 even though one byte is allocated.
    std::map<const char*, uint32_t> buffers;
    // faults
    int readFault = 0;
    // ReadFault, writeFault and openFault are one-shot: the matching Take function returns the
    // code once and clears it.
    int writeFault = 0;
    int openFault = 0;
    // The address fault fires on the faultCountdown-th access to faultAddress; a countdown of 0
    // means disarmed.
    uint32_t faultAddress = 0;
    uint32_t faultCountdown = 0;
    int addressFault = 0;
    Defaults defaults;
    std::string lastProfileError;
};

Registry& R() {
    // A function-local static is initialised once, on first use, even across threads; the object
    // is never deleted, so no destructor runs at exit.
    static Registry* registry = new Registry; // lives to the end of the process
    return *registry;
}

// The caller holds r.mutex. Only accesses at faultAddress count down, and only the one that
// reaches zero fires. For example, with a countdown of 3 the first two matching calls return false
// and the third returns the code, leaving the fault disarmed.
bool TakeAddressFault(Registry& r, uint32_t address, int* code) {
    if (r.faultCountdown == 0 || address != r.faultAddress)
        return false;
    if (--r.faultCountdown != 0)
        return false;
    *code = r.addressFault;
    return true;
}

// Only the defaults flagged as set are applied. A bad_alloc from MakeBoard propagates to the open,
// which maps it to an error code.
std::shared_ptr<Board> NewBoard(const Profile& profile, const Defaults& d) {
    std::shared_ptr<Board> board = MakeBoard(profile);
    if (d.hasSeed)
        board->Seed(d.seed);
    if (d.hasRate)
        board->SetRate(-1, d.rate);
    if (d.hasClock)
        board->SetClockMode(d.clockMode);
    return board;
}

// Reads the profiles and finds the first that answers at an address. 0, 1
// (no board there) or -1 (profiles file unusable).
int FindProfile(const std::function<bool(const Profile&)>& answers, Profile& found) {
    std::vector<Profile> profiles;
    std::string error;
    // A result of 0 means success. The profiles file is read without the registry lock; only the
    // error text is stored under it, and a successful load clears it.
    int loaded = LoadProfiles(ProfilesPath(), profiles, error);
    {
        std::lock_guard<std::mutex> lock(R().mutex);
        R().lastProfileError = loaded == 0 ? std::string() : error;
    }
    if (loaded != 0)
        return -1;
    // When several profiles answer, the first one in file order wins.
    for (const Profile& p : profiles) {
        if (answers(p)) {
            found = p;
            return 0;
        }
    }
    return 1;
}

// A board opened with connection parameters answers at its own.
bool AnswersAt(const Profile& p, int linkType, const void* linkArg, int node, uint32_t base) {
    // Profiles flagged noConnection never match here; OpenLink reaches them only through its
    // all-zero address. A network link compares address text, while every other type compares the
    // int link number and the VME base.
    if (p.noConnection || p.linkType != linkType || p.node != node)
        return false;
    if (linkType == ZARN_DGTZ_LINK_NETWORK)
        return p.addressText == static_cast<const char*>(linkArg);
    return p.linkNumber == *static_cast<const int*>(linkArg) && p.vmeBase == base;
}

} // namespace

int OpenDigitizer(int linkType, const void* linkArg, int node, uint32_t vmeBase, int* handle) {
    if (!handle || !linkArg)
        return ZARN_DGTZ_InvalidParam;
    if (linkType < ZARN_DGTZ_LINK_USB || linkType > ZARN_DGTZ_LINK_NETWORK)
        return ZARN_DGTZ_InvalidLinkType;
    // The fault is consumed only after the parameter checks pass, so a call with bad parameters
    // leaves it armed for the next open.
    if (int fault = TakeOpenFault())
        return fault;
    Profile profile;
    int found = FindProfile([&](const Profile& p) { return AnswersAt(p, linkType, linkArg, node, vmeBase); }, profile);
    if (found < 0)
        return ZARN_DGTZ_ProfileError;
    if (found > 0) {
        PLATFORM_LOG(PlatformLog::SimRegistry, C_LOG_INFO, "No board answers at link type %d, node %d, base 0x%X",
                     linkType, node, vmeBase);
        return ZARN_DGTZ_CommError;
    }
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The profile was found before the lock was taken, but the duplicate check and the insert
    // below happen under one hold of the lock, so only one of two racing opens succeeds.
    if (r.openProfiles.count(profile.name))
        return ZARN_DGTZ_AlreadyOpen;
    // The lowest free slot becomes the handle. For example, with handles 0 and 2 open, the next
    // open gets 1.
    int slot = -1;
    for (int i = 0; i < ZARN_DGTZ_MAX_BOARDS && slot < 0; ++i)
        if (!r.digitizers[i])
            slot = i;
    if (slot < 0)
        return ZARN_DGTZ_MaxDevicesError;
    std::shared_ptr<Board> board;
    try {
        board = NewBoard(profile, r.defaults);
    } catch (const std::bad_alloc&) {
        return ZARN_DGTZ_OutOfMemory;
    }
    board->digitizerHandle = slot;
    board->link = r.nextLink++;
    r.digitizers[slot] = board;
    // Registering the board under its link number as well lets the ZarnComm layer reach this same
    // board.
    r.links[board->link] = board;
    r.openProfiles.insert(profile.name);
    *handle = slot;
    PLATFORM_LOG(PlatformLog::SimRegistry, C_LOG_DETAIL, "Opened board '%s' (%s) as handle %d, link %d",
                 profile.name.c_str(), profile.info.ModelName, slot, board->link);
    return ZARN_DGTZ_Success;
}

int CloseDigitizer(int handle) {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (handle < 0 || handle >= ZARN_DGTZ_MAX_BOARDS || !r.digitizers[handle])
        return ZARN_DGTZ_InvalidHandle;
    // The board object itself lives on while any caller still holds a pointer from
    // BoardOfDigitizer.
    std::shared_ptr<Board> board = r.digitizers[handle];
    r.digitizers[handle].reset();
    r.links.erase(board->link);
    r.openProfiles.erase(board->profile.name);
    return ZARN_DGTZ_Success;
}

int OpenLink(int linkType, const void* linkArg, int node, uint32_t base, int32_t* link) {
    if (!link || !linkArg)
        return ZARN_COMM_InvalidParam;
    // This accepts types 0 to 6, the same range as the digitizer layer's link-type enum.
    if (linkType < 0 || linkType > 6)
        return ZARN_COMM_InvalidLinkType;
    if (int fault = TakeOpenFault())
        return fault;
    // LinkArg is read as an int only when linkType is 0, because of short-circuit evaluation. Any
    // other address answers CommError without reading the profiles file.
    bool deviceAddress = linkType == 0 && *static_cast<const int*>(linkArg) == 0 && node == 0 && base == 0;
    Profile profile;
    // the device opened without connection parameters
    int found = deviceAddress ? FindProfile([](const Profile& p) { return p.noConnection; }, profile) : 1;
    if (found < 0)
        return ZARN_COMM_ProfileError;
    if (found > 0)
        return ZARN_COMM_CommError;
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.openProfiles.count(profile.name))
        return ZARN_COMM_AlreadyOpen;
    std::shared_ptr<Board> board;
    try {
        board = NewBoard(profile, r.defaults);
    } catch (const std::bad_alloc&) {
        // This layer has no slot limit, and running out of memory maps to a generic error.
        return ZARN_COMM_GenericError;
    }
    board->link = r.nextLink++;
    r.links[board->link] = board;
    r.ownLinks.insert(board->link);
    r.openProfiles.insert(profile.name);
    *link = board->link;
    return ZARN_COMM_Success;
}

int CloseLink(int32_t link) {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A board opened as a digitizer is not in ownLinks, so its link number answers InvalidHandle
    // here and it must be closed through CloseDigitizer.
    if (!r.ownLinks.count(link))
        return ZARN_COMM_InvalidHandle;
    // The link exists in links because ownLinks and links are always updated together under the
    // lock.
    r.openProfiles.erase(r.links[link]->profile.name);
    r.links.erase(link);
    r.ownLinks.erase(link);
    return ZARN_COMM_Success;
}

std::shared_ptr<Board> BoardOfDigitizer(int handle) {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An out-of-range handle and an empty slot both give null.
    if (handle < 0 || handle >= ZARN_DGTZ_MAX_BOARDS)
        return nullptr;
    return r.digitizers[handle];
}

std::shared_ptr<Board> BoardOfLink(int32_t link) {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.links.find(link);
    return it == r.links.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Board>> OpenBoards() {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<Board>> boards;
    // This is a snapshot of the boards of both layers, in link-number order.
    for (auto& entry : r.links)
        boards.push_back(entry.second);
    return boards;
}

char* AllocateReadoutBuffer(uint32_t bytes) {
    // Calloc hands the buffer over zeroed. A request for zero bytes still allocates one byte, so
    // each buffer is a distinct non-null key; the allocation is made before the lock is taken.
    char* buffer = static_cast<char*>(std::calloc(bytes ? bytes : 1, 1));
    if (!buffer)
        return nullptr;
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.buffers[buffer] = bytes;
    return buffer;
}

bool ReadoutBufferSize(const char* buffer, uint32_t* bytes) {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Only exact pointers from AllocateReadoutBuffer are found; a pointer into the middle of a
    // buffer is not.
    auto it = r.buffers.find(buffer);
    if (it == r.buffers.end())
        return false;
    *bytes = it->second;
    return true;
}

bool FreeReadoutBuffer(char* buffer) {
    Registry& r = R();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.buffers.erase(buffer))
            return false;
    }
    // The memory is freed only after its entry is erased, so a second free of the same pointer
    // returns false instead of freeing it twice.
    std::free(buffer);
    return true;
}

int TakeReadFault(uint32_t address) {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    int code = 0;
    // Reads and writes share one address countdown, so the nth access is counted over both. When
    // the address fault fires, the one-shot read fault stays armed for the next call.
    if (TakeAddressFault(r, address, &code))
        return code;
    code = r.readFault;
    r.readFault = 0;
    return code;
}

int TakeWriteFault(uint32_t address) {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    int code = 0;
    if (TakeAddressFault(r, address, &code))
        return code;
    // The result is 0 when no fault is set.
    code = r.writeFault;
    r.writeFault = 0;
    return code;
}

int TakeOpenFault() {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    int code = r.openFault;
    r.openFault = 0;
    return code;
}

void SetReadFault(int code) {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().readFault = code;
}

void SetWriteFault(int code) {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().writeFault = code;
}

void SetAddressFault(uint32_t address, uint32_t nth, int code) {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().faultAddress = address;
    // A code of 0, or an nth of 0, disarms the fault; an nth of 1 fires on the next access to that
    // address.
    R().faultCountdown = code ? nth : 0;
    R().addressFault = code;
}

void SetOpenFault(int code) {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().openFault = code;
}

std::string LastProfileError() {
    std::lock_guard<std::mutex> lock(R().mutex);
    return R().lastProfileError;
}

Defaults GetDefaults() {
    std::lock_guard<std::mutex> lock(R().mutex);
    return R().defaults;
}

// The defaults are read by NewBoard at open time, so they affect only boards opened afterwards.
void SetDefaultSeed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().defaults.hasSeed = true;
    R().defaults.seed = seed;
}

void SetDefaultRate(double rate) {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().defaults.hasRate = true;
    R().defaults.rate = rate;
}

void SetDefaultClock(int mode) {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().defaults.hasClock = true;
    R().defaults.clockMode = mode;
}

void ResetAll() {
    Registry& r = R();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Open boards, handed-out buffers and the last profile error are left as they are.
    // FaultAddress is kept, but a zero countdown disarms it.
    r.readFault = r.writeFault = r.openFault = r.addressFault = 0;
    r.faultCountdown = 0;
    r.defaults = Defaults{};
}

} // namespace zsim
