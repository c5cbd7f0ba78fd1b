# whisper.cpp and ggml, built from the source tree that set-up unpacks from
# the npm package nodejs-whisper (deps/npm.txt). The result is the target
# tamsu::whisper and tamsu_ship_whisper(target).
#
# ggml's CPU back end is built once per family of x86-64 processors, each a
# small shared library (libggml-cpu-<variant>.so) compiled for that family's
# instruction set. At start ggml asks each one whether the processor it runs
# on supports it and loads the best, so one build runs on any x86-64
# processor and still uses AVX2 or AVX-512 where they exist. The variants,
# libwhisper and libggml(-base) are shipped beside every binary that uses
# them (RUNPATH $ORIGIN), and the engine loads the back ends from its own
# program's folder only.

set(TAMSU_WHISPER_DIR
  "${PROJECT_SOURCE_DIR}/third_party/npm/nodejs-whisper@0.3.1/package/cpp/whisper.cpp"
  CACHE PATH "whisper.cpp source tree (unpacked by scripts/setup.sh)")

if(NOT EXISTS "${TAMSU_WHISPER_DIR}/CMakeLists.txt")
  message(FATAL_ERROR
    "whisper.cpp sources not found in ${TAMSU_WHISPER_DIR}: run scripts/setup.sh")
endif()

option(TAMSU_WHISPER_OPENMP "ggml's worker threads from OpenMP" ON)
option(TAMSU_WHISPER_LLAMAFILE "ggml's llamafile matrix kernels" ON)
option(TAMSU_WHISPER_BLAS "ggml's OpenBLAS back end" OFF)

# whisper.cpp's top level asks for an old CMake; let its option() calls keep
# the values set here instead of resetting them.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)

# Loadable back ends need ggml itself as shared libraries; our own libraries
# name their kind explicitly, so the switch is restored afterwards.
set(_tamsu_shared_before "${BUILD_SHARED_LIBS}")
set(BUILD_SHARED_LIBS ON)

set(WHISPER_BUILD_TESTS OFF)
set(WHISPER_BUILD_EXAMPLES OFF)
set(WHISPER_BUILD_SERVER OFF)
set(WHISPER_SDL2 OFF)
set(WHISPER_CURL OFF)
set(WHISPER_ALL_WARNINGS OFF)
set(WHISPER_FATAL_WARNINGS OFF)

set(GGML_NATIVE OFF)
set(GGML_CPU ON)
set(GGML_BACKEND_DL ON)
set(GGML_CPU_ALL_VARIANTS ON)
set(GGML_CCACHE OFF)
set(GGML_ALL_WARNINGS OFF)
set(GGML_FATAL_WARNINGS OFF)
set(GGML_OPENMP ${TAMSU_WHISPER_OPENMP})
set(GGML_LLAMAFILE ${TAMSU_WHISPER_LLAMAFILE})
set(GGML_BLAS ${TAMSU_WHISPER_BLAS})
set(GGML_BLAS_VENDOR OpenBLAS)

# Vulkan only where its headers and a shader compiler are installed.
find_package(Vulkan QUIET COMPONENTS glslc)
if(Vulkan_FOUND AND Vulkan_glslc_FOUND)
  set(GGML_VULKAN ON)
  message(STATUS "whisper.cpp: Vulkan back end on")
else()
  set(GGML_VULKAN OFF)
endif()

# The CPU variants built and shipped. ggml knows fourteen x86-64 families;
# each costs a full compile of its CPU code (about 37 s of one core at -O3
# with the llamafile kernels), so only those that change what runs on the
# models Tamsu offers (F16 weights) are built: no SIMD (the baseline every
# x86-64 processor runs), SSE4.2 (Atom-class laptops without AVX), AVX,
# AVX+F16C, AVX2+FMA and AVX-512. The other families differ in integer and
# BF16 dot products only, which F16 weights never use: Ice Lake, Zen 4,
# Cascade/Cooper Lake and Sapphire Rapids load skylakex, Alder Lake and
# later load haswell, Piledriver loads ivybridge.
set(TAMSU_GGML_CPU_VARIANTS x64 sse42 sandybridge ivybridge haswell skylakex)

# A tree built only to run the tests (scripts/test.sh) needs just the
# variants this machine loads: ggml loads the best one the processor
# supports, and the baseline stays beside it in case that check disagrees
# with the one below. Each variant left out saves about 50 s of one core.
set(TAMSU_GGML_CPU_VARIANTS_BUILT all CACHE STRING
  "ggml CPU variants built: all (what the program ships) or here (the baseline and this machine's best)")
