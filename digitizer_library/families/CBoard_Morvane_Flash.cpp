/*
 * CBoard_Morvane_Flash: the device's flash controller and its pages: board
 * information, coarse DC offsets, the high-voltage calibration with its
 * least-squares fit, and the copy of the calibration into the record's
 * high-voltage blocks.
 */
#include "CBoard_Morvane.h"

#include <libxml/tree.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "CBoard_MorvaneShared.h"
#include "DravikLog.h"
#include "ZarnComm.h"
#include "ZarnParameters.h"

using morvane::freeCalibration;
using morvane::slotOf;

namespace {

// Register addresses on the device bus; the flash controller's registers sit together from
// kFlashCommand on, and kFlashData starts the window that holds a page after it is read.
constexpr uint32_t kRegFirmware = 0x8124;
constexpr uint32_t kFlashCommand = 0x8500;
constexpr uint32_t kFlashPage = 0x8504;
constexpr uint32_t kFlashCount = 0x8508;
constexpr uint32_t kFlashUnlockWord = 0x8514;
constexpr uint32_t kFlashUnlock1 = 0x8518;
constexpr uint32_t kFlashUnlock2 = 0x851C;
constexpr uint32_t kFlashId = 0x85F0;
constexpr uint32_t kFlashData = 0x8600;
constexpr uint32_t kFlashIdValue = 0x044C2D00u;
constexpr uint32_t kFlashKey = 0x7E14C6B2u;
// This is written to kFlashCommand after the page address and byte count are set, and it starts
// the page read.
constexpr uint32_t kFlashReadCommand = 5;
/* Polls of the command register before a page read gives up: the controller
 * is idle again within a few polls, so this bound only ends a hung one. */
constexpr uint32_t kFlashReadyPolls = 10000;

// Page addresses keep the page number in the upper 16 bits. MORFlash_ReadPage writes the whole
// value to kFlashPage.
constexpr uint32_t kPageBoardInfo = 0x64u << 16;
constexpr uint32_t kPageCoarseDCO = 0x65u << 16;
constexpr uint32_t kPageHVHeader = 0x67u << 16;
constexpr uint32_t kPageRangeMask = 0x12Cu << 16;
constexpr uint32_t kDefaultRangeMask = 0xFFFFFFFCu; /* ranges 0 and 1 used */
// Each range takes an info page directly followed by its calibration page.
// MORVANE_SetHVCalibration and MORVANE_LoadHVCalibration both rely on this layout.
constexpr size_t kRangePagesBytes = 2 * MORVANE_FLASH_PAGE_BYTES;

// Builds a value from bytes stored least significant first. For example, bytes 01 02 03 04 give
// 0x04030201.
uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
// The board information page stores its 16-bit fields most significant byte first, unlike the
// other pages.
uint32_t be16(const uint8_t* p) { return ((uint32_t)p[0] << 8) | (uint32_t)p[1]; }
// Checks only two characters at the given offset, so the text must have at least two characters
// and the page must reach at+1.
bool header(const uint8_t* page, size_t at, const char* text) { return page[at] == text[0] && page[at + 1] == text[1]; }

/* A page read with its own status mapped to the caller's. */
int readPage(int32_t handle, uint32_t address, uint8_t* page, int failure) {
    // Any nonzero status from the read becomes the one code the caller chose, so the underlying
    // communication error is lost.
    return MORFlash_ReadPage(handle, address, page) == 0 ? 0 : failure;
}

/* -------------------------------------------------------- calibration */

struct QuantityInfo {
    const char* name;
    uint32_t offset;   /* register offset within the 0x1h00 block */
    double stepScale;  /* the step byte is in thousandths for these */
    int32_t infoOrder; /* position of its information word on the page */
    int32_t fitDegree; /* 0: not fitted */
};

/* Indexed by MORVANE_CAL_*. Information words are ordered RAMPUP, RAMPDOWN,
 * VSET, VMON, VMAX, ISET, IMON, TMON. */
const QuantityInfo kQuantities[MORVANE_CAL_QUANTITIES] = {
    {"VSET", 0x10D8, 0.001, 2, 2},   {"ISET", 0x10DC, 0.001, 5, 1}, {"VMON", 0x10F4, 0.001, 3, 2},
    {"IMON", 0x10F8, 0.001, 6, 1},   {"VMAX", 0x10E8, 0.001, 4, 2}, {"RAMPUP", 0x10E0, 1.0, 0, 1},
    {"RAMPDOWN", 0x10E4, 1.0, 1, 1}, {"TMON", 0x10FC, 1.0, 7, 0},
};

/* Groups of the calibration page, in page order. */
const int32_t kCalibrationGroups[5] = {MORVANE_CAL_VSET, MORVANE_CAL_VMON, MORVANE_CAL_VMAX, MORVANE_CAL_ISET,
                                       MORVANE_CAL_IMON};

// Sets up one quantity's record from its information word. The low byte is a signed step scaled by
// stepScale, the next byte is the signed low limit, and the upper 16 bits are the signed high
// limit. For example, VSET with 0x0BB8FE05 gives step 5*0.001=0.005, low -2 and high 3000. Channel
// h goes into bits 8 and up of the register address, so VSET on h=2 gives (2<<8)|0x10D8=0x12D8.
void initCalibrationRecord(c_HVCalibration_t* cal, int type, int slot, uint32_t h, uint32_t infoWord) {
    // Zeroing here also clears the points. setCalibrationPoints depends on this, because it never
    // writes the first ramp point, which must stay at (0,0).
    memset(cal, 0, sizeof *cal);
    const QuantityInfo& q = kQuantities[type];
    snprintf(cal->name, sizeof cal->name, "%s", q.name);
    cal->slot = slot;
    cal->channel = (int32_t)h;
    cal->type = type;
    cal->registerAddress = (h << 8) | q.offset;
    cal->low = (double)(int8_t)((infoWord >> 8) & 0xFF);
    cal->high = (double)(int16_t)(infoWord >> 16);
    double step = (double)(int8_t)(infoWord & 0xFF) * q.stepScale;
    // A zero or negative step byte would give a step that cannot be used, so 1.0 takes its place.
    cal->step = step > 0.0 ? step : 1.0;
    cal->lowDefault = cal->low;
}

/* Points of every quantity from the calibration page data (from byte 4). */
void setCalibrationPoints(c_HVCalibrationSet_t* set, const uint8_t* data) {
    // The first word after the page header is the ramp value that both ramp quantities share.
    double ramp = (double)le32(data);
    for (int g = 0; g < 5; ++g) {
        c_HVCalibration_t* cal = &set->cal[kCalibrationGroups[g]];
        // Each of the five groups is 40 bytes long. Its x values come first, 4 bytes apiece, and
        // the matching y values start 20 bytes in.
        const uint8_t* group = data + 4 + 40 * g;
        cal->nPoints = MORVANE_CAL_POINTS;
        for (int k = 0; k < MORVANE_CAL_POINTS; ++k) {
            // The values are stored in hundredths, so a stored 12345 becomes 123.45.
            cal->points[k][0] = le32(group + 4 * k) / 100.0;
            cal->points[k][1] = le32(group + 20 + 4 * k) / 100.0;
        }
    }
    const int ramps[2] = {MORVANE_CAL_RAMPUP, MORVANE_CAL_RAMPDOWN};
    // Each ramp gets a line through (0,0) and (500, 500*ramp/900). For example, ramp 90 gives the
    // point (500, 50). TMON receives no points, and its fit degree is 0.
    for (int type : ramps) {
        c_HVCalibration_t* cal = &set->cal[type];
        cal->nPoints = 2;
        cal->points[1][0] = 500.0;
        cal->points[1][1] = 500.0 * ramp / 900.0;
    }
}

} // namespace

