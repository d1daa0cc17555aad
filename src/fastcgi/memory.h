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
// may move). False, with the region as it was, when memory is short.
bool reserve_region(region& area, std::size_t needed);

// Gives back what the region holds past `kept` bytes.
void shrink_region(region& area, std::size_t kept);

// Gives back all of the region.
void release_region(region& area);
