# What both Windows targets share; the target's toolchain file sets
# CMAKE_SYSTEM_PROCESSOR and TROVEX_MINGW_TRIPLE and includes this one.
# Tests run through wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TROVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVEX_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${TROVEX_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${TROVEX_MINGW_TRIPLE}-objdump)

# Libraries built for this target (libdeflate, GoogleTest) live under
# TROVEX_WINDOWS_DEPS; nothing is taken from the build machine's own.
if(DEFINED ENV{TROVEX_WINDOWS_DEPS} AND NOT TROVEX_WINDOWS_DEPS)
  set(TROVEX_WINDOWS_DEPS "$ENV{TROVEX_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TROVEX_MINGW_TRIPLE} ${TROVEX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
