/*
 * SRV_CommandFields: the fields of each command's masks, by the names their
 * row of SRV_Commands.def gives them. A handler tests a field of its
 * command as `mask & SRVFields<SRV_CMD_...>::NAME` and never writes a bit
 * of its own; the command table takes the bits each command knows from the
 * same rows (SRV_CommandTable).
 */
#ifndef SRV_COMMAND_FIELDS_H
#define SRV_COMMAND_FIELDS_H

#include <stdint.h>

#include "SRV_CommandCodes.h"

/* A field of a command's mask: its bit. It stands for its mask bit where a
 * mask is asked for, so that `mask & field` tests it. */
struct SRVField {
    uint8_t bit;
    constexpr operator uint64_t() const { return 1ull << bit; }
};

/* The fields of the command of `code`, one constant a field of its row. */
template <SRVCommand_t code>
struct SRVFields;

#define IN(bit, field)  static constexpr SRVField field{bit};
#define OUT(bit, field) static constexpr SRVField field{bit};
#define SRV_COMMAND(code, name, handler, board, form, object, opening, finder, log, ...) \
    template <>                                                                          \
    struct SRVFields<name> {                                                             \
        __VA_ARGS__                                                                      \
    };
#include "SRV_Commands.def"
#undef SRV_COMMAND
#undef OUT
#undef IN

/* Calls visit(field) for each set bit of the mask, lowest first: the order
 * of the fields of a request and of a reply. */
template <class Visit>
void SRV_EachField(uint64_t mask, Visit visit) {
    for (uint8_t bit = 0; bit < 64; bit++) {
        const SRVField field{bit};
        if ((mask & field) != 0)
            visit(field);
    }
}

#endif /* SRV_COMMAND_FIELDS_H */
