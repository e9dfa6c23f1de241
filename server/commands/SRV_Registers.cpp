// Register commands: raw reads and masked writes of the board's registers.
#include "SRV_Registers.h"

#include "SRV_CommandRequest.h"
#include "SRV_Log.h"

using WriteFields = SRVFields<SRV_CMD_WRITE_REGISTER>;
using ReadFields = SRVFields<SRV_CMD_READ_REGISTER>;

// Reads one register through c_rread. Any nonzero return is logged with the address and reported
// as SRV_ERR_COMMUNICATION; on success the address and value are logged at detail level.
SRVStatus_t _readRegister(SRVBoard_t* board, uint32_t address, uint32_t* value) {
    int result = c_rread(&board->digitizer, address, value);
    if (result != 0) {
        SRV_BOARD_LOG(SRVLog::Registers, &board->digitizer, C_LOG_ERROR, "%s(): Error %i in c_rread addr=0x%04X.",
                      "_readRegister", result, address);
        return SRV_ERR_COMMUNICATION;
    }
    SRV_BOARD_LOG(SRVLog::Registers, &board->digitizer, C_LOG_DETAIL, "READ(0x%04X->0x%08X).", address, *value);
    return SRV_SUCCESS;
}

// Writes with read-modify-write, so bits outside mask keep their current contents. If the read
// fails, the function returns before any write is attempted.
SRVStatus_t _writeRegister(SRVBoard_t* board, uint32_t address, uint32_t data, uint32_t mask) {
    uint32_t old = 0;
    int result = c_rread(&board->digitizer, address, &old);
    if (result != 0) {
        SRV_BOARD_LOG(SRVLog::Registers, &board->digitizer, C_LOG_ERROR, "%s(): Error %i in c_rread addr=0x%04X.",
                      "_writeRegister", result, address);
        return SRV_ERR_COMMUNICATION;
    }
    // Example: old=0x000000F0, data=0x0000000F, mask=0x0000000F gives (0xF0 & ~0xF) | (0xF & 0xF)
    // = 0xFF. With mask 0xFFFFFFFF the data replaces the whole word; with mask 0 the old value is
    // written back unchanged.
    uint32_t value = (old & ~mask) | (data & mask);
    SRV_BOARD_LOG(SRVLog::Registers, &board->digitizer, C_LOG_DETAIL, "WRITE(0x%08X->0x%04X).", value, address);
    result = c_rwrite(&board->digitizer, address, value);
    if (result != 0) {
        SRV_BOARD_LOG(SRVLog::Registers, &board->digitizer, C_LOG_ERROR,
                      "%s(): Error %i in c_rwrite addr=0x%04X data=0x%08X.", "_writeRegister", result, address, value);
        return SRV_ERR_COMMUNICATION;
    }
    return SRV_SUCCESS;
}

// Command 6: in the address, the data and the mask (defaults 0, 0,
// 0xFFFFFFFF); no reply fields.
void* SRV_CmdWriteRegister(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    using F = WriteFields;
    // When the client sends no mask field, the mask covers all 32 bits, so the whole register is
    // overwritten.
    uint32_t mask = (request.maskIn & F::MASK) != 0 ? request.word(F::MASK) : 0xFFFFFFFFu;
    SRVReply reply(request.command);
    SRVStatus_t result = _writeRegister(request.board, request.word(F::ADDRESS), request.word(F::DATA), mask);
    return SRV_GiveReply(&reply, result, replySize, status);
}

// Command 7: in the address (default 0); out the value.
void* SRV_CmdReadRegister(SRVCommandRequest& request, uint32_t* replySize, SRVStatus_t* status) {
    SRVReply reply(request.command);
    uint32_t value = 0;
    SRVStatus_t result = _readRegister(request.board, request.word(ReadFields::ADDRESS), &value);
    // The value goes into the reply only if the read succeeded and the client asked for the VALUE
    // field. Otherwise the reply carries no fields, only the status.
    if (result == SRV_SUCCESS && (request.maskOut & ReadFields::VALUE) != 0)
        reply.u32(value);
    return SRV_GiveReply(&reply, result, replySize, status);
}