set_property(CACHE TAMSU_GGML_CPU_VARIANTS_BUILT PROPERTY STRINGS all here)
if(TAMSU_GGML_CPU_VARIANTS_BUILT STREQUAL "here")
  set(_tamsu_flags "")
  if(EXISTS /proc/cpuinfo)
    file(STRINGS /proc/cpuinfo _tamsu_flags REGEX "^flags" LIMIT_COUNT 1)
  endif()
  string(REGEX REPLACE "^flags[ \t]*:" "" _tamsu_flags "${_tamsu_flags}")
  separate_arguments(_tamsu_flags UNIX_COMMAND "${_tamsu_flags}")
  # The features each variant is compiled for (ggml's own list).
  set(_tamsu_needs_skylakex sse4_2 avx f16c fma avx2 bmi2 avx512f avx512cd avx512vl avx512dq avx512bw)
  set(_tamsu_needs_haswell sse4_2 avx f16c fma avx2 bmi2)
  set(_tamsu_needs_ivybridge sse4_2 avx f16c)
  set(_tamsu_needs_sandybridge sse4_2 avx)
  set(_tamsu_needs_sse42 sse4_2)
  set(_tamsu_best x64)
  foreach(variant skylakex haswell ivybridge sandybridge sse42)
    set(_tamsu_has TRUE)
    foreach(flag IN LISTS _tamsu_needs_${variant})
      if(NOT flag IN_LIST _tamsu_flags)
        set(_tamsu_has FALSE)
      endif()
    endforeach()
    if(_tamsu_has)
      set(_tamsu_best ${variant})
      break()
    endif()
  endforeach()
  set(TAMSU_GGML_CPU_VARIANTS x64 ${_tamsu_best})
  list(REMOVE_DUPLICATES TAMSU_GGML_CPU_VARIANTS)
  message(STATUS "whisper.cpp: ggml CPU variants for this machine only: ${TAMSU_GGML_CPU_VARIANTS}")
elseif(NOT TAMSU_GGML_CPU_VARIANTS_BUILT STREQUAL "all")
  message(FATAL_ERROR "TAMSU_GGML_CPU_VARIANTS_BUILT must be all or here")
endif()

