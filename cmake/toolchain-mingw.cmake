# Cross-compiling for Windows with Debian's mingw-w64 (posix threads).
# KORVEL_MINGW_ARCH: i686 (the 32-bit deliverables, and their tests under 32-bit
# Wine) or x86_64 (the tests under wine64).
# KORVEL_WINE: the Wine loader that runs this architecture's programs; the
# tests and the cross-compiling emulator take it from here only.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEL_MINGW_ARCH KORVEL_WINE)
if(NOT KORVEL_MINGW_ARCH MATCHES "^(i686|x86_64)$")
  message(FATAL_ERROR "KORVEL_MINGW_ARCH must be i686 or x86_64")
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KORVEL_MINGW_ARCH})
set(CMAKE_C_COMPILER ${KORVEL_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVEL_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${KORVEL_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVEL_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler's runtime goes into every binary: the deliverables need nothing but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
if(KORVEL_MINGW_ARCH STREQUAL "x86_64")
  set(KORVEL_WINE /usr/lib/wine/wine64 CACHE FILEPATH "The Wine loader for 64-bit programs")
else()
  set(KORVEL_WINE /usr/lib/wine/wine CACHE FILEPATH "The Wine loader for 32-bit programs (Debian's wine32)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVEL_WINE})
