# The third-party software the program is made of, for its licence list:
# program/tools/third_party_licenses.py turns what this file records into
# THIRD-PARTY-LICENSES.txt (shipped beside the program) and the list the
# interface's About section counts from (app/licenses.json), so the two
# always agree.
#
# What the program links is its link line as the build runs it (the tool
# reads it from build.ninja: the system's libraries, which Debian's package
# database names), the compiler's implicit libraries, and the source trees
# and prebuilt libraries of third_party/ in its link closure, which declare
# themselves with tamsu_third_party() on the target that builds or imports
# them; this file writes the last two into program/linked-libraries.txt at
# the end of the configuration.

# tamsu_third_party(TARGET t NAME n VERSION v LICENSE spdx REPOSITORY url
#                   TEXTS licence-file...)
function(tamsu_third_party)
  cmake_parse_arguments(ARG "" "TARGET;NAME;VERSION;LICENSE;REPOSITORY" "TEXTS" ${ARGN})
  string(REPLACE ";" "*" texts "${ARG_TEXTS}")
  set_property(TARGET ${ARG_TARGET} APPEND PROPERTY TAMSU_THIRD_PARTY
    "${ARG_NAME}|${ARG_VERSION}|${ARG_LICENSE}|${ARG_REPOSITORY}|${texts}")
endfunction()

function(_tamsu_write_linked_libraries)
  if(NOT TARGET tamsu)
    return()
  endif()
  tamsu_link_closure(tamsu closure)
  set(lines)
  foreach(target IN LISTS closure)
    get_target_property(declared ${target} TAMSU_THIRD_PARTY)
    foreach(record IN LISTS declared)
      if(record)
        list(APPEND lines "tree ${record}")
      endif()
    endforeach()
  endforeach()
  # The compiler driver adds these to every link line.
  foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    list(APPEND lines "lib ${lib}")
  endforeach()
  list(REMOVE_DUPLICATES lines)
  list(SORT lines)
  list(JOIN lines "\n" text)
  # Rewritten only when it changes, so the list is made again only then.
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/program/linked-libraries.txt" CONTENT "${text}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamsu_write_linked_libraries)
