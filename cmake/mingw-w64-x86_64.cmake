# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# The libraries built for Windows live in one sysroot, given by the cache
# variable REACHMARK_WINDOWS_SYSROOT (or the environment variable of that name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT REACHMARK_WINDOWS_SYSROOT AND DEFINED ENV{REACHMARK_WINDOWS_SYSROOT})
  set(REACHMARK_WINDOWS_SYSROOT "$ENV{REACHMARK_WINDOWS_SYSROOT}")
endif()
# try_compile projects read this file again; hand them the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REACHMARK_WINDOWS_SYSROOT)

# Headers and libraries come from MinGW's own tree and the sysroot only, never
# from the build machine's /usr (its glibc headers would shadow MinGW's).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${REACHMARK_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine on the build machine.
find_program(REACHMARK_WINE wine)
if(REACHMARK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${REACHMARK_WINE}")
endif()
