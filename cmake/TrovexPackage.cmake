# The Debian package of the installed tree (library, trovex.h, trovex.hpp,
# the CMake package, trovex.pc, trovex.py, trovex-inspect, the license):
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
# gives trovex_<version>_<arch>.deb. The dependencies (libdeflate0, the C and
# C++ run-time libraries, zlib for trovex-inspect) come from dpkg-shlibdeps.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME trovex)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the trovex developers")
set(CPACK_PACKAGE_CONTACT "the trovex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "writer of ASAM MDF 4 measurement files")
set(CPACK_PACKAGE_DESCRIPTION
    "libtrovex writes ASAM MDF 4 measurement files through ten C functions;\
 records are transposed, deflated into DZ blocks and listed in data lists,\
 and every call leaves a readable file. With trovex-inspect, which prints,\
 checks, exports and plots MDF 4 files.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for libtrovex.so.<major>.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
include(CPack)
