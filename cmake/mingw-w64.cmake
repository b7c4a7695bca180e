# Cross build for 64-bit Windows with the MinGW-w64 compiler of the build
# host (Debian: g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The programs are linked statically, so an .exe needs no DLL beside it.
# Where Wine is installed, the tests run under it (CTest's emulator), and
# they reach the build folder's files through Wine's drive Z:, which is the
# build host's root.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_STRIP ${MINGW_TRIPLET}-strip)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# GoogleTest, built for this target, is found where the build put it.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Debian puts Wine's 64-bit loader in its library folder, not on the PATH.
find_program(MKINDEX_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
             NO_CMAKE_FIND_ROOT_PATH)
if(MKINDEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MKINDEX_WINE})
  set(MKINDEX_TEST_PATH_PREFIX "Z:")
endif()
