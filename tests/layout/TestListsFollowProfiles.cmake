# The test lists follow the profiles a program reads when CTest runs: a small
# project in WORK_DIR lists one case per <Board> of its profiles file through
# morvane_discover_tests (SOURCE_DIR/tests/TestDiscovery.cmake); after it is
# built, a board added to the file gets its case at the next `ctest`, and a
# board removed loses it, with no build in between.
#   cmake -D SOURCE_DIR=... -D WORK_DIR=... -D GENERATOR=... -D C_COMPILER=...
#         -P TestListsFollowProfiles.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/source")

function(write_profiles)
  set(text "<SimulatedBoards>\n")
  foreach(board ${ARGN})
    string(APPEND text "  <Board name=\"${board}\"/>\n")
  endforeach()
  file(WRITE "${WORK_DIR}/source/profiles.xml" "${text}</SimulatedBoards>\n")
endfunction()

# The cases CTest lists now.
function(listed_cases out)
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK_DIR}/build" -N
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "ctest -N failed: ${listing}")
  endif()
  string(REGEX MATCHALL "Boards\\.[a-z]+" cases "${listing}")
  set(${out} "${cases}" PARENT_SCOPE)
endfunction()

function(expect_cases)
  listed_cases(cases)
  set(expected "")
  foreach(board ${ARGN})
    list(APPEND expected "Boards.${board}")
  endforeach()
  if(NOT cases STREQUAL expected)
    message(FATAL_ERROR "CTest lists [${cases}] for the profiles [${ARGN}]")
  endif()
endfunction()

file(WRITE "${WORK_DIR}/source/lister.c" [=[
#include <stdio.h>
#include <string.h>

/* Lists one case a <Board> of the profiles file, as a GoogleTest program
 * lists its cases; every case passes. */
int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--gtest_list_tests") != 0)
        return 0;
    FILE* file = fopen(PROFILES, "r");
    char line[256], name[128];
    printf("Boards.\n");
    while (file != NULL && fgets(line, sizeof line, file) != NULL)
        if (sscanf(line, " <Board name=\"%127[^\"]\"", name) == 1)
            printf("  %s\n", name);
    if (file != NULL)
        fclose(file);
    return 0;
}
]=])
file(WRITE "${WORK_DIR}/source/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.20)
project(ListsFollowProfiles LANGUAGES C)
enable_testing()
include(\"${SOURCE_DIR}/tests/TestDiscovery.cmake\")
add_executable(lister lister.c)
target_compile_definitions(lister PRIVATE PROFILES=\"\${CMAKE_CURRENT_SOURCE_DIR}/profiles.xml\")
morvane_discover_tests(lister INPUTS \${CMAKE_CURRENT_SOURCE_DIR}/profiles.xml)
")

write_profiles(first)
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/source" -B "${WORK_DIR}/build" -G "${GENERATOR}"
                        "-DCMAKE_C_COMPILER=${C_COMPILER}"
                OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE failed)
if(NOT failed)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build"
                  OUTPUT_VARIABLE errors ERROR_VARIABLE errors RESULT_VARIABLE failed)
endif()
if(failed)
  message(FATAL_ERROR "the listing project does not build: ${errors}")
endif()

expect_cases(first)
write_profiles(first second)
expect_cases(first second)
write_profiles(second)
expect_cases(second)
file(REMOVE_RECURSE "${WORK_DIR}")
