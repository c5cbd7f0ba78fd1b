#include "tamsu/syncsafe/write_faults.hpp"

#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "test_dir.hpp"

namespace tamsu::syncsafe {
namespace {

namespace fs = std::filesystem;

TEST(WriteFaults, FailsTheNthStepUnderItsFolderAndNothingElse) {
  TestDir dir;
  TestDir elsewhere;
  const fs::path target = dir / "keys.vault.json";
  put_file(target, "old");

  // An atomic write is two steps: the temporary sibling's write, the rename.
  for (std::size_t n : {1u, 2u}) {
    testing::WriteFaults faults(dir.path(), n);
    ASSERT_TRUE(write_atomic(elsewhere / "other", as_bytes("x")).has_value());
    auto written = write_atomic(target, as_bytes("new"));
    ASSERT_FALSE(written.has_value()) << n;
    EXPECT_NE(written.error().display().find("injected write fault"), std::string::npos);
    EXPECT_TRUE(faults.fired());
    EXPECT_EQ(faults.steps(), n);
    EXPECT_EQ(file_text(target), "old");
    EXPECT_EQ(names_in(dir.path()).size(), 1u) << "the temporary sibling is removed";
  }

  {
    // Steps after the Nth fail too, as none would run after a crash.
    testing::WriteFaults faults(dir.path(), 1);
    EXPECT_FALSE(write_atomic(target, as_bytes("new")).has_value());
    EXPECT_FALSE(write_atomic(target, as_bytes("new")).has_value());
    EXPECT_EQ(faults.steps(), 2u);
  }

  testing::WriteFaults faults(dir.path(), 3);
  ASSERT_TRUE(write_atomic(target, as_bytes("new")).has_value());
  EXPECT_FALSE(faults.fired());
  EXPECT_EQ(faults.steps(), 2u);
  EXPECT_EQ(file_text(target), "new");
}

TEST(WriteFaults, RemovedWhenItGoes) {
  TestDir dir;
  { testing::WriteFaults faults(dir.path(), 1); }
  EXPECT_TRUE(write_atomic(dir / "file", as_bytes("x")).has_value());
}

}  // namespace
}  // namespace tamsu::syncsafe
