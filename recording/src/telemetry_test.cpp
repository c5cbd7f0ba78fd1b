/*
 * Pins down the telemetry file of a recording session: the JSON text of its events, the host facts
 * in its header, the trim of a cut session and the opening of its writer. The event tests compare
 * whole lines with literals, so member order and number format are fixed along with the values.
 * The trim tests feed one set of lines through a plain file and through a sealed one and expect
 * the same lines back. The last tests append to a file that lacks its final line feed and open one
 * in a folder that does not exist.
 */
#include "tamsu/recording/telemetry.hpp"

#include <sched.h>

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/time.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

// The OS, the architecture and the sample rate are not set here, so the expected text also fixes
// their defaults. An absent optional is written as null and an empty fallback list as [], so those
// members stay in the line.
TEST(TelemetryRecord, HeaderOfARecordingWithoutLiveTranscription) {
  HostInfo host;
  host.app_version = "0.1.0";
  host.build_sha = "abc123";
  host.os_version = "12";
  host.cpu_model = "Test CPU";
  host.logical_cores = 8;
  RecordingInfo recording;
  recording.session_id = "tamsu-1700000000";
  recording.session_start_wall_ms = 1700000000000;
  recording.live_mode = "off";
  recording.mic_device = "alsa_input.usb";
  recording.system_device = "alsa_output.pci";
  EXPECT_EQ(write_telemetry_event(1700000000123, TelemetryHeader{host, recording}),
            R"({"v":1,"wall_ms":1700000000123,"kind":"header","app_version":"0.1.0",)"
            R"("build_sha":"abc123","os":"linux","os_version":"12","arch":"x86_64",)"
            R"("cpu_model":"Test CPU","logical_cores":8,"physical_cores":null,)"
            R"("session_id":"tamsu-1700000000","session_start_wall_ms":1700000000000,)"
            R"("live_mode":"off","engine":null,"fallbacks":[],"mic_device":"alsa_input.usb",)"
            R"("system_device":"alsa_output.pci","sample_rate":16000})");

  recording.live_mode = "realtime";
  recording.engine = EngineInfo{"whisper", "base.en"};
  recording.fallbacks = {EngineInfo{"apple", "default"}};
  // The rest of the line was compared above, so only the two members that live transcription
  // changes are searched for.
  const std::string live = write_telemetry_event(1, TelemetryHeader{host, recording});
  EXPECT_NE(live.find(R"("engine":{"engine":"whisper","model":"base.en"},)"
                      R"("fallbacks":[{"engine":"apple","model":"default"}])"),
            std::string::npos);
}

TEST(TelemetryRecord, EachKindInItsMemberOrderWithShortestFloats) {
  // JSON has no NaN, so the expected text has null in its place. The value 0.1f must come out as
  // 0.1, not as the longer digits it shows once widened to double, and 250.0f keeps its ".0".
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    TelemetryEvent event;
    std::string line;
  } cases[] = {
      {TelemetryAnchor{records::Track::System, 1500},
       R"({"v":1,"wall_ms":7,"kind":"anchor","track":"system","audio_ms":1500})"},
      {TelemetryWords{records::Track::Mic,
                      "whisper",
                      {{"Hi", 0, 300, 1700000000001}, {"there", 300, 700, std::nullopt}}},
       R"({"v":1,"wall_ms":7,"kind":"words","track":"mic","engine":"whisper",)"
       R"("words":[["Hi",0,300,1700000000001],["there",300,700,null]]})"},
      {TelemetryDecode{records::Track::Mic, "whisper", 3000, 500, {120, 90}, 250},
       R"({"v":1,"wall_ms":7,"kind":"decode","track":"mic","engine":"whisper","decoded_ms":3000,)"
       R"("step_ms":500,"cost_ms":[120,90],"backlog_ms":250})"},
      {TelemetryResult{records::Track::System, "whisper", 4000, 4200, true, 9},
       R"({"v":1,"wall_ms":7,"kind":"result","track":"system","engine":"whisper",)"
       R"("audio_end_ms":4000,"fed_ms":4200,"final":true,"words":9})"},
      {TelemetryProc{nan, 0.1f, 23, {{"tamsu-live", 12.5f}, {"tamsu-metrics", 0.1f}}},
       R"({"v":1,"wall_ms":7,"kind":"proc","cpu_pct":null,"rss_mb":0.1,"threads":23,)"
       R"("thread_cpu":[["tamsu-live",12.5],["tamsu-metrics",0.1]]})"},
      {TelemetryProc{101.5f, 250.0f, std::nullopt, {}},
       R"({"v":1,"wall_ms":7,"kind":"proc","cpu_pct":101.5,"rss_mb":250.0,"threads":null,"thread_cpu":[]})"},
      {TelemetryStage{"diarizing"}, R"({"v":1,"wall_ms":7,"kind":"stage","stage":"diarizing"})"},
      {TelemetryEnd{4}, R"({"v":1,"wall_ms":7,"kind":"end","dropped":4})"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_telemetry_event(7, c.event), c.line);
}