namespace morvane {

// Setting each pointer back to NULL avoids a double free. It also lets MORVANE_SetHVCalibration
// use NULL to spot a range index seen twice.
void freeCalibration(c_MorvaneHVChannel_t* hv) {
    for (int r = 0; r < MORVANE_HV_RANGES; ++r) {
        c_free(hv->sets[r]);
        hv->sets[r] = NULL;
    }
}

// Page layout: "CD" at byte 0, the channel count at byte 3, the entries per channel at byte 4, and
// from byte 5 one 4-byte entry per pair. Each entry holds two 16-bit values.
int loadCoarseDCO(c_MorvaneDevice_t* dev) {
    uint8_t page[MORVANE_FLASH_PAGE_BYTES];
    if (readPage(dev->commHandle, kPageCoarseDCO, page, MORVANE_ERR_FLASH) != 0)
        return MORVANE_ERR_FLASH;
    if (!header(page, 0, "CD")) {
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Corrupted Coarse DCO values: invalid header.");
        return MORVANE_ERR_FLASH;
    }
    // The page must have been written with exactly the entry count this code stores per channel,
    // or the pairs would be read at the wrong offsets.
    if (page[4] != MORVANE_DCO_ENTRIES)
        return MORVANE_ERR_CALIBRATION;
    uint32_t n = page[3];
    // Limiting n keeps the loop inside dev->channels. A count of 0 is accepted and only sets
    // dcoChannels to 0.
    if (n > MORVANE_CHANNELS) { /* more channels than the device has */
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Corrupted Coarse DCO values: %u channels.", (unsigned)n);
        return MORVANE_ERR_CALIBRATION;
    }
    dev->dcoChannels = n;
    const uint8_t* data = page + 5;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t k = 0; k < MORVANE_DCO_ENTRIES; ++k) {
            // Entries are stored channel by channel, so entry k of channel j is entry number
            // DCO_ENTRIES*j+k, and it starts 4 times that many bytes into the data.
            uint32_t pair = MORVANE_DCO_ENTRIES * j + k;
            dev->channels[j].coarseDCO[k][0] = (int32_t)le16(data + 4 * pair);
            dev->channels[j].coarseDCO[k][1] = (int32_t)le16(data + 4 * pair + 2);
        }
    return 0;
}

} // namespace morvane

