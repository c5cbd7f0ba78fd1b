/*
 * Takes one pair of candidate files through missing, present, blank and unreadable states and
 * checks which of them supplies the id. The steps build on each other's files, so their order
 * matters.
 */
#include "tamsu/sealfile/machine_id.hpp"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ReadMachineId, TakesTheFirstReadableFileTrimmed) {
  tamsu::testing::TempDir dir;
  const fs::path first = dir / "etc-machine-id";
  const fs::path second = dir / "dbus-machine-id";
  const std::vector<fs::path> files = {first, second};

  EXPECT_EQ(read_machine_id_from(files), "") << "neither file";

  put(second, "  0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(read_machine_id_from(files), "0123456789abcdef0123456789abcdef")
      << "the second file stands in for a missing first";

  put(first, "\n");
  EXPECT_EQ(read_machine_id_from(files), "") << "an empty first file is the id";

  put(first, "fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(read_machine_id_from(files), "fedcba9876543210fedcba9876543210");

  // The file has to be removed before a folder can take its name. The folder exists but has no
  // text to read, so the search moves on to the second file written earlier.
  fs::remove(first);
  fs::create_directory(first);
  EXPECT_EQ(read_machine_id_from(files), "0123456789abcdef0123456789abcdef")
      << "a first that cannot be read";
}

}  // namespace
}  // namespace tamsu::sealfile
