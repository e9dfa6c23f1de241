// Building and reading packets: an 8-byte little-endian header {u32 size of
// the whole packet, u16 flags, u16 command} and values appended in
// little-endian order, whatever the host's byte order.
#include "ZarnUtility.h"

#include <string.h>

#include <type_traits>

#include "ZarnPlatformLog.h"

namespace {

// Smallest block the packet buffer grows to, so that a fresh 8-byte header does not reallocate for
// every small value appended after it.
const uint32_t MIN_CAPACITY = 64;

// Maps a value type to the unsigned integer of the same width (float to uint32_t, double to
// uint64_t), so that encode and decode can shift its bytes.
template <typename T>
struct Bits {
    using type = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
};

template <typename T>
void encode(const T& value, uint8_t* bytes) {
    // The bytes are copied, not cast, so that float and double keep their bit pattern; the shifts
    // then write the lowest byte first whatever the host's byte order.
    typename Bits<T>::type bits;
    memcpy(&bits, &value, sizeof bits);
    for (size_t i = 0; i < sizeof bits; i++)
        bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

template <typename T>
T decode(const uint8_t* bytes) {
    // Starts at zero because each byte is ORed into place; byte i lands at bits 8i, so {0x34,
    // 0x12} decodes as the u16 0x1234.
    typename Bits<T>::type bits = 0;
    for (size_t i = 0; i < sizeof bits; i++)
        bits |= static_cast<typename Bits<T>::type>(bytes[i]) << (8 * i);
    T value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// The size field is the header's first four bytes and counts the whole packet, header included.
void writeSizeField(void* buffer, uint32_t size) { encode<uint32_t>(size, static_cast<uint8_t*>(buffer)); }

// Makes room for extra bytes after the first *size bytes, growing the block
// geometrically; NULL (buffer freed) when the packet would outgrow its u32
// size field, or memory runs out.
uint8_t* reserve(void* buffer, uint32_t* size, uint64_t extra) {
    if (buffer == NULL)
        return NULL;
    // The size requested for the block, which is what may be written.
    size_t capacity = c_malloc_size(buffer);
    // *size must lie between the header size and the block, or the append position would fall
    // outside the block; on that error the buffer is freed like on any other.
    if (size == NULL || *size < C_PACKET_HEADER_SIZE || *size > capacity) {
        PLATFORM_LOG(PlatformLog::Packet, C_LOG_ERROR, "Invalid packet buffer (size %u, block of %zu bytes).",
                     size != NULL ? *size : 0, capacity);
        c_free(buffer);
        return NULL;
    }
    uint64_t needed = static_cast<uint64_t>(*size) + extra;
    if (needed > UINT32_MAX) {
        PLATFORM_LOG(PlatformLog::Packet, C_LOG_ERROR, "Packet would grow to %llu bytes, beyond its size field.",
                     static_cast<unsigned long long>(needed));
        c_free(buffer);
        return NULL;
    }
    if (needed <= capacity)
        return static_cast<uint8_t*>(buffer);
    // Doubles the block, or jumps to 64 from a smaller one: a capacity of 8 needing 12 grows to
    // 64, and 64 needing 70 grows to 128; a larger need is taken as it is, so 64 needing 200 grows
    // to 200.
    uint64_t grown = capacity < MIN_CAPACITY ? MIN_CAPACITY : static_cast<uint64_t>(capacity) * 2;
    if (grown < needed)
        grown = needed;
    // needed is at most UINT32_MAX here, so this cap still leaves room for it.
    if (grown > UINT32_MAX)
        grown = UINT32_MAX;
    void* moved = c_realloc(buffer, grown);
    if (moved == NULL)
        c_free(buffer);
    return static_cast<uint8_t*>(moved);
}

template <typename T>
void* appendValues(const T* source, uint32_t count, void* buffer, uint32_t* size, bool counted) {
    if (source == NULL && count != 0) {
        c_free(buffer);
        return NULL;
    }
    // Computed in 64 bits so that a large count cannot wrap; for example, three u16 values with a
    // count take 4 + 3 * 2 = 10 bytes.
    uint64_t extra = (counted ? sizeof(uint32_t) : 0) + static_cast<uint64_t>(count) * sizeof(T);
    uint8_t* bytes = reserve(buffer, size, extra);
    if (bytes == NULL)
        return NULL;
    // Values go after the current end, which reserve kept inside the possibly moved block.
    uint8_t* cursor = bytes + *size;
    if (counted) {
        encode<uint32_t>(count, cursor);
        cursor += sizeof(uint32_t);
    }
    for (uint32_t i = 0; i < count; i++, cursor += sizeof(T))
        encode<T>(source[i], cursor);
    *size += static_cast<uint32_t>(extra);
    // Rewritten after each append so that the header always matches *size.
    writeSizeField(bytes, *size);
    return bytes;
}

// Number of bytes between position and end, or -1 when they are not a range.
int64_t available(const void* position, const void* end) {
    if (position == NULL || end == NULL || position > end)
        return -1;
    // A zero result is a valid empty range.
    return static_cast<const uint8_t*>(end) - static_cast<const uint8_t*>(position);
}

template <typename T>
const void* readValues(T* destination, uint32_t count, const void* position, const void* end) {
    int64_t left = available(position, end);
    // The needed length is formed in 64 bits, so count * sizeof(T) cannot wrap past the bytes
    // left.
    if (left < 0 || static_cast<uint64_t>(left) < static_cast<uint64_t>(count) * sizeof(T))
        return NULL;
    // A count of 0 succeeds even without a destination, returning position unchanged, so that
    // chained calls go on.
    if (destination == NULL && count != 0)
        return NULL;
    const uint8_t* cursor = static_cast<const uint8_t*>(position);
    for (uint32_t i = 0; i < count; i++, cursor += sizeof(T))
        destination[i] = decode<T>(cursor);
    return cursor;
}

template <typename T>
const void* readArray(T* destination, uint32_t maximum, uint32_t* count, const void* position, const void* end) {
    uint32_t n = 0;
    // The u32 count comes first and is checked against maximum before any value is read, so a
    // destination that holds maximum values is never overrun.
    const void* values = readValues<uint32_t>(&n, 1, position, end);
    if (values == NULL || n > maximum)
        return NULL;
    const void* after = readValues<T>(destination, n, values, end);
    // *count is written only on success.
    if (after != NULL && count != NULL)
        *count = n;
    return after;
}

} // namespace

extern "C" void* c_createheader(uint16_t flags, uint16_t command, uint32_t* size) {
    uint8_t* header = static_cast<uint8_t*>(c_malloc(C_PACKET_HEADER_SIZE));
    if (header == NULL)
        return NULL;
    // A bare header already counts itself: size 8, flags at offset 4, command at offset 6.
    encode<uint32_t>(C_PACKET_HEADER_SIZE, header);
    encode<uint16_t>(flags, header + 4);
    encode<uint16_t>(command, header + 6);
    if (size != NULL)
        *size = C_PACKET_HEADER_SIZE;
    return header;
}

// Makes four C functions per type: plain and counted appends, and plain and counted reads.
#define ZARN_DEFINE_SERIALIZE(name, type)                                                                         \
    extern "C" void* serialize_##name(const type* source, uint32_t count, void* buffer, uint32_t* size) {         \
        return appendValues<type>(source, count, buffer, size, false);                                            \
    }                                                                                                             \
    extern "C" void* serialize_##name##_array(const type* source, uint32_t count, void* buffer, uint32_t* size) { \
        return appendValues<type>(source, count, buffer, size, true);                                             \
    }                                                                                                             \
    extern "C" const void* deserialize_##name(type* destination, uint32_t count, const void* position,            \
                                              const void* end) {                                                  \
        return readValues<type>(destination, count, position, end);                                               \
    }                                                                                                             \
    extern "C" const void* deserialize_##name##_array(type* destination, uint32_t maximum, uint32_t* count,       \
                                                      const void* position, const void* end) {                    \
        return readArray<type>(destination, maximum, count, position, end);                                       \
    }

