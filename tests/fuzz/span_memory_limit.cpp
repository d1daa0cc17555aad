// The span buffer's allocation, wrapped by the fuzz builds' linker option so
// that a span past SPAN_MEMORY_LIMIT fails as on a host without the memory.
#include "span_memory_limit.h"

extern "C" {

void* __real__Z20allocate_span_bufferm(std::size_t size);

void* __wrap__Z20allocate_span_bufferm(std::size_t size)
{
    if (size > SPAN_MEMORY_LIMIT) {
        return nullptr;
    }
    return __real__Z20allocate_span_bufferm(size);
}

} // extern "C"
