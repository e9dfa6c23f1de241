/*
 * ZarnBoardAccess: one row per way the library reaches a board's data, with
 * everything that differs between them: the live board through the
 * digitizer-access layer (ZarnDigitizer), the register-level device through
 * its own layer (CBoard_Morvane*), a replayed raw-data file, and the
 * second-generation families, which have no board layer at all (every call
 * on them answers "not supported"; the open refuses their files at once).
 * Each row is a file of the board layer, its functions beside it
 * (ZarnAccess_Live.cpp, _Device.cpp, _Replay.cpp, _SecondGeneration.cpp);
 * this header declares them where every level can reach a board through
 * them, and ZarnBoardAccess.cpp holds what the rows share: the answers of a
 * call a board lacks, and the registers on a link.
 *
 * Every row fills every field: a call the board lacks answers as the library
 * does without it ("not supported", or nothing to do), so a caller calls the
 * row as it is and never asks whether a field is there.
 *
 * The row of a record follows from what its open wrote, so it needs no field
 * of its own in the public record. Two lookups, by what the caller asks:
 * - ZarnAccess_OfData: the way to the record's data (the read, the clear,
 *   the board start and stop, the rewind, the software triggers, the
 *   calibration, the time counters, the registers, the readout's allocator):
 *   a replay reaches its file, and has no board to trigger, calibrate, count
 *   or address.
 * - ZarnAccess_OfBoard: the board the record stands for, replayed or not (its
 *   reset, channel commands, readout allocation and facts). A replay has no
 *   board, so those calls land on a board with no handle (the device's
 *   channel start and trigger leave a replay alone).
 * A record of kind 1 (a second-generation replay) takes the
 * second-generation row from both.
 */
#ifndef ZARN_BOARD_ACCESS_H
#define ZARN_BOARD_ACCESS_H

#include <stdint.h>

#include "ZarnFamilyRows.h"
#include "ZarnRecordQueries.h"
#include "ZarnRecords.h"

/* The firmware's real- and dead-time counters (ZarnFirmwareTable.h). */
struct ZarnTimeCounters_t;

/* How a record gets its board and gives it back: the board into the record
 * (0 or the access layer's code), what the record needs before the board
 * information, the board information into the descriptor, what the record
 * needs after the setup, the close of a failed open; the board check of
 * c_fetchBoardInfo (opens the board the connection parameters name, reads
 * its information into the descriptor's head and closes it again: 0 or a
 * status, logged); the close of an open record (0 or the access layer's
 * code). */
typedef struct ZarnAccessOpening_t {
    int (*open)(c_Digitizer_t* digitizer, const c_ConnParams_t* params);
    int (*prepare)(c_Digitizer_t* digitizer);
    int (*readInformation)(c_Digitizer_t* digitizer);
    int (*finishOpen)(c_Digitizer_t* digitizer);
    void (*undoOpen)(c_Digitizer_t* digitizer);
    int (*checkBoard)(const c_ConnParams_t* params, c_BoardDescriptor_t* descriptor);
    int (*close)(c_Digitizer_t* digitizer);
} ZarnAccessOpening_t;

/* No field has a default: a row names every one (each row's file turns a
 * field it leaves out into a build error). */
typedef struct ZarnBoardAccess_t {
    const char* name; /* what the row stands for */
    ZarnAccessOpening_t opening;

    /* The board. */
    int (*reset)(c_Digitizer_t* digitizer);
    /* Clears the board's data: 0 or the code, logged by the caller. */
    int (*clear)(c_Digitizer_t* digitizer);
    /* The start and stop of the record's acquisition: a board's go through
     * the steps around its own (GENERIC_StartBoard, GENERIC_StopBoard); a
     * replay has no board to start or stop. */
    int (*start)(c_Digitizer_t* digitizer);
    int (*stop)(c_Digitizer_t* digitizer);
    /* A stopped replay starts again from its first record (a board has
     * nothing to rewind). */
    int (*rewind)(c_Digitizer_t* digitizer);
    /* A stopped board still holds data that the stop reads; a replay has
     * none left (its stop is complete at once). */
    bool drainsAfterStop;
    /* A running board that brought nothing for a while is flushed. */
    bool flushesWhenIdle;
    /* A board start also opens every channel's run gate. */
    bool startOpensRunGates;
    /* A software trigger of the board. */
    int (*softwareTrigger)(c_Digitizer_t* digitizer);
    /* The board's calibration before a start. */
    int (*calibrate)(c_Digitizer_t* digitizer);
    /* The board's failure status can be checked and restored (a family
     * without a board layer has none). */
    bool boardStatus;

    /* A channel's start, stop and software trigger. */
    int (*startChannel)(c_Digitizer_t* digitizer, int32_t channel);
    int (*stopChannel)(c_Digitizer_t* digitizer, int32_t channel);
    int (*channelSoftwareTrigger)(c_Digitizer_t* digitizer, int32_t channel);
    /* The device's channel commands: automatic set start and stop, sample
     * advance (without them the calls do nothing). */
    bool channelAutoSet;

    /* One register of the board: 0 or the access layer's code, which the
     * caller logs. */
    int (*readRegister)(const c_Digitizer_t* digitizer, uint32_t address, uint32_t* value);
    int (*writeRegister)(const c_Digitizer_t* digitizer, uint32_t address, uint32_t value);
    /* The active high-voltage range is read from the channel's control
     * register (otherwise it is range 0). */
    bool hvRangeFromControl;

    /* One read into the record's readout buffer, and the read of what an
     * idle flush closed. */
    int (*read)(c_Digitizer_t* digitizer);
    int (*readFlushed)(c_Digitizer_t* digitizer);
    /* The channel's real time and dead time since the last read, in ns, from
     * the counters the firmware has. */
    int (*readTimeCounters)(c_Digitizer_t* digitizer, const struct ZarnTimeCounters_t* counters, int32_t channel,
                            uint64_t* realTime, uint64_t* deadTime);
    /* The readout buffer: its allocation, and who frees a buffer filled by hand. */
    int (*allocReadout)(c_Digitizer_t* digitizer, c_ReadoutBuffer_t* buffer);
    uint8_t readoutAllocator;
} ZarnBoardAccess_t;

