# What both Windows toolchain files share; each sets FOLIA_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first. The project is C++ alone: no C or resource
# compiler is named.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_CXX_COMPILER ${FOLIA_MINGW_TRIPLET}-g++)

# Headers and libraries from the cross sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${FOLIA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
