/* ZarnReplayDamage: the damaged data records of a replay, counted in its
 * reader and logged as "ZarnROBuffDumper", the raw-data files' own log. */
#include "ZarnReplayDamage.h"

#include <stdio.h>
#include <string.h>

#include "DravikLog.h"

namespace {

// Falls back to a generic phrase when the reader carries no file name, so the log lines always
// name something.
const char* fileOf(const c_ROBuffDumper_t* reader) {
    return reader->fileName[0] != '\0' ? reader->fileName : "the raw-data file";
}

} // namespace

// Every damaged record is counted, but only the first DPPL_DAMAGED_SHOWN offsets are kept in
// damagedAt. A record that ends the replay is always logged, while a skipped one is logged only
// while the count stays within that limit.
void ZarnReplay_NoteDamaged(c_ROBuffDumper_t* reader, int64_t offset, const char* why, bool endsReplay) {
    if (reader->damagedRecords < DPPL_DAMAGED_SHOWN)
        reader->damagedAt[reader->damagedRecords] = offset;
    reader->damagedRecords++;
    /* The end comes once a pass; skipped records can come by the million. */
    if (endsReplay)
        DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR,
                   "The replay of %s ends at the unreadable data record at byte %lld.", fileOf(reader),
                   (long long)offset);
    else if (reader->damagedRecords <= DPPL_DAMAGED_SHOWN)
        DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR, "The replay of %s skips the data record at byte %lld: %s",
                   fileOf(reader), (long long)offset, why);
    // Logs once, when the count reaches the limit exactly. With a limit of 8, skips 1 to 8 are
    // logged and the eighth adds this line; later skips are silent.
    if (!endsReplay && reader->damagedRecords == DPPL_DAMAGED_SHOWN)
        DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR,
                   "Further damaged data records of %s are counted, not shown, until the replay's end.",
                   fileOf(reader));
}

// The offset of the record just read is the stream position after it, minus its 4-byte size word
// and its bytes. For example, position 1040 after a 36-byte record gives 1000. It is -1 without a
// file or a position.
int64_t ZarnReplay_LastRecordAt(const c_ROBuffDumper_t* reader, uint32_t bytes) {
    if (reader->file == NULL)
        return -1;
    off_t after = ftello(reader->file);
    return after < 0 ? -1 : (int64_t)after - (int64_t)sizeof(uint32_t) - (int64_t)bytes;
}

void ZarnReplay_ReportDamaged(c_ROBuffDumper_t* reader) {
    if (reader->damagedRecords == 0)
        return;
    // Each shown offset is allowed 24 characters, including its ", " separator.
    char offsets[DPPL_DAMAGED_SHOWN * 24] = "";
    size_t used = 0;
    // The loop stops once used reaches the buffer's size.
    for (uint64_t i = 0; i < reader->damagedRecords && i < DPPL_DAMAGED_SHOWN && used < sizeof offsets; i++)
        used += (size_t)snprintf(offsets + used, sizeof offsets - used, "%s%lld", i == 0 ? "" : ", ",
                                 (long long)reader->damagedAt[i]);
    DRAVIK_LOG(DravikLog::ROBuffDumper, C_LOG_ERROR, "%llu damaged data record%s of %s not replayed, at byte%s %s%s.",
               (unsigned long long)reader->damagedRecords, reader->damagedRecords == 1 ? "" : "s", fileOf(reader),
               reader->damagedRecords == 1 ? "" : "s", offsets,
               reader->damagedRecords > DPPL_DAMAGED_SHOWN ? ", ..." : "");
    // Clears the count and offsets so a later pass reports only its own damage.
    reader->damagedRecords = 0;
    memset(reader->damagedAt, 0, sizeof reader->damagedAt);
}
