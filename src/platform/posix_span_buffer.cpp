// POSIX hosts: the span buffer's memory, in large pages where the host has
// them. A file of its own, so that a program can bring its own memory policy
// beside the rest of the POSIX platform (the fuzz targets do).
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <sys/mman.h>

void* allocate_span_buffer(std::size_t size)
{
    // Fresh memory costs a fault per 4 KiB page on its first touch, 65536 of
    // them for a 256 MiB span, and a read into a block that starts off a page
    // boundary copies more slowly. So a span of at least one 2 MiB page gets
    // a block aligned to 2 MiB and backed by such pages where the host has
    // them; the alignment costs address space only, not memory.
    constexpr std::size_t LARGE_PAGE_SIZE = std::size_t{2} << 20;
    if (size < LARGE_PAGE_SIZE) {
        return std::malloc(size);
    }
    void* block = nullptr;
    if (posix_memalign(&block, LARGE_PAGE_SIZE, size) != 0) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    // Only advice: a kernel without transparent huge pages refuses it with
    // EINVAL, which must not become the errno a later failure reports.
    const int saved_errno = errno;
    madvise(block, size, MADV_HUGEPAGE);
    errno = saved_errno;
#endif
    return block;
}

void release_span_buffer(void* block)
{
    std::free(block);
}
