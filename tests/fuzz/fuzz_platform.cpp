// The fuzz targets' host: POSIX (src/platform/posix.cpp) with little memory
// and storage that waits as the input says. These are its span buffer
// functions, linked in place of the program's posix_span_buffer.cpp, so that
// a span past SPAN_MEMORY_LIMIT fails as an allocation fails on a host
// without the memory; and its calls that never wait, in place of
// posix_at_once.cpp, each of which would wait or not by the next bit of
// fuzz_storage_waits, so that an input drives both the answers made at once
// and those the storage workers make, in every order.
#include "fuzz_host.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<std::uint32_t> fuzz_storage_waits{0};

namespace {

// Whether the next call waits: the pattern's lowest bit, the pattern turned
// by one for the call after.
bool waits()
{
    std::uint32_t pattern = fuzz_storage_waits.load();
    while (!fuzz_storage_waits.compare_exchange_weak(pattern, pattern >> 1 | pattern << 31)) {
    }
    return (pattern & 1) != 0;
}

} // namespace

int open_document_at_once(const char* path)
{
    if (waits()) {
        return static_cast<int>(STORAGE_WOULD_WAIT);
    }
    const int fd = open_document(path);
    return fd >= 0 ? fd : static_cast<int>(STORAGE_WOULD_WAIT);
}

long long read_document_once(int fd, void* buffer, std::size_t count)
{
    if (waits()) {
        return STORAGE_WOULD_WAIT;
    }
    const long long got = read_document(fd, buffer, count);
    return got >= 0 ? got : STORAGE_WOULD_WAIT;
}

long long read_document_at_once(int fd, void* buffer, std::size_t count, long long offset)
{
    if (offset < 0 || waits()) {
        return STORAGE_WOULD_WAIT;
    }
    const long long got = read_document_at(fd, buffer, count, offset);
    return got >= 0 ? got : STORAGE_WOULD_WAIT;
}

bool query_file_size_at_once(const char* path, std::uint64_t* size)
{
    return !waits() && query_file_size(path, size);
}

void learn_file_system(int)
{
}

bool is_in_memory(int)
{
    // A span's pieces read with RWF_NOWAIT from the document (a memfd, which
    // cannot say what it holds) are read at once or by a worker alike.
    return !waits();
}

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
