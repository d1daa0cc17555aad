// The fuzz targets' host: POSIX (src/platform/posix.cpp) with little memory.
// These are its span buffer functions, linked in place of the program's
// posix_span_buffer.cpp, so that a span past SPAN_MEMORY_LIMIT fails as an
// allocation fails on a host without the memory.
#include "platform/platform.h"
#include "span_memory_limit.h"

#include <cstdlib>

void* allocate_span_buffer(std::size_t size)
{
    if (size > SPAN_MEMORY_LIMIT) {
        return nullptr;
    }
    return std::malloc(size);
}

void release_span_buffer(void* block)
{
    std::free(block);
}
