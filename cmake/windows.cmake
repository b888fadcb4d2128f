# trovex on Windows (MinGW-w64): trovex.dll with exactly the exports pinned by
# interface/trovex.def, its import libraries for MinGW (libtrovex.dll.a) and
# MSVC (trovex.lib), and a ZIP package of the installed tree.

target_sources(trovex PRIVATE "${PROJECT_SOURCE_DIR}/interface/trovex.def")
set_target_properties(trovex PROPERTIES
  PREFIX ""
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a")
# The .def file decides what is exported, not the dllexport attributes.
target_link_options(trovex PRIVATE "LINKER:--exclude-all-symbols")

# trovex.lib for MSVC's linker, made from the same .def. The functions are
# cdecl: on i686 dlltool gives their C symbols the leading underscore that
# MSVC expects (_CreateMDF4, __imp__CreateMDF4) and imports them by their
# plain names; on x86_64 C symbols have no underscore.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_trovex_dlltool_machine i386)
else()
  set(_trovex_dlltool_machine i386:x86-64)
endif()
find_program(TROVEX_DLLTOOL NAMES ${CMAKE_DLLTOOL} dlltool REQUIRED)
set(TROVEX_MSVC_IMPORT_LIB "${CMAKE_CURRENT_BINARY_DIR}/trovex.lib")
add_custom_command(TARGET trovex POST_BUILD
  COMMAND "${TROVEX_DLLTOOL}" -m ${_trovex_dlltool_machine}
          -d "${PROJECT_SOURCE_DIR}/interface/trovex.def" -D trovex.dll -l trovex.lib
  WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
  COMMENT "Making the MSVC import library trovex.lib"
  VERBATIM)
install(FILES "${TROVEX_MSVC_IMPORT_LIB}" DESTINATION ${CMAKE_INSTALL_LIBDIR})

# `cpack` (or the `package` target): trovex-VERSION-win32.zip / -win64.zip.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME trovex)
set(CPACK_PACKAGE_VENDOR trovex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_SYSTEM_NAME win64)
endif()
set(CPACK_PACKAGE_FILE_NAME "trovex-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
