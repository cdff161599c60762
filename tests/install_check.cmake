# Installs the build into a fresh prefix and checks what a user gets there:
# the program, runnable and of the right version, under its own name and the
# lower-case one, and a manual page that man renders without a warning, under
# both names too.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty dir> -DVERSION=<x.y.z> -P install_check.cmake
foreach(var BUILD_DIR PREFIX VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_check.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

set(program "${PREFIX}/bin/Tarnivel")
set(manual "${PREFIX}/share/man/man1/Tarnivel.1")
foreach(file "${program}" "${manual}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# Running it is the check that it is executable: even root cannot run a file
# without an execute bit.
execute_process(COMMAND "${program}" --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0" OR NOT out STREQUAL "Tarnivel ${VERSION}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed '${program} --version': status ${rc}, stdout '${out}', stderr '${err}'; "
                      "want status 0, stdout 'Tarnivel ${VERSION}\\n', nothing on stderr")
endif()

# The lower-case names are links to the program and its page.
foreach(pair "bin/tarnivel;Tarnivel" "share/man/man1/tarnivel.1;Tarnivel.1")
  list(GET pair 0 link)
  list(GET pair 1 target)
  file(READ_SYMLINK "${PREFIX}/${link}" got)
  if(NOT got STREQUAL target)
    message(FATAL_ERROR "${PREFIX}/${link}: a link to '${got}', want a link to '${target}'")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/bin/tarnivel" --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0" OR NOT out STREQUAL "Tarnivel ${VERSION}\n")
  message(FATAL_ERROR "installed 'tarnivel --version': status ${rc}, stdout '${out}', stderr '${err}'")
endif()

# --warnings makes groff report undefined macros and the like on stderr; man
# itself exits 0 for those. A fixed width keeps the result independent of
# the terminal the tests run in. A page that cannot be rendered here, man
# missing included, is a failure: passing would vouch for a page nobody read.
find_program(man_program man)
if(NOT man_program)
  message(FATAL_ERROR "man is not installed (Debian: man-db), so the manual page ${manual} cannot be rendered")
endif()
foreach(page "${manual}" "${PREFIX}/share/man/man1/tarnivel.1")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env MANWIDTH=80 "${man_program}" --warnings -l "${page}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0" OR NOT err STREQUAL "" OR out STREQUAL "")
    message(FATAL_ERROR "man -l ${page}: status ${rc}, stderr:\n${err}")
  endif()
endforeach()