#ifdef __cplusplus
extern "C" {
#endif

/* The row of the live board and of the register-level device, which the
 * open picks from its connection parameters (none: the device). */
extern const ZarnBoardAccess_t ZarnAccess_Live;
extern const ZarnBoardAccess_t ZarnAccess_Device;
extern const ZarnBoardAccess_t ZarnAccess_Replay;
extern const ZarnBoardAccess_t ZarnAccess_SecondGeneration;

/* The answers of a call a board lacks, which the rows share: "not
 * supported" (-42), or nothing to do (0). */
int ZarnAccess_NotSupported(c_Digitizer_t* digitizer);
int ZarnAccess_ChannelNotSupported(c_Digitizer_t* digitizer, int32_t channel);
int ZarnAccess_OpenNotSupported(c_Digitizer_t* digitizer, const c_ConnParams_t* params);
int ZarnAccess_CheckNotSupported(const c_ConnParams_t* params, c_BoardDescriptor_t* descriptor);
int ZarnAccess_TimeCountersNotSupported(c_Digitizer_t* digitizer, const struct ZarnTimeCounters_t* counters,
                                        int32_t channel, uint64_t* realTime, uint64_t* deadTime);
int ZarnAccess_ReadRegisterNotSupported(const c_Digitizer_t* digitizer, uint32_t address, uint32_t* value);
int ZarnAccess_WriteRegisterNotSupported(const c_Digitizer_t* digitizer, uint32_t address, uint32_t value);
int ZarnAccess_AllocReadoutNotSupported(c_Digitizer_t* digitizer, c_ReadoutBuffer_t* buffer);
int ZarnAccess_Nothing(c_Digitizer_t* digitizer);
void ZarnAccess_NothingToUndo(c_Digitizer_t* digitizer);

/* The registers of a board on its link (the descriptor's CommHandle): the
 * live board's and the device's. */
int ZarnAccess_ReadLinkRegister(const c_Digitizer_t* digitizer, uint32_t address, uint32_t* value);
int ZarnAccess_WriteLinkRegister(const c_Digitizer_t* digitizer, uint32_t address, uint32_t value);

/* A board the digitizer-access layer opened, known by its handle alone (the
 * high-voltage supply's channels and the board flash know it by nothing
 * else): its registers and its board information, 0 or the layer's code;
 * and the layer's names of the virtual probes (ZarnAccess_Live.cpp). */
int ZarnAccess_ReadLiveRegister(int32_t handle, uint32_t address, uint32_t* value);
int ZarnAccess_WriteLiveRegister(int32_t handle, uint32_t address, uint32_t value);
int ZarnAccess_ReadLiveInformation(int32_t handle, c_BoardDescriptor_t* descriptor);
int ZarnAccess_LiveProbeName(int32_t probe, char* name);

/* The readout allocations of the live board and the device
 * (ZarnRecordMemory.cpp). */
int GENERIC_AccessAllocLiveReadout(c_Digitizer_t* digitizer, c_ReadoutBuffer_t* buffer);
int GENERIC_AccessAllocDeviceReadout(c_Digitizer_t* digitizer, c_ReadoutBuffer_t* buffer);

#ifdef __cplusplus
}
#endif

/* A record opened from its file (c_newFileDigitizer: a replay, or a
 * second-generation board's recording) has no board to open, check or
 * close. */
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
inline constexpr ZarnAccessOpening_t ZarnAccess_OpenedFromFile = {
    .open = ZarnAccess_OpenNotSupported,
    .prepare = ZarnAccess_NotSupported,
    .readInformation = ZarnAccess_NotSupported,
    .finishOpen = ZarnAccess_NotSupported,
    .undoOpen = ZarnAccess_NothingToUndo,
    .checkBoard = ZarnAccess_CheckNotSupported,
    .close = ZarnAccess_Nothing,
};
#pragma GCC diagnostic pop

/* How a board of the family is reached (the replay aside). */
static inline const ZarnBoardAccess_t* ZarnAccess_OfFamily(uint32_t familyCode) {
    return ZarnFamily_Find(familyCode)->reach == ZARN_REACH_REGISTER_LEVEL ? &ZarnAccess_Device : &ZarnAccess_Live;
}

/* The board the record stands for: its family's row, or for a replay the
 * recorded family's (the record's kind marks a second-generation one). */
static inline const ZarnBoardAccess_t* ZarnAccess_OfBoard(const c_Digitizer_t* digitizer) {
    if (isSecondGenerationReplay(digitizer))
        return &ZarnAccess_SecondGeneration;
    return ZarnAccess_OfFamily(digitizer->descriptor.FamilyCode);
}

/* The way to the record's data: a replay reaches its file. */
static inline const ZarnBoardAccess_t* ZarnAccess_OfData(const c_Digitizer_t* digitizer) {
    const ZarnBoardAccess_t* board = ZarnAccess_OfBoard(digitizer);
    return digitizer->replay && board != &ZarnAccess_SecondGeneration ? &ZarnAccess_Replay : board;
}

#endif
