/*
 * Exercises the progress reports against real files in temporary folders. Tables of cases pin the
 * progress arithmetic and the exact text, with a fake clock supplying a constant update time. Two
 * tests run the real bleed thread, one stopped before its first period ends and one left to write;
 * the rest cover a reporter without a folder and status files that do not load.
 */
#include "tamsu/finalize/status.hpp"

#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::finalize {
namespace {

namespace fs = std::filesystem;
using fixtures::read_text;
using fixtures::write_text;

TEST(StatusReports, TranscribeProgressByChunks) {
  testing::TempDir dir;
  common::FakeClock clock;
  struct Case {
    std::uint64_t done, total;
    const char* file;
  };
  // 0 of 0 takes the path without a division and stays at 0.15; 8 of 8 reaches the upper end, 0.15
  // + 0.45 = 0.6.
  const Case cases[] = {
      {0, 0,
       R"({"stage":"transcribing","progress":0.15,"message":"transcribed 0/0 chunks","updated_at_unix":1773479523})"},
      {4, 8,
       R"({"stage":"transcribing","progress":0.375,"message":"transcribed 4/8 chunks","updated_at_unix":1773479523})"},
      {8, 8,
       R"({"stage":"transcribing","progress":0.6,"message":"transcribed 8/8 chunks","updated_at_unix":1773479523})"},
  };
  for (const Case& c : cases) {
    report_transcribe_progress(dir.path(), c.done, c.total, clock);
    EXPECT_EQ(read_text(dir.path() / "finalize.status.json"), c.file);
  }
}

TEST(StatusReports, BleedProgressCountsFinishedChunkFiles) {
  testing::TempDir dir;
  common::FakeClock clock;
  const fs::path chunk = dir.path() / "chunks" / "0001";
  fs::create_directories(chunk);
  struct Case {
    std::vector<fs::path> chunks;
    std::size_t expected;
    bool denoise;
    bool aec_file, dn_file;
    const char* message;
    float progress;
  };
  // In the second case one of two expected files exists, hence 0.125. The last lists one folder
  // twice, so its single file counts as two against one expected.
  const Case cases[] = {
      // A session without chunks: nothing to count, nothing done.
      {{}, 1, false, false, false, "removing speaker bleed (0%)", 0.10f},
      {{chunk}, 2, true, true, false, "removing speaker bleed (50%)", 0.125f},
      // More files than expected: capped.
      {{chunk, chunk}, 1, false, true, false, "removing speaker bleed (100%)", 0.15f},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so files left by the previous case would be counted again.
    // Removing a file that is not there is no error.
    fs::remove(chunk / "mic_aec.wav");
    fs::remove(chunk / "mic_dn.wav");
    if (c.aec_file) write_text(chunk / "mic_aec.wav", "x");
    if (c.dn_file) write_text(chunk / "mic_dn.wav", "x");
    write_bleed_progress({c.chunks, c.expected, c.denoise, dir.path(), {}, &clock});
    auto status = load_finalize_status(dir.path());
    // Ends the test here if nothing loaded, because the lines below dereference the status.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->stage, "echo-cancelling");
    EXPECT_EQ(status->message, c.message);
    EXPECT_FLOAT_EQ(status->progress, c.progress);
  }
}

TEST(StatusReports, ABleedReporterStoppedEarlyWritesNothing) {
  testing::TempDir dir;
  BleedProgressParams params;
  params.session_dir = dir.path();
  // Far longer than the test runs, so stop() has to wake the waiting thread; if it did not, the
  // join would block for an hour.
  params.period = std::chrono::hours(1);
  BleedReporter reporter(params);
  reporter.stop();
  EXPECT_FALSE(fs::exists(dir.path() / "finalize.status.json"));
}

TEST(StatusReports, ABleedReporterWritesEveryPeriod) {
  testing::TempDir dir;
  BleedProgressParams params;
  params.session_dir = dir.path();
  params.period = std::chrono::milliseconds(5);
  BleedReporter reporter(params);
  // Waits for the file to appear instead of sleeping a fixed time; the deadline keeps a reporter
  // that never writes from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(dir.path() / "finalize.status.json") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Joins the thread, so no write is under way when the file is read. With no chunk folders set,
  // the count stays at 0%.
  reporter.stop();
  EXPECT_EQ(load_finalize_status(dir.path())->message, "removing speaker bleed (0%)");
}

TEST(StatusReports, AStageWithoutAFolderOnlyReachesTheSink) {
  testing::TempDir dir;
  std::vector<FinalizeProgress> seen;
  {
    // The sink holds a reference to seen, which is declared outside the block and so outlives the
    // reporter.
    StageReporter stages(std::nullopt, [&](const FinalizeProgress& p) { seen.push_back(p); });
    stages.enter("summarizing", 0.8f);
  }
  EXPECT_EQ(seen, (std::vector<FinalizeProgress>{{"summarizing", 0.8f, std::nullopt}}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(finalize_progress_json(seen[0]),
            R"({"stage":"summarizing","progress":0.8,"message":null})");
}

TEST(StatusReports, UnreadableStatusLoadsAsNone) {
  testing::TempDir dir;
  EXPECT_FALSE(load_finalize_status(dir.path()).has_value());
  // The file now exists but names "stage" twice, which must load as none just like the missing
  // file above.
  write_text(dir.path() / "finalize.status.json",
             R"({"stage":"x","stage":"y","progress":1,"updated_at_unix":1})");
  EXPECT_FALSE(load_finalize_status(dir.path()).has_value());
}

}  // namespace
}  // namespace tamsu::finalize
