/*
 * Builds manifest JSON and records, runs them through the decoder and encoders, and compares the
 * results with exact values, bytes or messages. The codec tests go from text to record and back;
 * the chunk tests cover the order and uniqueness of chunk indexes, which decoding and encoding
 * both enforce; the last tests read calendar links from parsed values. Small helpers assemble the
 * input: chunk_json makes one entry and minimal_manifest wraps entries into a document that
 * decodes. Tests that look at warnings create a log::Capture before the first decode, so that the
 * messages land in it.
 */
#include "tamsu/records/manifest.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"

namespace tamsu::records {
namespace {

// A file that can't be opened gives an empty string, not an error, so callers must notice it
// themselves through an emptiness check or a failed decode. Binary mode keeps line ends as stored,
// which the byte comparison needs.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(TAMSU_RECORDS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The six required members and an optional chunk list body.
std::string minimal_manifest(std::string_view chunks = "") {
  // Doubled braces are fmt's escape for one literal brace; the single pair inside the brackets
  // takes the chunk text. That text is pasted in unchecked, so callers put the commas between
  // entries themselves, and an empty argument leaves "chunks":[].
  return fmt::format(R"({{"schema_version":4,"session_id":"s1","created_at_unix_seconds":100,)"
                     R"("sample_rate":16000,"channels":1,"chunks":[{}]}})",
                     chunks);
}

// The index is 64 bits wide so that a test can write 4294967296, one more than the decoder's u32
// holds. Extra members follow the path directly and must bring their own leading comma. Index 1
// gives the path chunks/0001/mic.wav.
std::string chunk_json(std::uint64_t index, std::int64_t started, std::string_view extra = "") {
  return fmt::format(
      R"({{"index":{},"started_at_unix_seconds":{},"mic_wav_relative":"chunks/{:04}/mic.wav"{}}})",
      index, started, index, extra);
}

// Fills the record directly, without JSON, so a test can set up states that the decoder would
// refuse or repair, such as repeated indexes or a path that is not UTF-8.
ChunkManifest make_chunk(std::uint32_t index, std::int64_t started, std::string mic) {
  ChunkManifest chunk;
  chunk.index = index;
  chunk.started_at_unix_seconds = started;
  chunk.mic_wav_relative = std::move(mic);
  return chunk;
}

// Takes the confidence as a float, the width the record stores; the float test depends on this to
// tell 0.85f from its widened double.
SpeakerLabel make_label(std::uint32_t cluster, std::string name, std::optional<float> confidence) {
  SpeakerLabel label;
  label.cluster_id = cluster;
  label.display_name = std::move(name);
  label.match_confidence = confidence;
  return label;
}

// The golden files must already be in the encoder's own layout, with its member order, spacing and
// number forms, since one differing byte fails the test. A change to the written format therefore
// needs new golden files too.
TEST(ManifestCodec, GoldenFilesRoundTripByteForByte) {
  for (const char* name : {"manifest_full.json", "manifest_unknown.json"}) {
    SCOPED_TRACE(name);
    const std::string golden = read_testdata(name);
    // Stops here when the file is missing, where the decoder would otherwise report a misleading
    // end of input.
    ASSERT_FALSE(golden.empty());
    auto manifest = decode_session_manifest(golden);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    auto bytes = encode_session_manifest_pretty(*manifest);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(*bytes, golden);
    // The encoder used for finalizing must give the same bytes as the pretty one for a manifest
    // that needs no repair.
    EXPECT_EQ(*encode_manifest_for_finalize(*manifest), golden);
  }
}

// The round trip alone would also pass if a known member were kept as an unknown one, so this test
// checks that values reach their typed members.
TEST(ManifestCodec, GoldenFileFillsEveryMember) {
  auto m = decode_session_manifest(read_testdata("manifest_full.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->aec_mode, AecMode::Capture);
  ASSERT_EQ(m->chunks.size(), 2u);
  // The largest u64 has no exact double, so this value fails if the reader takes integers through
  // floating point.
  EXPECT_EQ(m->chunks[0].mic_host_ns, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(m->chunks[0].mic_voice_processed);
  EXPECT_EQ(m->chunks[1].system_wav_relative, "");
  EXPECT_EQ(m->finalized_at_unix_seconds, -5);
  EXPECT_EQ(m->mic_source_description, "USB Headset \"Pro\" é");
  ASSERT_TRUE(m->calendar);
  EXPECT_EQ(m->calendar->recurrence_id, "r-7");
  EXPECT_EQ(m->recording_segments[0].reason, "system_sleep");
  EXPECT_FALSE(m->recording_segments[1].reason);
  // Compared as float: 0.7 in the text must come out as the float nearest to it, not as a double
  // cut off in some other way.
  EXPECT_EQ(m->speaker_map[0].match_confidence, 0.7f);
  EXPECT_EQ(m->speaker_map[1].cluster_id, 4294967295u);
  // False differs from the default, which is true, so this shows that the stored value was read.
  EXPECT_FALSE(m->single_local_speaker);
  EXPECT_EQ(m->cluster_sides[1].side, CallSide::Remote);
  EXPECT_EQ(m->cluster_sample_spans[0].windows[1], (SampleWindow{32000, 48000}));
  EXPECT_EQ(m->diarize_count, (DiarizeCount{DiarizeCountSource::Voiceprints, 3, 2}));
  EXPECT_EQ(m->recording_kind, "phone_room");
  // Nothing may be left over at the top level: a key the decoder did not recognize would show up
  // here.
  EXPECT_TRUE(m->extra.empty());
}

// Unknown members are held at the level where they stood: manifest, chunk, segment and speaker
// label each have their own extra map. The counts here check the level; the golden round trip
// checks their place in the bytes.
TEST(ManifestCodec, UnknownMembersStayAtTheirPlaces) {
  auto m = decode_session_manifest(read_testdata("manifest_unknown.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->extra.size(), 2u);
  EXPECT_EQ(m->chunks[0].extra.size(), 2u);
  EXPECT_EQ(m->recording_segments[0].extra.size(), 1u);
  ASSERT_EQ(m->speaker_map[0].extra.size(), 1u);
  EXPECT_EQ(*m->speaker_map[0].extra.at("note").as_string(), "kept");
}

// Covers what a manifest with just the required members looks like once written again. Absent
// members fall into two groups, those written with their default and those left out, and moving
// one between the groups changes the stored format.
TEST(ManifestCodec, MinimalManifestGainsDefaultsOnRewrite) {
  auto m = decode_session_manifest(minimal_manifest());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(m->single_local_speaker);
  EXPECT_EQ(m->aec_mode, AecMode::Disabled);
  auto bytes = encode_session_manifest_pretty(*m);
  ASSERT_TRUE(bytes);
  // These are written even when nothing was stored: as null, as an empty list or as the default
  // value.
  for (const char* key :
       {"\"finalized_at_unix_seconds\": null", "\"calendar\": null",
        "\"single_local_speaker\": true", "\"aec_mode\": \"disabled\"", "\"cluster_sides\": []",
        "\"dismissed_suggested_tag_ids\": []", "\"speaker_separation\": null"}) {
    EXPECT_NE(bytes->find(key), std::string::npos) << key;
  }
  // These must not appear at all while unset, not even as null. The search is for the bare name,
  // so a match anywhere in the text fails.
  for (const char* key :
       {"expected_speakers", "diarize_count", "diarization_id", "recording_kind", "origin_device",
        "sent_integration_ids", "cluster_sample_spans", "sample_spans_on_audio_timeline"}) {
    EXPECT_EQ(bytes->find(key), std::string::npos) << key;
  }
  // Pretty output indents by two spaces and ends at the closing brace, with no newline after it.
  EXPECT_EQ(bytes->substr(0, 4), "{\n  ");
  EXPECT_EQ(bytes->back(), '}');
}

// The id must depend on the session id alone. A random id would differ between two reads of the
// same file, so the meeting would change its identity until the manifest was rewritten. The 36
// characters are the length of a UUID in text form.
TEST(ManifestCodec, MissingMeetingIdIsTheSameOnEveryRead) {
  auto first = decode_session_manifest(minimal_manifest());
  auto second = decode_session_manifest(minimal_manifest());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->meeting_id, second->meeting_id);
  EXPECT_EQ(first->meeting_id, derived_meeting_id("s1"));
  EXPECT_EQ(first->meeting_id.size(), 36u);
  EXPECT_NE(derived_meeting_id("s2"), first->meeting_id);
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string message;
};

// The messages are part of the contract and are compared in full. Each input is meant to hold a
// single fault, apart from those that lack several members, where the message names the first
// missing one in declaration order.
TEST(ManifestCodec, RefusesWithTheReaderTexts) {
  const std::string chunk = chunk_json(1, 5);
  // Cases that insert at position 1 put their member right after the opening brace, which is why
  // the inserted text ends in a comma. An integer outside u32 is an invalid value, while 16000.0
  // is an invalid type although it is a whole number. A window needs exactly two numbers: one
  // gives a length error, three give trailing characters.
  const std::vector<ErrorCase> cases = {
      {"empty object", "{}", "missing field `schema_version`"},
      {"no chunks",
       R"({"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":1,"channels":1})",
       "missing field `chunks`"},
      {"chunk without mic wav", minimal_manifest(R"({"index":1,"started_at_unix_seconds":2})"),
       "missing field `mic_wav_relative`"},
      {"chunk without index and start", minimal_manifest(R"({"mic_wav_relative":"a"})"),
       "missing field `index`"},
      {"duplicate title",
       R"({"title":"a","title":"b","schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":1,"channels":1,"chunks":[]})",
       "duplicate field `title`"},
      {"float sample rate",
       R"({"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":16000.0,"channels":1,"chunks":[]})",
       "invalid type: floating point `16000.0`, expected u32"},
      {"negative sample rate",
       R"({"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":-1,"channels":1,"chunks":[]})",
       "invalid value: integer `-1`, expected u32"},
      {"index out of range", minimal_manifest(chunk_json(4294967296, 1)),
       "invalid value: integer `4294967296`, expected u32"},
      {"number as aec mode",
       R"({"aec_mode":3,"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":1,"channels":1,"chunks":[]})",
       "invalid type: integer `3`, expected a string"},
      {"role in capitals",
       R"({"attendees":[{"display_name":"a","role":"Self"}],"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":1,"channels":1,"chunks":[]})",
       "unknown variant `Self`, expected `self` or `other`"},
      {"unknown count source",
       R"({"diarize_count":{"source":"guess","found":1},"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":1,"channels":1,"chunks":[]})",
       "unknown variant `guess`, expected one of `typed`, `voiceprints`, `expected`, `attendees`, "
       "`auto`"},
      {"window of three",
       R"({"cluster_sample_spans":[{"cluster_id":1,"windows":[[1,2,3]]}],"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":1,"channels":1,"chunks":[]})",
       "trailing characters"},
      {"window of one",
       R"({"cluster_sample_spans":[{"cluster_id":1,"windows":[[1]]}],"schema_version":4,"session_id":"s","created_at_unix_seconds":1,"sample_rate":1,"channels":1,"chunks":[]})",
       "invalid length 1, expected a tuple of size 2"},
      {"short attendee list", minimal_manifest().insert(1, R"("attendees":[["a"]],)"),
       "invalid length 1, expected struct Attendee with 2 elements"},
      {"null list", minimal_manifest().insert(1, R"("tag_ids":null,)"),
       "invalid type: null, expected a sequence"},
      {"string duration", minimal_manifest(chunk_json(1, 1, R"(,"duration_seconds":"300")")),
       "invalid type: string \"300\", expected f64"},
      {"array manifest", "[1]", "invalid type: sequence, expected struct SessionManifest"},
      {"trailing value", minimal_manifest() + " {}", "trailing characters"},
      {"trailing character", minimal_manifest() + "x", "trailing characters"},
      {"empty input", "  \n", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode_session_manifest(c.input);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
    // Lines count from 1, and even an error found at the end of the input must carry a position.
    EXPECT_GE(m.error().line, 1u);
  }
}

// Some members accept more than their type suggests. Durations are rounded up to whole seconds and
// stop at zero, so 12.2 reads as 13 and -3 as 0, while 300 stays 300. An integer is accepted as a
// confidence, and blank lines after the document are ignored.
TEST(ManifestCodec, LenientMembersReadAsDocumented) {
  auto m = decode_session_manifest(
      minimal_manifest(chunk_json(1, 1, R"(,"duration_seconds":12.2)") + "," +
                       chunk_json(2, 2, R"(,"duration_seconds":-3)") + "," +
                       chunk_json(3, 3, R"(,"duration_seconds":300)"))
          .insert(
              1,
              R"("aec_mode":"webrtc-9","expected_speakers":null,"speaker_map":[{"cluster_id":1,"display_name":"a","match_confidence":1}],)") +
      "\n\n");
  ASSERT_TRUE(m) << m.error().to_string();
  // A mode the program does not know reads as Unknown and does not fail the manifest. The stored
  // name is not kept: the rewrite below says "unknown" in place of "webrtc-9".
  EXPECT_EQ(m->aec_mode, AecMode::Unknown);
  EXPECT_FALSE(m->expected_speakers);
  EXPECT_EQ(m->chunks[0].duration_seconds, 13u);
  EXPECT_EQ(m->chunks[1].duration_seconds, 0u);
  EXPECT_EQ(m->chunks[2].duration_seconds, 300u);
  EXPECT_EQ(m->speaker_map[0].match_confidence, 1.0f);
  auto bytes = encode_session_manifest_pretty(*m);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"aec_mode\": \"unknown\""), std::string::npos);
  EXPECT_NE(bytes->find("\"duration_seconds\": 13,"), std::string::npos);
  // The integer 1 from the input comes back as 1.0, since the member is a float and is written as
  // one.
  EXPECT_NE(bytes->find("\"match_confidence\": 1.0,"), std::string::npos);
}

// The two outputs differ for floats. The text encoder writes the shortest digits that identify the
// float, so 0.85f gives 0.85; the value tree stores a double, where the same float becomes
// 0.8500000238418579.
TEST(ManifestCodec, FloatsRenderInTheirShortestForm) {
  SessionManifest m;
  m.session_id = "s";
  // JSON has no NaN, so it is written as null in the text and stored as null in the tree.
  m.speaker_separation = std::numeric_limits<float>::quiet_NaN();
  m.speaker_map.push_back(make_label(0, "a", 0.85f));
  m.speaker_map.push_back(make_label(1, "b", 1e-7f));
  auto bytes = encode_session_manifest_pretty(m);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"match_confidence\": 0.85,"), std::string::npos);
  EXPECT_NE(bytes->find("\"match_confidence\": 1e-7,"), std::string::npos);
  EXPECT_NE(bytes->find("\"speaker_separation\": null"), std::string::npos);

  // The value tree holds the widened float, keys sorted.
  auto tree = session_manifest_to_value(m);
  ASSERT_TRUE(tree);
  const std::string text = json::write_json_compact(*tree);
  EXPECT_NE(text.find("\"match_confidence\":0.8500000238418579"), std::string::npos);
  // The 13 characters cover the opening brace, the key and the quote that opens its value: with
  // sorted keys, aec_mode comes first.
  EXPECT_EQ(text.substr(0, 13), "{\"aec_mode\":\"");
  EXPECT_TRUE(tree->find("speaker_separation")->is_null());
  // A null pointer means that the key is absent, unlike the line above, where the key is there and
  // its value is null.
  EXPECT_EQ(tree->find("expected_speakers"), nullptr);
}

// In the tree, unknown members share one sorted object with the known ones, so "aaa" comes before
// and "zzz" after the chunk's own keys. The rules on which unset members are left out are the same
// as in the text.
TEST(ManifestCodec, TreeKeepsPresenceRulesAndSortsExtras) {
  SessionManifest m;
  m.session_id = "s";
  ChunkManifest chunk = make_chunk(1, 0, "a");
  chunk.extra["zzz"] = 1;
  chunk.extra["aaa"] = 2;
  m.chunks.push_back(chunk);
  m.recording_segments.emplace_back().first_chunk_index = 1;
  auto tree = session_manifest_to_value(m);
  ASSERT_TRUE(tree);
  const auto& chunk_tree = (*tree->find("chunks")->as_list())[0];
  EXPECT_EQ(chunk_tree.as_object()->begin()->first, "aaa");
  EXPECT_EQ(chunk_tree.as_object()->rbegin()->first, "zzz");
  // An unset segment reason is left out, while an unset title is kept as null.
  EXPECT_EQ((*tree->find("recording_segments")->as_list())[0].find("reason"), nullptr);
  EXPECT_TRUE(tree->find("title")->is_null());
  EXPECT_EQ(tree->find("cluster_sample_spans"), nullptr);
}

// The byte 0xff never occurs in UTF-8, and JSON text must be Unicode. Encoding has to fail as a
// whole, as replacing the byte would store a path that names another file.
TEST(ManifestCodec, PathThatIsNotUtf8CannotBeWritten) {
  SessionManifest m;
  m.chunks.push_back(make_chunk(1, 0, "chunks/\xff/mic.wav"));
  auto bytes = encode_session_manifest_pretty(m);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(session_manifest_to_value(m));
}

// Keeps the list's order, so comparing the result checks sorting and removal at once.
std::vector<std::uint32_t> indexes(const SessionManifest& m) {
  std::vector<std::uint32_t> out;
  for (const auto& c : m.chunks) out.push_back(c.index);
  return out;
}

// The entries arrive as 2, 1, 1, 3 and must come out as 1, 2, 3. Putting them in order is silent;
// the single message is for the dropped entry.
TEST(ManifestChunks, DuplicatesAreDroppedWithOneWarningEach) {
  log::Capture capture;
  auto m = decode_session_manifest(minimal_manifest(chunk_json(2, 20) + "," + chunk_json(1, 10) +
                                                    "," + chunk_json(1, 11, R"(,"tag":"later")") +
                                                    "," + chunk_json(3, 30)));
  ASSERT_TRUE(m);
  EXPECT_EQ(indexes(*m), (std::vector<std::uint32_t>{1, 2, 3}));
  // Without files to look at, the entry started later is kept.
  EXPECT_EQ(m->chunks[0].started_at_unix_seconds, 11);
  EXPECT_EQ(capture.count("manifest s1: a second chunk 1 dropped"), 1);
  EXPECT_EQ(capture.records().size(), 1u);
}

// The callback tells whether a chunk's audio exists. Here it denies that for "new", so "old" is
// kept although it started at 1 and the other at 9: audio counts before the start time. The
// returned list names the index of what was dropped.
TEST(ManifestChunks, EntryWithAudioOnDiskWins) {
  SessionManifest m;
  m.session_id = "s";
  m.chunks = {make_chunk(5, 1, "old"), make_chunk(5, 9, "new"), make_chunk(4, 0, "four")};
  auto dropped =
      dedupe_manifest_chunks(m, [](const ChunkManifest& c) { return c.mic_wav_relative != "new"; });
  EXPECT_EQ(dropped, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(indexes(m), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(m.chunks[1].mic_wav_relative, "old");

  // Equal starts and no files: the first in the list stays.
  SessionManifest tie;
  // Nothing tells these two apart but their position, so the result must not depend on an unstable
  // sort.
  tie.chunks = {make_chunk(5, 0, "a"), make_chunk(5, 0, "b")};
  dedupe_manifest_chunks(tie);
  EXPECT_EQ(tie.chunks[0].mic_wav_relative, "a");
}

// Encoding applies the same repair as decoding, but the caller's record keeps its three chunks. Of
// the two entries with index 2 the starts are equal, so "b", the earlier in the list, is written.
TEST(ManifestChunks, EncodeRepairsACopyOnly) {
  SessionManifest m;
  m.session_id = "s";
  m.chunks = {make_chunk(0, 0, "a"), make_chunk(2, 0, "b"), make_chunk(2, 0, "c")};
  auto bytes = encode_session_manifest_pretty(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(m.chunks.size(), 3u);
  auto back = decode_session_manifest(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(indexes(*back), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(back->chunks[1].mic_wav_relative, "b");
}

// Order means ascending index and nothing else: a gap from 1 to 4 is fine, and so is chunk 4
// starting at 2, before chunk 1 at 9. Such lists must pass without a change and without a warning.
TEST(ManifestChunks, OrderedListsAreLeftAlone) {
  log::Capture capture;
  for (const std::string& chunks :
       {std::string(), chunk_json(7, 1), chunk_json(1, 9) + "," + chunk_json(4, 2)}) {
    auto m = decode_session_manifest(minimal_manifest(chunks));
    ASSERT_TRUE(m);
    SessionManifest copy = *m;
    EXPECT_TRUE(dedupe_manifest_chunks(copy).empty());
    EXPECT_EQ(copy, *m);
  }
  EXPECT_TRUE(capture.records().empty());
}

// Takes the result without checking it, so the text must be valid JSON; the faults in the table
// below lie in the shape of the value, not in its syntax.
json::JsonValue parse(std::string_view text) { return *json::parse_json(text); }

// Provider and event id are fixed, so cases that expect a link must use "google" and "ev-1". The
// values stand in declaration order, which is also the order of the five-element list form.
CalendarLink link(std::optional<std::string> recurrence, std::int64_t start, std::int64_t end) {
  return CalendarLink{"google", "ev-1", std::move(recurrence), start, end};
}

// Ids count from 0 in declaration order, and a name that is not a member gives 5, the number of
// members.
TEST(ManifestRecords, CalendarLinkFieldIds) {
  EXPECT_EQ(calendar_link_field_id("provider"), 0u);
  EXPECT_EQ(calendar_link_field_id("planned_end_unix_seconds"), 4u);
  EXPECT_EQ(calendar_link_field_id("other"), 5u);
}

// The strict reader fails with the reader's message; the loose one, for
// values the library index keeps, answers nothing instead.
TEST(ManifestRecords, CalendarLinkFromValueObjectOrFiveElementListWithExactMessages) {
  struct Case {
    std::string value;
    std::optional<CalendarLink> link;  // nullopt with an empty error: null reads as no link
    std::string error;
  };
  // Line breaks inside the raw strings are plain JSON whitespace. An integer is judged by how it
  // is written: 1e3 is refused as floating point 1000.0, and 9223372036854775808, one above the
  // i64 maximum, as an invalid value. A list needs five places, with null standing for no
  // recurrence id; unknown members such as "colour" are skipped.
  const std::vector<Case> cases = {
      {R"j(null)j", std::nullopt, ""},
      {R"j({"provider":"google","event_id":"ev-1","recurrence_id":"r-7","planned_start_unix_seconds":100,
            "planned_end_unix_seconds":200,"colour":{"any":[1]}})j",
       link("r-7", 100, 200), ""},
      {R"j({"planned_end_unix_seconds":200,"planned_start_unix_seconds":-50,"event_id":"ev-1","provider":"google"})j",
       link(std::nullopt, -50, 200), ""},
      {R"j({"provider":"google","event_id":"ev-1","recurrence_id":null,"planned_start_unix_seconds":0,
            "planned_end_unix_seconds":9223372036854775807})j",
       link(std::nullopt, 0, std::numeric_limits<std::int64_t>::max()), ""},
      {R"j(["google","ev-1",null,100,200])j", link(std::nullopt, 100, 200), ""},
      {R"j(["google","ev-1","r-7",100,200])j", link("r-7", 100, 200), ""},
      {R"j({"provider":"google","event_id":"ev-1","planned_start_unix_seconds":1.5,"planned_end_unix_seconds":2})j",
       std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {R"j({"provider":"google","event_id":"ev-1","planned_start_unix_seconds":1e3,"planned_end_unix_seconds":2})j",
       std::nullopt, "invalid type: floating point `1000.0`, expected i64"},
      {R"j({"provider":"google","event_id":"ev-1","planned_start_unix_seconds":9223372036854775808,
            "planned_end_unix_seconds":2})j",
       std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
      {R"j({"provider":"google","event_id":"ev-1","planned_start_unix_seconds":"100","planned_end_unix_seconds":2})j",
       std::nullopt, "invalid type: string \"100\", expected i64"},
      {R"j({"provider":7,"event_id":"ev-1","planned_start_unix_seconds":1,"planned_end_unix_seconds":2})j",
       std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"j({"provider":"google","event_id":"ev-1","recurrence_id":7,"planned_start_unix_seconds":1,
            "planned_end_unix_seconds":2})j",
       std::nullopt, "invalid type: integer `7`, expected a string"},
      // Missing members are named in declaration order, whatever else is missing.
      {R"j({"planned_end_unix_seconds":2})j", std::nullopt, "missing field `provider`"},
      {R"j({"provider":"google","planned_start_unix_seconds":1})j", std::nullopt,
       "missing field `event_id`"},
      {R"j({"provider":"google","event_id":"ev-1","planned_end_unix_seconds":2})j", std::nullopt,
       "missing field `planned_start_unix_seconds`"},
      {R"j({"provider":"google","event_id":"ev-1","planned_start_unix_seconds":1})j", std::nullopt,
       "missing field `planned_end_unix_seconds`"},
      {R"j(["google","ev-1",null,100])j", std::nullopt,
       "invalid length 4, expected struct CalendarLink with 5 elements"},
      {R"j(["google","ev-1",null,100,200,300])j", std::nullopt,
       "invalid length 6, expected fewer elements in array"},
      {R"j("google")j", std::nullopt,
       "invalid type: string \"google\", expected struct CalendarLink"},
      {R"j(true)j", std::nullopt, "invalid type: boolean `true`, expected struct CalendarLink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto read = calendar_link_from_value(parse(c.value));
    if (!c.error.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, c.error);
      // The loose reader gives the same empty answer for a malformed value as for null, so only
      // the strict one can tell them apart.
      EXPECT_EQ(calendar_link_or_none(parse(c.value)), std::nullopt);
      continue;
    }
    // Null is a successful read that holds no link, so success is checked apart from the link
    // itself.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(calendar_link_or_none(parse(c.value)), c.link);
    EXPECT_EQ(*read, c.link);
  }
}

}  // namespace
}  // namespace tamsu::records