extern "C" {

/* ================================================================ flash */

int MORFlash_WaitReady(int32_t handle) {
    // Any communication error ends the wait at once with that error's code. Reaching
    // kFlashReadyPolls returns a timeout instead.
    for (uint32_t poll = 0; poll < kFlashReadyPolls; ++poll) {
        uint32_t status = 0;
        int r = ZarnComm_Read32(handle, kFlashCommand, &status);
        if (r != 0)
            return r;
        // A low status byte of 0 or 1 counts as idle. Any higher value means a command is still
        // running.
        if ((status & 0xFF) <= 1)
            return 0;
    }
    DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Flash controller still busy after %u polls.",
               (unsigned)kFlashReadyPolls);
    return ZARN_COMM_Timeout;
}

// The ID register must hold kFlashIdValue before the unlock sequence is written. A mismatch or a
// failed read returns 1 without writing anything. The two unlock registers are set before the key
// word.
int MORFlash_Unlock(int32_t handle) {
    uint32_t id = 0;
    if (ZarnComm_Read32(handle, kFlashId, &id) != 0 || id != kFlashIdValue)
        return 1;
    uint32_t status = 0;
    ZarnComm_Write32(handle, kFlashUnlock1, 0);
    ZarnComm_Write32(handle, kFlashUnlock2, 1);
    ZarnComm_Write32(handle, kFlashUnlockWord, kFlashKey);
    ZarnComm_Read32(handle, kFlashCommand, &status);
    return 0;
}

// Every page read unlocks the controller again. It then sets the page address, the byte count
// minus one and the read command, waits for idle, and fetches the page as 64 words from kFlashData
// on.
int MORFlash_ReadPage(int32_t handle, uint32_t pageAddress, uint8_t* destination) {
    if (MORFlash_Unlock(handle) != 0)
        return MORVANE_ERR_FLASH_LOCKED;
    int r;
    if ((r = ZarnComm_Write32(handle, kFlashPage, pageAddress)) != 0 ||
        (r = ZarnComm_Write32(handle, kFlashCount, MORVANE_FLASH_PAGE_BYTES - 1)) != 0 ||
        (r = ZarnComm_Write32(handle, kFlashCommand, kFlashReadCommand)) != 0 || (r = MORFlash_WaitReady(handle)) != 0)
        return r;
    uint32_t addresses[64], data[64];
    int32_t errors[64];
    for (uint32_t k = 0; k < 64; ++k)
        addresses[k] = kFlashData + 4 * k;
    // A single multi-read fetches all 64 words. After it, each word's own error is checked, and
    // the first nonzero one is returned.
    if ((r = ZarnComm_MultiRead32(handle, addresses, 64, data, errors)) != 0)
        return r;
    for (uint32_t k = 0; k < 64; ++k)
        if (errors[k] != 0)
            return errors[k];
    // Bytes are unpacked least significant first, so 256 bytes land in the destination. With a
    // NULL destination the page is read and then discarded.
    if (destination != NULL)
        for (uint32_t k = 0; k < 64; ++k)
            for (uint32_t b = 0; b < 4; ++b)
                destination[4 * k + b] = (uint8_t)(data[k] >> (8 * b));
    return 0;
}

