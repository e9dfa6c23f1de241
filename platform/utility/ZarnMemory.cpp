// Memory blocks that know their requested size: each block carries a 16-byte
// header in front of the caller's bytes, so c_malloc_size can answer and the
// caller's bytes keep the 16-byte alignment of malloc.
//
// A zeroed block of kMappedBytes or more is an anonymous mapping of its own:
// the system hands its pages over zeroed and backs each only once it is
// written, so a large buffer costs the memory that data reaches, not its
// size, and every page goes back to the system when the block is freed. The
// threshold is fixed here because the allocator's own one rises each time a
// large block is freed, after which its zeroed blocks come from memory it
// has to clear by hand. Under AddressSanitizer, whose allocator maps large
// blocks itself and checks every block it knows, every block is its own.
#include "ZarnUtility.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ZarnPlatformLog.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_MAP_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_MAP_LARGE_BLOCKS 0
#endif
#endif
#ifndef ZARN_MAP_LARGE_BLOCKS
#define ZARN_MAP_LARGE_BLOCKS 1
#endif

// From this size on (the allocator's own threshold as it starts) a zeroed
// block is a mapping of its own.
const size_t kMappedBytes = 128 * 1024;

struct alignas(16) BlockHeader {
    size_t size;
    size_t mappedBytes; // the length of the block's own mapping; 0: from malloc
};
static_assert(sizeof(BlockHeader) == 16, "the header keeps the caller's bytes 16-byte aligned");

BlockHeader* headerOf(const void* block) {
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(BlockHeader));
}

void* bytesOf(BlockHeader* header) { return reinterpret_cast<char*>(header) + sizeof(BlockHeader); }

bool tooLarge(size_t size) { return size > SIZE_MAX - sizeof(BlockHeader); }

// What malloc is asked for: the header and the caller's bytes, at least one.
// The caller's pointer then always points into the allocation, never past
// its end, so that leak checking sees a 0-byte block as held while it is.
size_t allocationSize(size_t size) { return sizeof(BlockHeader) + (size == 0 ? 1 : size); }

// The header and the caller's bytes in whole pages; 0 when that overflows.
size_t mappingSize(size_t size) {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = allocationSize(size);
    return bytes > SIZE_MAX - (page - 1) ? 0 : (bytes + page - 1) / page * page;
}

BlockHeader* mapBlock(size_t size) {
    size_t length = mappingSize(size);
    if (length == 0)
        return NULL;
    void* mapping = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return NULL;
    BlockHeader* header = static_cast<BlockHeader*>(mapping);
    header->mappedBytes = length;
    return header;
}

BlockHeader* zeroedBlock(size_t size) {
    if (ZARN_MAP_LARGE_BLOCKS && size >= kMappedBytes)
        return mapBlock(size);
    return static_cast<BlockHeader*>(calloc(1, allocationSize(size)));
}

} // namespace

extern "C" void* c_malloc(size_t size) {
    if (tooLarge(size))
        return NULL;
    BlockHeader* header = static_cast<BlockHeader*>(malloc(allocationSize(size)));
    if (header == NULL) {
        PLATFORM_LOG(PlatformLog::Memory, C_LOG_ERROR, "Can't allocate %zu bytes.", size);
        return NULL;
    }
    header->size = size;
    header->mappedBytes = 0;
    return bytesOf(header);
}

extern "C" void* c_calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        return NULL;
    size_t bytes = count * size;
    if (tooLarge(bytes))
        return NULL;
    BlockHeader* header = zeroedBlock(bytes);
    if (header == NULL) {
        PLATFORM_LOG(PlatformLog::Memory, C_LOG_ERROR, "Can't allocate %zu bytes.", bytes);
        return NULL;
    }
    header->size = bytes;
    return bytesOf(header);
}

extern "C" void* c_realloc(void* block, size_t size) {
    if (block == NULL)
        return c_malloc(size);
    if (tooLarge(size))
        return NULL;
    // On failure the old block stays valid, as with realloc.
    BlockHeader* old = headerOf(block);
    BlockHeader* header = NULL;
    if (old->mappedBytes != 0) {
        size_t length = mappingSize(size);
        void* moved = length != 0 ? mremap(old, old->mappedBytes, length, MREMAP_MAYMOVE) : MAP_FAILED;
        if (moved != MAP_FAILED) {
            header = static_cast<BlockHeader*>(moved);
            header->mappedBytes = length;
        }
    } else {
        header = static_cast<BlockHeader*>(realloc(old, allocationSize(size)));
    }
    if (header == NULL) {
        PLATFORM_LOG(PlatformLog::Memory, C_LOG_ERROR, "Can't reallocate a block to %zu bytes.", size);
        return NULL;
    }
    header->size = size;
    return bytesOf(header);
}

extern "C" char* c_strdup(const char* text) {
    if (text == NULL)
        return NULL;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(c_malloc(length + 1));
    if (copy != NULL)
        memcpy(copy, text, length + 1);
    return copy;
}

extern "C" void c_free(void* block) {
    if (block == NULL)
        return;
    BlockHeader* header = headerOf(block);
    if (header->mappedBytes != 0)
        munmap(header, header->mappedBytes);
    else
        free(header);
}

extern "C" size_t c_malloc_size(const void* block) { return block == NULL ? 0 : headerOf(block)->size; }
