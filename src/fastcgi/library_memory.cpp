// Memory for libfcgi: the build renames the library's calls to malloc and
// free to the two functions here, in its own copy of the archive.
//
// The library sizes each request parameter as int(nameLen + valueLen + 2),
// sign-extended to size_t. Two lengths of 2^30 or more, which only a broken
// or hostile client sends, make that negative, malloc refuses, and the
// library's allocation check ends the process. The size it means is the
// 32-bit sum, so that is what it gets; large blocks are mapped without
// reserving memory, so that a parameter costs memory only as far as the
// client actually sends it. The library frees such a block when the
// connection ends short of it, as it frees any parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace {

// Blocks of this size or more are mapped; none is asked for by a request
// that a web server relays, whose parameters are a few KiB.
constexpr std::size_t MAPPED_MINIMUM = std::size_t{64} << 20;

// The mapped blocks alive at once: the library holds one parameter being
// read and those of the request before it, freed when it accepts the next.
struct mapped_block {
    void* start;
    std::size_t length;
};
constexpr int MAPPED_BLOCKS = 64;
mapped_block mapped[MAPPED_BLOCKS];
// How many of them are alive: with none, as for every request a web server
// relays, a free is the C library's alone.
int mapped_count = 0;

} // namespace

extern "C" {

void* folia_fcgi_malloc(std::size_t size)
{
    if (size > PTRDIFF_MAX) {
        size = static_cast<std::uint32_t>(size);
    }
    if (size < MAPPED_MINIMUM) {
        return std::malloc(size);
    }
    for (mapped_block& block : mapped) {
        if (block.start == nullptr) {
            void* start =
                mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (start == MAP_FAILED) {
                return nullptr;
            }
            block = mapped_block{start, size};
            ++mapped_count;
            return start;
        }
    }
    return std::malloc(size);
}

void folia_fcgi_free(void* pointer)
{
    if (mapped_count > 0 && pointer != nullptr) {
        for (mapped_block& block : mapped) {
            if (block.start == pointer) {
                munmap(block.start, block.length);
                block = mapped_block{nullptr, 0};
                --mapped_count;
                return;
            }
        }
    }
    std::free(pointer);
}

} // extern "C"