/* ========================================================== calibration */

int MORVANE_PolyFit(const double points[][2], uint32_t count, int32_t degree, double* coeff) {
    // Fits a least-squares polynomial of the given degree and writes the coefficients constant
    // term first. The degree must be below the point count and at most 5, because the arrays are
    // sized for six unknowns.
    if (points == NULL || coeff == NULL || degree < 0 || (uint32_t)degree >= count || degree > 5)
        return -1;
    const int m = degree + 1;
    double a[6][12];
    double b[6];
    // Builds the normal equations. a[i][j] is the sum of x^(i+j), and b[i] is the sum of y*x^i.
    // When i+j is 0, pow returns 1 even for x=0, so a[0][0] is the point count.
    for (int i = 0; i < m; ++i) {
        b[i] = 0.0;
        for (int j = 0; j < m; ++j) {
            double s = 0.0;
            for (uint32_t k = 0; k < count; ++k)
                s += pow(points[k][0], i + j);
            a[i][j] = s;
            // The identity matrix beside the system becomes its inverse once the elimination
            // finishes.
            a[i][m + j] = i == j ? 1.0 : 0.0;
        }
        for (uint32_t k = 0; k < count; ++k)
            b[i] += points[k][1] * pow(points[k][0], i);
    }
    // This is Gauss-Jordan elimination without row swaps. A zero or non-finite diagonal entry
    // fails the fit with -1 and does not look for another row.
    for (int p = 0; p < m; ++p) {
        double pivot = a[p][p];
        if (pivot == 0.0 || !isfinite(pivot))
            return -1;
        for (int j = 0; j < 2 * m; ++j)
            a[p][j] /= pivot;
        for (int i = 0; i < m; ++i) {
            if (i == p)
                continue;
            double factor = a[i][p];
            for (int j = 0; j < 2 * m; ++j)
                a[i][j] -= factor * a[p][j];
        }
    }
    // The coefficients are the inverse times b. For example, the points (0,1),(1,3),(2,5) at
    // degree 1 give A=[[3,3],[3,5]] and b=[9,13], so coeff is {1,2}, meaning y=1+2x.
    for (int i = 0; i < m; ++i) {
        double c = 0.0;
        for (int j = 0; j < m; ++j)
            c += a[i][m + j] * b[j];
        coeff[i] = c;
    }
    return 0;
}