ZARN_DEFINE_SERIALIZE(i8, int8_t)
ZARN_DEFINE_SERIALIZE(u8, uint8_t)
ZARN_DEFINE_SERIALIZE(i16, int16_t)
ZARN_DEFINE_SERIALIZE(u16, uint16_t)
ZARN_DEFINE_SERIALIZE(i32, int32_t)
ZARN_DEFINE_SERIALIZE(u32, uint32_t)
ZARN_DEFINE_SERIALIZE(i64, int64_t)
ZARN_DEFINE_SERIALIZE(u64, uint64_t)
ZARN_DEFINE_SERIALIZE(f32, float)
ZARN_DEFINE_SERIALIZE(f64, double)
ZARN_DEFINE_SERIALIZE(char, char)
#undef ZARN_DEFINE_SERIALIZE

extern "C" const void* deserialize_text(char* destination, uint32_t n, const void* position, const void* end) {
    int64_t left = available(position, end);
    // n must be at least 1, as n - 1 below would otherwise wrap, and the whole fixed field must
    // lie before end.
    if (destination == NULL || n == 0 || left < 0 || static_cast<uint64_t>(left) < n)
        return NULL;
    const char* field = static_cast<const char*>(position);
    uint32_t length = 0;
    // Stops at the first NUL or after n - 1 characters: with n = 8 and "abc", three are kept; with
    // no NUL in the field, seven are kept.
    while (length < n - 1 && field[length] != '\0')
        length++;
    memcpy(destination, field, length);
    destination[length] = '\0';
    // Advances over the whole field of n bytes, not just the characters kept.
    return field + n;
}
