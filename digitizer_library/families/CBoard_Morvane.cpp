/*
 * CBoard_Morvane: the register-level device (family 8560, DPP code 142).
 *
 * Device table, open and close, the record's board open, event and aggregate
 * sizes, the channel commands, the real-time and dead-time sums and the
 * record-level acquisition commands. The flash pages and the calibration are
 * in CBoard_Morvane_Flash, the read and the decoder in CBoard_Morvane_Read;
 * every piece logs to "CBoard_MorvaneLog.txt" under its own source name.
 */
#include "CBoard_Morvane.h"

#include <stdio.h>
#include <string.h>

#include "CBoard_MorvaneShared.h"
#include "DravikLog.h"
#include "ZarnComm.h"
#include "ZarnFamilySupport.h"
#include "ZarnParameters.h"
#include "ZarnRecordQueries.h"

using morvane::freeCalibration;
using morvane::loadCoarseDCO;
using morvane::slotOf;
using morvane::sumsOf;

namespace {

// Board-level register addresses. The channel registers below, from 0x1018 up, are combined with
// the channel number shifted left by 8, so channel 2's run register is 0x102C | 0x200 = 0x122C.
constexpr uint32_t kRegBoardConfig = 0x8000;
constexpr uint32_t kRegBoardClear = 0x8018;
constexpr uint32_t kRegBoardRun = 0x802C;
constexpr uint32_t kRegEventsPerAggregate = 0x8134;
constexpr uint32_t kRegWaveformLength = 0x1020;
constexpr uint32_t kChClear = 0x1018;
constexpr uint32_t kChRun = 0x102C;
constexpr uint32_t kChConfig = 0x1030;
constexpr uint32_t kChSwTrigger = 0x10C0;

/* --------------------------------------------------------- device table */

/* Slots are allocated one by one and the table holds their pointers, so a
 * growing table never moves a slot (and its ticket locks) in memory. */
c_MorvaneDevice_t** gSlots = NULL;
// Number of slots ever allocated in gSlots. Closed slots stay allocated and count here until the
// whole table is freed.
uint32_t gSlotCount = 0;
// Number of slots whose inUse is 1. takeSlot relies on gOpenCount < gSlotCount meaning at least
// one allocated slot is free for reuse.
uint32_t gOpenCount = 0;

// Releases a slot's calibration data and channel ticket locks, then zeroes it. The zeroed inUse
// lets takeSlot hand the slot out again, while its pointer stays in gSlots.
void deleteSlot(c_MorvaneDevice_t* dev) {
    for (int h = 0; h < MORVANE_HV_CHANNELS; ++h)
        freeCalibration(&dev->hv[h]);
    for (int c = 0; c < MORVANE_CHANNELS; ++c)
        c_ticket_delete(&dev->channels[c].lock);
    memset(dev, 0, sizeof *dev);
}

/* Takes a free slot, or grows the table by one: its index, or -2 / -22. */
int takeSlot() {
    // Some allocated slot is closed, so reuse it instead of growing. If the scan finds none
    // despite the counts, the slot error code is returned.
    if (gOpenCount < gSlotCount) {
        for (uint32_t i = 0; i < gSlotCount; ++i)
            if (gSlots[i] != NULL && gSlots[i]->inUse == 0)
                return (int)i;
        return MORVANE_ERR_CALIBRATION;
    }
    // The slot is allocated before the table grows. If either allocation fails, the slot is freed
    // and gSlots and gSlotCount are left as they were.
    c_MorvaneDevice_t* dev = (c_MorvaneDevice_t*)c_calloc(1, sizeof *dev);
    c_MorvaneDevice_t** grown =
        dev != NULL ? (c_MorvaneDevice_t**)c_realloc(gSlots, (gSlotCount + 1) * sizeof *gSlots) : NULL;
    if (grown == NULL) {
        c_free(dev);
        return MORVANE_ERR_OUT_OF_MEMORY;
    }
    gSlots = grown;
    gSlots[gSlotCount] = dev;
    // The new slot's index is the old count. With two slots allocated, the new index is 2 and
    // gSlotCount becomes 3.
    return (int)gSlotCount++;
}

// Runs only after the last open slot closes. It frees every slot struct and the pointer table, so
// the next open starts from an empty table.
void freeTableWhenEmpty() {
    if (gOpenCount != 0)
        return;
    for (uint32_t i = 0; i < gSlotCount; ++i)
        c_free(gSlots[i]);
    c_free(gSlots);
    gSlots = NULL;
    gSlotCount = 0;
}

/* ------------------------------------------------------ register access */

int writeRegister(int slot, uint32_t address, uint32_t value) {
    // Fails with the slot error for any index that slotOf rejects, so closed slots never reach the
    // link.
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    return ZarnComm_Write32(dev->commHandle, address, value) == 0 ? 0 : MORVANE_ERR_WRITE_REGISTER;
}

// Accepts channels 0 to 2 and writes to channel << 8 | offset. Clearing channel 1's data, for
// example, writes 1 to 0x1118.
int channelCommand(int slot, uint32_t channel, uint32_t offset, uint32_t value) {
    if (slotOf(slot) == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    if (channel > 2)
        return MORVANE_ERR_INVALID_CHANNEL;
    return writeRegister(slot, (channel << 8) | offset, value);
}

} // namespace

namespace morvane {

// Returns NULL for a negative or out-of-range index, an unallocated entry, or a slot whose inUse
// is not exactly 1. Every public entry point in this file gates on this check.
c_MorvaneDevice_t* slotOf(int slot) {
    if (slot < 0 || (uint32_t)slot >= gSlotCount || gSlots[slot] == NULL || gSlots[slot]->inUse != 1)
        return NULL;
    return gSlots[slot];
}

/* The channel record holding a channel's time sums (channels 0 and 1). */
int sumsOf(int slot, uint32_t channel, c_MorvaneChannel_t** out) {
    // Only channels below MORVANE_CHANNELS have a record. Higher channels, although accepted by
    // channelCommand, get the channel error here.
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    if (channel >= MORVANE_CHANNELS)
        return MORVANE_ERR_INVALID_CHANNEL;
    *out = &dev->channels[channel];
    return 0;
}

} // namespace morvane

extern "C" {

/* ========================================================= device table */

int XMOR_DGTZ_OpenDigitizer(int* slot) {
    // A null output pointer is rejected before any link is opened.
    if (slot == NULL)
        return MORVANE_ERR_CALIBRATION;
    int link = 0;
    int32_t handle = -1;
    // The link is opened before a slot is taken, so a slot failure must close this handle again.
    if (ZarnComm_OpenLink(0, &link, 0, 0, &handle) != 0)
        return MORVANE_ERR_LINK_OPEN;
    int index = takeSlot();
    if (index < 0) {
        ZarnComm_CloseLink(handle);
        return index;
    }
    c_MorvaneDevice_t* dev = gSlots[index];
    // A reused slot still holds zeroes from deleteSlot. Clearing it here also covers a freshly
    // calloc'd slot before its locks are initialised.
    memset(dev, 0, sizeof *dev);
    for (int c = 0; c < MORVANE_CHANNELS; ++c)
        c_ticket_init(&dev->channels[c].lock);
    // The count and inUse are set before calibration loads. This makes the failure path's
    // CloseDigitizer accept the index through slotOf and keeps its decrement of gOpenCount
    // balanced.
    gOpenCount++;
    dev->inUse = 1;
    dev->commHandle = handle;
    snprintf(dev->name, sizeof dev->name, "%s", "Morvane");
    int code = MORVANE_LoadHVCalibration(index);
    if (code == 0)
        code = loadCoarseDCO(dev);
    // On any calibration or DCO failure, the partly opened slot is closed and the error is
    // returned. The caller's slot is left untouched.
    if (code != 0) {
        XMOR_DGTZ_CloseDigitizer(index);
        return code;
    }
    *slot = index;
    return 0;
}

// Only open slots are closed.
int XMOR_DGTZ_CloseDigitizer(int slot) {
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    for (int h = 0; h < MORVANE_HV_CHANNELS; ++h)
        freeCalibration(&dev->hv[h]);
    // When closing the link fails, the function returns before deleteSlot. The slot stays in use
    // and gOpenCount is unchanged.
    if (ZarnComm_CloseLink(dev->commHandle) != 0)
        return MORVANE_ERR_CALIBRATION;
    deleteSlot(dev);
    gOpenCount--;
    // The table itself is freed once this was the last open device.
    freeTableWhenEmpty();
    return 0;
}

c_MorvaneDevice_t* XMOR_GetDevice(int slot) { return slotOf(slot); }

// Counts allocated slots, including closed ones, so an index below this value may still be
// rejected by slotOf.
uint32_t XMOR_GetSlotCount(void) { return gSlotCount; }

int XMOR_GetCommHandle(int slot, int32_t* handle) {
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL || handle == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    *handle = dev->commHandle;
    return 0;
}

/* ========================================================= record open */

int MORVANE_OpenRecordDevice(c_Digitizer_t* d) {
    // The connection parameters are cleared and the handle set to -1 first, so a failed open
    // leaves the record with no device.
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    memset(&d->connParams, 0, sizeof d->connParams);
    d->handle = -1;
    int slot = -1;
    int code = XMOR_DGTZ_OpenDigitizer(&slot);
    if (code != 0)
        return code;
    d->handle = slot;
    /* Known as the device from here on, so that every later failure closes
     * the device slot and nothing else. */
    d->descriptor.FamilyCode = DPPL_FAMILY_MORVANE;
    // gSlots is indexed directly because XMOR_DGTZ_OpenDigitizer has just put this slot in use.
    d->descriptor.CommHandle = gSlots[slot]->commHandle;
    return 0;
}

// Frees each channel's coarse DCO table across all DPPL_MAX_CHANNELS record channels, nulling the
// pointers, and then closes the device slot.
void MORVANE_CloseRecordDevice(c_Digitizer_t* d) {
    if (d == NULL)
        return;
    for (int ch = 0; ch < DPPL_MAX_CHANNELS; ++ch) {
        c_free(d->channels[ch].coarseDCO);
        d->channels[ch].coarseDCO = NULL;
    }
    XMOR_DGTZ_CloseDigitizer(d->handle);
}

// Must follow a successful MORVANE_OpenRecordDevice. Any failure here closes the whole record
// device, so the caller cannot retry on the same handle.
int MORVANE_PrepareRecord(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_MorvaneDevice_t* dev = slotOf(d->handle);
    int code = dev != NULL ? MORVANE_FillHVData(d) : MORVANE_ERR_INVALID_SLOT;
    if (code != 0) {
        DRAVIK_LOG(DravikLog::Morvane, C_LOG_ERROR, "Fill DPPL HV data error: %i", code);
        MORVANE_CloseRecordDevice(d);
        return DPPL_ERR_DIGITIZER_API;
    }
    // The loop is bounded by both the device's dcoChannels and MORVANE_CHANNELS. Each channel's
    // [value, zeroOffset] pairs are copied into a new table that replaces any earlier one.
    for (uint32_t ch = 0; ch < dev->dcoChannels && ch < MORVANE_CHANNELS; ++ch) {
        c_CoarseDCOTable_t* table = (c_CoarseDCOTable_t*)c_calloc(1, sizeof *table);
        if (table == NULL) {
            DRAVIK_LOG(DravikLog::Morvane, C_LOG_ERROR, "Fill DPPL Coarse Gains data error: %i",
                       MORVANE_ERR_OUT_OF_MEMORY);
            MORVANE_CloseRecordDevice(d);
            return DPPL_ERR_DIGITIZER_API;
        }
        for (int k = 0; k < MORVANE_DCO_ENTRIES; ++k) {
            table->entries[k].value = (uint32_t)dev->channels[ch].coarseDCO[k][0];
            table->entries[k].zeroOffset = (uint32_t)dev->channels[ch].coarseDCO[k][1];
        }
        c_free(d->channels[ch].coarseDCO);
        d->channels[ch].coarseDCO = table;
    }
    return 0;
}

// Copies the device info into the record's descriptor. The board firmware release is always set to
// "NOT PRESENT", and the unused and reserved fields are zeroed.
int MORVANE_ReadBoardInformation(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_MorvaneBoardInfo_t info;
    int code = XMOR_DGTZ_GetInfo(d->handle, &info);
    if (code != 0) {
        DRAVIK_LOG(DravikLog::Morvane, C_LOG_ERROR, "Error in ZARN_DGTZ_GetInfo: %i", code);
        return DPPL_ERR_DIGITIZER_API;
    }
    c_BoardDescriptor_t* desc = &d->descriptor;
    memset(desc->ModelName, 0, sizeof desc->ModelName);
    memcpy(desc->ModelName, info.modelName, sizeof desc->ModelName);
    desc->Model = info.modelNumber;
    desc->Channels = info.channels;
    desc->FormFactor = info.formFactor;
    desc->FamilyCode = info.familyCode;
    memset(desc->BoardFirmwareRel, 0, sizeof desc->BoardFirmwareRel);
    snprintf(desc->BoardFirmwareRel, sizeof desc->BoardFirmwareRel, "%s", "NOT PRESENT");
    memcpy(desc->ChannelFirmwareRel, info.channelFirmwareRel, sizeof desc->ChannelFirmwareRel);
    desc->SerialNumber = info.serialNumber;
    desc->InfoWord = info.infoWord;
    desc->ADC_NBits = info.adcBits;
    desc->CommHandle = info.commHandle;
    desc->LinkInfo = (uint32_t)info.linkInfo;
    memset(desc->Unused1, 0, sizeof desc->Unused1);
    desc->Unused2 = 0;
    clearReservedFields(desc);
    return 0;
}

/* ================================================================ sizes */

int XMOR_DGTZ_GetEventSize(int slot, uint32_t channel, uint32_t* bytes) {
    // The board configuration is read before the channel is checked, so a read failure is reported
    // even for a bad channel.
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    uint32_t config = 0, chConfig = 0, length = 0;
    if (ZarnComm_Read32(dev->commHandle, kRegBoardConfig, &config) != 0)
        return MORVANE_ERR_READ_REGISTER;
    if (channel > 2)
        return MORVANE_ERR_INVALID_CHANNEL;
    if (ZarnComm_Read32(dev->commHandle, kChConfig | (channel << 8), &chConfig) != 0)
        return MORVANE_ERR_READ_REGISTER;
    // When bit 3 of the channel configuration is clear, the event size is 0, and aggregate sizing
    // skips the channel.
    if ((chConfig & 0x8) == 0) {
        *bytes = 0;
        return 0;
    }
    // A fixed 12 bytes, plus 4 bytes per waveform length unit when board config bit 16 is set. A
    // length of 100, for example, gives 12 + 400 = 412 bytes.
    uint32_t size = 12;
    if (config & (1u << 16)) {
        if (ZarnComm_Read32(dev->commHandle, kRegWaveformLength, &length) != 0)
            return MORVANE_ERR_READ_REGISTER;
        size += 4 * length;
    }
    *bytes = size;
    return 0;
}

int XMOR_DGTZ_GetAggregateSize(int slot, uint32_t* bytes) {
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    if (bytes == NULL)
        return MORVANE_ERR_READ_REGISTER;
    // perAggregate stays 1 when bit 16 is set, and is read from its register only when the bit is
    // clear.
    uint32_t config = 0, perAggregate = 1;
    if (ZarnComm_Read32(dev->commHandle, kRegBoardConfig, &config) != 0)
        return MORVANE_ERR_READ_REGISTER;
    if ((config & (1u << 16)) == 0 && ZarnComm_Read32(dev->commHandle, kRegEventsPerAggregate, &perAggregate) != 0)
        return MORVANE_ERR_READ_REGISTER;
    // Starts from 16 bytes and adds, for each channel with a nonzero event size, 8 + eventBytes ×
    // perAggregate. Two channels with bit 16 clear and 10 events per aggregate give 16 + 2 × (8 +
    // 120) = 272.
    uint64_t total = 16;
    for (uint32_t ch = 0; ch < MORVANE_CHANNELS; ++ch) {
        uint32_t eventBytes = 0;
        int code = XMOR_DGTZ_GetEventSize(slot, ch, &eventBytes);
        if (code != 0)
            return code;
        if (eventBytes != 0)
            total += 8 + (uint64_t)eventBytes * perAggregate;
    }
    *bytes = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)total;
    return 0;
}

/* ===================================================== channel commands */

int XMOR_DGTZ_StopChannelAcquisition(int slot, uint32_t channel) { return channelCommand(slot, channel, kChRun, 0); }
// Each command writes 1 or 0 to the channel's register and returns the slot, channel or write
// error.
int XMOR_DGTZ_StartChannelAcquisition(int slot, uint32_t channel) { return channelCommand(slot, channel, kChRun, 1); }
int XMOR_DGTZ_ClearChannelData(int slot, uint32_t channel) { return channelCommand(slot, channel, kChClear, 1); }
int XMOR_DGTZ_SendChannelSWTrigger(int slot, uint32_t channel) {
    return channelCommand(slot, channel, kChSwTrigger, 1);
}

// The time sums of every channel are zeroed before the run bit is set, so sums start fresh with
// each run. Failures while clearing the sums are ignored.
int XMOR_DGTZ_StartAcquisition(int slot) {
    if (slotOf(slot) == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    for (uint32_t ch = 0; ch < MORVANE_CHANNELS; ++ch)
        XMOR_ClearTimeSums(slot, ch);
    return writeRegister(slot, kRegBoardRun, 1);
}
int XMOR_DGTZ_StopAcquisition(int slot) { return writeRegister(slot, kRegBoardRun, 0); }
int XMOR_DGTZ_ClearData(int slot) { return writeRegister(slot, kRegBoardClear, 1); }

// Triggers the channels in order and stops at the first failure, so earlier channels have already
// been triggered by then.
int XMOR_DGTZ_SendSWTrigger(int slot) {
    for (uint32_t ch = 0; ch < MORVANE_CHANNELS; ++ch) {
        int code = XMOR_DGTZ_SendChannelSWTrigger(slot, ch);
        if (code != 0)
            return code;
    }
    return 0;
}

int XMOR_ClearTimeSums(int slot, uint32_t channel) {
    c_MorvaneChannel_t* sums = NULL;
    int code = sumsOf(slot, channel, &sums);
    if (code != 0)
        return code;
    // Both sums are zeroed under the channel's ticket lock, so a concurrent update of the sums
    // cannot interleave with the clear.
    c_ticket_lock(&sums->lock);
    sums->realTime = 0;
    sums->deadTime = 0;
    c_ticket_unlock(&sums->lock);
    return 0;
}

int XMOR_TakeTimeSums(int slot, uint32_t channel, uint64_t* realTime, uint64_t* deadTime) {
    c_MorvaneChannel_t* sums = NULL;
    int code = sumsOf(slot, channel, &sums);
    if (code != 0)
        return code;
    // Reading and zeroing happen under one lock hold, so nothing added between them is lost. The
    // sums are reset even when both outputs are NULL.
    c_ticket_lock(&sums->lock);
    if (realTime != NULL)
        *realTime = sums->realTime;
    if (deadTime != NULL)
        *deadTime = sums->deadTime;
    sums->realTime = 0;
    sums->deadTime = 0;
    c_ticket_unlock(&sums->lock);
    return 0;
}

/* ===================================== record-level acquisition commands */

int MORVANE_BoardReset(c_Digitizer_t* d) {
    // No register is written. The function succeeds only when the handle names an open slot.
    if (slotOf(d->handle) != NULL)
        return 0; /* the device has nothing to reset */
    DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_ERROR, "error %i in XMOR_DGTZ_Reset()", MORVANE_ERR_INVALID_SLOT);
    return DPPL_ERR_DIGITIZER_API;
}

int MORVANE_BoardStart(c_Digitizer_t* d) {
    // Any device error is logged and mapped to DPPL_ERR_DIGITIZER_API, as in the other
    // record-level commands below.
    int code = XMOR_DGTZ_StartAcquisition(d->handle);
    if (code == 0)
        return 0;
    DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_ERROR, "Error in ZARN_DGTZ_SWStartAcquisition: %i", code);
    return DPPL_ERR_DIGITIZER_API;
}

