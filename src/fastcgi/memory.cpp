// Slot memory as anonymous mappings: grown and shrunk in whole pages with
// mremap, so that what a slot gives back goes back to the system at once.
#include "memory.h"

#include <sys/mman.h>

namespace {

constexpr std::size_t PAGE = 4096;

std::size_t whole_pages(std::size_t size)
{
    return (size + PAGE - 1) / PAGE * PAGE;
}

bool (*memory_relief)() = nullptr;

void* map_region(region& area, std::size_t size)
{
    return area.data == nullptr ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : mremap(area.data, area.size, size, MREMAP_MAYMOVE);
}

} // namespace

bool grow_region(region& area, std::size_t needed)
{
    // Doubling keeps the copies of a region that grows in small steps few.
    std::size_t size = area.size == 0 ? whole_pages(needed) : area.size;
    while (size < needed) {
        size *= 2;
    }
    void* data = map_region(area, size);
    // Short of memory for the doubling: exactly what is needed, with what
    // the relief gives back.
    size = data == MAP_FAILED ? whole_pages(needed) : size;
    while (data == MAP_FAILED && (data = map_region(area, size)) == MAP_FAILED) {
        if (memory_relief == nullptr || !memory_relief()) {
            return false;
        }
    }
    area.data = static_cast<char*>(data);
    area.size = size;
    return true;
}

void trim_region(region& area, std::size_t kept)
{
    kept = whole_pages(kept);
    if (area.size <= kept) {
        return;
    }
    if (kept == 0) {
        release_region(area);
        return;
    }
    // Shrinking in place never moves the region, and cannot fail for want
    // of memory.
    if (mremap(area.data, area.size, kept, 0) != MAP_FAILED) {
        area.size = kept;
    }
}

void set_memory_relief(bool (*relieve)())
{
    memory_relief = relieve;
}

void release_region(region& area)
{
    if (area.data != nullptr) {
        munmap(area.data, area.size);
    }
    area = region{};
}