// ranges holds rangeCount pairs of pages, each an info page and then a calibration page. The +4
// offsets skip each page's header. Any earlier sets for channel h are freed first.
int MORVANE_SetHVCalibration(int slot, uint32_t h, uint32_t rangeMask, const uint8_t* ranges, uint32_t rangeCount) {
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    if (h >= MORVANE_HV_CHANNELS || rangeCount > MORVANE_HV_RANGES || (rangeCount > 0 && ranges == NULL))
        return MORVANE_ERR_CALIBRATION;
    c_MorvaneHVChannel_t* hv = &dev->hv[h];
    freeCalibration(hv);
    // rangeCount is stored before any range is checked. On an early return it can count ranges
    // that received no set.
    hv->rangeCount = rangeCount;
    for (uint32_t i = 0; i < rangeCount; ++i) {
        const uint8_t* info = ranges + kRangePagesBytes * i + 4;
        const uint8_t* calibration = ranges + kRangePagesBytes * i + MORVANE_FLASH_PAGE_BYTES + 4;
        uint32_t word0 = le32(info);
        // In the info page's first word, bits 8 to 15 give the range index and bit 0 gives the
        // polarity.
        uint32_t index = (word0 >> 8) & 0xFF;
        /* An index twice would drop the first set: refused like one out of range. */
        if (index >= MORVANE_HV_RANGES || hv->sets[index] != NULL) {
            DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Invalid rcode.");
            return 0;
        }
        c_HVCalibrationSet_t* set = (c_HVCalibrationSet_t*)c_calloc(1, sizeof *set);
        if (set == NULL)
            return MORVANE_ERR_OUT_OF_MEMORY;
        hv->sets[index] = set;
        set->rangeIndex = (int32_t)index;
        // A set bit in the mask disables the range at that position. For example, the default
        // 0xFFFFFFFC leaves only bits 0 and 1 clear, so the first two ranges are enabled.
        set->enabled = (rangeMask >> i) & 1u ? 0 : 1;
        // Every range writes the channel polarity, so the last range read decides it.
        hv->polarity = (int32_t)(word0 & 1u);
        for (int type = 0; type < MORVANE_CAL_QUANTITIES; ++type)
            initCalibrationRecord(&set->cal[type], type, slot, h, le32(info + 4 + 4 * kQuantities[type].infoOrder));
        // This must follow the record setup, because that setup zeroes the points these values are
        // written into.
        setCalibrationPoints(set, calibration);
        for (int type = 0; type < MORVANE_CAL_QUANTITIES; ++type) {
            c_HVCalibration_t* cal = &set->cal[type];
            if (kQuantities[type].fitDegree == 0)
                continue;
            cal->degree = kQuantities[type].fitDegree;
            // A failed fit ends the call, and sets made for earlier ranges stay in hv.
            int r = MORVANE_PolyFit(cal->points, cal->nPoints, cal->degree, cal->coeff);
            if (r != 0) {
                DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR,
                           "%s_%u: Can't set HV calibration fit for channel %i (ERR %i)", dev->name,
                           (unsigned)dev->serialNumber, (int)h, MORVANE_ERR_CALIBRATION);
                return MORVANE_ERR_CALIBRATION;
            }
        }
    }
    return 0;
}

int MORVANE_LoadHVCalibration(int slot) {
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    uint8_t head[MORVANE_FLASH_PAGE_BYTES], masks[MORVANE_FLASH_PAGE_BYTES];
    // Both the header page and the range-mask page are read first. Only the header must carry its
    // "VH" marker.
    if (readPage(dev->commHandle, kPageHVHeader, head, -1) != 0 || !header(head, 2, "VH") ||
        readPage(dev->commHandle, kPageRangeMask, masks, -1) != 0)
        return MORVANE_ERR_CALIBRATION;
    // Without the "SV" marker, the mask page is ignored and every channel uses kDefaultRangeMask.
    bool haveMasks = header(masks, 2, "SV");
    uint32_t n = le32(head + 4);
    if (n > MORVANE_HV_CHANNELS) {
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "%s_%u: HV header names %u channels.", dev->name,
                   (unsigned)dev->serialNumber, (unsigned)n);
        return MORVANE_ERR_CALIBRATION;
    }
    dev->hvChannels = n;
    // One buffer holds enough page pairs for the largest range count. It is reused for each
    // channel and freed once at the end.
    uint8_t* pages = (uint8_t*)c_malloc(kRangePagesBytes * MORVANE_HV_RANGES);
    if (pages == NULL)
        return MORVANE_ERR_OUT_OF_MEMORY;
    int result = 0;
    // After the 8-byte start, each channel has a 4-byte range count and then 8 bytes per range:
    // the info page address, then the calibration page address. For example, channel 0 with 2
    // ranges has its count at 8, entries at 12 and 20, and channel 1 starts at 28.
    size_t at = 8;
    for (uint32_t h = 0; h < n && result == 0; ++h) {
        // When the header page has no room left for a count, 0xFFFFFFFF is used, and the check
        // below rejects it.
        uint32_t ranges = at + 4 <= MORVANE_FLASH_PAGE_BYTES ? le32(head + at) : 0xFFFFFFFFu;
        at += 4;
        // This check rejects a range count too large for the buffer, and entries that would run
        // past the end of the header page.
        if (ranges > MORVANE_HV_RANGES || at + 8 * (size_t)ranges > MORVANE_FLASH_PAGE_BYTES) {
            DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "%s_%u: HV header names %u ranges for channel %u.",
                       dev->name, (unsigned)dev->serialNumber, (unsigned)ranges, (unsigned)h);
            result = MORVANE_ERR_CALIBRATION;
            break;
        }
        for (uint32_t r = 0; r < ranges && result == 0; ++r, at += 8) {
            uint8_t* info = pages + kRangePagesBytes * r;
            uint8_t* calibration = info + MORVANE_FLASH_PAGE_BYTES;
            // The calibration page is read before the info page. A header mismatch with a good
            // read logs error 0.
            int e = MORFlash_ReadPage(dev->commHandle, le32(head + at + 4), calibration);
            if (e != 0 || !header(calibration, 2, "CV")) {
                DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "%s_%u: Can't read HV calibration values (ERR %u)",
                           dev->name, (unsigned)dev->serialNumber, (unsigned)e);
                result = MORVANE_ERR_CALIBRATION;
            } else if ((e = MORFlash_ReadPage(dev->commHandle, le32(head + at), info)) != 0 || !header(info, 2, "FV")) {
                DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "%s_%u: Can't read HV information values (ERR %u)",
                           dev->name, (unsigned)dev->serialNumber, (unsigned)e);
                result = MORVANE_ERR_CALIBRATION;
            }
        }
        if (result == 0) {
            // The mask word for channel h sits at 4+4h on the mask page.
            uint32_t mask = haveMasks ? le32(masks + 4 + 4 * h) : kDefaultRangeMask;
            result = MORVANE_SetHVCalibration(slot, h, mask, pages, ranges);
        }
    }
    c_free(pages);
    return result;
}