int MORVANE_BoardStop(c_Digitizer_t* d) {
    int code = XMOR_DGTZ_StopAcquisition(d->handle);
    if (code == 0)
        return 0;
    DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_ERROR, "Error in XMOR_DGTZ_StopAcquisition: %i", code);
    return DPPL_ERR_DIGITIZER_API;
}

int MORVANE_ChannelStart(c_Digitizer_t* d, int32_t channel) {
    // A negative channel becomes a large unsigned value, such as -1 becoming 0xFFFFFFFF, and
    // channelCommand rejects it as an invalid channel.
    uint32_t ch = (uint32_t)channel;
    // The order is clear data, then clear sums, then start, so the channel starts with an empty
    // buffer and zeroed sums.
    int code = XMOR_DGTZ_ClearChannelData(d->handle, ch);
    if (code == MORVANE_ERR_INVALID_SLOT || code == MORVANE_ERR_INVALID_CHANNEL) {
        DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_ERROR, "Error in ZARN_DGTZ_SWStartAcquisition: %i", code);
        return DPPL_ERR_DIGITIZER_API;
    }
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_ERROR, "Error in ZARN_DGTZ_ClearData: %i", code);
        return DPPL_ERR_DIGITIZER_API;
    }
    if (ch < MORVANE_CHANNELS) /* channel 2 keeps no sums */
        XMOR_ClearTimeSums(d->handle, ch);
    code = XMOR_DGTZ_StartChannelAcquisition(d->handle, ch);
    if (code != 0) {
        DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_ERROR, "Error in ZARN_DGTZ_SWStartAcquisition: %i", code);
        return DPPL_ERR_DIGITIZER_API;
    }
    return 0;
}