// Five seconds before the epoch would be -5000 ms; the result is held at 0.
TEST(TelemetryRecord, WallTimeBeforeTheEpochIsZero) {
  common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(telemetry_wall_ms(clock), 0);
  common::FakeClock later;
  EXPECT_EQ(telemetry_wall_ms(later), common::unix_millis(later.wall_now()));
}

TEST(TelemetryRecord, HostInfoComesFromThisMachine) {
  const HostInfo host = gather_host_info("1.2.3", "deadbeef");
  EXPECT_EQ(host.app_version, "1.2.3");
  EXPECT_EQ(host.os, "linux");
  EXPECT_GE(host.logical_cores, 1u);
  EXPECT_LE(host.logical_cores, std::thread::hardware_concurrency());
  // The physical count is optional, so a machine that does not report it still passes.
  if (host.physical_cores) {
    EXPECT_GE(*host.physical_cores, 1u);
    EXPECT_LE(*host.physical_cores, std::thread::hardware_concurrency());
  }
}

// Logical cores are those the process may run on, not those the machine
// has: a container or `taskset` limits them while the physical count stays.
TEST(TelemetryRecord, LogicalCoresFollowTheAffinityMask) {
  // Process id 0 means the calling thread. Its mask is saved first, because the test narrows it
  // and has to put it back.
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const HostInfo before = gather_host_info("1", "x");
  // Looks for the lowest CPU the mask allows, since CPU 0 may not be among them: with CPUs 2 and 3
  // allowed, the loop stops at 2.
  std::size_t first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const HostInfo pinned = gather_host_info("1", "x");
  // The old mask goes back before the results are compared, so the tests that follow on this
  // thread are not held to one CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned.logical_cores, 1u);
  EXPECT_EQ(pinned.physical_cores, before.physical_cores);
}

// The telemetry file of a cut session: what the trim keeps and how.
constexpr std::string_view kHeader =
    R"({"v":1,"wall_ms":5,"kind":"header","app_version":"0.1.0","x":  1.50})";
constexpr std::string_view kStage = R"({"v":1,"wall_ms":6,"kind":"stage","stage":"done"})";
// The spaces in this line, like the spaces and the "1.50" in the header, would be lost if the trim
// parsed and rewrote it. They show that lines without words are copied as they stand.
constexpr std::string_view kEnd = R"({ "v":1, "wall_ms":7, "kind":"end", "dropped":0 })";
// Each entry tries one rule at a cut of 60000 ms. "keep" starts at 59999 and stays although it
// ends after the cut; "cut" starts exactly at 60000 and goes. A negative start, a fractional
// start, an entry with too few members and one that is no array go too. "early" has no wall time
// and still stays.
constexpr std::string_view kWords =
    R"({"v":1,"wall_ms":8,"kind":"words","track":"mic","engine":"whisper","words":[)"
    R"(["keep",59999,60100,100],["cut",60000,60300,101],["neg",-5,1,null],["frac",1.5,2,null],)"
    R"(["one"],"flat",["early",10,20]]})";
// Its only word starts at 70000, so nothing is left of it and the whole line goes.
constexpr std::string_view kAllLate =
    R"({"v":1,"wall_ms":9,"kind":"words","track":"system","engine":"w","words":[["late",70000,70001,null]]})";
// A words line that was empty from the start goes as well.
constexpr std::string_view kNoWords = R"({"v":1,"wall_ms":9,"kind":"words","words":[]})";
// A line that lost words is written anew, with its members sorted by name, so "engine" comes first
// and "v" moves behind "track". The kept words have their old order and form.
constexpr std::string_view kTrimmedWords =
    R"({"engine":"whisper","kind":"words","track":"mic","v":1,"wall_ms":8,)"
    R"("words":[["keep",59999,60100,100],["early",10,20]]})";

// The input of both trim tests. "[1,2]" is valid JSON but no event object, and the trim has to let
// it through.
std::vector<std::string> cut_session_lines() {
  return {std::string(kHeader),
          std::string(kWords),
          std::string(kAllLate),
          std::string(kNoWords),
          "[1,2]",
          std::string(kStage),
          std::string(kEnd)};
}
// Five of the seven lines remain: the two words lines without a word before the cut are gone, and
// the others keep their order.
const std::vector<std::string> kAfterTrim = {std::string(kHeader), std::string(kTrimmedWords),
                                             "[1,2]", std::string(kStage), std::string(kEnd)};
// A record a crash cut off in the middle of its object.
constexpr std::string_view kTorn = R"({"v":1,"wall_ms":10,"kind":"words","words":[["x",1,)";

