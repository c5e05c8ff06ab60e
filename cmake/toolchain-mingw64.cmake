# Cross-build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix). The posix
# thread model is required: std::thread and std::mutex of the win32 model are missing in GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BS2V_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BS2V_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BS2V_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BS2V_MINGW_TRIPLET}-windres)

# The third-party libraries built by scripts/mingw-deps.sh (cache variable or environment).
if(NOT BS2V_MINGW_PREFIX AND DEFINED ENV{BS2V_MINGW_PREFIX})
  set(BS2V_MINGW_PREFIX "$ENV{BS2V_MINGW_PREFIX}")
endif()
set(BS2V_MINGW_PREFIX "${BS2V_MINGW_PREFIX}" CACHE PATH "Prefix of the MinGW-w64 builds of curl, SQLiteCpp and OpenSSL")
# Optionally Qt 6 Base for the settings program (scripts/mingw-deps.sh --qt).
if(NOT BS2V_MINGW_QT_PREFIX AND DEFINED ENV{BS2V_MINGW_QT_PREFIX})
  set(BS2V_MINGW_QT_PREFIX "$ENV{BS2V_MINGW_QT_PREFIX}")
endif()
set(BS2V_MINGW_QT_PREFIX "${BS2V_MINGW_QT_PREFIX}" CACHE PATH "Prefix of the MinGW-w64 build of Qt 6 Base (optional)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BS2V_MINGW_PREFIX BS2V_MINGW_QT_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${BS2V_MINGW_TRIPLET} ${BS2V_MINGW_PREFIX} ${BS2V_MINGW_QT_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no libstdc++, libgcc or winpthread DLLs to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, through scripts/wine-run.sh (it tells Wine failing to start a
# program from the program failing); the script that runs the suites provides the prefix.
find_program(BS2V_WINE NAMES wine wine64 wine-stable)
if(BS2V_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "/bin/bash;${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${BS2V_WINE}")
endif()
