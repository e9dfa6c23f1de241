# morvane_discover_tests(target [INPUTS files...] [PROPERTIES props...]):
# the GoogleTest cases of a test program, listed when CTest runs rather than
# when the program is built. Many suites make their cases from files the
# program reads as it starts (the every-board tables from the simulated-board
# profiles), so the list is taken again whenever one of the INPUTS is newer
# than the list CTest holds: a profile added after the build gets its cases at
# the next run.
include(GoogleTest)

function(morvane_discover_tests target)
  cmake_parse_arguments(D "" "" "INPUTS;PROPERTIES" ${ARGN})
  gtest_discover_tests(${target} TEST_PREFIX "${target}." NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 PROPERTIES ${D_PROPERTIES})
  # The list GoogleTest keeps for this call, and the file CTest reads it
  # through (the last of the folder's include files).
  get_property(counter TARGET ${target} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_tests.cmake")
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovery)
  # Read before it: a list older than an input goes, and the discovery takes
  # the list anew.
  set(stale_check "${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_inputs.cmake")
  set(content "")
  foreach(input ${D_INPUTS})
    string(APPEND content "if(EXISTS \"${list_file}\" AND \"${input}\" IS_NEWER_THAN \"${list_file}\")\n"
                          "  file(REMOVE \"${list_file}\")\n"
                          "endif()\n")
  endforeach()
  file(WRITE "${stale_check}" "${content}")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes} "${stale_check}" "${discovery}")
endfunction()
