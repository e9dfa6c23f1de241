// Readout queues of the simulated board: events committed by the event
// source are gathered per unit, encoded into unit aggregates by the format's
// encoder, framed into board aggregates and handed out by block reads.
#include "ZarnSimBoard.h"

#include "ZarnComm.h"
#include "ZarnSimulator.h"
#include "ZarnUtility.h"

#include <algorithm>
#include <cstring>

#include "ZarnPlatformLog.h"

namespace zsim {
namespace {

// Adapter for the encoder context's register callback, which receives the board as void*. It reads
// through Peek, so the encoder's reads have no side effects.
uint32_t PeekThunk(void* board, uint32_t address) { return static_cast<Board*>(board)->Peek(address); }

} // namespace

// The capacity comes from the low 4 bits of the buffer organisation register. A code n gives 2^n
// buffers, with n capped at 10; code 0 gives 1024, and the result is never below 2. For example,
// code 1 gives 2, code 3 gives 8, and code 12 gives 1024.
size_t Board::UnitCapacity() const {
    uint32_t code = Raw(REG_BUFFER_ORGANISATION) & 0xF;
    size_t buffers = code ? (size_t{1} << std::min<uint32_t>(code, 10)) : 1024;
    return std::max<size_t>(buffers, 2);
}

// An absent or zero field counts as 1 aggregate per transfer.
uint32_t Board::AggregatesPerTransfer() const {
    uint32_t n = FieldValue(map->aggregatesPerTransfer, 0);
    return n ? n : 1;
}

// The encoder's own callback takes precedence over the register field. Only that path can answer 0
// here, which Commit treats as one board aggregate per trigger; the field's 0 becomes 1.
uint32_t Board::EventsPerAggregate(uint32_t unit) {
    if (encoder_ && encoder_->eventsPerAggregate)
        return encoder_->eventsPerAggregate(&context_, unit);
    uint32_t n = FieldValue(map->eventsPerAggregate, unit);
    return n ? n : 1;
}

// Refreshed before each encoder call, so the encoder sees current times. Real and dead times
// become ticks by truncating division by the sample period: realNs 1002 with a 4 ns period gives
// 250.
void Board::PrepareContext() {
    context_.board = this;
    context_.readRegister = &PeekThunk;
    context_.dppCode = profile.dppCode;
    context_.dppMinor = profile.dppMinor;
    context_.familyCode = profile.info.FamilyCode;
    context_.channels = channels_;
    context_.adcBits = profile.info.ADC_NBits;
    context_.samplePeriodNs = period_;
    for (uint32_t c = 0; c < channels_; ++c) {
        context_.realTimeTicks[c] = static_cast<uint64_t>(ch_[c].realNs / period_);
        context_.deadTimeTicks[c] = static_cast<uint64_t>(ch_[c].deadNs / period_);
    }
}

// Bytes of read buffers kept for reuse at most.
constexpr size_t kSpareBytes = size_t{16} << 20;

// Reuses the most recently recycled buffer when there is one, and takes its capacity off the
// spare-byte count. The allocator leaves new elements uninitialised, so the caller must write
// every word before it is read.
Words Board::TakeWords(size_t count) {
    Words words;
    if (!spareWords_.empty()) {
        words = std::move(spareWords_.back());
        spareWords_.pop_back();
        spareBytes_ -= words.capacity() * sizeof(uint32_t);
    }
    words.resize(count);
    return words;
}

// Moves each unit buffer to the spare pool until the next one would take the pool past
// kSpareBytes. The first buffer that does not fit stops the loop, and the rest are freed with the
// aggregate. The pool is accounted by capacity, not size.
void Board::Recycle(BoardAggregate& aggregate) {
    for (Words& words : aggregate.units) {
        size_t bytes = words.capacity() * sizeof(uint32_t);
        if (spareBytes_ + bytes > kSpareBytes)
            break;
        words.clear();
        spareBytes_ += bytes;
        spareWords_.push_back(std::move(words));
    }
}

// A unit with no open events is left alone. Without an encoder, the open events are simply
// discarded.
void Board::CloseUnit(uint32_t unit) {
    UnitState& u = units_[unit];
    if (u.open.empty())
        return;
    if (!encoder_) {
        u.open.clear();
        u.samples.clear();
        return;
    }
    PrepareContext();
    // the waveforms lie one after the other in the unit's sample store
    size_t offset = 0;
    // The waveform pointers are rebuilt here because Commit stores them as null while the sample
    // store can still reallocate. For example, events of 100, 0 and 50 samples get offsets 0, none
    // and 100.
    for (ZarnSim_Event_t& e : u.open) {
        e.waveform = e.samples ? u.samples.data() + offset : nullptr;
        offset += e.samples;
    }
    ZarnSim_Event_t* events = u.open.data();
    uint32_t count = static_cast<uint32_t>(u.open.size());
    uint32_t bound = encoder_->unitAggregateWords(&context_, unit, events, count);
    Words words = TakeWords(bound);
    uint32_t n = bound ? encoder_->encodeUnitAggregate(&context_, unit, events, count, words.data(), bound) : 0;
    // The open events are cleared before the result is checked, so events the encoder rejects are
    // dropped, not retried.
    u.open.clear();
    u.samples.clear();
    // A bound of 0 makes n 0 as well, so both an empty bound and an overlong result end up in this
    // warning path.
    if (n == 0 || n > bound) {
        PLATFORM_LOG(PlatformLog::SimBoard, C_LOG_WARNING, "%s: encoder of DPP code %u dropped %u events of unit %u",
                     profile.name.c_str(), profile.dppCode, count, unit);
        return;
    }
    words.resize(n);
    u.closed.push_back(std::move(words));
}

void Board::CloseAllUnits() {
    for (uint32_t u = 0; u < units_.size(); ++u)
        CloseUnit(u);
}

// Copies the header (up to 4 words) and then the units in order, cutting off the last unit partway
// if needed. With count 10 and units of 3 and 5 words, it copies the 4 header words, all 3 of the
// first unit and 3 of the second. The copies are byte-wise, so `destination` needs no alignment.
void BoardAggregate::CopyTo(char* destination, size_t count) const {
    count = std::min(count, words);
    size_t take = std::min<size_t>(count, 4);
    std::memcpy(destination, header, take * sizeof(uint32_t));
    size_t done = take;
    for (const Words& unit : units) {
        if (done == count)
            break;
        take = std::min(count - done, unit.size());
        std::memcpy(destination + 4 * done, unit.data(), take * sizeof(uint32_t));
        done += take;
    }
}

// Frames the closed unit aggregates into board aggregates, the first of
// every unit that has one into each.
void Board::FormAggregates() {
    // Each pass takes one closed aggregate from every unit that has one. For example, if unit 0
    // holds two and unit 2 holds one, the first board aggregate has mask 0b101 and the second
    // 0b001.
    for (;;) {
        uint64_t mask = 0;
        for (uint32_t u = 0; u < units_.size(); ++u)
            if (!units_[u].closed.empty())
                mask |= 1ull << u;
        if (!mask)
            return;
        BoardAggregate aggregate;
        aggregate.units.reserve(static_cast<size_t>(__builtin_popcountll(mask)));
        for (uint32_t u = 0; u < units_.size(); ++u) {
            if (!(mask & (1ull << u)))
                continue;
            aggregate.words += units_[u].closed.front().size();
            aggregate.units.push_back(std::move(units_[u].closed.front()));
            units_[u].closed.pop_front();
        }
        uint32_t* header = aggregate.header;
        // Word 0 holds 0xA in the top nibble and the total word count in the low 28 bits. Word 1
        // holds mask bits 0-7; word 2 holds a 23-bit counter with mask bits 8-15 in its top byte.
        // Word 3 holds board time in sample ticks, truncated to 32 bits.
        header[0] = 0xA0000000u | (static_cast<uint32_t>(aggregate.words) & 0x0FFFFFFFu);
        header[1] = static_cast<uint32_t>(mask & 0xFF);
        header[2] = (aggregateCounter_++ & 0x7FFFFFu) | (static_cast<uint32_t>((mask >> 8) & 0xFF) << 24);
        header[3] = static_cast<uint32_t>(static_cast<uint64_t>(boardNs_ / period_));
        // The encoder may rewrite the header. It gets no trigger event here, since these
        // aggregates are built from queued units.
        if (encoder_ && encoder_->finishHeader) {
            PrepareContext();
            encoder_->finishHeader(&context_, header, nullptr);
        }
        ready_.push_back(std::move(aggregate));
    }
}

// Builds a board aggregate at once from one trigger. Every enabled channel gets an event: the
// triggering channel its own, the others a no-pulse event with the same time. Unlike Commit, it
// uses encoder_ without a null check. When the ready queue is full, the loss is counted on the
// triggering channel.
void Board::CommitTrigger(PendingEvent&& trigger) {
    if (ready_.size() >= UnitCapacity()) {
        ch_[trigger.event.channel].lost++;
        return;
    }
    PrepareContext();
    uint32_t perUnit = encoder_->channelsPerUnit ? encoder_->channelsPerUnit : 1;
    BoardAggregate aggregate;
    uint64_t mask = 0;
    for (uint32_t u = 0; u < units_.size(); ++u) {
        std::vector<PendingEvent> events;
        // A unit covers channels [u*perUnit, min(channels, (u+1)*perUnit)). With perUnit 2 and 5
        // channels, unit 2 has channel 4 only.
        for (uint32_t c = u * perUnit; c < std::min(channels_, (u + 1) * perUnit); ++c) {
            if (!ChannelEnabled(c))
                continue;
            if (c == trigger.event.channel) {
                events.push_back(std::move(trigger));
                continue;
            }
            PendingEvent quiet;
            quiet.event.channel = c;
            quiet.event.timeTag = trigger.event.timeTag;
            quiet.event.fineTime = trigger.event.fineTime;
            quiet.event.flags = ZARN_SIM_EVENT_NO_PULSE;
            MakeWaveform(c, quiet);
            events.push_back(std::move(quiet));
        }
        if (events.empty())
            continue;
        std::vector<ZarnSim_Event_t> pub;
        // The waveform pointers in `pub` point into each PendingEvent's `wave`, so they stay valid
        // only while `events` lives in this iteration.
        for (PendingEvent& e : events) {
            e.event.waveform = e.wave.empty() ? nullptr : e.wave.data();
            e.event.samples = static_cast<uint32_t>(e.wave.size());
            pub.push_back(e.event);
        }
        uint32_t count = static_cast<uint32_t>(pub.size());
        uint32_t bound = encoder_->unitAggregateWords(&context_, u, pub.data(), count);
        Words words = TakeWords(bound);
        uint32_t n = bound ? encoder_->encodeUnitAggregate(&context_, u, pub.data(), count, words.data(), bound) : 0;
        // A unit whose encoding fails is left out of both the mask and the aggregate, with no
        // warning.
        if (n == 0 || n > bound)
            continue;
        words.resize(n);
        aggregate.words += n;
        aggregate.units.push_back(std::move(words));
        mask |= 1ull << u;
    }
    uint32_t* header = aggregate.header;
    header[0] = 0xA0000000u | (static_cast<uint32_t>(aggregate.words) & 0x0FFFFFFFu);
    header[1] = static_cast<uint32_t>(mask & 0xFF);
    header[2] = (aggregateCounter_++ & 0x7FFFFFu) | (static_cast<uint32_t>((mask >> 8) & 0xFF) << 24);
    // Here word 3 carries the trigger's time tag rather than board time.
    header[3] = static_cast<uint32_t>(trigger.event.timeTag);
    if (encoder_->finishHeader)
        encoder_->finishHeader(&context_, header, &trigger.event);
    ready_.push_back(std::move(aggregate));
}

void Board::Commit(uint32_t channel, PendingEvent&& event) {
    if (!encoder_)
        return; // a format without an encoder yields no data
    // the slots over before a pulse of a slotted channel (as the caller's
    // ReadSetups found it) go out first
    const bool slotted = setup_[channel].slotted && (event.event.flags & ZARN_SIM_EVENT_MCS) == 0;
    if (slotted)
        EndSlotsBefore(channel, event.event.timeTag);
    uint32_t unit = UnitOfChannel(channel);
    // Zero events per aggregate (read with the setups) selects the per-trigger path.
    if (units_[unit].eventsPerAggregate == 0) { // as the caller's ReadSetups found it
        CommitTrigger(std::move(event));
        return;
    }
    UnitState& u = units_[unit];
    // The capacity limit applies to the unit's closed aggregates. A refused event counts as lost
    // on its channel.
    if (u.closed.size() >= UnitCapacity()) {
        ch_[channel].lost++;
        return;
    }
    event.event.samples = static_cast<uint32_t>(event.wave.size());
    // The pointer stays null until CloseUnit, because appending to the sample store can move it.
    event.event.waveform = nullptr;
    u.open.push_back(event.event);
    u.samples.insert(u.samples.end(), event.wave.begin(), event.wave.end());
    if (slotted)
        CountInSlot(channel);
    // A unit closes when it holds its configured count: with 4 events per aggregate, the 4th event
    // encodes the unit.
    if (u.open.size() >= u.eventsPerAggregate)
        CloseUnit(unit);
}

// CatchUp runs first so that generation reaches the present before anything is checked.
bool Board::DataReady() {
    CatchUp();
    if (running_ && FlushesWhenQuiet()) {
        bool closed = !ready_.empty();
        for (const UnitState& u : units_)
            closed = closed || !u.closed.empty();
        // A quiet board closes its partial aggregates only when nothing is closed or ready, so a
        // read never waits on a partial aggregate while full ones are queued.
        if (!closed)
            CloseAllUnits(); // automatic flush of a quiet board
    }
    if (clockMode_ == ZARN_SIM_CLOCK_AS_FAST_AS_READ && running_)
        FastForward();
    FormAggregates();
    return !ready_.empty();
}

int Board::BlockRead(void* destinationBytes, uint32_t maxWords, uint32_t* wordsRead) {
    // the caller's buffer need not be word-aligned: copy bytes
    char* destination = static_cast<char*>(destinationBytes);
    *wordsRead = 0;
    // New data is generated only when nothing is ready, so queued aggregates are read before newer
    // events are made.
    if (ready_.empty())
        DataReady();
    // A one-shot cut copies up to min(cutWords_, maxWords) words, truncating the last aggregate,
    // and drops every aggregate it touches. For example, with cutWords_ 10 and aggregates of 6 and
    // 8 words, it copies 6 + 4 words, loses both aggregates and returns cutCode_.
    if (cutPending_) {
        cutPending_ = false;
        uint32_t n = 0;
        while (!ready_.empty() && n < std::min(cutWords_, maxWords)) {
            const BoardAggregate& a = ready_.front();
            uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(a.words), std::min(cutWords_, maxWords) - n);
            a.CopyTo(destination + 4 * size_t{n}, take);
            n += take;
            Recycle(ready_.front());
            ready_.pop_front(); // a cut aggregate is lost
        }
        *wordsRead = n;
        transferCount_ = 0;
        return cutCode_;
    }
    // Words handed over per call: a long transfer comes in several calls.
    constexpr uint32_t kWordsPerCall = 0x4000;
    // Only whole aggregates are copied. transferCount_ carries across calls, up to the
    // per-transfer limit. After the first aggregate, a call stops at 0x4000 words, but a single
    // larger aggregate still goes out alone.
    uint32_t limit = AggregatesPerTransfer();
    uint32_t n = 0;
    while (!ready_.empty() && transferCount_ < limit) {
        const BoardAggregate& a = ready_.front();
        uint32_t size = static_cast<uint32_t>(a.words);
        // `n` never exceeds maxWords, so this subtraction cannot wrap.
        if (size > maxWords - n)
            break;
        if (n > 0 && n + size > kWordsPerCall)
            break;
        a.CopyTo(destination + 4 * size_t{n}, size);
        n += size;
        Recycle(ready_.front());
        ready_.pop_front();
        transferCount_++;
    }
    *wordsRead = n;
    // Success means the same transfer continues. With a limit of 3 and three 0x3000-word
    // aggregates, each call copies one; the first two answer Success, and the third answers
    // NoMoreData.
    bool more = n > 0 && !ready_.empty() && transferCount_ < limit && ready_.front().words <= maxWords - n;
    if (more)
        return ZARN_COMM_Success;
    // An aggregate larger than the caller's buffer stays queued, and every such read warns and
    // returns 0 words.
    if (n == 0 && !ready_.empty() && ready_.front().words > maxWords)
        PLATFORM_LOG(PlatformLog::SimBoard, C_LOG_WARNING,
                     "%s: a board aggregate of %zu words does not fit the %u words of the read", profile.name.c_str(),
                     ready_.front().words, maxWords);
    transferCount_ = 0;
    return ZARN_COMM_NoMoreData;
}

