// The command table, built from the rows of SRV_Commands.def.
#include "SRV_CommandTable.h"

#include "SRVParameters.h"
#include "SRV_DTSpectrum.h"
#include "SRV_Log.h"
#include "SRV_MCS.h"
#include "SRV_ParameterCommands.h"
#include "SRV_Spectra.h"

namespace {

// ------------------------------------------------------- what rows say

// The logs of the modules that serve the commands: a refused mask bit is
// logged in the log of its command's module.
constexpr SRVLog ACQUISITION_LOG = SRVLog::AcquisitionControl;
constexpr SRVLog CONFIGURATION_LOG = SRVLog::ConfigurationManagement;
constexpr SRVLog DT_LOG = SRVLog::DTSpectrum;
constexpr SRVLog HV_LOG = SRVLog::HVRange;
constexpr SRVLog LIST_LOG = SRVLog::List;
constexpr SRVLog MCS_LOG = SRVLog::MCS;
constexpr SRVLog PARAMETERS_LOG = SRVLog::Parameters;
constexpr SRVLog REGISTERS_LOG = SRVLog::Registers;
constexpr SRVLog SPECTRA_LOG = SRVLog::Spectra;
constexpr SRVLog WAVEFORMS_LOG = SRVLog::Waveforms;

constexpr bool BOARD = true;
constexpr bool NO_BOARD = false;
constexpr SRVRequestForm_t OWN = SRV_FORM_OWN;
constexpr SRVRequestForm_t M = SRV_FORM_MASKS;
constexpr SRVRequestForm_t D = SRV_FORM_DATA;
constexpr SRVRequestObject_t NONE = SRV_OBJECT_NONE;
constexpr SRVRequestObject_t CHANNEL = SRV_OBJECT_CHANNEL;
constexpr SRVRequestObject_t CHANNEL_MASK = SRV_OBJECT_CHANNEL_MASK;
constexpr SRVRequestObject_t PATH = SRV_OBJECT_PATH;
constexpr uint32_t LOCKED = SRV_OPEN_LOCKED;
constexpr uint32_t REFUSE_FIRST = SRV_OPEN_REFUSE_FIRST;
constexpr uint32_t IN_WORDS = SRV_OPEN_IN_WORDS;
constexpr uint32_t OWN_IN_CHECK = SRV_OPEN_OWN_IN_CHECK;
constexpr uint32_t FIND_LATER = SRV_OPEN_FIND_LATER;
constexpr SRVObjectFinder_t NO_FINDER = nullptr;

// A finder of the table: the lookup of one object type, its object handed
// over untyped.
template <class Object, auto lookup>
SRVStatus_t findObject(SRVBoard_t* board, const int32_t* path, uint32_t length, void** object) {
    Object* found = nullptr;
    SRVStatus_t result = static_cast<SRVStatus_t>(lookup(board, path, length, &found));
    *object = found;
    return result;
}
#define FIND(Object, lookup) findObject<Object, lookup>

// A row's fields, gathered bit by bit. A row that names a bit twice in one
// direction, or one past 63, does not compile.
void badFields(const char*) {}

struct FieldBits {
    uint64_t in = 0;
    uint64_t out = 0;

    static consteval uint64_t added(uint64_t bits, int bit) {
        if (bit < 0 || bit > 63)
            badFields("a field's bit is 0 to 63");
        else if ((bits & (1ull << bit)) != 0)
            badFields("a bit is named twice in one direction");
        return bits | 1ull << bit;
    }
    consteval FieldBits takes(int bit) const { return {added(in, bit), out}; }
    consteval FieldBits answers(int bit) const { return {in, added(out, bit)}; }
};

// The bits a row knows, in and out, as its form reads its fields.
struct KnownBits {
    uint64_t in;
    uint64_t out;
};

consteval KnownBits knownBits(SRVRequestForm_t form, FieldBits fields) {
    switch (form) {
    case SRV_FORM_MASKS: return {fields.in, fields.out};
    case SRV_FORM_DATA:
        // One data mask: a set command's fields come in, a get command's go
        // out, and the other side is not checked.
        if ((fields.in != 0) == (fields.out != 0))
            badFields("a data-mask row has fields in or out, not both");
        return fields.in != 0 ? KnownBits{fields.in, SRV_MASK_ANY} : KnownBits{SRV_MASK_ANY, fields.out};
    default:
        if (fields.in != 0 || fields.out != 0)
            badFields("a row that reads its own payload has no fields");
        return {SRV_MASK_ANY, SRV_MASK_ANY};
    }
}

// A row of the table, its known bits computed from its fields.
consteval SRVCommandEntry_t row(SRVCommand_t code, const char* name, bool needsBoard, SRVRequestForm_t form,
                                SRVRequestObject_t object, FieldBits fields, uint32_t opening, SRVObjectFinder_t finder,
                                const c_LogModule_t* log, SRVCommandHandler_t handler) {
    const KnownBits known = knownBits(form, fields);
    return {code, name, needsBoard, form, object, known.in, known.out, opening, finder, log, handler};
}

#define IN(bit, field)  .takes(bit)
#define OUT(bit, field) .answers(bit)
#define SRV_COMMAND(code, name, handler, board, form, object, opening, finder, log, ...) \
    row(code, #name, board, form, object, FieldBits() __VA_ARGS__, opening, finder, ZarnLogModule(log), handler),

const SRVCommandEntry_t COMMAND_TABLE[] = {
#include "SRV_Commands.def"
};

#undef SRV_COMMAND
#undef OUT
#undef IN
#undef FIND

} // namespace

const SRVCommandEntry_t* SRV_CommandTable(size_t* count) {
    *count = sizeof COMMAND_TABLE / sizeof COMMAND_TABLE[0];
    return COMMAND_TABLE;
}

const SRVCommandEntry_t* SRV_FindCommand(SRVCommand_t code) {
    for (const SRVCommandEntry_t& entry : COMMAND_TABLE)
        if (entry.code == code)
            return &entry;
    return NULL;
}
