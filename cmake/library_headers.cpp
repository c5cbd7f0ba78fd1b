// The unit that makes the libraries' shared precompiled header
// (_tamsu_library_precompiled_headers in cmake/Tamsu.cmake); it holds no
// code.
