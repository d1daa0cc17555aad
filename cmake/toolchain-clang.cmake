# clang++ under whichever name the machine has it: Debian's versioned
# clang++-14 (whose libFuzzer the fuzz builds link, from libclang-rt-14-dev)
# or a plain clang++. The fuzz presets use it (cmake --preset fuzz, or
# fuzz-coverage); by hand: -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-clang.cmake
find_program(FOLIA_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_CXX_COMPILER ${FOLIA_CLANGXX})
