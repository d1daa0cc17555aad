// The fuzz targets' model of a host with little memory.
#pragma once

#include <cstddef>

// The largest span buffer the fuzz builds allocate; a larger one fails as
// an allocation fails.
constexpr std::size_t SPAN_MEMORY_LIMIT = std::size_t{64} << 20;
