// The fuzz targets' model of a host with little memory and slow storage
// (fuzz_platform.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The largest span buffer the fuzz builds allocate; a larger one fails as
// an allocation fails.
constexpr std::size_t SPAN_MEMORY_LIMIT = std::size_t{64} << 20;

// Which of the calls that never wait would wait, a bit a call in turn; the
// fuzz target sets it from its input.
extern std::atomic<std::uint32_t> fuzz_storage_waits;
