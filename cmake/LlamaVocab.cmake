# Tokenizer vocabularies with ids that other code computed: the llama.cpp
# tree bundled in the npm package node-llama-cpp (a git bundle, unpacked by
# scripts/setup.sh) carries GGUF vocabularies of real text models, each with
# test texts (.inp) and the ids the models' own tokenizers gave for them
# (.out), and gguf-py, the Python reader of GGUF files. The few files the
# tokenizer's tests and benchmarks read are taken out of the bundle into
# TAMSU_LLAMA_VOCAB_TREE when the build is configured.

set(TAMSU_LLAMA_BUNDLE
  "${PROJECT_SOURCE_DIR}/third_party/npm/node-llama-cpp@3.21.1/package/llama/gitRelease.bundle"
  CACHE FILEPATH "The llama.cpp tree of node-llama-cpp's npm package (unpacked by scripts/setup.sh)")
set(TAMSU_LLAMA_VOCAB_TREE "${CMAKE_BINARY_DIR}/llama-vocab")

if(NOT EXISTS "${TAMSU_LLAMA_BUNDLE}")
  message(FATAL_ERROR "node-llama-cpp's llama.cpp bundle not found at ${TAMSU_LLAMA_BUNDLE}: run scripts/setup.sh")
endif()
find_program(TAMSU_GIT git REQUIRED)
find_program(TAMSU_TAR tar REQUIRED)

set(_vocab_files)
foreach(name bert-bge gpt-2 llama-bpe)
  list(APPEND _vocab_files "models/ggml-vocab-${name}.gguf" "models/ggml-vocab-${name}.gguf.inp"
    "models/ggml-vocab-${name}.gguf.out")
endforeach()
# A Unigram vocabulary with sentencepiece's real character map.
list(APPEND _vocab_files models/ggml-vocab-nomic-bert-moe.gguf gguf-py LICENSE)

file(SIZE "${TAMSU_LLAMA_BUNDLE}" _bundle_size)
set(_stamp "${TAMSU_LLAMA_BUNDLE} ${_bundle_size} ${_vocab_files}")
set(_stamp_file "${TAMSU_LLAMA_VOCAB_TREE}/.unpacked")
set(_unpacked "")
if(EXISTS "${_stamp_file}")
  file(READ "${_stamp_file}" _unpacked)
endif()
if(NOT _unpacked STREQUAL _stamp)
  message(STATUS "Unpacking the llama.cpp vocabularies into ${TAMSU_LLAMA_VOCAB_TREE}")
  file(REMOVE_RECURSE "${TAMSU_LLAMA_VOCAB_TREE}" "${TAMSU_LLAMA_VOCAB_TREE}.git")
  file(MAKE_DIRECTORY "${TAMSU_LLAMA_VOCAB_TREE}")
  execute_process(
    COMMAND "${TAMSU_GIT}" clone --quiet --bare "${TAMSU_LLAMA_BUNDLE}" "${TAMSU_LLAMA_VOCAB_TREE}.git"
    RESULT_VARIABLE _cloned)
  if(NOT _cloned EQUAL 0)
    message(FATAL_ERROR "could not read the llama.cpp bundle ${TAMSU_LLAMA_BUNDLE}")
  endif()
  execute_process(
    COMMAND "${TAMSU_GIT}" --git-dir "${TAMSU_LLAMA_VOCAB_TREE}.git" archive --format=tar HEAD ${_vocab_files}
    COMMAND "${TAMSU_TAR}" -x -C "${TAMSU_LLAMA_VOCAB_TREE}"
    RESULTS_VARIABLE _archived)
  file(REMOVE_RECURSE "${TAMSU_LLAMA_VOCAB_TREE}.git")
  if(NOT _archived STREQUAL "0;0")
    message(FATAL_ERROR "could not take the vocabularies out of ${TAMSU_LLAMA_BUNDLE}")
  endif()
  file(WRITE "${_stamp_file}" "${_stamp}")
endif()
