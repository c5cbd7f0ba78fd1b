/*
 * Exercises the session export end to end: sealed session folders are built in a temporary
 * profile, exported as Markdown, Opus or WAV, and the result is compared byte for byte or by its
 * error text. Helpers write session parts through the sealing layer, while exported files are read
 * back raw, so a comparison with plain text also shows that the output is unsealed. The fixture's
 * profile and fake clock are shared by the helpers and most tests. Tests that write use a sibling
 * folder of the profile as destination, since the export refuses paths inside the profile itself.
 */
#include "tamsu/sessions/export.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tamsu/recording/compress.hpp"
#include "tamsu/records/chapters.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;

// Reads the raw bytes without unsealing, so a sealed file shows its sealed form here. A failed
// read gives a marker text, which makes a comparison fail with a readable message instead of
// dereferencing an empty result.
std::string file_text(const fs::path& path) {
  auto bytes = syncsafe::read_retrying(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

// A failed ASSERT in a void helper leaves only the helper: the calling test is marked as failed
// but runs on.
void put(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

// Writes a manifest whose length is carried by a single chunk. With recorded_ms at 0 no chunk is
// added, and the exported document then shows the start without a length.
void put_manifest(const fs::path& folder, std::optional<std::string> title, std::int64_t created,
                  std::uint64_t recorded_ms) {
  records::SessionManifest manifest;
  manifest.session_id = folder.filename();
  manifest.title = std::move(title);
  manifest.created_at_unix_seconds = created;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  if (recorded_ms > 0) {
    // The WAV paths named here are never created; the export takes the length from the sample
    // counts alone.
    records::ChunkManifest chunk;
    chunk.index = 1;
    chunk.mic_wav_relative = "chunks/0001/mic.wav";
    chunk.system_wav_relative = "chunks/0001/system.wav";
    // At 16000 Hz a millisecond is 16 samples, so 45'000 ms becomes 720'000 samples, which the
    // export turns back into "45 s".
    chunk.mic_samples = recorded_ms * 16;
    chunk.system_samples = chunk.mic_samples;
    manifest.chunks.push_back(chunk);
  }
  auto bytes = records::encode_session_manifest_pretty(manifest);
  ASSERT_TRUE(bytes);
  put(folder / "manifest.json", *bytes);
}

// 2024-03-05 14:07 at UTC+2.
constexpr std::int64_t kMarchFifth = 1709640420;

// Fixture with a profile of its own and a clock fixed at UTC+2, so that expected local times do
// not depend on the machine's time zone.
class ExportTest : public ::testing::Test {
 protected:
  ExportTest() { clock_.set_utc_offset(std::chrono::hours(2)); }
  fs::path sessions() const { return profile_.root() / "sessions"; }
  // A sibling of the profile root, named after it, and so a permitted destination. The path is
  // only computed: tests that put files there themselves create the folder first, others leave
  // that to the export.
  fs::path outside() const {
    return profile_.root().parent_path() / (profile_.root().filename().string() + "-out");
  }
  // Runs before the members are destroyed, so profile_ can still supply the path. A folder that
  // was never created is no error for remove_all, and links inside it are removed without touching
  // what they lead to.
  void TearDown() override { fs::remove_all(outside()); }

  // A sealed session with a meeting.opus of a 440 Hz stereo tone.
  fs::path session_with_audio(const std::string& id, double seconds = 0.5) {
    // The default 0.5 s gives 8000 frames, which become 16000 interleaved samples because each
    // value is pushed once for the left and once for the right channel.
    const fs::path folder = profile_.session(id);
    std::vector<std::int16_t> samples;
    const auto frames = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t i = 0; i < frames; ++i) {
      const auto value = static_cast<std::int16_t>(
          8000 * std::sin(static_cast<double>(i) * 2 * M_PI * 440 / 16000));
      samples.push_back(value);
      samples.push_back(value);
    }
    const fs::path target = folder / "meeting.opus";
    const fs::path temp = folder / "meeting.opus.tmp";
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(recording::encode_ogg_opus(samples, 2, 16000, 24, temp, target));
    // The encoder leaves its output at the temporary path; this rename is what makes it the
    // session's meeting.opus.
    fs::rename(temp, target);
    return folder;
  }

  sealfile::testing::SealedProfile profile_;
  common::FakeClock clock_;
};

TEST_F(ExportTest, AnUntitledSessionIsNamedByItsLocalStartAndLength) {
  const fs::path folder = profile_.session("s1");
  // 65 * 60'000 ms is 65 minutes, shown as "1 h 5 min". Without a title the start time serves as
  // heading and still appears in the line below it.
  put_manifest(folder, std::nullopt, kMarchFifth, 65 * 60'000);
  EXPECT_EQ(export_session_markdown(folder, clock_),
            "# 2024-03-05 14:07\n\n2024-03-05 14:07 \u00b7 1 h 5 min\n");
}

// A start a phone's manifest may name beyond the years the clock's
// nanosecond time points reach (1677 to 2262) still has its date.
TEST_F(ExportTest, AStartBeyondTheClocksYearsStillHasItsDate) {
  // Both sums are 10:30 UTC on the first of January, and the clock's two hours make that 12:30.
  // The negative value also covers a start before 1970.
  const struct {
    std::int64_t created;
    const char* heading;
  } cases[] = {
      {10'413'792'000 + 37'800, "# 2300-01-01 12:30\n\n2300-01-01 12:30\n"},
      {-11'676'096'000 + 37'800, "# 1600-01-01 12:30\n\n1600-01-01 12:30\n"},
  };
  for (const auto& c : cases) {
    const fs::path folder = profile_.session("s1");
    put_manifest(folder, std::nullopt, c.created, 0);
    EXPECT_EQ(export_session_markdown(folder, clock_), c.heading) << c.created;
  }
}

TEST_F(ExportTest, TheProcessTimeZoneGivesTheLocalDate) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XXX-2", 1);
  ::tzset();
  // In a POSIX TZ string the sign is reversed, so "XXX-2" means two hours ahead of UTC and the
  // result matches the one from the fake clock.
  const fs::path folder = profile_.session("s1");
  put_manifest(folder, std::nullopt, kMarchFifth, 0);
  // A non-fatal check, so the test goes on to restore the time zone for the tests that follow in
  // this process. An unset TZ is restored as unset, which is not the same as an empty one.
  EXPECT_EQ(export_session_markdown(folder, common::real_clock()),
            "# 2024-03-05 14:07\n\n2024-03-05 14:07\n");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(ExportTest, EveryPartInItsPlace) {
  const fs::path folder = profile_.session("s1");
  put_manifest(folder, "  Weekly sync \n", kMarchFifth, 45'000);
  // The first heading is dropped in favour of the section's own "## Summary", and "# Next" moves
  // down one level to stay below the document title. CRLF line ends come out as LF.
  put(folder / "summary.md", "# Summary of the call\r\n\r\nWe agreed.\r\n# Next\r\nShip it.");
  records::SessionChapters chapters;
  // A blank description leaves the chapter without the colon: "Intro" ends after its name, while
  // "Plan" is followed by ": Greetings".
  chapters.chapters = {{" Intro ", "00:05", "  "}, {"Plan", "01:10", "Greetings"}};
  put(folder / "chapters.json", records::serialize_session_chapters(chapters));
  put(folder / "notes.md", "\n# Mine\n  ");
  // Typed runs come before annotations, even where the annotation is earlier: the note at 65000
  // ms, shown as 1:05, stands ahead of the one at 5000 ms, shown as 0:05.
  put(folder / "notes.json", R"({"runs":[{"text":"call Bo\n","stamp_ms":65000}],)"
                             R"("annotations":[{"at_ms":5000,"speaker":"Ana","text":"good"}]})");
  put(folder / "transcript.md", "# Transcript\n\n**Ana**: hi\n\n");
  EXPECT_EQ(export_session_markdown(folder, clock_),
            "# Weekly sync\n\n"
            "2024-03-05 14:07 \u00b7 45 s\n\n"
            "## Summary\n\nWe agreed.\n## Next\nShip it.\n\n"
            "## Chapters\n\n- [00:05] **Intro**\n- [01:10] **Plan**: Greetings\n\n"
            "## Notes\n\n## Mine\n\n[1:05] Note: call Bo\n\n[0:05] Note on Ana: good\n\n"
            "## Transcript\n\n**Ana**: hi\n");
}

// Titles, chapters and a phone's notes are plain text: whatever they hold
// shows as written and opens no heading, rule, link, HTML or emphasis.
TEST_F(ExportTest, PlainTextsComeOutAsTextNotStructure) {
  const fs::path folder = profile_.session("s1");
  // A title has to stay on one line, so its line break becomes a space; the "#" after it is
  // escaped all the same.
  put_manifest(folder, "Plan <b>v2</b>\n# not a heading *now* #", kMarchFifth, 0);
  records::SessionChapters chapters;
  chapters.chapters = {{"[a](javascript:x)", "00:05", "snake_case\n---"}};
  put(folder / "chapters.json", records::serialize_session_chapters(chapters));
  // Each line of a run becomes a note of its own with the run's stamp, whereas an annotation's
  // line breaks turn into spaces. Either way "---" ends up behind other text on its line, where
  // Markdown does not take it for a rule, so it needs no escape.
  put(folder / "notes.json",
      R"({"runs":[{"text":"# heading\n<script>alert(1)</script>\n[x](javascript:alert(1))\n---\n",)"
      R"("stamp_ms":65000}],"annotations":[{"at_ms":5000,"speaker":"Ana_`x`",)"
      R"("text":"ok\n---\n# big\r\n~~gone~~ C:\\temp &amp;"}]})");
  const fs::path saved = outside() / "export.md";
  ASSERT_TRUE(
      save_text_to_path(profile_.root(), saved, export_session_markdown(folder, clock_).value()));
  // Escaping the square brackets is enough to break a link, so the parentheses stay as they are.
  // The single backslash of the decoded JSON text C:\temp is doubled, or Markdown could take it
  // for an escape.
  EXPECT_EQ(file_text(saved),
            "# Plan \\<b>v2\\</b> \\# not a heading \\*now\\* \\#\n\n"
            "2024-03-05 14:07\n\n"
            "## Chapters\n\n- [00:05] **\\[a\\](javascript:x)**: snake\\_case ---\n\n"
            "## Notes\n\n"
            "[1:05] Note: \\# heading\n\n"
            "[1:05] Note: \\<script>alert(1)\\</script>\n\n"
            "[1:05] Note: \\[x\\](javascript:alert(1))\n\n"
            "[1:05] Note: ---\n\n"
            "[0:05] Note on Ana\\_\\`x\\`: ok --- \\# big \\~\\~gone\\~\\~ C:\\\\temp \\&amp;\n");
}

TEST_F(ExportTest, UnusableFilesAreLeftOut) {
  const fs::path folder = profile_.session("s1");
  // Without a manifest there is neither title nor start, so the fixed heading is the whole
  // document.
  EXPECT_EQ(export_session_markdown(folder, clock_), "# Recording\n");
  put(folder / "chapters.json", "not json");
  put(folder / "notes.md", " \n\t");
  put(folder / "transcript.md", "\n");
  // A summary that holds only its title still counts as present: the title is stripped and the
  // section heading remains with nothing below it. Blank notes and a blank transcript lose their
  // headings too.
  put(folder / "summary.md", "# Only a title");
  EXPECT_EQ(export_session_markdown(folder, clock_), "# Recording\n\n## Summary\n");
}

// A part that is there but cannot be taken as text fails the export, named,
// instead of the document going out without it.
TEST_F(ExportTest, AFileThatCannotBeReadFailsTheExport) {
  const struct {
    const char* file;
    const char* text;
    bool cut_short;  // the sealed file loses its last bytes
    const char* message;
  } cases[] = {
      {"transcript.md", "**Ana**: caf\xe9 \xff\xfe", false, "read transcript.md: not UTF-8 text"},
      {"notes.md", "caf\xe9", false, "read notes.md: not UTF-8 text"},
      {"summary.md", "We agreed on the plan.", true, "read summary.md: sealed data did not"},
  };
  for (const auto& c : cases) {
    const fs::path folder = profile_.session("s1");
    put_manifest(folder, "Weekly", kMarchFifth, 45'000);
    // A readable summary is in place for each case, so the file written next is the one that
    // fails. In the last case that write replaces this summary.
    put(folder / "summary.md", "We agreed.");
    put(folder / c.file, c.text);
    if (c.cut_short) fs::resize_file(folder / c.file, fs::file_size(folder / c.file) - 8);
    const auto exported = export_session_markdown(folder, clock_);
    ASSERT_FALSE(exported) << c.file << ": " << *exported;
    EXPECT_EQ(exported.error().kind, SessionError::Kind::Io) << c.file;
    // Compared as a prefix, because the unsealing error carries on after the words given in the
    // table.
    EXPECT_TRUE(exported.error().text.starts_with(c.message)) << exported.error().text;
    // Cleared so that a bad file does not outlive its case: the unreadable transcript.md would
    // otherwise still be there when notes.md is tried.
    fs::remove_all(folder);
  }
}

TEST(ExportText, DurationsHeadingsAndTitles) {
  // Values are cut, not rounded: 999 ms is "0 s" and 3'599'999 ms is "59 min". Seconds are dropped
  // from one minute on, and minutes are shown after hours even when 0.
  const std::pair<std::uint64_t, const char*> durations[] = {
      {999, "0 s"},          {45'000, "45 s"},         {60'000, "1 min"},
      {3'599'999, "59 min"}, {3'600'000, "1 h 0 min"}, {7'200'000, "2 h 0 min"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(format_export_duration(ms), text) << ms;
  // Nothing recorded gives no text at all, unlike a recording shorter than a second.
  EXPECT_EQ(format_export_duration(0), std::nullopt);

  // Only hashes at the start of a line and followed by a space count as a heading. Six stay six,
  // the deepest level Markdown has, so "##### Deep" and "###### Six" end up on the same level. The
  // final line break is not kept.
  EXPECT_EQ(demote_markdown_headings("# Intro\r\n##### Deep\n###### Six\n#tag\n ## x\n#\n"),
            "## Intro\n###### Deep\n###### Six\n#tag\n ## x\n#");
  EXPECT_EQ(strip_markdown_title("\n  # Title\nbody"), "body");
  EXPECT_EQ(strip_markdown_title("# Title"), "");
  // "#Tag" has no space after the hash and so is text, not a title; only the white space before it
  // goes.
  EXPECT_EQ(strip_markdown_title("  #Tag\nx"), "#Tag\nx");
}

TEST(ExportWav, HeaderAndLimit) {
  // Four samples of two bytes give 8 data bytes after the 44-byte header. The RIFF size leaves out
  // its first 8 bytes, hence 36 + 8. As stereo, a frame is 4 bytes, and 16000 frames a second make
  // 64000 bytes.
  const std::int16_t samples[] = {1, -2, 3, -4};
  auto wav = build_wav_16k(2, samples);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u + 8u);
  auto u32 = [&](std::size_t at) {
    return (*wav)[at] | ((*wav)[at + 1] << 8) | ((*wav)[at + 2] << 16) | ((*wav)[at + 3] << 24);
  };
  auto u16 = [&](std::size_t at) { return (*wav)[at] | ((*wav)[at + 1] << 8); };
  EXPECT_EQ(std::string(wav->begin(), wav->begin() + 4), "RIFF");
  EXPECT_EQ(u32(4), 8u + 36u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 2);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u16(32), 4);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(u32(40), 8u);
  EXPECT_EQ((*wav)[46], 0xFE);  // -2, little-endian
  EXPECT_EQ((*wav)[47], 0xFF);
  std::span<const std::int16_t> too_long(samples, kMaxWavSamples + 1);  // never read
  EXPECT_EQ(build_wav_16k(1, too_long), std::nullopt);
}

TEST_F(ExportTest, TheOpusExportOfASealedSessionIsItsPlaintext) {
  const fs::path folder = session_with_audio("s1");
  // Makes sure the source really is sealed on disk; otherwise a plain copy would pass the
  // comparison below.
  ASSERT_EQ(file_text(folder / "meeting.opus").substr(0, 4), "TSS1");
  auto source = resolve_playback_audio_path(sessions(), folder.filename().string());
  ASSERT_TRUE(source) << source.error().text;
  // Neither "a" nor "b" exists yet, so the export has to create the missing parent folders.
  const fs::path out = outside() / "a" / "b" / "meeting.opus";
  auto done = export_session_audio_file({profile_.root(), *source, AudioExportFormat::Opus, out});
  ASSERT_TRUE(done) << done.error().text;
  auto plain = sealfile::read_session_file(folder / "meeting.opus");
  ASSERT_TRUE(plain);
  EXPECT_EQ(file_text(out), std::string(plain->begin(), plain->end()));
  EXPECT_EQ(file_text(out).substr(0, 4), "OggS");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ExportTest, TheWavExportIsSixteenKilohertzSixteenBit) {
  // Long enough for the samples to be written in several blocks.
  const fs::path folder = session_with_audio("s1", 3.0);
  const fs::path out = outside() / "meeting.wav";
  // Under this mask a file created with the usual mode 0666 would be readable by everyone, so the
  // owner-only check below shows that the export sets the mode itself. The mask belongs to the
  // whole process and is put back before any assertion can leave the test.
  const mode_t old_mask = ::umask(022);
  auto done = export_session_audio_file(
      {profile_.root(), folder / "meeting.opus", AudioExportFormat::Wav, out});
  ::umask(old_mask);
  ASSERT_TRUE(done) << done.error().text;
  auto decoded = recording::decode_meeting_opus(folder / "meeting.opus");
  ASSERT_TRUE(decoded);
  const std::string wav = file_text(out);
  ASSERT_EQ(wav.size(), 44 + decoded->samples.size() * 2);
  // The in-memory builder serves as reference for the file written in blocks, so a lost or
  // repeated block would show up as a difference.
  const auto whole = build_wav_16k(decoded->channels, decoded->samples);
  ASSERT_TRUE(whole);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both files, which are far too large
  // to read.
  EXPECT_TRUE(wav == std::string(whole->begin(), whole->end())) << "every sample as decoded";
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<unsigned char>(wav[22]), 2);  // channels
  // Plain char may be signed: 16000 is 0x3E80, and its low byte 0x80 would turn negative without
  // the cast.
  EXPECT_EQ(static_cast<unsigned char>(wav[24]) | (static_cast<unsigned char>(wav[25]) << 8),
            16000);
  EXPECT_EQ(static_cast<unsigned char>(wav[34]), 16);  // bits
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ExportTest, DestinationsInsideTheProfileAreRefused) {
  const fs::path folder = session_with_audio("s1");
  fs::create_directories(outside());
  fs::create_directory_symlink(sessions(), outside() / "to-sessions");
  // The link's target does not exist, yet writing through the link would create it inside the
  // session.
  fs::create_symlink(sessions() / "s1" / "new.opus", outside() / "dangling.opus");
  fs::create_directories(profile_.root() / "models");
  // Paths must be judged by where the system would take them. "to-sessions/../settings.json" looks
  // like a file beside the link, but the link is followed before "..", which leads to the profile
  // root. The second value is the folder the message names: "sessions" for anything below it,
  // "profile" for the rest.
  const std::pair<fs::path, const char*> refused[] = {
      {sessions() / "s1" / "copy.opus", "sessions"},
      {outside() / "to-sessions" / "copy.opus", "sessions"},
      {profile_.root() / "models" / ".." / "sessions" / "copy.opus", "sessions"},
      {outside() / "to-sessions" / ".." / "settings.json", "profile"},
      {outside() / "dangling.opus", "sessions"},
      {profile_.root() / "settings.json", "profile"},
  };
  for (const auto& [destination, where] : refused) {
    auto done = export_session_audio_file(
        {profile_.root(), folder / "meeting.opus", AudioExportFormat::Opus, destination});
    ASSERT_FALSE(done) << destination;
    EXPECT_EQ(done.error().text,
              std::string("export into the ") + where + " folder refused: " + destination.string());
    auto saved = save_text_to_path(profile_.root(), destination, "x");
    EXPECT_FALSE(saved) << destination;
  }
  // A refusal has to come before anything is created, so none of the targets may exist, not even
  // as an empty file.
  EXPECT_FALSE(fs::exists(sessions() / "s1" / "copy.opus"));
  EXPECT_FALSE(fs::exists(sessions() / "s1" / "new.opus"));
  EXPECT_FALSE(fs::exists(profile_.root() / "settings.json"));
  // A sibling of the profile is fine.
  EXPECT_TRUE(save_text_to_path(profile_.root(), outside() / "notes.md", "x"));
}

// A sessions folder kept on another disk through a link: the folder it
// leads to is the sessions folder, however the destination names it.
TEST_F(ExportTest, ASessionsFolderThatIsALinkIsRefusedWhereItLeads) {
  const fs::path source = session_with_audio("s1") / "meeting.opus";
  // A second profile, separate from the fixture's, so that its sessions entry can be a link. The
  // audio still comes from the fixture's profile.
  const fs::path profile = outside() / "profile";
  const fs::path elsewhere = outside() / "disk" / "sessions";
  fs::create_directories(profile);
  fs::create_directories(elsewhere / "s2");
  fs::create_directory_symlink(elsewhere, profile / "sessions");
  for (const fs::path& destination : {elsewhere / "s2" / "meeting.opus", elsewhere / "copy.opus"}) {
    auto done = export_session_audio_file({profile, source, AudioExportFormat::Opus, destination});
    ASSERT_FALSE(done) << destination;
    EXPECT_EQ(done.error().text,
              "export into the sessions folder refused: " + destination.string());
    EXPECT_FALSE(save_text_to_path(profile, destination, "x")) << destination;
    EXPECT_FALSE(fs::exists(destination)) << destination;
  }
  // Only the folder the link leads to is off limits; the one above it remains a valid destination.
  EXPECT_TRUE(save_text_to_path(profile, outside() / "disk" / "notes.md", "x"));
}

TEST_F(ExportTest, AFailedOverwriteLeavesTheUsersFile) {
  // A sealed segment damaged in the middle fails the copy part-way; one
  // damaged at the end leaves a stream without its final segment.
  const fs::path folder = session_with_audio("s1", 20.0);
  const auto size = fs::file_size(folder / "meeting.opus");
  // Keeps the two damaged offsets far apart, so that they hit the middle and the end of the stream
  // and bring out the two different failures.
  ASSERT_GT(size, 40000u);
  const std::pair<std::uintmax_t, const char*> damages[] = {{size / 2, "write: "},
                                                            {size - 100, "read audio: "}};
  fs::create_directories(outside());
  const fs::path out = outside() / "keep.opus";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // first export.
  std::ofstream(out) << "the user's own file";
  for (const auto& [offset, failure] : damages) {
    const fs::path damaged = profile_.session("damaged");
    // Copied anew each round, which also undoes the damage of the round before.
    fs::copy_file(folder / "meeting.opus", damaged / "meeting.opus",
                  fs::copy_options::overwrite_existing);
    // The key has to come along, since the copied audio was sealed in the other session's folder.
    // Without it the export would fail for want of the right key and not because of the damage.
    fs::copy_file(folder / "key.json", damaged / "key.json", fs::copy_options::overwrite_existing);
    {
      // Overwrites four bytes in place, so the file keeps its length. The block closes the file
      // before the export opens it.
      auto file = syncsafe::open_read_write_retrying(damaged / "meeting.opus");
      ASSERT_TRUE(file);
      const std::uint8_t junk[] = {0x55, 0xAA, 0x55, 0xAA};
      ASSERT_EQ(::pwrite(file->fd(), junk, sizeof junk, static_cast<off_t>(offset)), 4);
    }
    auto done = export_session_audio_file(
        {profile_.root(), damaged / "meeting.opus", AudioExportFormat::Opus, out});
    ASSERT_FALSE(done) << offset;
    EXPECT_EQ(done.error().text.rfind(failure, 0), 0u) << done.error().text;
    EXPECT_EQ(file_text(out), "the user's own file");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left
  }
}

// Any name the folder takes is a destination, the longest ones included:
// the temporary file beside it must not need a longer one.
TEST_F(ExportTest, ANameAsLongAsTheFolderTakesIsWritten) {
  fs::create_directories(outside());
  for (const std::size_t length : {std::size_t{200}, std::size_t{240}, std::size_t{255}}) {
    const fs::path out = outside() / (std::string(length - 3, 'n') + ".md");
    ASSERT_TRUE(save_text_to_path(profile_.root(), out, "first")) << length;
    // The second save goes over an existing file and must replace its text, so both creating and
    // overwriting are tried at each length.
    auto again = save_text_to_path(profile_.root(), out, "second");
    ASSERT_TRUE(again) << length << ": " << again.error().text;
    EXPECT_EQ(file_text(out), "second") << length;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside())) ++entries;
  EXPECT_EQ(entries, 3u);  // no temporary file left
}

TEST_F(ExportTest, TheSourceMustBeTheSessionsOwnFile) {
  const fs::path other = session_with_audio("other");
  const fs::path linked = profile_.session("linked");
  // This link stays within the sessions folder but leads to another session's audio, and it is
  // refused with the same message as one that leads outside.
  fs::create_symlink(other / "meeting.opus", linked / "meeting.opus");
  const fs::path escaped = profile_.session("escaped");
  fs::create_directories(outside());
  // The link's target has to exist, or the lookup could fail as "not found" instead of as an
  // escape.
  fs::copy_file(other / "meeting.opus", outside() / "meeting.opus");
  fs::create_symlink(outside() / "meeting.opus", escaped / "meeting.opus");
  for (const fs::path& folder : {linked, escaped}) {
    auto source = resolve_playback_audio_path(sessions(), folder.filename().string());
    ASSERT_FALSE(source) << folder;
    EXPECT_EQ(source.error().text, "playback path escapes the sessions directory (symlink?)");
  }
  // No session of this name was created, so a missing folder gives the same answer as a missing
  // audio file.
  auto none = resolve_playback_audio_path(sessions(), "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "meeting.opus not found");
  EXPECT_TRUE(resolve_playback_audio_path(sessions(), "other"));
}

}  // namespace
}  // namespace tamsu::sessions
