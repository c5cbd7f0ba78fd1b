/*
 * Exercises the session store on real files in temporary folders. The helpers write manifests,
 * transcripts and plain text through the same sealfile layer the store reads from; the tests then
 * call the store and compare values, error texts and what later reads return. Each test makes its
 * own root, so none depends on another. Within a test the order of steps matters, because later
 * checks build on the files that earlier ones left or removed.
 */
#include "tamsu/sessions/store.hpp"

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders, so a test may name a session folder that does not exist yet. A
// failed ASSERT in a helper leaves only the helper: the test is marked failed but runs on.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(
      sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

// The folder's name becomes the session id. The schema number is written as given, which lets
// tests produce old and future manifests.
void write_manifest(const fs::path& folder, std::uint32_t schema) {
  records::SessionManifest manifest;
  manifest.session_id = folder.filename().string();
  manifest.schema_version = schema;
  auto bytes = records::encode_session_manifest_pretty(manifest);
  ASSERT_TRUE(bytes);
  write_text(folder / "manifest.json", *bytes);
}

// Makes one chunk with one microphone track and one segment. A `speaker` of nullopt gives a
// segment without an id, while 0 is a real id.
void write_transcript(const fs::path& path, std::optional<std::uint32_t> speaker) {
  records::SessionTranscript transcript;
  transcript.session_id = "s";
  records::Segment segment{0, 1000, "hello", {}, speaker, {}, {}};
  transcript.chunks.push_back({1, {{records::TranscriptTrack::Mic, "mic.wav", {segment}}}});
  auto bytes = records::serialize_session_transcript(transcript);
  ASSERT_TRUE(bytes);
  write_text(path, *bytes);
}

TEST(SessionStore, UniqueFoldersUnderRace) {
  testing::TempDir root;
  // The plain name is taken beforehand, so both threads have to pass it and then compete for
  // p-42-2.
  fs::create_directory(root / "p-42");
  std::string first;
  std::string second;
  std::thread a([&] { first = create_unique_session_dir(root.path(), "p-", 42).value_or(""); });
  std::thread b([&] { second = create_unique_session_dir(root.path(), "p-", 42).value_or(""); });
  a.join();
  b.join();
  // Compared as sets because either thread may win the lower name. If both got the same one, the
  // set would shrink to a single element and the check would fail.
  EXPECT_EQ((std::set<std::string>{first, second}), (std::set<std::string>{"p-42-2", "p-42-3"}));
  EXPECT_TRUE(fs::is_directory(root / "p-42-3"));
  // The root does not exist here: it is created on the way, and the first name carries no suffix.
  EXPECT_EQ(create_unique_session_dir(root / "fresh", "n-", 7).value_or(""), "n-7");
}

TEST(SessionStore, StrictReadersRefuseOldLayouts) {
  testing::TempDir root;
  struct Case {
    std::uint32_t schema;
    bool read;
  };
  // Versions 1 and 2 lie on either side of the bound. Version 7 is newer than the expected 4 and
  // must still be read.
  for (const Case c :
       {Case{0, false}, Case{1, false}, Case{2, true}, Case{4, true}, Case{7, true}}) {
    const fs::path folder = root / ("s" + std::to_string(c.schema));
    write_manifest(folder, c.schema);
    const std::string id = folder.filename().string();
    auto loaded = load_manifest_by_session_id(folder, id);
    auto checked = read_manifest_checked(folder, id);
    EXPECT_EQ(loaded.has_value(), c.read) << c.schema;
    EXPECT_EQ(checked.has_value(), c.read) << c.schema;
    if (c.read) continue;
    // Compares kind and text together. The "v4" is spelled out, so this line has to follow when
    // the manifest schema version is raised.
    EXPECT_EQ(loaded.error(), SessionError::of(SessionError::Kind::Config,
                                               fmt::format("session {}: manifest schema v{} "
                                                           "unsupported (expected v4)",
                                                           id, c.schema)));
    EXPECT_EQ(checked.error().text,
              fmt::format("session {}: manifest schema v{} unsupported", id, c.schema));
  }
  auto missing = read_manifest_checked(root / "none", "none");
  ASSERT_FALSE(missing);
  // Only the start is fixed; the rest is the text of the underlying read error.
  EXPECT_TRUE(missing.error().text.starts_with("read manifest: ")) << missing.error().text;
  EXPECT_FALSE(read_manifest_in_dir(root / "none"));
  EXPECT_TRUE(read_manifest_in_dir(root / "s1"));  // the lenient reader takes any layout
}

