#include "tamsu/syncsafe/write_faults.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fault_hook.hpp"
#include "tamsu/logging/capture.hpp"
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

// Writes into open files under the folder fail or hang as a full or
// stalled disk makes them; whole-file writes, other folders and the
// crash-step counting of WriteFaults are left alone.
TEST(AppendFaults, FailsAndHoldsWritesIntoOpenFilesUnderItsFolder) {
  TestDir dir;
  TestDir elsewhere;
  auto track = create_file_retrying(dir / "mic.wav");
  auto other = create_file_retrying(elsewhere / "mic.wav");
  ASSERT_TRUE(track && other);
  testing::AppendFaults disk(dir.path());
  disk.fail_with(IoError::with_message(IoErrorKind::StorageFull, "No space left on device"));
  auto refused = track->write_all(as_bytes("abc"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(fs::file_size(dir / "mic.wav"), 0U);
  EXPECT_TRUE(other->write_all(as_bytes("abc")));
  EXPECT_TRUE(write_atomic(dir / "manifest.json", as_bytes("{}")));
  EXPECT_EQ(disk.writes_failed(), 1U);

  disk.fail_with(std::nullopt);
  disk.stall_for(std::chrono::seconds(10));
  std::atomic<bool> written{false};
  std::thread writer([&] { written = track->write_all(as_bytes("abc")).has_value(); });
  ASSERT_TRUE(disk.wait_for_stalled_write(std::chrono::seconds(5)));
  EXPECT_FALSE(written.load());
  disk.release();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(fs::file_size(dir / "mic.wav"), 3U);
}

// An injector is freed by its owner as soon as its removal returns, while
// a write a stall released may still be on its way out of it: the removal
// waits for the calls inside it to leave.
TEST(AppendFaults, RemovalWaitsForTheWriteStillInsideTheInjector) {
  class Slow final : public detail::FaultInjector {
   public:
    std::optional<IoError> before(detail::FileStep, const fs::path&) override {
      inside = true;
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      inside = false;
      return std::nullopt;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> go{false};
  };
  Slow slow;
  detail::install_fault_injector(&slow);
  std::thread writer([] { (void)detail::injected_fault(detail::FileStep::Write, "/x"); });
  while (!slow.inside) std::this_thread::yield();
  std::atomic<bool> inside_at_removal{true};
  std::thread removal([&] {
    detail::install_fault_injector(nullptr);
    inside_at_removal = slow.inside.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  slow.go = true;
  removal.join();
  writer.join();
  EXPECT_FALSE(inside_at_removal.load());
}

// A flush of the folder a named file was renamed into fails, the first
// `times` of them; the file is in place all the same. Other names and
// folders are flushed as ever.
TEST(FlushFaults, FailsTheFlushAfterANamedRenameOnly) {
  TestDir dir;
  TestDir elsewhere;
  testing::FlushFaults disk(dir.path(), {"manifest.json"}, 1);
  EXPECT_TRUE(write_atomic_synced(dir / "notes.md", as_bytes("n")));
  EXPECT_TRUE(write_atomic_synced(elsewhere / "manifest.json", as_bytes("e")));
  auto written = write_atomic_synced(dir / "manifest.json", as_bytes("{}"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().display().find("injected flush fault"), std::string::npos);
  EXPECT_EQ(file_text(dir / "manifest.json"), "{}") << "renamed into place";
  EXPECT_EQ(disk.flushes_failed(), 1U);
  EXPECT_TRUE(write_atomic_synced(dir / "manifest.json", as_bytes("{ }")));
  EXPECT_EQ(file_text(dir / "manifest.json"), "{ }");
}

// A write whose rename landed and whose folder's flush failed is made: the
// file holds the new bytes, and a warning says so. One whose rename never
// landed keeps its error, as does any whose file does not hold the change.
TEST(FlushFaults, AWriteInPlaceCountsAsMadeOnlyWhenItsBytesReadBack) {
  TestDir dir;
  const fs::path target = dir / "tags.json";
  {
    put_file(target, "old");
    log::Capture cap;
    testing::FlushFaults disk(dir.path(), {"tags.json"}, 1);
    EXPECT_TRUE(write_atomic_synced_or_in_place(target, as_bytes("new")));
    EXPECT_EQ(disk.flushes_failed(), 1U);
    EXPECT_EQ(file_text(target), "new");
    EXPECT_EQ(cap.count_containing("syncsafe: tags.json is in place though"), 1);
  }
  {
    put_file(target, "old");
    log::Capture cap;
    testing::WriteFaults faults(dir.path(), 2);
    auto written = write_atomic_synced_or_in_place(target, as_bytes("new"));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().display().find("injected write fault"), std::string::npos);
    EXPECT_EQ(file_text(target), "old");
    EXPECT_EQ(cap.count_containing("in place though"), 0);
  }
  {
    log::Capture cap;
    EXPECT_FALSE(made_though_failed(target, "a flush failed", [] { return false; }));
    EXPECT_TRUE(made_though_failed(target, "a flush failed", [] { return true; }));
    EXPECT_EQ(cap.count_containing("tags.json is in place though a flush failed"), 1);
  }
}

}  // namespace
}  // namespace tamsu::syncsafe