TEST(TelemetryTrim, PlainFileKeepsWordsBeforeTheCutAndOtherLinesByteForByte) {
  testing::TestFolder folder;
  std::string text;
  for (const std::string& line : cut_session_lines()) text += line + "\n";
  // Unlike "[1,2]" this does not parse, so it is dropped even though its line feed is there. The
  // torn record after it has neither a line feed nor a closed object.
  text += "not json\n";
  text += std::string(kTorn);
  testing::write_file(folder.root() / "telemetry.jsonl", text);

  auto trimmed = trim_telemetry_at_cut(folder.root(), 60000);
  ASSERT_TRUE(trimmed) << trimmed.error().debug();
  std::string expected;
  for (const std::string& line : kAfterTrim) expected += line + "\n";
  EXPECT_EQ(testing::read_file(folder.root() / "telemetry.jsonl"), expected);
}

TEST(TelemetryTrim, SealedFileIsTrimmedAndStaysSealed) {
  sealfile::testing::SealedProfile profile;
  const fs::path session = profile.session("s1");
  const fs::path path = session / "telemetry.jsonl";
  {
    // The appender lives only in this block, so it is gone before the file's bytes are read and
    // cut below.
    auto appender = sealfile::open_record_file_append(path);
    ASSERT_TRUE(appender) << appender.error().debug();
    for (const std::string& line : cut_session_lines()) {
      ASSERT_TRUE(sealfile::append_record_line(*appender, std::string_view(line)));
    }
    const std::string torn = R"({"v":1,"kind":"torn","pad":")" + std::string(100, 'x') + "\"}";
    ASSERT_TRUE(sealfile::append_record_line(*appender, std::string_view(torn)));
  }
  // A crash cut the last sealed line short: it has lost its line feed and
  // more than half of its text, at a length Base64 still decodes.
  std::string text = testing::read_file(path);
  // With the final line feed gone, rfind finds the one before the last line, so last_start is
  // where that line begins.
  text.pop_back();
  const std::size_t last_start = text.rfind('\n') + 1;
  std::size_t keep = (text.size() - last_start) / 2;
  // Base64 text comes in groups of four characters, so the length is rounded down: a line of 131
  // characters gives 65, then 64.
  keep -= keep % 4;
  text.resize(last_start + keep);
  testing::write_file(path, text);

  auto trimmed = trim_telemetry_at_cut(session, 60000);
  ASSERT_TRUE(trimmed) << trimmed.error().debug();
  // The file must still open with the sealed format's first line; a trim that wrote plain text
  // would start with a brace.
  EXPECT_EQ(testing::read_file(path).substr(0, 7), "TSR1 1\n");
  auto lines = sealfile::read_record_lines(path);
  ASSERT_TRUE(lines) << lines.error().debug();
  EXPECT_EQ(lines->lines, kAfterTrim);
}

// A missing file counts as success, and the trim must not create one.
TEST(TelemetryTrim, SessionWithoutTheFileIsLeftAlone) {
  testing::TestFolder folder;
  ASSERT_TRUE(trim_telemetry_at_cut(folder.root(), 60000));
  EXPECT_FALSE(fs::exists(folder.root() / "telemetry.jsonl"));
}

TEST(TelemetryStageAppend, StagesGoThroughTheSessionsOneWriter) {
  testing::TestFolder folder;
  common::FakeClock clock;
  // The expected text below has a line feed between this header and the stage, so the writer has
  // to end the open line before it appends. Otherwise both records would share one line.
  testing::write_file(folder.root() / "telemetry.jsonl", std::string(kHeader));  // no line feed
  {
    // Finalization: no recorder holds the file, so the stages get a writer
    // of their own.
    TelemetryWriter writer = open_telemetry(folder.root());
    ASSERT_TRUE(writer.enabled());
    append_telemetry_stage(writer, "diarizing", clock);
  }  // dropping the writer writes what it queued
  EXPECT_EQ(testing::read_file(folder.root() / "telemetry.jsonl"),
            std::string(kHeader) + "\n" +
                write_telemetry_event(common::unix_millis(clock.wall_now()),
                                      TelemetryStage{"diarizing"}) +
                "\n");
}

TEST(TelemetryOpen, OpenFailureWarnsAndRecordsNothing) {
  testing::TestFolder folder;
  // Set up before the writer is opened, so that the warning is caught.
  log::Capture capture;
  // The folder "gone" was never created. The failure comes back as a writer that is not enabled,
  // not as an error the caller must handle.
  TelemetryWriter writer = open_telemetry(folder.root() / "gone");
  EXPECT_FALSE(writer.enabled());
  // Matches only the fixed end of the message, as the reason before it depends on the system, and
  // wants it exactly once.
  EXPECT_EQ(capture.count_containing("); this session records none"), 1);
}

}  // namespace
}  // namespace tamsu::recording
