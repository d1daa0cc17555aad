# Cross build for 64-bit Windows with Debian's mingw-w64 compilers:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
# gives build-win64/folia.cgi.exe, linked with the compiler's runtime
# statically so that it needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(FOLIA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FOLIA_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FOLIA_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${FOLIA_MINGW_TRIPLET}-windres)

# Headers and libraries from the cross sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${FOLIA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
