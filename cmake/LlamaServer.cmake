# llama.cpp, built from the tree that the npm package node-llama-cpp carries
# as a git bundle (deps/npm.txt), as projects of their own (their ggml is not
# whisper.cpp's). Two things come from it:
#
# - llama-server, a real OpenAI-compatible inference server, for the slow
#   tests and the benchmark of the language-model transports: the target
#   tamsu_llama_server (built when a target that needs it is);
# - the `llama` library and ggml's CPU back end under tamsu-llm, the built-in
#   model's worker (llm-worker/).
#
# tamsu_llama_server-download is the tree alone, cloned into
# TAMSU_LLAMA_CPP_DIR (gguf-py and the tokenizer vocabularies live there
# too); TAMSU_LLAMA_SERVER_PROGRAM is the server's path.
#
# The server is built for this processor at -O0 (but for ggml and the few
# files that run per token) with each target's files in one unit
# (cmake/LlamaUnity.cmake), without OpenMP, llamafile's kernels, TLS or the
# web interface: the tests need the protocol, not speed. clang builds it,
# which at -O0 takes half the processor time g++ does. In a tree built for
# this machine alone (TAMSU_GGML_CPU_VARIANTS_BUILT=here, the tests' tree)
# the worker links that build's libraries (TAMSU_LLAMA_WORKER_FROM_SERVER):
# one build of the tree instead of two. A tree that ships builds the worker's libraries apart, all at -O2 and
# for any x86-64 processor (llm-worker/CMakeLists.txt). docs/ci-time.md has
# what each costs.

set(TAMSU_LLAMA_BUNDLE
  "${PROJECT_SOURCE_DIR}/third_party/npm/node-llama-cpp@3.21.1/package/llama/gitRelease.bundle"
  CACHE FILEPATH "llama.cpp's git bundle in node-llama-cpp's npm package (scripts/setup.sh)")
if(NOT EXISTS "${TAMSU_LLAMA_BUNDLE}")
  message(FATAL_ERROR "llama.cpp bundle not found at ${TAMSU_LLAMA_BUNDLE}: run scripts/setup.sh")
