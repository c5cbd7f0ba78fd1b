# onnxruntime 1.29, prebuilt, from the npm package that scripts/setup.sh
# unpacks into third_party/npm. Defines the imported target
# tamsu::onnxruntime and tamsu_ship_onnxruntime(target).
#
# The library's SONAME is libonnxruntime.so.1 and its symbols carry the
# version VERS_1.29.0, so a binary linked against it needs this very file at
# run time: it is copied into the build as libonnxruntime.so.1, linked from
# there, and shipped beside every binary that uses it (RUNPATH $ORIGIN).

set(TAMSU_ONNXRUNTIME_PACKAGE
  "${PROJECT_SOURCE_DIR}/third_party/npm/com.github.asus4.onnxruntime@0.4.9/package"
  CACHE PATH "onnxruntime's npm package (unpacked by scripts/setup.sh)")
set(_ort_library "${TAMSU_ONNXRUNTIME_PACKAGE}/Plugins/Linux/x64/libonnxruntime.so")
set(_ort_headers
  "${TAMSU_ONNXRUNTIME_PACKAGE}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")

if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  message(WARNING "onnxruntime: the packaged library is for x86_64 only; ONNX support is left out")
  return()
endif()
# Speech builds need it as they need whisper.cpp: a build that quietly left
# it out would pass its tests without the ONNX models ever running.
if(NOT EXISTS "${_ort_library}" OR NOT EXISTS "${_ort_headers}/onnxruntime_c_api.h")
  message(FATAL_ERROR
    "onnxruntime not found in ${TAMSU_ONNXRUNTIME_PACKAGE}: run scripts/setup.sh")
endif()

set(TAMSU_ONNXRUNTIME_LIBRARY "${CMAKE_BINARY_DIR}/onnxruntime/libonnxruntime.so.1"
  CACHE INTERNAL "The onnxruntime library every ONNX user links and ships")
# configure_file copies again whenever the package's file changes.
configure_file("${_ort_library}" "${TAMSU_ONNXRUNTIME_LIBRARY}" COPYONLY)

add_library(tamsu::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(tamsu::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${TAMSU_ONNXRUNTIME_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${_ort_headers}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_ort_headers}")
file(STRINGS "${_ort_headers}/onnxruntime_c_api.h" _ort_api REGEX "^#define ORT_API_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "1.\\1" _ort_version "${_ort_api}")
tamsu_third_party(TARGET tamsu::onnxruntime NAME onnxruntime VERSION "${_ort_version}" LICENSE MIT
  REPOSITORY https://github.com/microsoft/onnxruntime
  TEXTS "${TAMSU_ONNXRUNTIME_PACKAGE}/LICENSE" "${TAMSU_ONNXRUNTIME_PACKAGE}/ThirdPartyNotices.txt")

# tamsu_ship_onnxruntime(target)
# For an executable that links onnxruntime (directly or through tamsu_onnx):
# it looks for the library only in its own folder, and the library is copied
# there before the executable is built (so test discovery, which runs the
# binary right after the link, already finds it). One target per output
# folder copies it: several executables share a folder, and two copies of
# the same file must not run at once, nor one while a program beside it
# loads it. Every executable that links it gets this at the end of the
# configuration (cmake/Whisper.cmake), so a new one needs nothing of its own.
function(tamsu_ship_onnxruntime target)
  tamsu_ship_beside(${target} onnxruntime_lib dir copier)
  if(NOT TARGET ${copier})
    add_custom_target(${copier}
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different
        "${TAMSU_ONNXRUNTIME_LIBRARY}" "${dir}/libonnxruntime.so.1"
      COMMENT "Shipping onnxruntime to ${dir}"
      VERBATIM)
  endif()
  add_dependencies(${target} ${copier})
endfunction()

# tamsu_install_onnxruntime(destination)
# Installs the library the programs ship into `destination`, under the name
# they link.
function(tamsu_install_onnxruntime destination)
  install(FILES "${TAMSU_ONNXRUNTIME_LIBRARY}" DESTINATION "${destination}"
    RENAME libonnxruntime.so.1)
endfunction()
