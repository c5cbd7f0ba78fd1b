/*
 * Exercises the JSONL writer through its public calls: records go in with send_jsonl_record, and
 * the checks look at the counters, the captured warnings or the file left behind. The append runs
 * on another thread, so a test that depends on its progress polls for it first. Tests that read
 * the file let the writer leave its scope beforehand, since releasing the last copy is what drains
 * the queue.
 */
#include "tamsu/recording/jsonl_writer.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls at 5 ms steps, up to 2000 times, so for about ten seconds; the condition is then evaluated
// once more for the verdict.
void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done());
}

TEST(JsonlWriter, StalledWriterDropsAndCountsTheOverflowAndReleaseDrainsTheRest) {
  sealfile::testing::SealedProfile profile;
  const fs::path path = profile.session("s1") / "telemetry.jsonl";
  std::size_t sent = 0;
  {
    auto writer = spawn_jsonl_writer(path, "tamsu-telemetry");
    ASSERT_TRUE(writer) << writer.error().debug();
    // Holding the session folder's lock stalls every append, as a disk that
    // stopped answering would.
    auto lock = sealfile::lock_session_for_path(path);
    ASSERT_TRUE(lock);
    send_jsonl_record(*writer, "{\"n\":0}");
    ++sent;
    // The count falls when the thread receives the record, before the append. Without this wait
    // the first record could still hold a queue slot, and the loop below would overflow one record
    // early.
    wait_until([&] { return writer->queued() == 0; });  // taken, now stuck appending

    for (std::size_t i = 1; i <= kJsonlQueueCapacity; ++i) {
      send_jsonl_record(*writer, "{\"n\":" + std::to_string(i) + "}");
      ++sent;
    }
    EXPECT_EQ(writer->queued(), kJsonlQueueCapacity);
    EXPECT_EQ(writer->dropped(), 0u);
    // The queue is full, so this record is refused and counted at once; it is left out of `sent`
    // because it never reaches the file.
    send_jsonl_record(*writer, "{\"n\":\"the 8193rd pending\"}");
    EXPECT_EQ(writer->dropped(), 1u);
    sealfile::unlock_session_folder(std::move(*lock));
  }  // the last copy goes: its thread writes everything queued, then ends
  // (waited for a moment; a slower one, as under a sanitizer, finishes on
  // its own).
  ASSERT_EQ(runtime::join_late_threads(std::chrono::seconds(20)), 0u);

  auto lines = sealfile::read_record_lines(path);
  ASSERT_TRUE(lines) << lines.error().debug();
  // Record 0 and the 8192 queued behind it make 8193 lines.
  ASSERT_EQ(lines->lines.size(), sent);
  EXPECT_EQ(lines->lines.front(), "{\"n\":0}");
  EXPECT_EQ(lines->lines.back(), "{\"n\":8192}");
  EXPECT_EQ(testing::read_file(path).substr(0, 7), "TSR1 1\n");
}

TEST(JsonlWriter, FailedAppendIsLoggedOnceAndLaterRecordsAreCountedAsDropped) {
  log::Capture capture;
  // Every write to /dev/full fails as a full disk does.
  auto writer = spawn_jsonl_writer("/dev/full", "tamsu-telemetry");
  ASSERT_TRUE(writer) << writer.error().debug();
  send_jsonl_record(*writer, "{\"first\":true}");
  // The warning comes after the channel is closed and the failure flag set, so each of the five
  // sends below is sure to be refused and counted.
  wait_until([&] { return capture.count_containing("append failed") == 1; });
  for (int i = 0; i < 5; ++i) send_jsonl_record(*writer, "{\"later\":true}");
  EXPECT_EQ(writer->dropped(), 5u);
  EXPECT_EQ(capture.count_containing("append failed"), 1);
  const auto records = capture.records();
  for (const auto& record : records) {
    if (record.message.find("append failed") == std::string::npos) continue;
    EXPECT_EQ(record.level, log::Level::Warn);
    EXPECT_EQ(record.message.rfind("full: append failed (", 0), 0u) << record.message;
  }
}

TEST(JsonlWriter, OneTrailingLineFeedIsTakenOffEachRecord) {
  testing::TestFolder folder;
  const fs::path path = folder.root() / "metrics.jsonl";
  {
    auto writer = spawn_jsonl_writer(path, "tamsu-metrics");
    ASSERT_TRUE(writer);
    send_jsonl_record(*writer, "{\"a\":1}\n");
    // One of the two line feeds is taken off and the append adds its own, which leaves the blank
    // line expected below.
    send_jsonl_record(*writer, "{\"b\":2}\n\n");
    send_jsonl_record(*writer, "{\"c\":3}");
  }
  EXPECT_EQ(testing::read_file(path), "{\"a\":1}\n{\"b\":2}\n\n{\"c\":3}\n");
}

TEST(JsonlWriter, DisabledWriterTakesNothing) {
  JsonlWriter writer;
  send_jsonl_record(writer, "{}");
  EXPECT_FALSE(writer.enabled());
  EXPECT_EQ(writer.dropped(), 0u);
  EXPECT_EQ(writer.queued(), 0u);
}

// The file is opened on the caller's thread before the writer thread is created, so the error
// comes back directly.
TEST(JsonlWriter, OpenFailureStartsNothing) {
  testing::TestFolder folder;
  auto writer =
      spawn_jsonl_writer(folder.root() / "missing" / "telemetry.jsonl", "tamsu-telemetry");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind(), syncsafe::IoErrorKind::NotFound);
}

}  // namespace
}  // namespace tamsu::recording
