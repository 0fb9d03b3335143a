# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model,
# needed for std::thread and std::mutex). Everything is linked statically, so
# the executables import only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VERIMO_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VERIMO_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VERIMO_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VERIMO_WIN_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VERIMO_WIN_HOST})
if(DEFINED ENV{VERIMO_WIN_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{VERIMO_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