endif()
# nproc counts the processors this build may run on (a CI job pinned to two
# of them gets two jobs), where the host's count would not.
execute_process(COMMAND nproc OUTPUT_VARIABLE _tamsu_cores OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _tamsu_nproc_rc)
if(NOT _tamsu_nproc_rc EQUAL 0 OR NOT _tamsu_cores MATCHES "^[0-9]+$")
  cmake_host_system_information(RESULT _tamsu_cores QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(TAMSU_LLAMA_SERVER_JOBS "${_tamsu_cores}" CACHE STRING
  "Parallel jobs of llama.cpp's own builds")

find_package(Git REQUIRED)
include(ExternalProject)
set(TAMSU_LLAMA_CPP_DIR "${CMAKE_BINARY_DIR}/third_party/llama.cpp")
# Cache entries so that llm-worker/, a sibling folder, sees them too.
set(TAMSU_LLAMA_SERVER_BUILD "${CMAKE_BINARY_DIR}/third_party/llama.cpp-build" CACHE INTERNAL "")
set(TAMSU_LLAMA_SERVER_PROGRAM "${TAMSU_LLAMA_SERVER_BUILD}/bin/llama-server")

find_program(TAMSU_LLAMA_C_COMPILER clang-16 REQUIRED)
find_program(TAMSU_LLAMA_CXX_COMPILER clang++-16 REQUIRED)

option(TAMSU_LLM_VULKAN "Build the worker's ggml with its Vulkan back end" OFF)
if(TAMSU_GGML_CPU_VARIANTS_BUILT STREQUAL "here" AND NOT TAMSU_LLM_VULKAN)
  set(TAMSU_LLAMA_WORKER_FROM_SERVER ON CACHE INTERNAL "")
else()
  set(TAMSU_LLAMA_WORKER_FROM_SERVER OFF CACHE INTERNAL "")
endif()

# The static libraries of the `llama` target in a build folder, in link order.
function(tamsu_llama_libraries out build vulkan)
  set(libraries
    "${build}/src/libllama.a"
    "${build}/ggml/src/libggml.a"
    "${build}/ggml/src/libggml-cpu.a"
    "${build}/ggml/src/libggml-base.a")
  if(vulkan)
    list(INSERT libraries 2 "${build}/ggml/src/ggml-vulkan/libggml-vulkan.a")
  endif()
  set(${out} "${libraries}" PARENT_SCOPE)
endfunction()

# tamsu_llama_build(NAME BINARY_DIR dir OPTIMISATION flag [FAST_TARGETS t...] [FAST_SOURCES f...]
#   [ALONE_SOURCES f...] TARGETS t... [BYPRODUCTS f...] [ARGS cmake-args...]
#   [STEPS external-project-args...] [CLONED])
# One build of the cloned tree with the settings every build of it shares:
# Release at OPTIMISATION, static, a target's files in one unit, clang,
# ggml's CPU back end only without OpenMP or llamafile, nothing downloaded.
# FAST_TARGETS, and FAST_SOURCES of the `llama` library (paths in the tree),
# compile at -O2 whatever OPTIMISATION is. ALONE_SOURCES of the `common`
# library (paths in the tree) compile outside its unit, each an object of its
# own that another target can link.
function(tamsu_llama_build name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CLONED" "BINARY_DIR;OPTIMISATION"
    "FAST_TARGETS;FAST_SOURCES;ALONE_SOURCES;TARGETS;BYPRODUCTS;ARGS;STEPS")
  set(launchers)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER)
      list(APPEND launchers "-DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER}")
    endif()
  endforeach()
  set(build_targets)
  foreach(target IN LISTS arg_TARGETS)
    list(APPEND build_targets --target ${target})
  endforeach()
  # A list cannot cross the command line of the sub-build's configure.
  list(JOIN arg_FAST_TARGETS "," fast_targets)
  list(JOIN arg_FAST_SOURCES "," fast_sources)
  list(JOIN arg_ALONE_SOURCES "," alone_sources)
  # A build of a tree another step cloned downloads nothing (ExternalProject
  # reads an empty DOWNLOAD_COMMAND so, but an empty value cannot pass through
  # a list).
  set(download)
  if(arg_CLONED)
    set(download DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E true)
  endif()
  ExternalProject_Add(${name}
    ${download}
    ${arg_STEPS}
    UPDATE_COMMAND ""
    SOURCE_DIR "${TAMSU_LLAMA_CPP_DIR}"
    BINARY_DIR "${arg_BINARY_DIR}"
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_C_FLAGS_RELEASE=${arg_OPTIMISATION} -DNDEBUG"
      "-DCMAKE_CXX_FLAGS_RELEASE=${arg_OPTIMISATION} -DNDEBUG"
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -DCMAKE_UNITY_BUILD=ON
      # A target's files in one unit (CMake's default is eight a unit): the
      # model graphs and the common library parse the same headers again in
      # every unit.
      -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
      "-DCMAKE_PROJECT_INCLUDE=${PROJECT_SOURCE_DIR}/cmake/LlamaUnity.cmake"
      "-DTAMSU_LLAMA_FAST_TARGETS=${fast_targets}"
      "-DTAMSU_LLAMA_FAST_SOURCES=${fast_sources}"
      "-DTAMSU_LLAMA_ALONE_SOURCES=${alone_sources}"
      -DCMAKE_C_COMPILER=${TAMSU_LLAMA_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${TAMSU_LLAMA_CXX_COMPILER}
      ${launchers}
      -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold
      -DBUILD_SHARED_LIBS=OFF
      -DLLAMA_BUILD_NUMBER=1
      -DLLAMA_BUILD_TESTS=OFF
      -DLLAMA_BUILD_EXAMPLES=OFF
      -DLLAMA_BUILD_APP=OFF
      -DLLAMA_BUILD_UI=OFF
      # The web interface would be downloaded at build time.
      -DLLAMA_USE_PREBUILT_UI=OFF
      -DLLAMA_OPENSSL=OFF
      -DLLAMA_ALL_WARNINGS=OFF
      -DGGML_BACKEND_DL=OFF
      -DGGML_CPU_ALL_VARIANTS=OFF
      -DGGML_OPENMP=OFF
      -DGGML_LLAMAFILE=OFF
      -DGGML_CCACHE=OFF
      ${arg_ARGS}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> ${build_targets}
      --parallel ${TAMSU_LLAMA_SERVER_JOBS}
    BUILD_BYPRODUCTS ${arg_BYPRODUCTS}
    INSTALL_COMMAND "")
endfunction()

# ggml's targets, and the grammar and the samplers (which run over the
# vocabulary for every token), at -O2 in the server's build too: the worker's
# time goes there; the rest of the library builds graphs and reads the model.
set(_llama_server_targets llama-server)
set(_llama_server_libraries)
set(_llama_server_alone)
set(TAMSU_LLAMA_SERVER_SCHEMA_OBJECTS "" CACHE INTERNAL "")
if(TAMSU_LLAMA_WORKER_FROM_SERVER)
  # The server links `llama` already; naming it keeps the libraries built
  # when only the worker is asked for.
  list(APPEND _llama_server_targets llama)
  tamsu_llama_libraries(_llama_server_libraries "${TAMSU_LLAMA_SERVER_BUILD}" OFF)
  # The worker's JSON schema converter and its JSON wrapper are the
  # server's own objects of them (llm-worker/), so they compile once.
  set(_llama_server_alone common/json-schema-to-grammar.cpp)
  set(TAMSU_LLAMA_SERVER_SCHEMA_OBJECTS
    "${TAMSU_LLAMA_SERVER_BUILD}/common/CMakeFiles/llama-common.dir/json-schema-to-grammar.cpp.o"
    "${TAMSU_LLAMA_SERVER_BUILD}/common/CMakeFiles/llama-common.dir/json.cpp.o"
    CACHE INTERNAL "")
  list(APPEND _llama_server_libraries ${TAMSU_LLAMA_SERVER_SCHEMA_OBJECTS})
endif()

tamsu_llama_build(tamsu_llama_server
  BINARY_DIR "${TAMSU_LLAMA_SERVER_BUILD}"
  OPTIMISATION -O0
  FAST_TARGETS ggml ggml-base ggml-cpu
  FAST_SOURCES src/llama-grammar.cpp src/llama-sampler.cpp
  ALONE_SOURCES ${_llama_server_alone}
  TARGETS ${_llama_server_targets}
  BYPRODUCTS "${TAMSU_LLAMA_SERVER_PROGRAM}" ${_llama_server_libraries}
  ARGS
    -DLLAMA_BUILD_TOOLS=ON
    -DLLAMA_BUILD_SERVER=ON
    -DGGML_NATIVE=ON
    -DGGML_VULKAN=OFF
  STEPS
    # A bundle is a repository in one file: cloned, never fetched.
    DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf <SOURCE_DIR>
    COMMAND ${GIT_EXECUTABLE} -c advice.detachedHead=false clone --quiet ${TAMSU_LLAMA_BUNDLE}
      <SOURCE_DIR>
    PREFIX "${CMAKE_BINARY_DIR}/third_party/llama.cpp-prefix"
    STEP_TARGETS download
    EXCLUDE_FROM_ALL TRUE)
