/*
 * ZarnDecoderChecks: the decoders' refusal messages, formed only when a check
 * fails.
 */
#include "ZarnDecoderChecks.h"

#include <stdarg.h>
#include <stdio.h>

#include "DravikLog.h"

// Builds a place prefix from `at.kind`. A channel gives "[n] ". A couple gives "[a|b] ". Any other
// kind except a board gives "[a:b] ", and a board gives no prefix. For example, a couple with
// first 2 and second 3 gives "[2|3] ". The formatted text is cut by vsnprintf to 159 characters
// plus its terminator. The result goes to `at.log` as an error.
void GENERIC_LogAt(const GENERIC_DecoderPlace_t& at, const char* format, ...) {
    char place[32] = "";
    if (at.kind == GENERIC_PLACE_CHANNEL)
        snprintf(place, sizeof place, "[%u] ", (unsigned)at.first);
    else if (at.kind != GENERIC_PLACE_BOARD)
        snprintf(place, sizeof place, "[%u%c%u] ", (unsigned)at.first, at.kind == GENERIC_PLACE_COUPLE ? '|' : ':',
                 (unsigned)at.second);
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DRAVIK_BOARD_LOG(at.log, at.digitizer, C_LOG_ERROR, "%s%s", place, text);
}
