# Included after each project() of llama.cpp's tree (cmake/LlamaServer.cmake):
# its targets compile as unity units, less the few files whose file-local
# names clash with a neighbour's or that check they are compiled alone, and
# the targets named in TAMSU_LLAMA_FAST_TARGETS and the library files named
# in TAMSU_LLAMA_FAST_SOURCES compile at -O2.
if(NOT COMMAND _tamsu_llama_unity_skips)
  function(_tamsu_llama_unity_skips)
    set_source_files_properties(
      "${CMAKE_SOURCE_DIR}/src/models/gemma4.cpp" "${CMAKE_SOURCE_DIR}/src/llama-kv-cache-dsv4.cpp"
      DIRECTORY "${CMAKE_SOURCE_DIR}/src" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    set_source_files_properties(
      "${CMAKE_SOURCE_DIR}/ggml/src/ggml-cpu/arch/x86/repack.cpp"
      DIRECTORY "${CMAKE_SOURCE_DIR}/ggml/src" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    # The worker's build (llm-worker/) has the library alone.
    if(LLAMA_BUILD_COMMON)
      set_source_files_properties(
        "${CMAKE_SOURCE_DIR}/common/chat.cpp" "${CMAKE_SOURCE_DIR}/common/json.cpp"
        DIRECTORY "${CMAKE_SOURCE_DIR}/common" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      # Files of `common` another build links as objects of their own
      # (TAMSU_LLAMA_ALONE_SOURCES, paths in the tree).
      string(REPLACE "," ";" alone_sources "${TAMSU_LLAMA_ALONE_SOURCES}")
      foreach(source IN LISTS alone_sources)
        set_source_files_properties("${CMAKE_SOURCE_DIR}/${source}"
          DIRECTORY "${CMAKE_SOURCE_DIR}/common" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
    # Targets built at -O2 whatever the build's level (cmake/LlamaServer.cmake):
    # the option comes after the level on the command line, so it wins.
    string(REPLACE "," ";" fast_targets "${TAMSU_LLAMA_FAST_TARGETS}")
    foreach(target IN LISTS fast_targets)
      if(NOT TARGET ${target})
        message(FATAL_ERROR "llama.cpp has no target ${target} to build at -O2")
      endif()
      set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -O2)
    endforeach()
    # Files of a slow target that run per token, compiled alone at -O2.
    string(REPLACE "," ";" fast_sources "${TAMSU_LLAMA_FAST_SOURCES}")
    foreach(source IN LISTS fast_sources)
      set_source_files_properties("${CMAKE_SOURCE_DIR}/${source}"
        DIRECTORY "${CMAKE_SOURCE_DIR}/src"
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS -O2)
    endforeach()
    if(LLAMA_BUILD_TOOLS)
      set_source_files_properties(
        "${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper.cpp" "${CMAKE_SOURCE_DIR}/tools/mtmd/mtmd-helper-gen.cpp"
        DIRECTORY "${CMAKE_SOURCE_DIR}/tools/mtmd" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _tamsu_llama_unity_skips)
endif()
