// Where the real models of the real-model tests are: the folder the
// test-data tool (models/testing/fetch_test_models.py) fills, named by
// TAMSU_TEST_MODELS_DIR (scripts/test.sh sets it).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace tamsu::testing {

// The folder, or empty when the environment names none.
inline std::filesystem::path test_models_dir() {
  const char* cache = std::getenv("TAMSU_TEST_MODELS_DIR");
  return cache != nullptr && cache[0] != '\0' ? std::filesystem::path(cache)
                                              : std::filesystem::path();
}

// The file `relative` of that folder, or empty when there is none.
inline std::filesystem::path test_model_file(const std::filesystem::path& relative) {
  const std::filesystem::path dir = test_models_dir();
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_regular_file(dir / relative, ec)) return {};
  return dir / relative;
}

}  // namespace tamsu::testing
