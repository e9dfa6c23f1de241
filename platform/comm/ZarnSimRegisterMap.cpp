// The register map of each board family: which registers the simulated board
// itself reads to behave (enables, run gates, record length, aggregation,
// waveform recording, polarity and offset) and the power-on defaults of the
// registers, each field with the library parameter it carries.
// definitions/RegisterMap.md describes the same map for readers of board
// definition files; RegisterMapDocTest (simboard_test) reads its tables and
// fails where the two differ.
//
// Below the maps, the simulator's firmware rows: one per DPP code, with its
// register map and the encoder of its data format.
#include "ZarnSimBoard.h"

extern "C" const ZarnSim_Encoder_t ZarnSim_OrluPHAEncoder, ZarnSim_PembPSDEncoder, ZarnSim_PembPHAEncoder;
extern "C" const ZarnSim_Encoder_t ZarnSim_ScopeEncoder;
extern "C" const ZarnSim_Encoder_t ZarnSim_MorvanePHAEncoder;
extern "C" const ZarnSim_Encoder_t ZarnSim_TilkPSDEncoder, ZarnSim_DraqQDCEncoder, ZarnSim_VeskCIEncoder,
    ZarnSim_VeskPSDEncoder;

namespace zsim {
namespace {

// A register field and the library parameter it carries.
Field Board(const char* parameter, uint32_t address, uint32_t mask = 0xFFFFFFFFu, uint32_t scale = 1) {
    return Field{address, mask, false, scale, parameter};
}
Field Channel(const char* parameter, uint32_t address, uint32_t mask = 0xFFFFFFFFu, uint32_t scale = 1) {
    return Field{address, mask, true, scale, parameter};
}

// A register's power-on value: of the board, or of every channel (the
// channel-0 address 0x10nn).
RegisterDefault BoardDefault(uint32_t address, uint32_t value) {
    return RegisterDefault{.address = address, .value = value, .perChannel = false};
}
RegisterDefault ChannelDefault(uint32_t address, uint32_t value) {
    return RegisterDefault{.address = address, .value = value, .perChannel = true};
}

// Defaults shared by the pulse-processing firmware layouts.
std::vector<RegisterDefault> DppDefaults() {
    return {
        BoardDefault(REG_BOARD_CONFIG, 0x000E0110u), // time tag, energy, extras on; bit 4, bit 8 reserved
        BoardDefault(REG_BUFFER_ORGANISATION, 0x0000000Au),
        BoardDefault(REG_ACQ_CONTROL, 0x00000000u),
        BoardDefault(REG_FRONT_PANEL_IO, 0x00000000u),
        BoardDefault(REG_AGGREGATES_PER_TRANSFER, 4u),
        ChannelDefault(0x1020, 125u),        // record length: 1000 samples
        ChannelDefault(0x1034, 16u),         // events per aggregate
        ChannelDefault(0x1038, 31u),         // pre-trigger: 124 samples
        ChannelDefault(0x105C, 250u),        // trapezoid rise time
        ChannelDefault(0x1060, 100u),        // trapezoid flat top
        ChannelDefault(0x1064, 80u),         // peaking time
        ChannelDefault(0x1068, 5000u),       // decay time
        ChannelDefault(0x106C, 100u),        // trigger threshold
        ChannelDefault(0x1080, 0x00000000u), // algorithm control: positive, no rescaling
        ChannelDefault(0x1098, 0xE666u),     // DC offset: baseline at 10 %
        ChannelDefault(0x10A0, 1u),          // channel run gate open
    };
}

FamilyMap PulseProcessing(const char* name, double periodNs) {
    FamilyMap m{};
    m.name = name;
    m.make = &MakeDigitizerBoard;
    m.samplePeriodNs = periodNs;
    m.channelsPerBlock = 1;
    m.channelEnable = Board("CH_ENABLED", REG_CHANNEL_ENABLE_MASK);
    m.channelRun = Channel("CH_ACQ_RUN", 0x10A0, 0x1);
    m.recordLength = Channel("RECLEN", 0x1020, 0x3FFF, 8);
    m.preTrigger = Channel("CH_PRETRG", 0x1038, 0x1FF, 4);
    m.eventsPerAggregate = Channel("EVENTAGGR", 0x1034, 0x3FF);
    m.waveformEnable = Board("WAVEFORMS", REG_BOARD_CONFIG, 1u << 16);
    m.aggregatesPerTransfer = Board("NABLT", REG_AGGREGATES_PER_TRANSFER, 0x3FF);
    m.polarity = Channel("CH_POLARITY", 0x1080, 1u << 16);
    m.dcOffset = Channel("CH_DCOFFSET", 0x1098, 0xFFFF);
    m.energyBits = 14;
    m.realDeadCounters = false;
    m.hvSupply = false;
    m.defaults = DppDefaults();
    return m;
}

FamilyMap Waveform(const char* name, double periodNs, uint32_t channelsPerBlock) {
    FamilyMap m = PulseProcessing(name, periodNs);
    m.channelsPerBlock = channelsPerBlock;
    m.channelRun = Field{};
    m.preTrigger.parameter = "PRETRG";
    m.eventsPerAggregate = Field{};
    m.waveformEnable = Field{}; // always records
    m.defaults = {
        BoardDefault(REG_BOARD_CONFIG, 0x00000010u),
        BoardDefault(REG_BUFFER_ORGANISATION, 0x0000000Au),
        BoardDefault(REG_AGGREGATES_PER_TRANSFER, 4u),
        ChannelDefault(0x1020, 128u), // 1024 samples
        ChannelDefault(0x1038, 64u),  // 256 samples before the trigger
        ChannelDefault(0x1080, 0u),
        ChannelDefault(0x1098, 0xE666u),
    };
    return m;
}

// The device keeps the pulse-processing boards' waveform switch, transfer
// count, polarity and offset; its channels' enables and run gates are bits
// of their command blocks, and one record length serves both channels.
FamilyMap Device() {
    FamilyMap m = PulseProcessing("device", 10.0);
    m.make = &MakeDeviceBoard;
    m.channelEnable = Channel("CH_ENABLED", 0x1000 | DCH_CONFIG, 1u << 3);
    m.channelRun = Channel("CH_ACQ_RUN", 0x1000 | DCH_RUN, 0x1);
    m.recordLength = Board("RECLEN", 0x1020, 0xFFFF, 2); // words of two samples
    m.preTrigger = Channel("CH_PRETRG", 0x1038, 0x1FF, 2);
    m.eventsPerAggregate = Board("EVENTAGGR", 0x8134, 0x3FF);
    m.defaults = {
        BoardDefault(REG_BOARD_CONFIG, 0x00000000u),
        BoardDefault(REG_BUFFER_ORGANISATION, 0x0000000Au),
        BoardDefault(REG_AGGREGATES_PER_TRANSFER, 4u),
        BoardDefault(0x1020, 0u),
        BoardDefault(0x8134, 16u),
        BoardDefault(REG_DFLASH_ID, kDeviceFlashId),
        ChannelDefault(0x1000 | DCH_CONFIG, 0x8u),
        ChannelDefault(0x1038, 64u),
        ChannelDefault(0x1098, 0xE666u),
    };
    return m;
}

struct Maps {
    FamilyMap orluPha = [] {
        FamilyMap m = PulseProcessing("Orlu pulse height", 10.0);
        m.realDeadCounters = true;
        return m;
    }();
    FamilyMap orluPha16 = [] {
        FamilyMap m = PulseProcessing("Orlu pulse height, 15-bit energies", 10.0);
        m.realDeadCounters = true;
        m.energyBits = 15;
        return m;
    }();
    FamilyMap orluPhaHv = [] {
        FamilyMap m = PulseProcessing("Orlu pulse height, high voltage", 10.0);
        m.realDeadCounters = true;
        m.hvSupply = true;
        return m;
    }();
    FamilyMap pemb11 = PulseProcessing("Pemb 2 ns", 2.0);
    FamilyMap pemb14 = PulseProcessing("Pemb 4 ns", 4.0);
    FamilyMap vesk = PulseProcessing("Vesk", 4.0);
    FamilyMap veskHv = [] {
        FamilyMap m = PulseProcessing("Vesk, high voltage", 4.0);
        m.hvSupply = true;
        return m;
    }();
    FamilyMap tilk = PulseProcessing("Tilk", 1.0);
    FamilyMap draq = [] {
        FamilyMap m = PulseProcessing("Draq", 16.0);
        m.channelsPerBlock = 8;
        return m;
    }();
    FamilyMap generic = PulseProcessing("generic", 10.0);
    FamilyMap scopeOrlu = Waveform("Orlu waveform", 10.0, 1);
    FamilyMap scopeDraq = Waveform("Draq waveform", 16.0, 8);
    FamilyMap scopeTilk = Waveform("Tilk waveform", 1.0, 1);
    FamilyMap scopePemb11 = Waveform("Pemb 2 ns waveform", 2.0, 1);
    FamilyMap scopePemb14 = Waveform("Pemb 4 ns waveform", 4.0, 1);
    FamilyMap scopeGeneric = Waveform("generic waveform", 10.0, 1);
    FamilyMap device = Device();
};

const Maps& AllMaps() {
    static const Maps maps;
    return maps;
}

// Every firmware on the register-level device's family runs the device's map.
constexpr uint32_t kDeviceFamily = 8560;
constexpr uint32_t kNoVariant = 0xFFFFFFFFu;

// A family whose boards of a firmware take a map of their own.
struct Variant {
    uint32_t familyCode = kNoVariant;
    FamilyMap Maps::*map = nullptr;
};

// One row per DPP code: the register map of its boards (boards of a variant
// family take the variant's map), whether its boards have channel groups (at
// most 8 groups of 8 channels), or that both go by the board's family
// (standard waveform firmware, below); the encoder of its data format (a
// format without one yields no data; ZarnSim_RegisterEncoder can change it).
// A row leaves out what its firmware has not: variants, groups.
struct FirmwareRow {
    uint32_t dppCode;
    FamilyMap Maps::*map = nullptr;
    Variant variants[2] = {};
    bool groups = false;
    bool byFamily = false;
    const ZarnSim_Encoder_t* encoder = nullptr;
};

// The encoders are in ZarnSimEncoder_<Family>.cpp.
constexpr FirmwareRow kFirmwares[] = {
    {.dppCode = 0, .byFamily = true, .encoder = &ZarnSim_ScopeEncoder},
    {.dppCode = 1, .byFamily = true, .encoder = &ZarnSim_ScopeEncoder},
    {.dppCode = 128,
     .map = &Maps::orluPha,
     .variants = {{7, &Maps::orluPhaHv}, {16, &Maps::orluPha16}},
     .encoder = &ZarnSim_OrluPHAEncoder},
    {.dppCode = 130, .map = &Maps::vesk, .variants = {{12, &Maps::veskHv}}, .encoder = &ZarnSim_VeskCIEncoder},
    {.dppCode = 131, .map = &Maps::vesk, .variants = {{12, &Maps::veskHv}}, .encoder = &ZarnSim_VeskPSDEncoder},
    {.dppCode = 132, .map = &Maps::tilk, .encoder = &ZarnSim_TilkPSDEncoder},
    {.dppCode = 135, .map = &Maps::draq, .groups = true, .encoder = &ZarnSim_DraqQDCEncoder},
    {.dppCode = 136, .map = &Maps::pemb14, .variants = {{11, &Maps::pemb11}}, .encoder = &ZarnSim_PembPSDEncoder},
    {.dppCode = 139, .map = &Maps::pemb14, .variants = {{11, &Maps::pemb11}}, .encoder = &ZarnSim_PembPHAEncoder},
    {.dppCode = 142, .map = &Maps::device, .encoder = &ZarnSim_MorvanePHAEncoder},
};

// The standard waveform firmware on each family that runs it: its map,
// whether its boards have channel groups, how it writes its samples and the
// clock of its time tag (two samples a word and 8 ns, unless a row says
// otherwise). Any other family runs the generic waveform map, no groups.
struct ScopeFamilyRow {
    uint32_t familyCode;
    FamilyMap Maps::*map;
    bool groups = false;
    ScopeFormat format = {.layout = ScopeLayout::TwoPerWord, .timeTagTickNs = 8.0};
};

constexpr ScopeFamilyRow kScopeFamilies[] = {
    {.familyCode = 0, .map = &Maps::scopeOrlu, .format = {.layout = ScopeLayout::TwoPerWord, .timeTagTickNs = 10.0}},
    {.familyCode = 4,
     .map = &Maps::scopeDraq,
     .groups = true,
     .format = {.layout = ScopeLayout::DraqBlocks, .timeTagTickNs = 8.0}},
    {.familyCode = 5, .map = &Maps::scopeTilk, .format = {.layout = ScopeLayout::ThreePerWord, .timeTagTickNs = 8.0}},
    {.familyCode = 11, .map = &Maps::scopePemb11},
    {.familyCode = 14, .map = &Maps::scopePemb14},
};

constexpr ScopeFamilyRow kOtherScopeFamily = {.familyCode = kNoVariant /* no family */, .map = &Maps::scopeGeneric};

const FirmwareRow* FirmwareRowOf(uint32_t dppCode) {
    for (const FirmwareRow& row : kFirmwares)
        if (row.dppCode == dppCode)
            return &row;
    return nullptr;
}

const ScopeFamilyRow& ScopeFamilyRowOf(uint32_t familyCode) {
    for (const ScopeFamilyRow& row : kScopeFamilies)
        if (row.familyCode == familyCode)
            return row;
    return kOtherScopeFamily;
}

} // namespace

const FamilyMap& FamilyMapFor(uint32_t familyCode, uint32_t dppCode) {
    const Maps& m = AllMaps();
    if (familyCode == kDeviceFamily)
        return m.device;
    const FirmwareRow* row = FirmwareRowOf(dppCode);
    if (row == nullptr)
        return m.generic;
    if (row->byFamily)
        return m.*(ScopeFamilyRowOf(familyCode).map);
    for (const Variant& variant : row->variants)
        if (variant.map != nullptr && variant.familyCode == familyCode)
            return m.*(variant.map);
    return m.*(row->map);
}

const ScopeFormat& ScopeFormatFor(uint32_t familyCode) { return ScopeFamilyRowOf(familyCode).format; }

void ForEachFamilyMap(const std::function<void(uint32_t dppCode, const FamilyMap& map)>& visit) {
    const Maps& m = AllMaps();
    for (const FirmwareRow& row : kFirmwares) {
        if (row.byFamily) {
            for (const ScopeFamilyRow& family : kScopeFamilies)
                visit(row.dppCode, m.*(family.map));
            visit(row.dppCode, m.*(kOtherScopeFamily.map));
            continue;
        }
        visit(row.dppCode, m.*(row.map));
        for (const Variant& variant : row.variants)
            if (variant.map != nullptr)
                visit(row.dppCode, m.*(variant.map));
    }
}

void ForEachFixedRegister(const std::function<void(const char* name, uint32_t address)>& visit) {
#define ZSIM_VISIT_BOARD(name, value)   visit(#name, value);
#define ZSIM_VISIT_CHANNEL(name, value) visit(#name, 0x1000u | (value));
    ZSIM_BOARD_REGISTERS(ZSIM_VISIT_BOARD)
    ZSIM_CHANNEL_REGISTERS(ZSIM_VISIT_CHANNEL)
#undef ZSIM_VISIT_BOARD
#undef ZSIM_VISIT_CHANNEL
}

void ForEachBuiltInEncoder(const std::function<void(uint32_t, const ZarnSim_Encoder_t&)>& add) {
    for (const FirmwareRow& row : kFirmwares)
        if (row.encoder != nullptr)
            add(row.dppCode, *row.encoder);
}

bool HasChannelGroups(uint32_t familyCode, uint32_t dppCode) {
    const FirmwareRow* row = FirmwareRowOf(dppCode);
    if (row == nullptr)
        return false;
    return row->byFamily ? ScopeFamilyRowOf(familyCode).groups : row->groups;
}

} // namespace zsim
