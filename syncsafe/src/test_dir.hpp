// Small helpers of the durable-file tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::syncsafe {

using TestDir = ::tamsu::testing::TempDir;

struct FakeClockHolder {
  common::FakeClock clock;
};

// The common fake sleeper on a clock of its own, read in milliseconds: what
// it was asked to wait, and how much time has passed.
class MsSleeper : private FakeClockHolder, public common::FakeSleeper {
 public:
  MsSleeper() : common::FakeSleeper(clock), start_(clock.monotonic_now()) {}
  std::vector<std::uint64_t> sleeps() const {
    std::vector<std::uint64_t> ms;
    for (auto d : requested()) {
      ms.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    }
    return ms;
  }
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - start_)
            .count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

inline void put_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace tamsu::syncsafe
