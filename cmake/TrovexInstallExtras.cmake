# What the install holds besides the library, trovex.h and the CMake package:
# the C++ wrapper beside trovex.h, the Python binding, the license, and the
# run-time search path trovex.pc hands to the linker.

install(FILES "${PROJECT_SOURCE_DIR}/interface/trovex.hpp" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man page of trovex-inspect (not in the Windows ZIP: no man there).
set(_trovex_inspect_man "${PROJECT_SOURCE_DIR}/docs/man/trovex-inspect.1")
if(TROVEX_BUILD_TOOLS AND NOT WIN32 AND EXISTS "${_trovex_inspect_man}")
  install(FILES "${_trovex_inspect_man}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# trovex.py goes where Debian's python3 looks for a /usr install; for another
# prefix, <prefix>/lib/python3/dist-packages goes on PYTHONPATH. The installed
# copy knows where the library lies relative to itself, so the installed tree
# can move; a system package's copy (TROVEX_PYTHON_SYSTEM_LIBRARY) leaves the
# library to the loader's search path instead, and so is the same file on
# every architecture.
set(TROVEX_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Where trovex.py is installed, relative to the prefix")
option(TROVEX_PYTHON_SYSTEM_LIBRARY
       "The installed trovex.py loads libtrovex.so.N from the loader's search path" OFF)
set(_trovex_soname "libtrovex.so.${PROJECT_VERSION_MAJOR}")
if(TROVEX_PYTHON_SYSTEM_LIBRARY)
  set(_trovex_py_library "")
elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_trovex_py_library "${CMAKE_INSTALL_LIBDIR}/${_trovex_soname}")
else()
  file(RELATIVE_PATH _trovex_py_library "/${TROVEX_INSTALL_PYTHONDIR}"
       "/${CMAKE_INSTALL_LIBDIR}/${_trovex_soname}")
endif()
set(_trovex_py_source "${PROJECT_SOURCE_DIR}/interface/trovex.py")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_trovex_py_source}")
file(READ "${_trovex_py_source}" _trovex_py)
foreach(_line "_LIBRARY_FROM_HERE = None" "_SONAME = \"libtrovex.so.0\"")
  string(FIND "${_trovex_py}" "\n${_line}\n" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "interface/trovex.py has no line '${_line}'")
  endif()
endforeach()
if(_trovex_py_library)
  string(REPLACE "\n_LIBRARY_FROM_HERE = None\n" "\n_LIBRARY_FROM_HERE = \"${_trovex_py_library}\"\n"
         _trovex_py "${_trovex_py}")
endif()
string(REPLACE "\n_SONAME = \"libtrovex.so.0\"\n" "\n_SONAME = \"${_trovex_soname}\"\n"
       _trovex_py "${_trovex_py}")
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/python/trovex.py" CONTENT "${_trovex_py}")
install(FILES "${PROJECT_BINARY_DIR}/python/trovex.py" DESTINATION ${TROVEX_INSTALL_PYTHONDIR})

# A program linked through pkg-config finds the library at run time without
# LD_LIBRARY_PATH or ldconfig: Libs carries an rpath to the library directory,
# unless that directory is one the linker and loader search anyway.
set(TROVEX_PC_RPATH "")
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES AND
   NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set(TROVEX_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
