# cmake -DDIR=folder -DKEEP=name,name,... -P prune_ggml_backends.cmake
# Removes ggml back ends (libggml-<name>.so) from the folder that are not
# in KEEP, since ggml loads every back end it finds there.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" keep "${KEEP}")
file(GLOB found "${DIR}/libggml-*.so")
foreach(path IN LISTS found)
  get_filename_component(name "${path}" NAME)
  if(NOT name IN_LIST keep AND NOT name MATCHES "^libggml(-base)?\\.so")
    file(REMOVE "${path}")
  endif()
endforeach()
