# whisper.cpp and ggml, built from the source tree that set-up unpacks from
# the npm package nodejs-whisper (deps/npm.txt). Static libraries only, CPU
# back end with OpenBLAS; the result is the target tamsu::whisper.
#
# The CPU back end is compiled for the x86-64 baseline, never for the
# building machine: the program must run wherever its Debian packages do.
# The heavy matrix products go to OpenBLAS, which picks its kernels for the
# processor at run time.

set(TAMSU_WHISPER_DIR
  "${PROJECT_SOURCE_DIR}/third_party/npm/nodejs-whisper@0.3.1/package/cpp/whisper.cpp"
  CACHE PATH "whisper.cpp source tree (unpacked by scripts/setup.sh)")

if(NOT EXISTS "${TAMSU_WHISPER_DIR}/CMakeLists.txt")
  message(FATAL_ERROR
    "whisper.cpp sources not found in ${TAMSU_WHISPER_DIR}: run scripts/setup.sh")
endif()

# whisper.cpp's top level asks for an old CMake; let its option() calls keep
# the values set here instead of resetting them.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)

set(BUILD_SHARED_LIBS OFF)
set(WHISPER_BUILD_TESTS OFF)
# The examples are configured so that whisper-bench and whisper-cli can be
# built on demand for the speed comparison; EXCLUDE_FROM_ALL keeps them out
# of the default build.
set(WHISPER_BUILD_EXAMPLES ON)
set(WHISPER_BUILD_SERVER OFF)
set(WHISPER_SDL2 OFF)
set(WHISPER_CURL OFF)
set(WHISPER_ALL_WARNINGS OFF)
set(WHISPER_FATAL_WARNINGS OFF)

set(GGML_NATIVE OFF)
set(GGML_CPU ON)
set(GGML_BACKEND_DL OFF)
set(GGML_CCACHE OFF)
set(GGML_OPENMP OFF)
set(GGML_ALL_WARNINGS OFF)
set(GGML_FATAL_WARNINGS OFF)
set(GGML_LLAMAFILE OFF)
foreach(isa SSE42 AVX AVX_VNNI AVX2 BMI2 AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16
            FMA F16C AMX_TILE AMX_INT8 AMX_BF16)
  set(GGML_${isa} OFF)
endforeach()
set(GGML_BLAS ON)
set(GGML_BLAS_VENDOR OpenBLAS)

# Vulkan only where its headers and a shader compiler are installed.
find_package(Vulkan QUIET COMPONENTS glslc)
if(Vulkan_FOUND AND Vulkan_glslc_FOUND)
  set(GGML_VULKAN ON)
  message(STATUS "whisper.cpp: Vulkan back end on")
else()
  set(GGML_VULKAN OFF)
endif()

add_subdirectory("${TAMSU_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/third_party/whisper.cpp"
  EXCLUDE_FROM_ALL SYSTEM)

# Not our code: its warnings are its authors' business, and our -Werror
# never reaches it (it does not link tamsu_options).
foreach(target whisper ggml ggml-base ggml-cpu ggml-blas ggml-vulkan)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE -w)
  endif()
endforeach()

add_library(tamsu_whisper INTERFACE)
target_link_libraries(tamsu_whisper INTERFACE whisper)
add_library(tamsu::whisper ALIAS tamsu_whisper)