// Sizes a buffer for one full transfer. Per unit, it allows the longest record, or none when
// waveforms are off, capped at 2^17 samples. It also allows the events per aggregate, or a unit's
// channels on the per-trigger path, capped at 1024.
uint32_t Board::ReadoutBufferBytes() {
    uint64_t words = 4;
    uint32_t samplesMax = 0;
    for (uint32_t c = 0; c < channels_; ++c)
        samplesMax = std::max(samplesMax, FieldValue(map->recordLength, c));
    bool waves = !map->waveformEnable.Present() || FieldValue(map->waveformEnable, 0) != 0;
    if (!waves)
        samplesMax = 0;
    samplesMax = std::min<uint32_t>(samplesMax, 1u << 17);
    PrepareContext();
    for (uint32_t u = 0; u < units_.size(); ++u) {
        uint32_t events = EventsPerAggregate(u);
        if (events == 0)
            events = encoder_ && encoder_->channelsPerUnit ? encoder_->channelsPerUnit : 1;
        events = std::min<uint32_t>(events, 1024);
        if (encoder_) {
            std::vector<int16_t> wave(samplesMax);
            std::vector<ZarnSim_Event_t> synthetic(events);
            for (ZarnSim_Event_t& e : synthetic) {
                e.channel = u * (encoder_->channelsPerUnit ? encoder_->channelsPerUnit : 1);
                e.waveform = samplesMax ? wave.data() : nullptr;
                e.samples = samplesMax;
            }
            // The encoder is asked about synthetic events whose zeroed waveform has the worst-case
            // length.
            words += encoder_->unitAggregateWords(&context_, u, synthetic.data(), events);
        } else {
            // Without an encoder, the estimate is 2 words plus 4 + samples per event. One unit of
            // 2 events without waveforms gives 4 + 2 + 8 = 14 words, which is raised to 4096
            // bytes.
            words += 2 + static_cast<uint64_t>(events) * (4 + samplesMax);
        }
    }
    uint64_t bytes = words * 4 * AggregatesPerTransfer();
    bytes = std::max<uint64_t>(bytes, 4096);
    // The result is clamped between 4096 bytes and 256 MiB, so it always fits the 32-bit return.
    bytes = std::min<uint64_t>(bytes, 0x10000000u);
    return static_cast<uint32_t>(bytes);
}

} // namespace zsim
