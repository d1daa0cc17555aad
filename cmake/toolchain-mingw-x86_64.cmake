# Cross build for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake --preset windows-x86_64   (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake)
# gives build-win64/folia.cgi.exe, linked with the compiler's runtime
# statically so that it needs no DLL beside it.
set(FOLIA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake)
