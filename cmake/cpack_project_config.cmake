# SPDX-License-Identifier: Apache-2.0
# Read by cpack when it packages: the stand-in's Debian dependencies are
# those of its ELF, as dpkg-shlibdeps finds them. (CPack's own SHLIBDEPS
# would also add ldconfig calls for a library that lies in a private
# directory, off the loader's path.)
if(CPACK_GENERATOR STREQUAL "DEB")
  # The build tree's own folder: CPACK_TOPLEVEL_DIRECTORY is not set yet
  # when cpack reads this file.
  set(work "${CPACK_VELNOR_KRUN_SHLIBDEPS_DIR}")
  file(MAKE_DIRECTORY "${work}/debian")
  file(WRITE "${work}/debian/control" "Source: velnor-krun\n\nPackage: velnor-krun-standin\nArchitecture: any\n")
  execute_process(
    COMMAND dpkg-shlibdeps -O "${CPACK_VELNOR_KRUN_STANDIN_LIBRARY}"
    WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE shlibdeps
    RESULT_VARIABLE result
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_VELNOR_KRUN_STANDIN_LIBRARY}: ${errors}")
  endif()
  string(REGEX REPLACE ".*shlibs:Depends=([^\n]*).*" "\\1" depends "${shlibdeps}")
  set(CPACK_DEBIAN_STANDIN_PACKAGE_DEPENDS "${depends}")
endif()
