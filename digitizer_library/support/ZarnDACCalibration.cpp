/* ZarnDACCalibration: DC-offset DAC calibration from the board flash. Logs to
 * the board layer's log under its source name "ZarnBoard_GENERIC_DACFlash". */
#include "ZarnFamilyRows.h"
#include "ZarnFamilySupport.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "DravikLog.h"
#include "ZarnBoardAccess.h"
#include "ZarnHighVoltage.h"
#include "ZarnParameters.h"

namespace {

// Byte 0 of the calibration page holds this marker when the page holds calibration; any other byte
// leaves the defaults in place.
constexpr uint32_t kDacCalibrationMarker = 0x0D;
// The page data kept: the marker, then 8 bytes per entry (P0, then P1), so the 263 bytes after the
// marker hold at most 32 entries (32 × 8 = 256).
constexpr size_t kDacPageBytes = 264;
/* The calibration page: page 6 of a flash of 264-byte pages, 3 of 528. */
constexpr uint32_t kDacPageSmall = 6, kDacPageLarge = 3;

// The word is assembled byte by byte in little-endian order whatever the host's order, and memcpy
// reinterprets its bits as a float; bytes 00 00 80 3F give 0x3F800000, that is 1.0f.
float littleEndianFloat(const uint8_t* bytes) {
    uint32_t word =
        (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    float value;
    memcpy(&value, &word, sizeof value);
    return value;
}

// preferred is written only when the parameter was found; the set's status is the answer.
int setCalibrationValue(c_Digitizer_t* d, c_Parameter_t* p, double value) {
    if (p != NULL)
        p->preferred = value;
    return GENERIC_SetParam(d, p, value, 0);
}

} // namespace

// The flash type register, read through the live handle, describes the flash; one page is read,
// its marker checked, and the rest loaded. A failed read gives DPPL_ERR_GENERIC, a page without
// the marker gives 0.
int GENERIC_ReadDACCalibrationFromFlash(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    uint32_t typeBits = 0;
    if (ZarnAccess_ReadLiveRegister(d->handle, FLASH_REG_TYPE, &typeBits) != 0) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericDACFlash, d, C_LOG_ERROR, "Can't read the flash type register.");
        return DPPL_ERR_GENERIC;
    }
    const c_FlashDescription_t flash = _boardFlash(d->handle, typeBits);
    // A page size of 264 picks page 6; any other size picks page 3.
    const uint32_t page = flash.pageSize == 264 ? kDacPageSmall : kDacPageLarge;
    uint8_t* buffer = (uint8_t*)c_calloc(flash.pageSize, 1);
    if (buffer == NULL || _readFlashPages(&flash, buffer, page, 1) != 0) {
        c_free(buffer);
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericDACFlash, d, C_LOG_ERROR,
                         "Can't read the DAC calibration page of the board flash.");
        return DPPL_ERR_GENERIC;
    }
    uint8_t pageData[kDacPageBytes];
    memcpy(pageData, buffer, kDacPageBytes);
    c_free(buffer);
    if (pageData[0] != kDacCalibrationMarker) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericDACFlash, d, C_LOG_ERROR,
                         "No DAC Calibration data found in board flash. Proceding with default values.");
        return 0;
    }
    DRAVIK_BOARD_LOG(DravikLog::BoardGenericDACFlash, d, C_LOG_INFO, "DAC Calibration data found in board flash.");
    // The marker byte is skipped; the family's row decides whether the entries are per group or
    // per channel.
    return GENERIC_LoadDACCalibration(d, pageData + 1, kDacPageBytes - 1,
                                      ZarnFamily_Find(d->descriptor.FamilyCode)->dacCalibrationPerGroup ? 1 : 0);
}

int GENERIC_LoadDACCalibration(c_Digitizer_t* d, const void* data, size_t size, uint8_t perGroup) {
    if (d == NULL || data == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    // Each entry needs 8 bytes: 16 channels need 128 bytes, which the 263 from the flash cover.
    size_t n = perGroup ? d->descriptor.NumGroups : d->descriptor.NumChannels;
    if (size < 8 * n) {
        DRAVIK_BOARD_LOG(DravikLog::BoardGenericDACFlash, d, C_LOG_ERROR,
                         "Invalid size to load DAC calibration. (size=%zu, n_ch=%zu)", size, n);
        return DPPL_ERR_GENERIC;
    }
    const uint8_t* bytes = (const uint8_t*)data;
    // The loop stops at the first failing set; entries set before it keep their new values.
    for (size_t i = 0; i < n; ++i) {
        int32_t index = (int32_t)i;
        c_Parameter_t* p0 = perGroup ? c_pfindg(d, index, DPPL_PARAM_GR_DC_OFFSET_CALIBRATION_P0)
                                     : c_pfindc(d, index, DPPL_PARAM_CH_DC_OFFSET_CALIBRATION_P0);
        c_Parameter_t* p1 = perGroup ? c_pfindg(d, index, DPPL_PARAM_GR_DC_OFFSET_CALIBRATION_P1)
                                     : c_pfindc(d, index, DPPL_PARAM_CH_DC_OFFSET_CALIBRATION_P1);
        // Entry i starts at byte 8 × i: for i = 2, P0 is read at byte 16 and P1 at byte 20.
        int code = setCalibrationValue(d, p0, littleEndianFloat(bytes + 8 * i));
        if (code == 0)
            code = setCalibrationValue(d, p1, littleEndianFloat(bytes + 8 * i + 4));
        if (code != 0)
            return code;
    }
    return 0;
}
