#include "tamsu/finalize/phone_finish.hpp"

#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/finalize/recovery.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::finalize {
namespace {

using namespace fixtures;

// The services a finishing calls, each recording that it ran and answering
// as the case says.
struct FakeServices {
  bool dedup_fails = false;
  bool summary_fails = false;
  bool chapters_skip = false;
  std::function<void()> after_dedup;
  std::vector<std::string> ran;

  FinalizeServices services() {
    FinalizeServices s = default_finalize_services();
    s.build_opus = [this](const fs::path&, const records::SessionManifest&,
                          std::uint32_t kbps) -> std::expected<std::uint64_t, StepError> {
      ran.push_back("opus " + std::to_string(kbps));
      return 1234;
    };
    s.dedup = [this](const std::string&, const fs::path&) -> std::expected<void, StepError> {
      ran.push_back("dedup");
      if (after_dedup) after_dedup();
      if (dedup_fails) return std::unexpected("no words");
      return {};
    };
    s.summarize =
        [this](const FinalizeRequest& r) -> std::expected<records::SessionSummary, StepError> {
      ran.push_back("summary " + r.session_id);
      if (summary_fails) return std::unexpected("no provider");
      return records::SessionSummary{};
    };
    s.chapters = [this](const FinalizeRequest&) -> std::expected<ChaptersResult, StepError> {
      ran.push_back("chapters");
      if (chapters_skip) return ChaptersResult{0, true, ""};
      return ChaptersResult{3, false, ""};
    };
    return s;
  }
};

TEST(PhoneFinish, EachStageRunsAndReportsDespiteTheFailuresBefore) {
  struct Case {
    std::string name;
    bool manifest = true;
    bool dedup_fails = false;
    bool rerender_fails = false;
    bool summary_fails = false;
    bool chapters_skip = false;
    bool removed_after_dedup = false;
    std::vector<int> stages;
    std::vector<std::string> ran;
    std::string log;
  };
  const std::vector<std::string> all = {"opus 24", "dedup", "summary tamsu-9", "chapters"};
  const std::vector<Case> cases = {
      {.name = "all succeed",
       .stages = {2, 3, 4, 5},
       .ran = all,
       .log = "sync: 3 chapters for tamsu-9"},
      {.name = "no manifest",
       .manifest = false,
       .stages = {2, 3, 4, 5},
       .ran = {"dedup", "summary tamsu-9", "chapters"},
       .log = "sync: meeting.opus for tamsu-9: manifest unreadable"},
      {.name = "dedup fails",
       .dedup_fails = true,
       .stages = {2, 3, 4, 5},
       .ran = all,
       .log = "sync: finishing the transcript for tamsu-9: no words"},
      {.name = "dedup and re-render fail",
       .dedup_fails = true,
       .rerender_fails = true,
       .stages = {2, 3},
       .ran = {"opus 24", "dedup"},
       .log = "sync: transcript.md for tamsu-9: nothing to render"},
      {.name = "summary fails",
       .summary_fails = true,
       .stages = {2, 3, 4, 5},
       .ran = all,
       .log = "sync: summary for tamsu-9: no provider"},
      {.name = "chapters skip",
       .chapters_skip = true,
       .stages = {2, 3, 4, 5},
       .ran = all,
       .log = "sync: chapters skipped for tamsu-9: "},
      {.name = "removed after the transcript",
       .removed_after_dedup = true,
       .stages = {2, 3},
       .ran = {"opus 24", "dedup"},
       .log = "sync: tamsu-9 was removed while it was finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sealfile::testing::SealedProfile profile;
    const fs::path sessions = profile.root() / "sessions";
    const fs::path folder = make_session(sessions, {.id = "tamsu-9", .created_at = kNow - 600});
    if (!c.manifest) fs::remove(folder / "manifest.json");
    FakeServices fake;
    fake.dedup_fails = c.dedup_fails;
    fake.summary_fails = c.summary_fails;
    fake.chapters_skip = c.chapters_skip;
    if (c.removed_after_dedup) fake.after_dedup = [&] { fs::remove_all(folder); };
    std::vector<int> stages;
    log::Capture capture;
    finish_phone_session(
        folder, "tamsu-9", fake.services(),
        [&](const fs::path&, const std::string&) -> std::expected<void, std::string> {
          if (c.rerender_fails) return std::unexpected("nothing to render");
          return {};
        },
        [&](std::uint8_t stage) {
          stages.push_back(stage);
          return true;
        });
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(fake.ran, c.ran);
    EXPECT_EQ(capture.count(c.log), 1);
    if (c.name == "all succeed") {
      EXPECT_TRUE(manifest_of(folder).finalized_at_unix_seconds);
      // Finished: the next start's orphan scan leaves it alone.
      common::FakeClock clock;
      ScanPorts ports;
      ports.clock = &clock;
      ports.machine_id = "0123456789abcdef0123456789abcdef";
      ports.pid_runs_this_app = [](std::uint32_t) { return false; };
      ports.mem_available = [] { return std::optional<std::uint64_t>(8ull << 30); };
      EXPECT_TRUE(scan_orphan_sessions(sessions, ports).empty());
    }
  }
}

TEST(PhoneFinish, AStopAskedForEndsTheRunBeforeThatStage) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder =
      make_session(profile.root() / "sessions", {.id = "tamsu-9", .created_at = kNow - 600});
  FakeServices fake;
  finish_phone_session(folder, "tamsu-9", fake.services(), nullptr,
                       [](std::uint8_t stage) { return stage < 4; });
  EXPECT_EQ(fake.ran, (std::vector<std::string>{"opus 24", "dedup"}));
  EXPECT_FALSE(manifest_of(folder).finalized_at_unix_seconds);
}

// The recorder's own encoder makes the phone session's meeting.opus.
TEST(PhoneFinish, TheAudioIsCompressedByTheRecordersEncoder) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder =
      make_session(profile.root() / "sessions", {.id = "tamsu-9", .created_at = kNow - 600});
  FakeServices fake;
  FinalizeServices services = fake.services();
  services.build_opus = default_finalize_services().build_opus;
  log::Capture capture;
  finish_phone_session(folder, "tamsu-9", services, nullptr, nullptr);
  ASSERT_TRUE(fs::exists(folder / "meeting.opus"));
  EXPECT_EQ(capture.count(fmt::format("sync: meeting.opus for tamsu-9 ({} bytes)",
                                      fs::file_size(folder / "meeting.opus"))),
            1);
  // Sealed like every file of the session: read back through the recorder.
  auto decoded = recording::decode_meeting_opus(folder / "meeting.opus");
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_GT(decoded->samples.size(), 0u);
}

}  // namespace
}  // namespace tamsu::finalize
