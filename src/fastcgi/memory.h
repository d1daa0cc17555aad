// A slot's memory: regions mapped when first needed, grown as their use
// grows and given back past what is kept, so that a slot costs address
// space only for what it holds.
#pragma once

#include <cstddef>

// What a region keeps of its memory once its use is over.
constexpr std::size_t KEPT_REGION_SIZE = std::size_t{64} << 10;

struct region {
    char* data = nullptr;
    std::size_t size = 0; // bytes mapped
};

// Makes the region hold at least `needed` bytes, keeping what it holds (it
// may move). When memory is short the relief (set_memory_relief) gives some
// back and the region tries again; false, with the region as it was, when
// nothing more can be given back. The common case, room enough, costs no
// call.
bool grow_region(region& area, std::size_t needed);
inline bool reserve_region(region& area, std::size_t needed)
{
    return needed <= area.size || grow_region(area, needed);
}

// What gives memory back when a region cannot grow: true when it gave some,
// false when it has none to give. Null (the start) for nothing.
void set_memory_relief(bool (*relieve)());

// Gives back what the region holds past `kept` bytes; the common case,
// nothing past them, costs no call.
void trim_region(region& area, std::size_t kept);
inline void shrink_region(region& area, std::size_t kept)
{
    if (area.size > kept) {
        trim_region(area, kept);
    }
}

// Gives back all of the region.
void release_region(region& area);