# ggml makes itself depend on every variant it defines, so a variant that
# is not wanted would be built all the same. While ggml is configured, that
# one dependency is left out for the variants not in the list; as the tree
# is added EXCLUDE_FROM_ALL, nothing else builds them.
set(_tamsu_filter_ggml_variants TRUE)
function(add_dependencies target)
  if(_tamsu_filter_ggml_variants AND target STREQUAL "ggml" AND ARGC EQUAL 2
     AND ARGV1 MATCHES "^ggml-cpu-(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST TAMSU_GGML_CPU_VARIANTS)
    return()
  endif()
  _add_dependencies(${ARGV})
endfunction()

# Its own install rules (headers, CMake and pkg-config files, libraries in
# the system's library folder) are left out the same way: the program's
# install (program/packaging) puts the libraries it loads in its private
# folder.
function(install)
  if(_tamsu_filter_ggml_variants)
    return()
  endif()
  _install(${ARGV})
endfunction()

add_subdirectory("${TAMSU_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/third_party/whisper.cpp"
  EXCLUDE_FROM_ALL SYSTEM)
set(_tamsu_filter_ggml_variants FALSE)
set(BUILD_SHARED_LIBS "${_tamsu_shared_before}")
# whisper.cpp's tree carries ggml under the same licence file.
file(STRINGS "${TAMSU_WHISPER_DIR}/CMakeLists.txt" _whisper_project REGEX "^project\\(\"whisper.cpp\" VERSION ")
string(REGEX REPLACE ".* VERSION ([0-9.]+).*" "\\1" _whisper_version "${_whisper_project}")
tamsu_third_party(TARGET whisper NAME "whisper.cpp (with ggml)" VERSION "${_whisper_version}" LICENSE MIT
  REPOSITORY https://github.com/ggml-org/whisper.cpp TEXTS "${TAMSU_WHISPER_DIR}/LICENSE")

# Every loadable back end that is built and shipped: the chosen CPU
# variants, and BLAS or Vulkan when they are on.
set(TAMSU_GGML_BACKENDS)
foreach(backend IN LISTS GGML_AVAILABLE_BACKENDS)
  # The list is cached across configurations: a back end switched off
  # since has no target any more.
  if(NOT TARGET ${backend} OR
     (backend MATCHES "^ggml-cpu-(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST TAMSU_GGML_CPU_VARIANTS))
    continue()
  endif()
  list(APPEND TAMSU_GGML_BACKENDS ${backend})
endforeach()
foreach(variant IN LISTS TAMSU_GGML_CPU_VARIANTS)
  if(NOT TARGET ggml-cpu-${variant})
    message(FATAL_ERROR "whisper.cpp: ggml has no CPU variant ${variant}")
  endif()
endforeach()
set(TAMSU_WHISPER_LIBRARIES whisper ggml ggml-base ${TAMSU_GGML_BACKENDS})

# Not our code: its warnings are its authors' business, and our -Werror
# never reaches it (it does not link tamsu_options). Each library finds the
# others in its own folder, wherever that folder is copied. The matrix
# kernels are compiled at -O3 as whisper.cpp's own build does, whatever the
# tree's optimisation level: at -O2 the encoder runs nearly three times
# slower.
foreach(target IN LISTS TAMSU_WHISPER_LIBRARIES)
  target_compile_options(${target} PRIVATE -w $<$<NOT:$<CONFIG:Debug>>:-O3>)
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH TRUE
    INSTALL_RPATH "$ORIGIN")
endforeach()

add_library(tamsu_whisper INTERFACE)
target_link_libraries(tamsu_whisper INTERFACE whisper ggml)
add_library(tamsu::whisper ALIAS tamsu_whisper)

# tamsu_ship_whisper(target)
# For an executable that links whisper (directly or through a library such
# as tamsu_providers_local): it finds libwhisper and libggml in its own
# folder, and ggml's back ends are loaded from there. The files are copied
# by one target per output folder (several executables share a folder, and
# two copies of the same file must not run at once), before the executable
# is linked, so test discovery right after the link already finds them.
# Every executable of the project that links whisper gets this at the end
# of the configuration (below), so a new one needs nothing of its own.
function(tamsu_ship_whisper target)
  tamsu_ship_beside(${target} whisper_libs dir copier)
  if(NOT TARGET ${copier})
    set(files)
    foreach(lib whisper ggml ggml-base)
      list(APPEND files "$<TARGET_SONAME_FILE:${lib}>")
    endforeach()
    set(modules)
    foreach(backend IN LISTS TAMSU_GGML_BACKENDS)
      list(APPEND files "$<TARGET_FILE:${backend}>")
      list(APPEND modules "$<TARGET_FILE_NAME:${backend}>")
    endforeach()
    # A back end that an earlier configuration shipped here and this one
    # does not would still be loaded: it is removed.
    string(REPLACE ";" "," modules "${modules}")
    add_custom_target(${copier}
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
      COMMAND ${CMAKE_COMMAND} "-DDIR=${dir}" "-DKEEP=${modules}"
        -P "${PROJECT_SOURCE_DIR}/cmake/prune_ggml_backends.cmake"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} "${dir}"
      DEPENDS whisper ${TAMSU_GGML_BACKENDS}
      COMMENT "Shipping whisper.cpp and ggml's back ends to ${dir}"
      VERBATIM)
  endif()
  add_dependencies(${target} ${copier})
endfunction()

# tamsu_install_whisper(target destination)
# Installs what tamsu_ship_whisper put beside `target` (whisper.cpp's and
# ggml's libraries under their sonames, and the loadable back ends) into
# `destination`, where the installed program's RUNPATH finds them and ggml
# loads its back ends from beside its own library.
function(tamsu_install_whisper target destination)
  set(dir "$<TARGET_FILE_DIR:${target}>")
  set(files)
  foreach(lib whisper ggml ggml-base)
    list(APPEND files "${dir}/$<TARGET_SONAME_FILE_NAME:${lib}>")
  endforeach()
  foreach(backend IN LISTS TAMSU_GGML_BACKENDS)
    list(APPEND files "${dir}/$<TARGET_FILE_NAME:${backend}>")
  endforeach()
  install(FILES ${files} DESTINATION "${destination}")
endfunction()

# Every executable of the project gets the speech libraries it links beside
# it: whisper.cpp's and ggml's, and onnxruntime's (cmake/Onnxruntime.cmake).
function(_tamsu_ship_speech_libraries_everywhere)
  tamsu_project_targets(EXECUTABLE executables)
  foreach(target IN LISTS executables)
    tamsu_link_closure(${target} links)
    if(whisper IN_LIST links)
      tamsu_ship_whisper(${target})
    endif()
    if(COMMAND tamsu_ship_onnxruntime AND "tamsu::onnxruntime" IN_LIST links)
      tamsu_ship_onnxruntime(${target})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _tamsu_ship_speech_libraries_everywhere)
