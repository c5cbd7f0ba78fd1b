/*
 * Runs finish_phone_session on session folders made in a temporary sealed profile, with fake
 * services that note their calls. The tests compare the stages reported, the services run, the log
 * and the manifest's finalized stamp. Two of them also pass the folders to the orphan scan, to
 * show which sessions a later start would take up. The last one puts the default encoder back and
 * has ffprobe measure the result.
 */
#include "tamsu/finalize/phone_finish.hpp"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "finalize_fixtures.hpp"
#include "tamsu/finalize/recovery.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/speech_audio.hpp"

namespace tamsu::finalize {
namespace {

using namespace fixtures;

// The services a finishing calls, each recording that it ran and answering
// as the case says.
struct FakeServices {
  bool dedup_fails = false;
  bool summary_fails = false;
  bool chapters_skip = false;
  // Runs inside the dedup stage, before its answer, so that a case can change the folder between
  // stage 3 and the check ahead of stage 4.
  std::function<void()> after_dedup;
  std::vector<std::string> ran;

  // The lambdas hold a pointer to this object, so it must outlive the services it hands out. They
  // read the flags when called. Services not replaced here keep their defaults.
  FinalizeServices services() {
    FinalizeServices s = default_finalize_services();
    s.build_opus = [this](const fs::path&, const records::SessionManifest&,
                          std::uint32_t kbps) -> std::expected<std::uint64_t, StepError> {
      // The bitrate goes into the record, so that "opus 24" also checks the rate
      // finish_phone_session passes. No file is written; the size returned is only a number for
      // the log.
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
      // A skip is a successful answer, not an error. Its reason is empty, so the expected log line
      // ends right after the colon and space.
      if (chapters_skip) return ChaptersResult{0, true, ""};
      return ChaptersResult{3, false, ""};
    };
    return s;
  }
};

TEST(PhoneFinish, EachStageRunsAndReportsDespiteTheFailuresBefore) {
  // The defaults describe a run where all goes well, and a case sets only what differs.
  struct Case {
    std::string name;
    bool manifest = true;
    bool dedup_fails = false;
    bool rerender_fails = false;
    bool summary_fails = false;
    bool chapters_skip = false;
    bool removed_after_dedup = false;
    // The stages reported to the progress callback, which can be more than the services that ran:
    // without a manifest stage 2 is still reported, but no "opus 24" follows.
    std::vector<int> stages;
    std::vector<std::string> ran;
    std::string log;
  };
  const std::vector<std::string> all = {"opus 24", "dedup", "summary tamsu-9", "chapters"};
  // In the removal case dedup deletes the folder yet succeeds, and so does the re-render. The
  // check before stage 4 then ends the run, so the callback has seen only 2 and 3. When dedup
  // alone fails, the successful re-render carries the run on to the end.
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
    // Only the manifest goes. The folder stays, so the later stages still start.
    if (!c.manifest) fs::remove(folder / "manifest.json");
    FakeServices fake;
    fake.dedup_fails = c.dedup_fails;
    fake.summary_fails = c.summary_fails;
    fake.chapters_skip = c.chapters_skip;
    if (c.removed_after_dedup) fake.after_dedup = [&] { fs::remove_all(folder); };
    std::vector<int> stages;
    // Must exist before the run, whose log lines it counts below.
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
      // No process is reported as running the app, so the empty result below does not rest on an
      // owner that is still alive.
      ports.pid_runs_this_app = [](std::uint32_t) { return false; };
      ports.mem_available = [] { return std::optional<std::uint64_t>(8ull << 30); };
      EXPECT_TRUE(scan_orphan_sessions(sessions, ports).empty());
    }
  }
}

// A phone recording that came without a transcript, whose finish and
// re-render both fail, is left unfinished (shown as still processing). The
// next start's orphan scan takes it up and finalizes it as it would a
// desktop recording, when it was recorded within the scan's month; an
// older one stays unfinished.
TEST(PhoneFinish, ATranscriptNeitherFinishedNorRenderedLeavesItToTheNextStartsScan) {
  sealfile::testing::SealedProfile profile;
  const fs::path sessions = profile.root() / "sessions";
  // The two sessions lie on either side of the age limit: this one is 600 seconds old at kNow, the
  // other 60 seconds past kOrphanMaxAgeSeconds.
  const fs::path recent = make_session(sessions, {.id = "tamsu-9", .created_at = kNow - 600});
  const fs::path old =
      make_session(sessions, {.id = "tamsu-10", .created_at = kNow - kOrphanMaxAgeSeconds - 60});
  for (const auto& [folder, id] : {std::pair{recent, "tamsu-9"}, std::pair{old, "tamsu-10"}}) {
    FakeServices fake;
    fake.dedup_fails = true;
    // With no progress callback nothing asks for a stop: the run ends after stage 3 because dedup
    // and the re-render both failed, before the stamp.
    finish_phone_session(
        folder, id, fake.services(),
        [](const fs::path&, const std::string&) -> std::expected<void, std::string> {
          return std::unexpected("no transcript");
        },
        nullptr);
    EXPECT_FALSE(manifest_of(folder).finalized_at_unix_seconds) << id;
  }
  // Set to kNow, the instant the creation times were counted back from, so that the ages come out
  // as intended.
  common::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  ScanPorts ports;
  ports.clock = &clock;
  ports.machine_id = "0123456789abcdef0123456789abcdef";
  ports.pid_runs_this_app = [](std::uint32_t) { return false; };
  ports.mem_available = [] { return std::optional<std::uint64_t>(8ull << 30); };
  EXPECT_EQ(scan_orphan_sessions(sessions, ports), std::vector<std::string>{"tamsu-9"});
  // The session taken up is marked interrupted in its manifest, while the one past the limit is
  // left unmarked.
  EXPECT_TRUE(manifest_of(recent).interrupted);
  EXPECT_FALSE(manifest_of(old).interrupted);
}