/* ==================================================== board information */

int MORVANE_ParseBoardInfoPage(const uint8_t* page, c_MorvaneBoardInfo_t* info) {
    if (page == NULL || info == NULL)
        return MORVANE_ERR_CALIBRATION;
    // Page layout: "CR" at byte 0, polarity code at 14, form factor at 15, model number at 16-17,
    // information word at 20-21, flash size code at 22, serial number at 23-24 and channel count
    // at 25.
    if (!header(page, 0, "CR")) {
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Corrupted BoardInfo values: invalid header.");
        return MORVANE_ERR_CALIBRATION;
    }
    switch (page[14]) {
    case 144: info->hvPolarity = 'M'; break;
    case 145: info->hvPolarity = 'N'; break;
    case 146: info->hvPolarity = 'P'; break;
    default:
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Unknown HV polarity %i.", (int)page[14]);
        return MORVANE_ERR_CALIBRATION;
    }
    if (page[15] != 2) {
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Unknown form factor %i.", (int)page[15]);
        return MORVANE_ERR_CALIBRATION;
    }
    if (page[22] != 1) {
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR, "Unknown flash size code %i.", (int)page[22]);
        return MORVANE_ERR_CALIBRATION;
    }
    info->formFactor = 2;
    info->word32 = 32;
    info->modelNumber = be16(page + 16);
    info->infoWord = be16(page + 20);
    info->serialNumber = be16(page + 23);
    info->channels = page[25];
    /* Every model of the device is of its one family, with a 14-bit ADC. */
    info->familyCode = DPPL_FAMILY_MORVANE;
    info->adcBits = 14;
    info->word15 = 15;
    // For example, model 5730 with polarity 'N' gives the name "QN5730N".
    snprintf(info->modelName, sizeof info->modelName, "QN%u%c", (unsigned)info->modelNumber, info->hvPolarity);
    return 0;
}

/* The high-voltage channel count from the header page, read register by
 * register: 0, or the failing step's code (-1, -2, -3). */
static int hvChannelsFromFlash(int32_t handle, uint32_t* count) {
    uint32_t word = 0;
    // Each step is done register by register instead of with MORFlash_ReadPage, and only the first
    // two words of the header page are fetched.
    if (MORFlash_Unlock(handle) != 0 || ZarnComm_Write32(handle, kFlashPage, kPageHVHeader) != 0)
        return -1;
    if (ZarnComm_Write32(handle, kFlashCount, MORVANE_FLASH_PAGE_BYTES - 1) != 0)
        return -2;
    if (ZarnComm_Write32(handle, kFlashCommand, kFlashReadCommand) != 0 || MORFlash_WaitReady(handle) != 0)
        return -3;
    if (ZarnComm_Read32(handle, kFlashData, &word) != 0)
        return -2;
    // The first word's upper half is page bytes 2 and 3, where MORVANE_LoadHVCalibration expects
    // the header's marker.
    if ((word >> 16) != 0x4856)
        return -3;
    if (ZarnComm_Read32(handle, kFlashData + 4, &word) != 0)
        return -2;
    *count = word & 0xFF;
    return 0;
}

