# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the package
# g++-mingw-w64-x86-64-posix, whose threads are the standard library's) and
# runs what it built under Wine (wine64), which is how CTest starts the
# tests and how gtest_discover_tests lists them.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
#
# scripts/windows.sh does this and more: it installs the packages, gives Wine
# a prefix of its own and runs the suite.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian keeps the 64-bit loader out of PATH.
find_program(STREAM_HOOK_RACE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH
             DOC "Wine, which runs the Windows programs built here")
if(STREAM_HOOK_RACE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STREAM_HOOK_RACE_WINE})
endif()
