// The unit that makes the test programs' shared precompiled header
// (tamsu_test_precompiled_headers in cmake/Tamsu.cmake); it holds no code.
