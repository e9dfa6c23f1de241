// Link-level access to the simulated board: registers, block reads,
// interrupt wait and the register-level link of the device without
// connection parameters.
#include "ZarnComm.h"

#include "ZarnSimBoard.h"
#include "ZarnUtility.h"

#include <chrono>
#include <thread>

#include "ZarnPlatformLog.h"

using zsim::Board;

namespace {

// Shared by the MBLT and BLT reads, which take the same path. Only address 0 is accepted, and any
// other answers InvalidParam before the handle is looked up. `*wordsRead` is zeroed before the
// handle check, so a bad handle still reports 0 words.
int BlockRead(int32_t handle, uint32_t address, void* destination, uint32_t maxWords, uint32_t* wordsRead) {
    if (!destination || !wordsRead || address != 0)
        return ZARN_COMM_InvalidParam;
    *wordsRead = 0;
    // The returned shared_ptr keeps the board object alive for the rest of the call, even if the
    // registry drops it meanwhile.
    std::shared_ptr<Board> board = zsim::BoardOfLink(handle);
    if (!board)
        return ZARN_COMM_InvalidHandle;
    // The readout queues are shared with the digitizer layer, which reaches the same object, so
    // the whole block read runs under the board's mutex.
    std::lock_guard<std::mutex> lock(board->mutex);
    return board->BlockRead(destination, maxWords, wordsRead);
}

} // namespace

extern "C" {

// Checks run in a fixed order: null output, handle, then the injected fault. A faulted read
// returns the fault code and leaves `*value` untouched.
int ZarnComm_Read32(int32_t handle, uint32_t address, uint32_t* value) {
    if (!value)
        return ZARN_COMM_InvalidParam;
    std::shared_ptr<Board> board = zsim::BoardOfLink(handle);
    if (!board)
        return ZARN_COMM_InvalidHandle;
    // TakeReadFault consumes the fault, so an injected code fails just the access that takes it.
    // It runs before the lock is taken.
    if (int fault = zsim::TakeReadFault(address))
        return fault;
    std::lock_guard<std::mutex> lock(board->mutex);
    *value = board->Read(address);
    return ZARN_COMM_Success;
}

// A write has no output to validate. An injected fault is consumed before the lock and leaves the
// register unchanged.
int ZarnComm_Write32(int32_t handle, uint32_t address, uint32_t value) {
    std::shared_ptr<Board> board = zsim::BoardOfLink(handle);
    if (!board)
        return ZARN_COMM_InvalidHandle;
    if (int fault = zsim::TakeWriteFault(address))
        return fault;
    std::lock_guard<std::mutex> lock(board->mutex);
    board->Write(address, value);
    return ZARN_COMM_Success;
}

// With count 0, null arrays are accepted. The call as a whole answers Success even when entries
// fault; each entry carries its own code. For example, with addresses {A, B} and a fault on B,
// data is {Read(A), 0} and errors is {0, code}.
int ZarnComm_MultiRead32(int32_t handle, const uint32_t* addresses, uint32_t count, uint32_t* data, int32_t* errors) {
    if (count && (!addresses || !data || !errors))
        return ZARN_COMM_InvalidParam;
    std::shared_ptr<Board> board = zsim::BoardOfLink(handle);
    if (!board)
        return ZARN_COMM_InvalidHandle;
    for (uint32_t i = 0; i < count; ++i) {
        int fault = zsim::TakeReadFault(addresses[i]);
        // The lock is taken per entry rather than over the batch, so other threads' accesses can
        // fall between entries.
        std::lock_guard<std::mutex> lock(board->mutex);
        data[i] = fault ? 0 : board->Read(addresses[i]);
        errors[i] = fault;
    }
    return ZARN_COMM_Success;
}

int ZarnComm_MBLTRead(int32_t handle, uint32_t address, void* destination, uint32_t maxWords, uint32_t* wordsRead) {
    return BlockRead(handle, address, destination, maxWords, wordsRead);
}

int ZarnComm_BLTRead(int32_t handle, uint32_t address, void* destination, uint32_t maxWords, uint32_t* wordsRead) {
    return BlockRead(handle, address, destination, maxWords, wordsRead);
}

// Polls DataReady once a millisecond until the deadline. DataReady generates events and forms
// aggregates, so waiting also advances the simulation. The handle is looked up on every pass, so a
// link closed during the wait answers InvalidHandle. With 0 milliseconds, the board is checked
// once and the call then times out.
int ZarnComm_IRQWait(int32_t handle, uint32_t milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::shared_ptr<Board> board = zsim::BoardOfLink(handle);
        if (!board)
            return ZARN_COMM_InvalidHandle;
        {
            std::lock_guard<std::mutex> lock(board->mutex);
            if (board->DataReady())
                return ZARN_COMM_Success;
        }
        // The deadline is checked after readiness, so a board that becomes ready exactly at the
        // deadline still answers Success.
        if (std::chrono::steady_clock::now() >= deadline)
            return ZARN_COMM_Timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Only a failed open is logged. The result is passed through unchanged.
int ZarnComm_OpenLink(int linkType, const void* linkArg, int node, uint32_t base, int32_t* handle) {
    int result = zsim::OpenLink(linkType, linkArg, node, base, handle);
    if (result != ZARN_COMM_Success)
        PLATFORM_LOG(PlatformLog::Comm, C_LOG_INFO, "Link open (type %d, node %d, base 0x%X) failed with %d", linkType,
                     node, base, result);
    return result;
}

int ZarnComm_CloseLink(int32_t handle) { return zsim::CloseLink(handle); }

int ZarnComm_GetInfo(int32_t handle, int32_t code, int32_t* value) {
    if (!value)
        return ZARN_COMM_InvalidParam;
    std::shared_ptr<Board> board = zsim::BoardOfLink(handle);
    if (!board)
        return ZARN_COMM_InvalidHandle;
    // On an unknown code, `*value` is left untouched.
    const zsim::Profile& p = board->profile;
    switch (code) {
    case ZARN_COMM_INFO_LINK_TYPE: *value = p.linkType; return ZARN_COMM_Success;
    case ZARN_COMM_INFO_LINK_NUMBER: *value = p.linkNumber; return ZARN_COMM_Success;
    case ZARN_COMM_INFO_NODE: *value = p.node; return ZARN_COMM_Success;
    // The base and link info are unsigned, so values above 0x7FFFFFFF come out negative.
    case ZARN_COMM_INFO_BASE_ADDRESS: *value = static_cast<int32_t>(p.vmeBase); return ZARN_COMM_Success;
    // The firmware word is the same constant for every board; it is not taken from the profile.
    case ZARN_COMM_INFO_FIRMWARE: *value = 0x00010004; return ZARN_COMM_Success;
    case ZARN_COMM_INFO_LINK: *value = static_cast<int32_t>(p.linkInfo); return ZARN_COMM_Success;
    default: return ZARN_COMM_InvalidParam;
    }
}

} // extern "C"