int XMOR_DGTZ_GetInfo(int slot, c_MorvaneBoardInfo_t* info) {
    c_MorvaneDevice_t* dev = slotOf(slot);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    if (info == NULL)
        return MORVANE_ERR_CALIBRATION;
    // Clearing first means fields this call leaves unset read as zero, including when it fails
    // partway.
    memset(info, 0, sizeof *info);
    uint8_t page[MORVANE_FLASH_PAGE_BYTES];
    if (readPage(dev->commHandle, kPageBoardInfo, page, -1) != 0)
        return MORVANE_ERR_CALIBRATION;
    int code = MORVANE_ParseBoardInfoPage(page, info);
    if (code != 0)
        return code;
    info->commHandle = dev->commHandle;
    int32_t link = 0;
    // Link information is optional: if the query fails, linkInfo stays 0 and the call goes on.
    if (ZarnComm_GetInfo(dev->commHandle, ZARN_COMM_INFO_LINK, &link) == 0)
        info->linkInfo = link;
    uint32_t firmware = 0;
    if (ZarnComm_Read32(dev->commHandle, kRegFirmware, &firmware) != 0)
        return MORVANE_ERR_FLASH;
    // Firmware word: byte 1 is the major number, byte 0 the minor, and the upper 16 bits the
    // build. For example, 0x002A0103 becomes "01.03 - Build 002A".
    snprintf(info->channelFirmwareRel, sizeof info->channelFirmwareRel, "%02hhu.%02hhu - Build %04hX",
             (unsigned char)(firmware >> 8), (unsigned char)firmware, (unsigned short)(firmware >> 16));
    uint32_t hvChannels = 0;
    if ((code = hvChannelsFromFlash(dev->commHandle, &hvChannels)) != 0) {
        DRAVIK_LOG(DravikLog::MorvaneFlash, C_LOG_ERROR,
                   "MORFlash_GetHVChannelsNumber failed with internal error (%i).", code);
        return MORVANE_ERR_FLASH;
    }
    info->hvChannels = hvChannels;
    /* The prefix of the device's own messages. */
    snprintf(dev->name, sizeof dev->name, "%s", info->modelName);
    // The name and serial number set here prefix the messages logged by MORVANE_LoadHVCalibration
    // and MORVANE_SetHVCalibration. Calling those first logs an empty name.
    dev->serialNumber = info->serialNumber;
    return 0;
}

/* ===================================================== high-voltage data */

static int rangeElement(c_Digitizer_t* d, xmlNodePtr elements[3]) {
    // Finds the three range definitions. They are stored in range-index order, so index 0 is HPGe,
    // 1 is PMT and 2 is SD, and MORVANE_FillHVData relies on this.
    xmlNodePtr ranges =
        c_xml_getfirstnodefromxpathquery(c_getLibraryDefinitions(), "/Definitions/ParameterValues/HV_RANGES");
    if (ranges == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::MorvaneFlash, d, C_LOG_ERROR, "Cannot find HV_RANGES in definitions document.");
        return DPPL_ERR_GENERIC;
    }
    static const char* const kNames[3] = {"HV_RANGE_HPGE", "HV_RANGE_PMT", "HV_RANGE_SD"};
    static const char* const kShown[3] = {"HPGe", "PMT", "SD"};
    for (int i = 0; i < 3; ++i) {
        elements[i] = c_xml_getfirstchildrenelementfromname(ranges, kNames[i]);
        if (elements[i] == NULL) {
            DRAVIK_BOARD_LOG(DravikLog::MorvaneFlash, d, C_LOG_ERROR, "Definitions document doesn't define %s range.",
                             kShown[i]);
            return DPPL_ERR_GENERIC;
        }
    }
    return 0;
}

// The low and high limits become the block's min and max. The arrays are copied using the block's
// own array sizes.
static void copyCalibration(c_HVConversionBlock_t* block, const c_HVCalibration_t* cal) {
    block->nPoints = cal->nPoints;
    memcpy(block->points, cal->points, sizeof block->points);
    block->degree = cal->degree;
    memcpy(block->coeff, cal->coeff, sizeof block->coeff);
    block->min = cal->low;
    block->max = cal->high;
    block->step = cal->step;
}

