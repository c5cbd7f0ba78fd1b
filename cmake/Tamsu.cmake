# Helpers every library folder uses, so warnings, sanitizers, test labels
# and fuzz targets are set up the same way everywhere.
include(GoogleTest)

# Every program links with mold: the test programs each link much of the
# stack, and mold links them several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold TAMSU_HAS_MOLD)
if(NOT TAMSU_HAS_MOLD)
  message(FATAL_ERROR "the mold linker is missing (deps/apt.txt; scripts/setup.sh installs it)")
endif()
add_link_options(-fuse-ld=mold)

# C++23 as g++ 12 knows it (-std=c++2b). The warnings are errors; the
# third-party trees (whisper.cpp, ggml) never link this and keep their own.
add_library(tamsu_options INTERFACE)
target_compile_features(tamsu_options INTERFACE cxx_std_23)
target_compile_options(tamsu_options INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O3 warns inside libstdc++'s own inlined string code
  # ("literal" + std::string, insert) about overlaps that cannot happen
  # (a known false positive of g++ 12, gone in 13), which -Werror turns
  # into a failed build.
  target_compile_options(tamsu_options INTERFACE -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides std::expected from clang 16, whose concepts support
  # it does not recognise; clang implements everything it needs.
  target_compile_options(tamsu_options INTERFACE
    -Wno-macro-redefined -Wno-builtin-macro-redefined -D__cpp_concepts=202002L)
endif()
# The development server's address and policy; never in a release build,
# whatever the tree was configured with.
if(TAMSU_DEVELOPMENT)
  target_compile_definitions(tamsu_options INTERFACE
    $<$<NOT:$<CONFIG:Release>>:TAMSU_DEVELOPMENT=1>)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 makes unique_ptr constexpr in C++23, and clang then
  # instantiates its deleter where a header holds a unique_ptr to a type it
  # only declares (the WebRTC audio processing headers do); without the
  # library's C++23 constexpr those headers compile as with g++.
  target_compile_definitions(tamsu_options INTERFACE _GLIBCXX23_CONSTEXPR=)
endif()

# A sanitizer build by clang also builds the fuzz targets with libFuzzer:
# the same instrumented objects serve the unit tests and the fuzzing, so one
# tree does the work of two.
set(TAMSU_LIBFUZZER OFF)
if(TAMSU_FUZZ OR (TAMSU_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  set(TAMSU_LIBFUZZER ON)
endif()
if(TAMSU_SANITIZE)
  target_compile_options(tamsu_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tamsu_options INTERFACE -fsanitize=address,undefined)
endif()
if(TAMSU_FUZZ)
  target_compile_options(tamsu_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tamsu_options INTERFACE -fsanitize=address,undefined)
endif()
# The fuzzing instrumentation, except in targets marked
# TAMSU_NO_FUZZ_COVERAGE (test programs, and the libraries whose code no
# fuzz target drives, below): an option of the target's own would come
# before this one and lose.
if(TAMSU_LIBFUZZER)
  target_compile_options(tamsu_options INTERFACE
    $<$<NOT:$<BOOL:$<TARGET_PROPERTY:TAMSU_NO_FUZZ_COVERAGE>>>:-fsanitize=fuzzer-no-link>)
endif()

# Library files that cannot share a unit, each compiled on its own: X11's
# headers define macros such as None and Bool. (Coroutine code shares its
# unit under tamsu_gnu_coroutine_warnings_off.)
set(TAMSU_SOURCES_OUTSIDE_UNITY
  shell/src/x11_hotkey.cpp)

set(TAMSU_UNITY_BEFORE [=[
#define TAMSU_UNITY_PASTE2(a, b) a##_##b
#define TAMSU_UNITY_PASTE(a, b) TAMSU_UNITY_PASTE2(a, b)
#define kTarget TAMSU_UNITY_PASTE(kTarget, TAMSU_UNITY_FILE)
#define kLogTarget TAMSU_UNITY_PASTE(kLogTarget, TAMSU_UNITY_FILE)]=])
set(TAMSU_UNITY_AFTER [=[
#undef kTarget
#undef kLogTarget]=])

# Files a unity unit holds; 0 (the default) puts all of a target's files in
# one unit. Whole targets cost the least processor time in both trees (eight,
# sixteen and thirty-two files a unit each cost more): every unit parses the
# same headers again, and a tree still has far more units than processors.
set(TAMSU_UNITY_BATCH_SIZE 0 CACHE STRING "files compiled together in one unity unit (0: a whole target)")

# tamsu_gnu_coroutine_warnings_off(TARGET): g++ 12 flags Boost.Asio's
# coroutine frames (allocated and freed through the frame's own operator
# new/delete) as mismatched, and a moved-from std::expected as maybe
# uninitialised, at -O2; and in a unity unit it takes the frame of a
# coroutine in an included file for a type of a header that uses the
# anonymous namespace (-Wsubobject-linkage). All three are known false
# positives of that compiler on coroutine code. Off for the whole target
# rather than per file, since a file with options of its own leaves the
# target's unit and parses every header again.
function(tamsu_gnu_coroutine_warnings_off name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete -Wno-maybe-uninitialized
      -Wno-subobject-linkage)
  endif()
endfunction()

# tamsu_unity(TARGET OUTSIDE_LIST): compiles TARGET's files
# TAMSU_UNITY_BATCH_SIZE to a unit. Most of a file's compile time goes to
# the same headers (the standard library, fmt, Asio, the project's own
# records), parsed and instantiated once per unit instead of once per file.
function(tamsu_unity name outside_list)
  if(NOT TAMSU_UNITY)
    return()
  endif()
  # Each file names its log target kTarget (or kLogTarget) in its own
  # anonymous namespace; inside a unit every file's name is made its own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${TAMSU_UNITY_BATCH_SIZE}
    UNITY_BUILD_UNIQUE_ID TAMSU_UNITY_FILE
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${TAMSU_UNITY_BEFORE}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "${TAMSU_UNITY_AFTER}")
  # By path, so that files a folder adds to the target later are covered.
  foreach(path IN LISTS ${outside_list})
    set(path "${PROJECT_SOURCE_DIR}/${path}")
    cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${path}" NORMALIZE here)
    if(here)
      set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# tamsu_link_closure(TARGET OUT [DEPTH n]): every target that TARGET links,
# directly or through the libraries it links (static libraries pass their
# private links on), or only those at most n links away; an alias is listed
# under its own name and its target's.
function(tamsu_link_closure target out)
  cmake_parse_arguments(ARG "" "DEPTH" "" ${ARGN})
  set(pending "0|${target}")
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    string(FIND "${item}" "|" bar)
    string(SUBSTRING "${item}" 0 ${bar} depth)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${item}" ${bar} -1 current)
    if(current MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(current "${CMAKE_MATCH_1}")
    endif()
    if(NOT TARGET "${current}" OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${current}")
    get_target_property(aliased "${current}" ALIASED_TARGET)
    if(aliased)
      set(current "${aliased}")
      list(APPEND seen "${current}")
    endif()
    if(DEFINED ARG_DEPTH AND depth GREATER_EQUAL ARG_DEPTH)
      continue()
    endif()
    math(EXPR next "${depth} + 1")
    get_target_property(type "${current}" TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links "${current}" LINK_LIBRARIES)
    endif()
    get_target_property(interface "${current}" INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      if(link)
        list(APPEND pending "${next}|${link}")
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES seen)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# tamsu_project_targets(TYPE OUT): the targets of TYPE (EXECUTABLE,
# STATIC_LIBRARY, ...) defined in the project's own folders, third-party
# trees left out. For steps run at the end of the configuration, when every
# target exists.
function(tamsu_project_targets type out)
  set(found)
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      if(NOT sub MATCHES "/third_party/")
        list(APPEND dirs "${sub}")
      endif()
    endforeach()
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(target_type ${target} TYPE)
      if(target_type STREQUAL type)
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# In the sanitizer tree, the project's libraries whose code no fuzz target
# drives are compiled at -O0 and without the fuzzing instrumentation, still
# under the sanitizers: their optimised, instrumented code generation is
# most of their compile (-O1 costs about twice -O0 there), and only the
# code under fuzzing, whose executions per second are its coverage, needs
# it. That code is in the libraries a fuzz target names and in what those
# link directly (the records' parsers run on the json reader), less what the
# target lists as LINKS_ONLY (a library linked for its types, whose code the
# harness never reaches); the rest of what they link (the runtime's
# coroutines, the audio engine's devices) comes along only to link.
function(_tamsu_lighten_unfuzzed_libraries)
  get_property(fuzz_targets GLOBAL PROPERTY TAMSU_FUZZ_TARGETS)
  set(fuzzed)
  foreach(target IN LISTS fuzz_targets)
    tamsu_link_closure(${target} closure DEPTH 2)
    get_target_property(links_only ${target} TAMSU_FUZZ_LINKS_ONLY)
    if(links_only)
      list(REMOVE_ITEM closure ${links_only})
    endif()
    list(APPEND fuzzed ${closure})
  endforeach()
  # The program, its tools and the tests' helper programs alike: an
  # executable a fuzz target does not name is no code under fuzzing (test
  # programs are already at the test code's level).
  tamsu_project_targets(STATIC_LIBRARY libraries)
  tamsu_project_targets(OBJECT_LIBRARY objects)
  tamsu_project_targets(EXECUTABLE programs)
  set(lightened)
  foreach(target IN LISTS libraries objects programs)
    get_target_property(light ${target} TAMSU_NO_FUZZ_COVERAGE)
    if(NOT target IN_LIST fuzzed AND NOT light)
      set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -O0)
      set_property(TARGET ${target} PROPERTY TAMSU_NO_FUZZ_COVERAGE ON)
      if(NOT target IN_LIST programs)
        list(APPEND lightened ${target})
      endif()
    endif()
  endforeach()
  _tamsu_library_precompiled_headers(${lightened})
endfunction()

# The project's libraries share one precompiled header of the standard
# headers, which each library's unit otherwise parses again (about 1 s a
# unit under g++ at -O2, 1 to 8 s under clang at -O0; docs/ci-time.md): in
# the sanitizer tree those at -O0, in the tests' tree every library. It is
# made once, by tamsu_library_headers, with the options those libraries
# share and no definition of any one of them. clang refuses a header made
# with other language options, and g++ one made with a macro that is
# missing at the use (_REENTRANT among them), so every library that uses it
# compiles with -pthread, and a drift stops the build (clang always, g++ by
# -Winvalid-pch under -Werror). Extra definitions of a library (Asio's,
# Boost's, fmt's FMT_SHARED) are taken beside it where the header never
# reads them: so g++'s header leaves fmt out, which reads FMT_SHARED;
# clang's has it (FMT_SHARED only names the default visibility it already
# has). Only libraries of C++ files alone, without a header of their own,
# take it.
function(_tamsu_library_precompiled_headers)
  set(users)
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(own_header ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    set(only_cxx TRUE)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|hpp|h)$")
        set(only_cxx FALSE)
      endif()
    endforeach()
    if(sources AND only_cxx AND NOT own_header AND NOT reused)
      list(APPEND users ${target})
    endif()
  endforeach()
  if(NOT users)
    return()
  endif()
  add_library(tamsu_library_headers OBJECT ${PROJECT_SOURCE_DIR}/cmake/library_headers.cpp)
  target_link_libraries(tamsu_library_headers PRIVATE tamsu_options)
  target_compile_options(tamsu_library_headers PRIVATE -pthread)
  set(headers
    <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring>
    <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <sstream> <string> <string_view> <thread> <unordered_map> <variant> <vector>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The header's templates instantiated once in it, not in every unit.
    target_compile_options(tamsu_library_headers PRIVATE -fpch-instantiate-templates)
    list(APPEND headers <fmt/format.h>)
  endif()
  if(TAMSU_LIBFUZZER)
    target_compile_options(tamsu_library_headers PRIVATE -O0)
    set_property(TARGET tamsu_library_headers PROPERTY TAMSU_NO_FUZZ_COVERAGE ON)
  endif()
  target_precompile_headers(tamsu_library_headers PRIVATE ${headers})
  foreach(target IN LISTS users)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM tamsu_library_headers)
    # A compiler cache stores such units only when told to overlook the
    # header's defines and time macros.
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
      set_property(TARGET ${target} tamsu_library_headers PROPERTY CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
    endif()
  endforeach()
endfunction()

# In the tests' tree (g++), every library of the project's own.
function(_tamsu_release_library_headers)
  tamsu_project_targets(STATIC_LIBRARY libraries)
  tamsu_project_targets(OBJECT_LIBRARY objects)
  _tamsu_library_precompiled_headers(${libraries} ${objects})
endfunction()
if(TAMSU_LIBFUZZER AND NOT TAMSU_FUZZ)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamsu_lighten_unfuzzed_libraries)
elseif(NOT TAMSU_LIBFUZZER AND NOT TAMSU_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamsu_release_library_headers)
endif()

# Unit tests run once, under the sanitizers. Each tree writes, for every
# program of unit tests it builds, what goes into it: its files and
# definitions, and those of every library it links (the build directory
# written as <build>, since it differs by tree). A release tree configured
# with TAMSU_UNIT_TESTS_ELSEWHERE (the file the sanitizer tree wrote;
# scripts/test.sh sets it) leaves out of its default build and of ctest
# every program whose contents match: the sanitizer tree runs the same cases
# on the same code. A program whose contents differ (cases or libraries only
# this tree has, the speech models among them) or that is marked
# UNSANITIZED_TOO (checks a sanitizer switches off) stays, as do the
# integration and slow tests. The left-out programs are listed for ctest in
# CTestCustom.cmake and in unit-tests-elsewhere.txt; a plain build of the
# tree, without the setting, builds and runs them all.
# tamsu_hand_run_tool(TARGET): a program only run by hand or by a script
# that builds it by name (a timing tool, a model writer, a simulator); a
# tree that leaves its unit tests elsewhere builds it only when a target it
# builds asks for it (below).
function(tamsu_hand_run_tool target)
  set_property(GLOBAL APPEND PROPERTY TAMSU_HAND_RUN_TOOLS ${target})
endfunction()
set(TAMSU_UNIT_TESTS_ELSEWHERE "" CACHE FILEPATH
  "unit-test-programs.txt of a sanitizer tree whose unit tests this tree leaves out")
function(_tamsu_unit_test_contents target out)
  tamsu_link_closure(${target} closure)
  list(SORT closure)
  set(text "")
  foreach(item IN LISTS closure)
    string(APPEND text "[${item}]")
    get_target_property(imported ${item} IMPORTED)
    # tamsu_options holds the tree's compiler settings, which differ by
    # design (the compiler's own workarounds among them).
    if(imported OR item STREQUAL "tamsu_options")
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    set(props INTERFACE_COMPILE_DEFINITIONS INTERFACE_SOURCES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props SOURCES COMPILE_DEFINITIONS)
    endif()
    foreach(prop IN LISTS props)
      get_target_property(value ${item} ${prop})
      if(value)
        # The fuzz targets' replay driver stands in for libFuzzer, which
        # the sanitizer tree links instead.
        list(REMOVE_ITEM value ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
        list(SORT value)
        string(APPEND text "${prop}=${value};")
      endif()
    endforeach()
  endforeach()
  string(REPLACE "${PROJECT_BINARY_DIR}" "<build>" text "${text}")
  string(REPLACE "[" "\n[" text "${text}")
  # Kept beside the list, to compare where two trees differ.
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/unit-test-contents/${target}.txt" CONTENT "${text}\n")
  string(MD5 digest "${text}")
  set(${out} ${digest} PARENT_SCOPE)
endfunction()
function(_tamsu_unit_tests_once)
  get_property(programs TARGET unit_tests PROPERTY MANUALLY_ADDED_DEPENDENCIES)
  list(SORT programs)
  set(mine "")
  foreach(program IN LISTS programs)
    _tamsu_unit_test_contents(${program} digest)
    set(line_${program} "${program} ${digest}")
    string(APPEND mine "${line_${program}}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/unit-test-programs.txt" CONTENT "${mine}")
  set(elsewhere "")
  if(TAMSU_UNIT_TESTS_ELSEWHERE AND EXISTS "${TAMSU_UNIT_TESTS_ELSEWHERE}")
    # A change of the other tree's programs configures this one again.
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      "${TAMSU_UNIT_TESTS_ELSEWHERE}")
    file(STRINGS "${TAMSU_UNIT_TESTS_ELSEWHERE}" theirs)
    foreach(program IN LISTS programs)
      get_target_property(keep ${program} TAMSU_UNSANITIZED_TOO)
      if(NOT keep AND line_${program} IN_LIST theirs)
        set_property(TARGET ${program} PROPERTY EXCLUDE_FROM_ALL TRUE)
        list(APPEND elsewhere ${program})
      endif()
    endforeach()
  endif()
  # ctest skips their tests: a program run whole is one test of its name, a
  # program whose cases are found after its build is one placeholder test
  # while it is not built.
  set(ignored "")
  foreach(program IN LISTS elsewhere)
    list(APPEND ignored ${program} ${program}_NOT_BUILT)
  endforeach()
  # What only the left-out programs or a hand run use is left out of the
  # default build as well: every library of the project builds when a
  # program the tree still builds links it, and the tools for hand runs
  # (TAMSU_HAND_RUN_TOOLS) when a target asks for them.
  if(elsewhere)
    tamsu_project_targets(STATIC_LIBRARY libraries)
    tamsu_project_targets(OBJECT_LIBRARY objects)
    get_property(tools GLOBAL PROPERTY TAMSU_HAND_RUN_TOOLS)
    foreach(target IN LISTS libraries objects tools)
      set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL TRUE)
    endforeach()
  endif()
  list(JOIN elsewhere "\n" listed)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/unit-tests-elsewhere.txt" CONTENT "${listed}\n")
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/CTestCustom.cmake"
    CONTENT "set(CTEST_CUSTOM_TESTS_IGNORE ${ignored})\n")
endfunction()
# Whisper's engines (tamsu_whisper_engines, providers-local/) go into every
# program that links the local speech providers, the program and its tools,
# benchmarks and integration tests alike; the programs of unit tests link
# them only where they name them (their cases load a Whisper model). Without
# them such a program is the same in every tree, so its cases run once,
# above. Before that step, which reads what each program links.
function(_tamsu_link_whisper_engines)
  if(NOT TARGET tamsu_whisper_engines)
    return()
  endif()
  get_property(unit_programs TARGET unit_tests PROPERTY MANUALLY_ADDED_DEPENDENCIES)
  tamsu_project_targets(EXECUTABLE programs)
  foreach(program IN LISTS programs)
    if(program IN_LIST unit_programs)
      continue()
    endif()
    tamsu_link_closure(${program} closure)
    if(tamsu_providers_local IN_LIST closure AND NOT tamsu_whisper_engines IN_LIST closure)
      target_link_libraries(${program} PRIVATE tamsu_whisper_engines)
    endif()
  endforeach()
endfunction()
if(NOT TAMSU_FUZZ)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamsu_link_whisper_engines)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamsu_unit_tests_once)
endif()

# tamsu_library(NAME [SOURCES ...] [DEPS ...])
# A static library whose public headers live in NAME's include/ folder.
function(tamsu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tamsu_unity(${name} TAMSU_SOURCES_OUTSIDE_UNITY)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC tamsu_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# `unit_tests` builds every program that holds unit tests (and what they
# run), and nothing else: the sanitizer tree, which runs only the unit
# tests, builds just that.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
endif()
# `desktop_tests` builds the programs of the tests that take a desktop slot
# (the real-window chain) and what they run, with their dependencies'
# dependencies: scripts/test.sh builds it first and starts the chain while
# the rest of the tree builds. desktop-test-programs.txt lists them, one a
# line, for the ctest runs that take their cases apart from the others.
if(NOT TARGET desktop_tests)
  add_custom_target(desktop_tests)
endif()
function(_tamsu_list_desktop_tests)
  get_property(programs TARGET desktop_tests PROPERTY MANUALLY_ADDED_DEPENDENCIES)
  list(JOIN programs "\n" listed)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/desktop-test-programs.txt" CONTENT "${listed}\n")
endfunction()
if(NOT TAMSU_FUZZ)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamsu_list_desktop_tests)
endif()
function(tamsu_add_to_unit_tests name labels)
  if("unit" IN_LIST labels)
    add_dependencies(unit_tests ${name})
  endif()
endfunction()

# Compile options of the test programs' own files only, after the tree's
# (scripts/build.sh lowers their optimisation; the libraries they test keep
# the tree's level).
set(TAMSU_TEST_COMPILE_OPTIONS "" CACHE STRING "compile options of test programs' own files")
# The test programs' own files without the fuzzing instrumentation, which
# only the libraries under a fuzz target need (it costs a fifth of a test
# file's compile under the sanitizers).
function(tamsu_test_compile_options name)
  target_compile_options(${name} PRIVATE ${TAMSU_TEST_COMPILE_OPTIONS})
  set_property(TARGET ${name} PROPERTY TAMSU_NO_FUZZ_COVERAGE ON)
endfunction()

# One precompiled header for every test program: the standard headers,
# fmt and GoogleTest, which each test program's unit otherwise parses and
# instantiates again (about 2 processor seconds a unit in either tree;
# docs/ci-time.md). It is made once, by tamsu_test_headers, with exactly the
# options every test program's own files get; a program that uses it must
# define the macros it was made with, fmt's FMT_SHARED (every test program
# links fmt), and agree on -pthread, which some libraries' flags bring to
# some programs and not others (clang takes it for a language option, and
# g++ refuses the header when its _REENTRANT is defined only at the use):
# every test program compiles with it. Where the compiler finds the header
# unusable it stops the build (-Winvalid-pch under -Werror; clang always),
# so a drift shows at once.
function(tamsu_test_precompiled_headers name)
  if(NOT TARGET tamsu_test_headers)
    add_library(tamsu_test_headers OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_headers.cpp)
    # The same position-independent code as the executables that reuse it.
    set_target_properties(tamsu_test_headers PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(tamsu_test_headers PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    tamsu_test_compile_options(tamsu_test_headers)
    target_link_libraries(tamsu_test_headers PRIVATE tamsu_options GTest::gtest fmt::fmt)
    target_compile_options(tamsu_test_headers PRIVATE -pthread)
    target_precompile_headers(tamsu_test_headers PRIVATE
      <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring>
      <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
      <set> <sstream> <string> <string_view> <thread> <unordered_map> <variant> <vector>
      <fmt/format.h> <gtest/gtest.h>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # The header's templates instantiated once in it, not in every unit.
      target_compile_options(tamsu_test_headers PRIVATE -fpch-instantiate-templates)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE fmt::fmt)
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM tamsu_test_headers)
  # A compiler cache stores such units only when told to overlook the
  # header's defines and time macros (CI builds without one).
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${name} tamsu_test_headers PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# tamsu_ship_beside(TARGET KIND DIR_VAR COPIER_VAR)
# For an executable that finds shared libraries of KIND (whisper.cpp's,
# onnxruntime's) in its own folder: sets its RUNPATH to that folder and
# gives the folder, and the name of the one target that copies KIND's
# libraries there (several executables share a folder, and two copies of
# the same file must not run at once). Folders the target's RUNPATH names
# already (an installed program's private library folder) stay after it.
function(tamsu_ship_beside target kind dir_out copier_out)
  get_target_property(rpath ${target} INSTALL_RPATH)
  if(NOT rpath)
    set(rpath "$ORIGIN")
  elseif(NOT "$ORIGIN" IN_LIST rpath)
    list(PREPEND rpath "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "${rpath}")
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${target} BINARY_DIR)
  endif()
  string(MD5 id "${dir}")
  set(${dir_out} "${dir}" PARENT_SCOPE)
  set(${copier_out} "tamsu_${kind}_${id}" PARENT_SCOPE)
endfunction()

# Link options of every test program. Each case runs as a process of its
# own, so what a start and an exit cost is paid once per case:
# - --as-needed: clang's driver, unlike Debian's g++, records every library
#   named on the line, and tg_owt's interface names X11, abseil, protobuf
#   and FFmpeg; a program then loads, relocates and (under LeakSanitizer,
#   at exit) scans the data of some 200 libraries it never calls.
# - no PIE where objects carry the fuzzing instrumentation: its table of
#   covered edges holds an address per edge, which a PIE relocates at every
#   start (470,000 relocations in the app tests); a fixed address needs none.
function(tamsu_test_link_options name)
  target_link_options(${name} PRIVATE LINKER:--as-needed)
  if(TAMSU_LIBFUZZER)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
endfunction()

# tamsu_test(NAME SOURCES ... DEPS ... [LABELS unit|integration|slow ...] [TIMEOUT s]
#            [RESOURCE_LOCK name] [UNSANITIZED_TOO])
# A GoogleTest program. A program of unit tests runs whole, as one ctest
# test: a process per case costs more than most unit tests themselves
# (starting, and under the sanitizers the leak check at exit, several times
# the run of the cases: docs/ci-time.md). Each run writes its cases'
# results to TAMSU_TEST_REPORTS/<program>.xml, from which
# scripts/test.sh counts and names the cases. Other programs (real windows,
# sound servers, processes killed on purpose) keep one ctest test per case.
# A program of unit tests named again, further down a folder, takes in the
# new files and libraries. Tests that share a RESOURCE_LOCK never run at the
# same time; RESOURCE_LOCK desktop takes one of the desktop slots above,
# whole, or half of one for the cases of the suites DESKTOP_SHARED names
# ("Suite|Other", a regular expression over a case's suite).
# UNSANITIZED_TOO keeps a program of unit tests in the optimised tree as
# well (above: "Unit tests run once").
set(TAMSU_TEST_REPORTS "${CMAKE_BINARY_DIR}/test-reports")
# Test files that cannot share a unit, each compiled on its own. Where only
# g++ 12's false positives on coroutines stand in the way, the program is
# compiled whole under tamsu_gnu_coroutine_warnings_off instead; file-private
# helpers carry names of their own.
set(TAMSU_TESTS_OUTSIDE_UNITY
  program/windows_test.cpp)

# Tests that start a desktop of their own (an X server, a session bus, the
# program's windows under WebDriver) hold one of a few desktop slots rather
# than a lock: each desktop is private (its display from Xvfb -displayfd, its
# own bus, home and sound server), so two run side by side, which on a small
# machine keeps both processors busy while a case waits on its recording.
# The build's resource file offers TAMSU_DESKTOPS of them to a plain ctest;
# scripts/test.sh passes its own, sized to the processors it has. A slot is
# two shares of the resource `desktops`: a case that plays or records sound
# in real time, kills the program at a set moment or runs a real model takes
# both, as its timing is what it checks; a case that only drives the windows
# (its program's DESKTOP_SHARED) takes one, so two of those share a slot,
# and most of what each does is wait for the page.
set(TAMSU_DESKTOPS 2 CACHE STRING "real-window tests ctest runs at the same time")
set(TAMSU_DESKTOP_RESOURCES "${CMAKE_BINARY_DIR}/test-resources.json")
math(EXPR _tamsu_desktop_shares "${TAMSU_DESKTOPS} * 2")
file(CONFIGURE OUTPUT "${TAMSU_DESKTOP_RESOURCES}" CONTENT
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"desktops\": [{\"id\": \"0\", \"slots\": ${_tamsu_desktop_shares}}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE "${TAMSU_DESKTOP_RESOURCES}")
# _tamsu_test_resource(LOCK OUT): the ctest properties for a test's
# RESOURCE_LOCK argument: "desktop" takes a desktop slot, any other name is
# a lock of that name. The desktop tests are together the run's longest
# chain, so they come first (a high COST, which ctest starts first until it
# has times of its own); the other tests run beside them.
function(_tamsu_test_resource lock out)
  if(lock STREQUAL "desktop")
    # Its share of `desktops` is set case by case (tamsu_test, below).
    set(${out} COST 1000 PARENT_SCOPE)
  elseif(lock)
    set(${out} RESOURCE_LOCK ${lock} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(tamsu_test name)
  cmake_parse_arguments(ARG "UNSANITIZED_TOO" "TIMEOUT;RESOURCE_LOCK;DESKTOP_SHARED" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TAMSU_FUZZ)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(whole FALSE)
  if("unit" IN_LIST ARG_LABELS AND NOT ARG_RESOURCE_LOCK)
    set(whole TRUE)
  endif()
  # A program of unit tests named again takes in the new files and
  # libraries: a folder's unit tests share one program and one unit, so
  # GoogleTest and the folder's headers are parsed once (docs/ci-time.md).
  if(TARGET ${name})
    get_target_property(joinable ${name} TAMSU_WHOLE_UNIT_TESTS)
    if(NOT whole OR NOT joinable)
      message(FATAL_ERROR "tamsu_test(${name}) again: only programs of unit tests without a resource lock take in more files")
    endif()
    target_sources(${name} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    if(ARG_UNSANITIZED_TOO)
      set_property(TARGET ${name} PROPERTY TAMSU_UNSANITIZED_TOO ON)
    endif()
    get_test_property(${name} TIMEOUT timeout)
    math(EXPR asked "${ARG_TIMEOUT} * 8")
    if(asked GREATER timeout)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${asked})
    endif()
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_UNSANITIZED_TOO)
    set_property(TARGET ${name} PROPERTY TAMSU_UNSANITIZED_TOO ON)
  endif()
  # Test files spend most of their compile time on the same headers
  # (GoogleTest, the standard library, Asio); compiled together in one
  # unit (TAMSU_UNITY_BATCH_SIZE) they cost a fraction of that. A file
  # whose private helpers clash with a neighbour's is kept out with
  # SKIP_UNITY_BUILD_INCLUSION.
  tamsu_unity(${name} TAMSU_TESTS_OUTSIDE_UNITY)
  tamsu_test_compile_options(${name})
  tamsu_test_precompiled_headers(${name})
  target_link_libraries(${name} PRIVATE tamsu_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  tamsu_test_link_options(${name})
  foreach(helper tamsu_testing tamsu_logging_testing)
    if(TARGET ${helper})
      target_link_libraries(${name} PRIVATE ${helper})
    endif()
  endforeach()
  _tamsu_test_resource("${ARG_RESOURCE_LOCK}" extra)
  tamsu_add_to_unit_tests(${name} "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK STREQUAL "desktop")
    add_dependencies(desktop_tests ${name})
  endif()
  if(whole)
    set_property(TARGET ${name} PROPERTY TAMSU_WHOLE_UNIT_TESTS TRUE)
    # TIMEOUT bounds one case; a whole run gets room for many.
    math(EXPR timeout "${ARG_TIMEOUT} * 8")
    add_test(NAME ${name} COMMAND ${name} --gtest_output=xml:${TAMSU_TEST_REPORTS}/${name}.xml)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${timeout})
    return()
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${extra})
  if(ARG_DESKTOP_SHARED AND NOT ARG_RESOURCE_LOCK STREQUAL "desktop")
    message(FATAL_ERROR "tamsu_test(${name}): DESKTOP_SHARED needs RESOURCE_LOCK desktop")
  endif()
  if(ARG_RESOURCE_LOCK STREQUAL "desktop")
    # Each case's share of `desktops`: the cases are known only once the
    # program lists them, so ctest reads the discovered list
    # (<program>_TESTS) first, then this file. (A second RESOURCE_GROUPS
    # on a test adds a group rather than replacing the first, so the
    # discovery sets none.)
    set(shares "${CMAKE_CURRENT_BINARY_DIR}/${name}_desktop_shares.cmake")
    set(share "set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_GROUPS desktops:2)")
    if(ARG_DESKTOP_SHARED)
      set(share "if(test MATCHES [=[^${name}\\.(${ARG_DESKTOP_SHARED})\\.]=])
    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_GROUPS desktops:1)
  else()
    ${share}
  endif()")
    endif()
    file(CONFIGURE OUTPUT "${shares}" @ONLY CONTENT [==[
foreach(test IN LISTS @name@_TESTS)
  @share@
endforeach()
]==])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${shares}")
  endif()
endfunction()

# tamsu_benchmark(NAME SOURCES ... DEPS ...)
# A Google Benchmark program of the release tree, built and run by the
# `bench` target (or built by its name, to run by hand; docs/ records the
# figures). The default build leaves it out: neither the program nor the
# tests need it, and the benchmarks' compile is some 140 processor seconds
# of a clean two-core test run (docs/ci-time.md).
function(tamsu_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(TAMSU_FUZZ OR TAMSU_SANITIZE)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tamsu_options ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  if(TARGET tamsu_testing)
    target_link_libraries(${name} PRIVATE tamsu_testing)
  endif()
  if(NOT TARGET bench)
    add_custom_target(bench)
  endif()
  add_custom_target(run_${name} COMMAND ${name} DEPENDS ${name} USES_TERMINAL)
  add_dependencies(bench run_${name})
endfunction()

# tamsu_fuzz(NAME SOURCES ... DEPS ... [CORPUS dir] [SECONDS n] [LINKS_ONLY target ...])
# A libFuzzer target (LLVMFuzzerTestOneInput). SECONDS bounds its run below
# TAMSU_FUZZ_SECONDS, for a harness small enough that its coverage is whole
# within a second or two (docs/ci-time.md). LINKS_ONLY names libraries
# within two links of the target whose code the harness never reaches: the
# sanitizer tree compiles them without the fuzzing instrumentation (above).
# Where libFuzzer links (the
# clang sanitizer tree, or a tree of only the fuzz targets) it runs for
# TAMSU_FUZZ_SECONDS under the `fuzz` label; in the other trees it is linked
# with a driver that replays the corpus, so the seeds stay a regression test
# (label `unit`). The clang sanitizer tree has both: the fuzz run, and the
# seeds replayed by libFuzzer itself as `NAME.seeds`.
if(NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()
function(tamsu_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;DEPS;LINKS_ONLY" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tamsu_options ${ARG_DEPS})
  tamsu_test_link_options(${name})
  set_property(GLOBAL APPEND PROPERTY TAMSU_FUZZ_TARGETS ${name})
  set_property(TARGET ${name} PROPERTY TAMSU_FUZZ_LINKS_ONLY ${ARG_LINKS_ONLY})
  if(ARG_CORPUS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  else()
    set(corpus "")
  endif()
  if(TAMSU_LIBFUZZER)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all ${name})
    set(seconds ${TAMSU_FUZZ_SECONDS})
    if(ARG_SECONDS AND ARG_SECONDS LESS seconds)
      set(seconds ${ARG_SECONDS})
    endif()
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
        sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 '${work}' ${corpus}" $<TARGET_FILE:${name}>)
    # The sanitizer tree runs its unit tests and fuzz runs as one ctest run:
    # a fuzz run lasts its fixed time whatever it is given, so it starts
    # last (ctest starts the dearest first, and a test without times of
    # its own costs 0), in the slots the last unit programs leave.
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600 COST -1)
  endif()
  if(TAMSU_LIBFUZZER AND NOT TAMSU_FUZZ)
    # -runs=0: every seed (and the empty input) once, then exit.
    add_test(NAME ${name}.seeds COMMAND ${name} -runs=0 ${corpus})
    set_tests_properties(${name}.seeds PROPERTIES LABELS unit TIMEOUT 120)
    tamsu_add_to_unit_tests(${name} unit)
  elseif(NOT TAMSU_LIBFUZZER)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
    tamsu_add_to_unit_tests(${name} unit)
  endif()
endfunction()

# tamsu_program_test(NAME SOURCES ... DEPS ... [MAIN target] [LABELS ...]
#                    [RESOURCE_LOCK name] [TIMEOUT s])
# A GoogleTest program that runs as one ctest test rather than one per case,
# for cases that share a fixture too costly to set up per case (a private
# sound server). MAIN replaces GoogleTest's main; tests holding the same
# RESOURCE_LOCK never run at the same time, even under ctest -j (desktop: a
# desktop slot, as for tamsu_test).
function(tamsu_program_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;MAIN;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TAMSU_FUZZ)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS integration)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_MAIN)
    set(ARG_MAIN GTest::gtest_main)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  tamsu_unity(${name} TAMSU_TESTS_OUTSIDE_UNITY)
  tamsu_test_compile_options(${name})
  tamsu_test_precompiled_headers(${name})
  target_link_libraries(${name} PRIVATE tamsu_options ${ARG_DEPS} ${ARG_MAIN} GTest::gtest GTest::gmock)
  tamsu_test_link_options(${name})
  foreach(helper tamsu_testing tamsu_logging_testing)
    if(TARGET ${helper})
      target_link_libraries(${name} PRIVATE ${helper})
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  tamsu_add_to_unit_tests(${name} "${ARG_LABELS}")
  _tamsu_test_resource("${ARG_RESOURCE_LOCK}" resource)
  if(resource)
    set_tests_properties(${name} PROPERTIES ${resource})
  endif()
endfunction()