int MORVANE_SWTrigger(c_Digitizer_t* d) { return XMOR_DGTZ_SendSWTrigger(d->handle) == 0 ? 0 : DPPL_ERR_DIGITIZER_API; }

int MORVANE_ChannelSWTrigger(c_Digitizer_t* d, int32_t channel) {
    // Negative channels are rejected here before the cast, and any device error is collapsed to
    // DPPL_ERR_DIGITIZER_API.
    return channel >= 0 && XMOR_DGTZ_SendChannelSWTrigger(d->handle, (uint32_t)channel) == 0 ? 0
                                                                                             : DPPL_ERR_DIGITIZER_API;
}

// Unlike the other record commands, this returns the device's own error codes. Channel 2 passes
// the range check here, but sumsOf then decides whether it has sums.
int MORVANE_GetRealtimeAndDeadtime(c_Digitizer_t* d, int32_t channel, uint64_t* realTime, uint64_t* deadTime) {
    if (slotOf(d->handle) == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    if (channel < 0 || channel > 2)
        return MORVANE_ERR_INVALID_CHANNEL;
    return XMOR_TakeTimeSums(d->handle, (uint32_t)channel, realTime, deadTime);
}

/* ======================================================== tests of state */

bool XMOR_IsBoardConfigured(c_Digitizer_t* d) {
    // Only records carrying this family's DPP code are checked. A missing or unreadable parameter
    // logs a warning and reports not configured.
    if (d == NULL || d->descriptor.DPPCode != DPPL_DPPCODE_MORVANE)
        return false;
    c_Parameter_t* p = c_pfind(d, DPPL_PARAM_BOARD_CONFIG_STATUS);
    double value = 0;
    if (p == NULL || c_pget(d, p, &value) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_WARNING, "Unable to retrieve %s parameter value.",
                         p != NULL ? p->name : "DPPL_PARAM_BOARD_CONFIG_STATUS");
        return false;
    }
    // The value is truncated to an integer, so 1.0 counts as configured, while 0.5 or 2 does not.
    return (int64_t)value == 1;
}

bool XMOR_IsHVChannelOn(c_Digitizer_t* d, uint32_t hvChannel) {
    if (d == NULL || d->descriptor.DPPCode != DPPL_DPPCODE_MORVANE)
        return false;
    // Looks up the on/off parameter of the given HV channel. A lookup or read failure reports the
    // channel as off.
    c_Parameter_t* p = c_pfindhvc(d, (int32_t)hvChannel, DPPL_PARAM_HVCH_ON);
    double value = 0;
    if (p == NULL || c_pget(d, p, &value) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::Morvane, d, C_LOG_WARNING, "Unable to retrieve %s parameter value.",
                         p != NULL ? p->name : "DPPL_PARAM_HVCH_ON");
        return false;
    }
    // Any value whose integer part is nonzero counts as on. For example, 0.5 truncates to 0 and
    // reads as off.
    return (int64_t)value != 0;
}

} // extern "C"