static int fillRange(c_Digitizer_t* d, xmlNodePtr element, const c_HVCalibrationSet_t* set, c_HVRangeBlock_t* range,
                     uint32_t h) {
    const char* name = c_xml_getattributevalue(element, "name", 0);
    if (element->name == NULL || name == NULL) {
        DRAVIK_BOARD_LOG(DravikLog::MorvaneFlash, d, C_LOG_ERROR, "HV Range '%s' doesn't define codename or name.",
                         element->name != NULL ? (const char*)element->name : "");
        return DPPL_ERR_GENERIC;
    }
    // The precision limits the copied text to 99 characters, and snprintf also cuts it to fit the
    // field.
    snprintf(range->codename, sizeof range->codename, "%.99s", (const char*)element->name);
    snprintf(range->name, sizeof range->name, "%.99s", name);
    double code = 0;
    int r = c_xml_getcodefromnodechild(element, &code);
    if (r != 0) {
        DRAVIK_BOARD_LOG(DravikLog::MorvaneFlash, d, C_LOG_ERROR, "Cannot get code for HVRange '%s'.", range->codename);
        return r;
    }
    // The code read as a double is truncated to an integer.
    range->rangeCode = (int32_t)code;
    range->hvIndex = h;
    const struct {
        int conv;
        int cal;
    } kCopies[] = {{HVCONV_VSET, MORVANE_CAL_VSET},         {HVCONV_VMAX, MORVANE_CAL_VMAX},
                   {HVCONV_ISET, MORVANE_CAL_ISET},         {HVCONV_RAMPUP, MORVANE_CAL_RAMPUP},
                   {HVCONV_RAMPDOWN, MORVANE_CAL_RAMPDOWN}, {HVCONV_VMON, MORVANE_CAL_VMON},
                   {HVCONV_IMON, MORVANE_CAL_IMON}};
    // TMON is not copied, because it has no conversion block here.
    for (const auto& copy : kCopies)
        copyCalibration(&range->conv[copy.conv], &set->cal[copy.cal]);
    return 0;
}

// Needs the calibration loaded by MORVANE_LoadHVCalibration. Before that, hvChannels and the sets
// are empty and no ranges are filled.
int MORVANE_FillHVData(c_Digitizer_t* d) {
    if (d == NULL)
        return DPPL_ERR_NULL_ARGUMENT;
    c_MorvaneDevice_t* dev = slotOf(d->handle);
    if (dev == NULL)
        return MORVANE_ERR_INVALID_SLOT;
    for (uint32_t h = 0; h < dev->hvChannels && h < DPPL_MAX_HV_CHANNELS; ++h) {
        xmlNodePtr elements[3];
        int code = rangeElement(d, elements);
        if (code != 0)
            return code;
        c_HVChannelBlock_t* block = &d->hv[h];
        uint32_t filled = 0;
        // Only enabled sets are written into the block, packed from slot 0 in set order. Sets past
        // DPPL_MAX_HV_RANGES are skipped without an error.
        for (uint32_t k = 0; k < dev->hv[h].rangeCount && k < MORVANE_HV_RANGES; ++k) {
            const c_HVCalibrationSet_t* set = dev->hv[h].sets[k];
            if (set == NULL || set->enabled != 1 || filled >= DPPL_MAX_HV_RANGES)
                continue;
            // The range index selects the definition element, so only 0 to 2 can be used.
            if (set->rangeIndex < 0 || set->rangeIndex > 2) {
                DRAVIK_BOARD_LOG(DravikLog::MorvaneFlash, d, C_LOG_ERROR, "Unsupported HV Range '%i'",
                                 (int)set->rangeIndex);
                return DPPL_ERR_GENERIC;
            }
            if ((code = fillRange(d, elements[set->rangeIndex], set, &block->ranges[filled], h)) != 0)
                return code;
            filled++;
        }
        // A channel with no enabled range still gets its polarity and a range count of 0.
        block->rangeCount = filled;
        block->polarity = dev->hv[h].polarity;
    }
    d->descriptor.HVChannels = dev->hvChannels;
    return 0;
}

} // extern "C"
