# Cross build for 32-bit Windows with Debian's mingw-w64 compilers:
#   cmake --preset windows-i686     (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake)
# gives build-win32/folia.cgi.exe, linked with the compiler's runtime
# statically so that it needs no DLL beside it.
set(FOLIA_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-cross.cmake)
