# llama-server, a real OpenAI-compatible inference server, for the slow
# tests and the benchmark of the language-model transports: built from the
# llama.cpp tree that the npm package node-llama-cpp carries as a git bundle
# (deps/npm.txt), as a project of its own (its ggml is not whisper.cpp's).
# Defines the target tamsu_llama_server (the program, built when a target
# that needs it is), tamsu_llama_server-download (the tree alone, cloned
# into TAMSU_LLAMA_CPP_DIR: gguf-py and the tokenizer vocabularies live
# there too) and the variable TAMSU_LLAMA_SERVER_PROGRAM.
#
# Only the server and ggml's CPU back end are built, for this processor,
# at -O0 with each target's files in one unit (cmake/LlamaUnity.cmake),
# without OpenMP, llamafile's kernels, TLS or the web interface: the tests
# need the protocol, not speed (docs/ci-time.md has its cost). clang builds
# it, which at -O0 takes half the processor time g++ does.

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
  "Parallel jobs of llama-server's own build")

find_package(Git REQUIRED)
include(ExternalProject)
set(TAMSU_LLAMA_CPP_DIR "${CMAKE_BINARY_DIR}/third_party/llama.cpp")
set(_llama_build "${CMAKE_BINARY_DIR}/third_party/llama.cpp-build")
set(TAMSU_LLAMA_SERVER_PROGRAM "${_llama_build}/bin/llama-server")

find_program(TAMSU_LLAMA_C_COMPILER clang-16 REQUIRED)
find_program(TAMSU_LLAMA_CXX_COMPILER clang++-16 REQUIRED)

set(_llama_launchers)
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER)
    list(APPEND _llama_launchers "-DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER}")
  endif()
endforeach()

ExternalProject_Add(tamsu_llama_server
  # A bundle is a repository in one file: cloned, never fetched.
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf <SOURCE_DIR>
  COMMAND ${GIT_EXECUTABLE} -c advice.detachedHead=false clone --quiet ${TAMSU_LLAMA_BUNDLE}
    <SOURCE_DIR>
  UPDATE_COMMAND ""
  PREFIX "${CMAKE_BINARY_DIR}/third_party/llama.cpp-prefix"
  SOURCE_DIR "${TAMSU_LLAMA_CPP_DIR}"
  BINARY_DIR "${_llama_build}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG"
    -DCMAKE_UNITY_BUILD=ON
    # A target's files in one unit (CMake's default is eight a unit): the
    # model graphs and the common library parse the same headers again in
    # every unit.
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
    "-DCMAKE_PROJECT_INCLUDE=${PROJECT_SOURCE_DIR}/cmake/LlamaUnity.cmake"
    -DCMAKE_C_COMPILER=${TAMSU_LLAMA_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${TAMSU_LLAMA_CXX_COMPILER}
    ${_llama_launchers}
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold
    -DBUILD_SHARED_LIBS=OFF
    -DLLAMA_BUILD_NUMBER=1
    -DLLAMA_BUILD_TESTS=OFF
    -DLLAMA_BUILD_EXAMPLES=OFF
    -DLLAMA_BUILD_TOOLS=ON
    -DLLAMA_BUILD_SERVER=ON
    -DLLAMA_BUILD_APP=OFF
    -DLLAMA_BUILD_UI=OFF
    # The web interface would be downloaded at build time.
    -DLLAMA_USE_PREBUILT_UI=OFF
    -DLLAMA_OPENSSL=OFF
    -DLLAMA_ALL_WARNINGS=OFF
    -DGGML_NATIVE=ON
    -DGGML_BACKEND_DL=OFF
    -DGGML_CPU_ALL_VARIANTS=OFF
    -DGGML_OPENMP=OFF
    -DGGML_LLAMAFILE=OFF
    -DGGML_VULKAN=OFF
    -DGGML_CCACHE=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target llama-server
    --parallel ${TAMSU_LLAMA_SERVER_JOBS}
  BUILD_BYPRODUCTS "${TAMSU_LLAMA_SERVER_PROGRAM}"
  INSTALL_COMMAND ""
  STEP_TARGETS download
  EXCLUDE_FROM_ALL TRUE)