TEST(PhoneFinish, AStopAskedForEndsTheRunBeforeThatStage) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder =
      make_session(profile.root() / "sessions", {.id = "tamsu-9", .created_at = kNow - 600});
  FakeServices fake;
  // Stages 2 and 3 are allowed and 4 is refused. The missing renderer does not end the run
  // earlier, because dedup succeeded.
  finish_phone_session(folder, "tamsu-9", fake.services(), nullptr,
                       [](std::uint8_t stage) { return stage < 4; });
  EXPECT_EQ(fake.ran, (std::vector<std::string>{"opus 24", "dedup"}));
  EXPECT_FALSE(manifest_of(folder).finalized_at_unix_seconds);
}

// The recorder's own encoder makes the phone session's meeting.opus: one
// channel of Opus at the phone's 24 kbit/s, as ffprobe (Debian's ffmpeg)
// reads the file once opened.
TEST(PhoneFinish, TheAudioIsCompressedByTheRecordersEncoder) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder =
      make_session(profile.root() / "sessions", {.id = "tamsu-9", .created_at = kNow - 600});
  // A phone recording made in a room: its one chunk is speech.
  auto speech = tamsu::testing::synthesize_speech(
      profile.outside(),
      "Good morning everyone. Let us go through the release plan, the open bugs and who takes "
      "the customer call on Thursday. The build is green again since yesterday, and the "
      "installer is ready for a last review before we send it out to the first customers.");
  ASSERT_TRUE(speech) << speech.error();
  std::vector<std::int16_t> samples;
  // Scales floating-point samples to 16 bits, dropping the fraction: 0.5 becomes 16383.
  for (float x : *speech) samples.push_back(static_cast<std::int16_t>(x * 32767.0F));
  ASSERT_TRUE(sealfile::write_session_file_atomic({folder / "chunks/0001/mic.wav", samples}));
  auto handle = recording::load_session_manifest(folder);
  ASSERT_TRUE(handle);
  // Saved before the run, because finish_phone_session loads the manifest from the folder itself.
  ASSERT_TRUE(recording::update_session_manifest(*handle, [&](records::SessionManifest& m) {
    m.recording_kind = "phone_room";
    // Gives the chunk the length of its new audio in whole seconds: 168000 samples at 16000 a
    // second count as 10, not 10.5. The exact length is compared with ffprobe's further down.
    m.chunks.at(0).ended_at_unix_seconds =
        m.chunks.at(0).started_at_unix_seconds + static_cast<std::int64_t>(samples.size() / 16000);
  }));

  FakeServices fake;
  FinalizeServices services = fake.services();
  // Undoes the fake for this one service. The transcript, summary and chapters stay faked, so the
  // test depends on the encoder alone.
  services.build_opus = default_finalize_services().build_opus;
  log::Capture capture;
  finish_phone_session(folder, "tamsu-9", services, nullptr, nullptr);
  ASSERT_TRUE(fs::exists(folder / "meeting.opus"));
  // The size logged must be that of the file as it lies on disk, still sealed.
  EXPECT_EQ(capture.count(fmt::format("sync: meeting.opus for tamsu-9 ({} bytes)",
                                      fs::file_size(folder / "meeting.opus"))),
            1);
  // Sealed like every file of the session: opened into a plain copy.
  auto opened = sealfile::read_session_file(folder / "meeting.opus");
  ASSERT_TRUE(opened);
  // An Ogg file begins with these four bytes, so finding others shows that the stored file is not
  // the plain audio.
  EXPECT_NE(read_text(folder / "meeting.opus").substr(0, 4), "OggS");
  const fs::path plain = profile.outside() / "meeting.opus";
  write_text(plain, std::string(opened->begin(), opened->end()));
  // The output options leave bare key=value lines without section markers, which is the form the
  // loop below splits.
  const auto probe = tamsu::testing::run_program_capturing(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels:format=duration,size",
       "-of", "default=noprint_wrappers=1", plain.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  std::map<std::string, std::string> found;
  std::istringstream lines(probe.output);
  // "channels=1" is stored as "1" under "channels". A key that ffprobe did not print reads back as
  // an empty string, so the comparisons on it fail.
  for (std::string line; std::getline(lines, line);)
    if (auto at = line.find('='); at != std::string::npos)
      found[line.substr(0, at)] = line.substr(at + 1);
  EXPECT_EQ(found["codec_name"], "opus") << probe.output;
  EXPECT_EQ(found["channels"], "1") << probe.output;
  const double duration = std::stod(found["duration"]);
  EXPECT_NEAR(duration, static_cast<double>(samples.size()) / 16000, 0.05) << probe.output;
  // Variable rate: this speech with its pauses averages 20.6 kbit/s at 24
  // (the Ogg pages and headers included), where the neighbouring rates the
  // encoder takes give 17.6 (20) and 26.6 (32).
  const double kbps = std::stod(found["size"]) * 8 / duration / 1000;
  // The bounds lie between the measured rate and its neighbours: 17.6 falls below 19.0 and 26.6
  // above 23.5, so encoding at either neighbouring setting fails the test.
  EXPECT_GT(kbps, 19.0) << probe.output;
  EXPECT_LT(kbps, 23.5) << probe.output;
}

}  // namespace
}  // namespace tamsu::finalize
