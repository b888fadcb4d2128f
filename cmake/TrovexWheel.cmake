# The `wheel` target: trovex-<version>-py3-none-<platform>.whl in the build
# directory, the Python package with the library of this build in it, for
# `pip install` into any Python 3 of the platform (a venv, pyenv, ...), with
# no network. Configure with -DTROVEX_STATIC_RUNTIME=ON for a library that
# needs the C library alone:
#   cmake -S . -B build-wheel -DCMAKE_BUILD_TYPE=Release -DTROVEX_STATIC_RUNTIME=ON \
#         -DTROVEX_BUILD_TOOLS=OFF -DTROVEX_BUILD_TESTS=OFF
#   cmake --build build-wheel --target wheel
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()
set(_trovex_wheel_soname "libtrovex.so.${PROJECT_VERSION_MAJOR}")
set(_trovex_wheel_library "${PROJECT_BINARY_DIR}/wheel/${_trovex_wheel_soname}")
add_custom_target(wheel
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/wheel"
  COMMAND "${CMAKE_STRIP}" --strip-unneeded -o "${_trovex_wheel_library}" "$<TARGET_FILE:trovex>"
  COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/python/make_wheel.py"
          --module "${PROJECT_SOURCE_DIR}/interface/trovex.py"
          --library "${_trovex_wheel_library}" --soname "${_trovex_wheel_soname}"
          --version "${PROJECT_VERSION}" --license "${PROJECT_SOURCE_DIR}/LICENSE"
          --out "${PROJECT_BINARY_DIR}"
  DEPENDS trovex
  COMMENT "Writing the Python wheel"
  VERBATIM)