TEST(SessionStore, ListingKeepsRealSessionFoldersOnly) {
  testing::TempDir root;
  write_manifest(root / "a", 4);
  write_manifest(root / ".hidden", 4);
  fs::create_directories(root / "no-manifest");
  // A folder bearing the manifest's name is not a regular file, so this session must not be
  // listed.
  fs::create_directories(root / "manifest-dir/manifest.json");
  // Points at a good session: were links followed, the same session would be listed twice.
  fs::create_directory_symlink(root / "a", root / "link");
  write_text(root / "b/real.json", "{}");
  // Here the manifest itself is a link to a regular file, which does count, so "b" is expected in
  // the list.
  fs::create_symlink(root / "b/real.json", root / "b/manifest.json");
  write_text(root / "file", "x");
  auto listed = list_session_dirs(root.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ((std::set<fs::path>(listed->begin(), listed->end())),
            (std::set<fs::path>{root / "a", root / "b"}));
  // The fallback holds one path, so an error would give size 1 and could not pass for the empty
  // list wanted here.
  EXPECT_EQ(
      list_session_dirs(root / "absent").value_or(std::vector<fs::path>{fs::path("x")}).size(), 0u);
  EXPECT_FALSE(list_session_dirs(root / "file"));

  // A listing that fails part way is an error, not the sessions read until
  // then: the library, the tag and contact sweeps and the migrations' walks
  // would otherwise take the rest for absent.
  {
    testing::DirReadFault fault(root.path(), 2);
    auto cut = list_session_dirs(root.path());
    // Shows that the fault was really reached; without it the failure below could have another
    // cause.
    EXPECT_TRUE(fault.fired());
    EXPECT_FALSE(cut);
  }
}

TEST(SessionStore, TranscriptsMarkdownAndSpeakers) {
  testing::TempDir root;
  const fs::path s = root / "s";
  write_manifest(s, 4);
  EXPECT_EQ(session_transcript_path(s), std::nullopt);
  EXPECT_FALSE(session_has_speaker_attribution(s));
  auto none = session_transcript_markdown(s, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, s.string() + ": no transcript to render");

  write_transcript(s / "transcript.json", 0);
  // A folder under the deduplicated name must not hide the plain transcript.
  fs::create_directories(s / "transcript.dedup.json");
  EXPECT_EQ(session_transcript_path(s), s / "transcript.json");
  fs::remove(s / "transcript.dedup.json");
  // Has no speaker ids, so the preferred path and the source of the attribution now differ.
  write_transcript(s / "transcript.dedup.json", std::nullopt);
  EXPECT_EQ(session_transcript_path(s), s / "transcript.dedup.json");
  EXPECT_TRUE(session_has_speaker_attribution(s));  // from transcript.json

  ASSERT_TRUE(rerender_transcript_md(s, "s"));
  auto md = read_session_markdown(s, MarkdownMode::NonBlank);
  ASSERT_TRUE(md);
  // The segment says "hello"; the rendering is expected to begin it with a capital.
  EXPECT_NE(md->find("Hello"), std::string::npos) << *md;
  EXPECT_EQ(rerender_transcript_md(root / "gone", "gone").error(),
            SessionError::of(SessionError::Kind::SessionNotFound, "gone"));

  // With a blank transcript.md beside filled notes, TranscriptOrNotes gives nothing. The notes are
  // used only once that file is removed.
  write_text(s / "transcript.md", " \n\t");
  write_text(s / "notes.md", "my notes");
  EXPECT_EQ(read_session_markdown(s, MarkdownMode::Raw), " \n\t");
  EXPECT_EQ(read_session_markdown(s, MarkdownMode::NonBlank), std::nullopt);
  EXPECT_EQ(read_session_markdown(s, MarkdownMode::TranscriptOrNotes), std::nullopt);
  fs::remove(s / "transcript.md");
  EXPECT_EQ(read_session_markdown(s, MarkdownMode::TranscriptOrNotes), "my notes");
  EXPECT_EQ(notes_md_path(s), s / "notes.md");
}

TEST(SessionStore, WhetherTheTranscriptStillLacksSpeakers) {
  testing::TempDir root;
  const fs::path s = root / "s";
  write_manifest(s, 4);
  auto transcript_with = [&](const fs::path& path, std::vector<std::optional<std::uint32_t>> ids) {
    records::SessionTranscript transcript;
    transcript.session_id = "s";
    records::TrackTranscript track{records::TranscriptTrack::Mic, "mic.wav", {}};
    for (auto id : ids) track.segments.push_back({0, 1000, "hello", {}, id, {}, {}});
    transcript.chunks.push_back({1, {track}});
    auto bytes = records::serialize_session_transcript(transcript);
    ASSERT_TRUE(bytes);
    write_text(path, *bytes);
  };
  // A hundred empty optionals, that is, segments without an id.
  std::vector<std::optional<std::uint32_t>> hundred(100);
  std::vector<std::optional<std::uint32_t>> one_named = hundred;
  one_named[57] = 3;
  // The outer optional says whether the file is written at all, the inner ones whether a segment
  // has an id. An empty vector therefore means a transcript without segments, not a missing one.
  struct Case {
    const char* name;
    std::optional<std::vector<std::optional<std::uint32_t>>> plain;
    std::optional<std::vector<std::optional<std::uint32_t>>> dedup;
    bool lacks;
  };
  const Case cases[] = {
      {"no transcript", {}, {}, false},
      {"no segment", std::vector<std::optional<std::uint32_t>>{}, {}, false},
      {"segments without ids", hundred, {}, true},
      {"one named among a hundred", one_named, {}, false},
      {"the deduplicated one is read first", hundred, one_named, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote. Removing a file that is not there is no error.
    fs::remove(s / "transcript.json");
    fs::remove(s / "transcript.dedup.json");
    if (c.plain) transcript_with(s / "transcript.json", *c.plain);
    if (c.dedup) transcript_with(s / "transcript.dedup.json", *c.dedup);
    EXPECT_EQ(transcript_lacks_speakers(s), c.lacks);
  }
  // The last case left a plain transcript without any ids, which alone would give true. The false
  // below shows that a broken deduplicated file is not passed over in favour of the plain one.
  write_text(s / "transcript.dedup.json", "{");
  EXPECT_FALSE(transcript_lacks_speakers(s));  // unreadable counts as nothing to diarize
}

TEST(SessionStore, APayloadTakesOnlySelectedPartsThatHoldText) {
  testing::TempDir root;
  const fs::path s = root / "s";
  write_manifest(s, 4);
  write_text(s / "summary.md", "  # Summary\n");
  write_text(s / "notes.md", " \n\t");
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this part is refused for its encoding, not
  // for being blank.
  write_text(s / "bad.md", "\xff\xfe");
  struct Case {
    bool selected;
    const char* file;
    std::optional<std::string> text;
  };
  // The first row expects its spaces and newline back untouched. The last names a file that was
  // not written.
  const Case cases[] = {{true, "summary.md", "  # Summary\n"},
                        {false, "summary.md", std::nullopt},
                        {true, "notes.md", std::nullopt},
                        {true, "bad.md", std::nullopt},
                        {true, "transcript.md", std::nullopt}};
  std::vector<std::string> included;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The file name doubles as the label, so `included` shows which file was taken.
    EXPECT_EQ(read_included_part_text(s, included, c.selected, c.file, c.file), c.text);
  }
  EXPECT_EQ(included, std::vector<std::string>{"summary.md"});
}

TEST(SessionStore, IntegrationsAreMarkedOnce) {
  testing::TempDir root;
  const fs::path s = root / "s";
  write_manifest(s, 4);
  ASSERT_TRUE(mark_integration_sent(s, "s", "notion"));
  // The repeat has to succeed as well, and must not add a second entry.
  ASSERT_TRUE(mark_integration_sent(s, "s", "notion"));
  ASSERT_TRUE(mark_integration_sent(s, "s", "slack"));
  EXPECT_EQ(read_manifest_in_dir(s)->sent_integration_ids,
            (std::vector<std::string>{"notion", "slack"}));
  // read_manifest_in_dir would accept this version; marking goes through the strict reader and is
  // refused.
  write_manifest(root / "old", 1);
  EXPECT_FALSE(mark_integration_sent(root / "old", "old", "notion"));
}

}  // namespace
}  // namespace tamsu::sessions
