/*
 * Feeds small JSON texts to the three view decoders and compares the records or the exact error
 * messages. Most tests are tables whose rows pair an input with its expected outcome. Chunk rows
 * run through both the index and the payload view, which must agree, and meeting ids are checked
 * against the full manifest decoder. The list form of the records is covered too, as it depends on
 * the order of the field tables.
 */
#include "tamsu/records/manifest_views.hpp"

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/records/manifest.hpp"

namespace tamsu::records {
namespace {

// Supplies the required members that both views share, so a failure can come only from the chunk
// text.
std::string with_chunk(std::string_view chunk) {
  return fmt::format(R"({{"session_id":"s","created_at_unix_seconds":1,"chunks":[{}]}})", chunk);
}

TEST(ManifestViews, ChunkDurationAndIndexTable) {
  struct Case {
    const char* chunk;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint32_t> index;
    const char* error;  // nullptr when it reads
  };
  // Durations round up, so 0.0001 becomes 1, while -0.5 becomes 0. A value too large for u64, such
  // as 1e20, stops at the maximum and does not wrap. An index gets no such leniency: 3.0, -1 and
  // 4294967296 are refused. Null reads as unset for both, and unknown members are skipped however
  // deep they are.
  const Case cases[] = {
      {R"({"duration_seconds":299.2})", 300, std::nullopt, nullptr},
      {R"({"duration_seconds":0.0001})", 1, std::nullopt, nullptr},
      {R"({"duration_seconds":-12})", 0, std::nullopt, nullptr},
      {R"({"duration_seconds":-0.5})", 0, std::nullopt, nullptr},
      {R"({"duration_seconds":1e20})", std::numeric_limits<std::uint64_t>::max(), std::nullopt,
       nullptr},
      {R"({"duration_seconds":null,"index":null})", std::nullopt, std::nullopt, nullptr},
      {R"({"duration_seconds":"300"})", std::nullopt, std::nullopt,
       "invalid type: string \"300\", expected f64"},
      {R"({"index":4294967295})", std::nullopt, 4294967295u, nullptr},
      {R"({"index":4294967296})", std::nullopt, std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"index":-1})", std::nullopt, std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"index":3.0})", std::nullopt, std::nullopt,
       "invalid type: floating point `3.0`, expected u32"},
      {R"([5, 2])", 5, 2, nullptr},
      {R"("x")", std::nullopt, std::nullopt, "invalid type: string \"x\", expected struct C"},
      {R"({"index":1,"mic_wav_relative":"a","mic_samples":5,"zz":{"deep":[1]}})", std::nullopt, 1,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    // The same text goes through both decoders, so a change to one view's handling of chunks shows
    // up as a difference here.
    auto index_view = decode_index_manifest_view(with_chunk(c.chunk));
    auto payload_view = decode_payload_manifest_view(with_chunk(c.chunk));
    if (c.error) {
      ASSERT_FALSE(index_view);
      EXPECT_EQ(index_view.error().message, c.error);
      ASSERT_FALSE(payload_view);
      EXPECT_EQ(payload_view.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(index_view) << index_view.error().to_string();
    ASSERT_TRUE(payload_view);
    const ChunkView expected{c.duration, c.index};
    // Compares the whole list, so an entry lost or added fails as well as a wrong value.
    EXPECT_EQ(index_view->chunks, std::vector<ChunkView>{expected});
    EXPECT_EQ(payload_view->chunks, std::vector<ChunkView>{expected});
  }
}

TEST(ManifestViews, PayloadViewTable) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The length message counts the full table, 7, though a list of two would read. An empty object
  // names session_id, the first required member. A null meeting_id is refused, unlike a missing
  // one.
  const Case cases[] = {
      {R"({"session_id":"s","created_at_unix_seconds":1,"meeting_id":null})",
       "invalid type: null, expected a string"},
      {R"({"session_id":"s","created_at_unix_seconds":1,"attendees":[{"role":"self"}]})",
       "missing field `display_name`"},
      {R"({"session_id":"s","session_id":"t","created_at_unix_seconds":1})",
       "duplicate field `session_id`"},
      {R"(["s"])", "invalid length 1, expected struct M with 7 elements"},
      {R"({})", "missing field `session_id`"},
      {R"(7)", "invalid type: integer `7`, expected struct M"},
      {R"({"session_id":"s","created_at_unix_seconds":1} x)", "trailing characters"},
      {R"({"session_id":"s","created_at_unix_seconds":1,"tag_ids":"a"})",
       "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto view = decode_payload_manifest_view(c.input);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, c.error);
  }

  // Repeated keys are an error only for members the view knows: speaker_map appears twice here and
  // is skipped both times. The attendees cover a missing role, an object as role, and the list
  // form with a number as role.
  auto view = decode_payload_manifest_view(
      R"({"speaker_map":1,"speaker_map":2,"session_id":"s","created_at_unix_seconds":-4,"title":null,)"
      R"("attendees":[{"display_name":"a"},{"display_name":"b","role":{"x":[1]}},["c",7]]})");
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(view->meeting_id, derived_meeting_id("s"));
  EXPECT_FALSE(view->title);
  ASSERT_EQ(view->attendees.size(), 3u);
  // A missing role reads as JSON null, so users of the view can't tell it from a stored null.
  EXPECT_TRUE(view->attendees[0].role.is_null());
  EXPECT_NE(view->attendees[1].role.find("x"), nullptr);
  EXPECT_EQ(view->attendees[2].role.as_u64(), 7u);

  // Two elements fill the required places; the others take their defaults, here an empty chunk
  // list.
  auto from_list = decode_payload_manifest_view(R"(["s", 5])");
  ASSERT_TRUE(from_list);
  EXPECT_EQ(from_list->created_at_unix_seconds, 5);
  EXPECT_TRUE(from_list->chunks.empty());
}

// The webhook sends the meeting id the rest of the program shows: a manifest
// stored without one gives the full record's name-based id, a stored one is
// taken as it is, even when empty.
TEST(ManifestViews, PayloadViewMeetingIdIsTheFullRecordsOne) {
  // Members the full decoder demands besides session_id. The view needs only the creation time of
  // these, but the same bytes go to both decoders.
  constexpr std::string_view kRequired =
      R"("schema_version":4,"created_at_unix_seconds":1,"sample_rate":48000,"channels":1,"chunks":[])";
  for (const std::string& bytes :
       {fmt::format(R"({{"session_id":"s-1",{}}})", kRequired),
        fmt::format(R"({{"session_id":"s-2",{},"meeting_id":"m-7"}})", kRequired),
        fmt::format(R"({{"session_id":"s-3",{},"meeting_id":""}})", kRequired),
        std::string(R"(["s-4", 1, null])")}) {
    SCOPED_TRACE(bytes);
    auto view = decode_payload_manifest_view(bytes);
    ASSERT_TRUE(view) << view.error().to_string();
    // The full decoder refuses a manifest in list form, so there is nothing to compare with and
    // the expected id is derived directly. The list ends at the title, so it holds no meeting id.
    if (bytes.starts_with('[')) {
      EXPECT_EQ(view->meeting_id, derived_meeting_id("s-4"));
      continue;
    }
    auto full = decode_session_manifest(bytes);
    ASSERT_TRUE(full) << full.error().to_string();
    // Compares the two decoders with each other, so the test also holds if the way ids are derived
    // changes, as long as both follow.
    EXPECT_EQ(view->meeting_id, full->meeting_id);
  }
}

// The index view must still read manifests whose details the full decoder would refuse: a calendar
// that is not a link, and the role "Self" in capitals.
TEST(ManifestViews, IndexViewTable) {
  auto view = decode_index_manifest_view(
      R"({"session_id":"s","created_at_unix_seconds":1,"calendar":"not a link","recording_kind":"phone_room",)"
      R"("attendees":[{"display_name":"Ann","role":"Self"},{"display_name":"Bo"}]})");
  ASSERT_TRUE(view);
  ASSERT_EQ(view->attendees.size(), 2u);
  EXPECT_EQ(view->attendees[1].display_name, "Bo");
  EXPECT_EQ(*view->calendar.as_string(), "not a link");
  EXPECT_FALSE(view->interrupted);
  EXPECT_EQ(view->recording_kind, "phone_room");

  // The flag may be left out, which reads as false, but null is not accepted in its place.
  auto null_flag = decode_index_manifest_view(
      R"({"session_id":"s","created_at_unix_seconds":1,"interrupted":null})");
  ASSERT_FALSE(null_flag);
  EXPECT_EQ(null_flag.error().message, "invalid type: null, expected a boolean");

  // Both required members are there, yet the list is too short, because the third place, the
  // finalizing time, must be filled. With null in it the next list reads, and the remaining seven
  // members take their defaults.
  auto short_list = decode_index_manifest_view(R"(["s", 1])");
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().message, "invalid length 2, expected struct M with 10 elements");
  auto list = decode_index_manifest_view(R"(["s", 1, null])");
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_FALSE(list->finalized_at_unix_seconds);
  EXPECT_TRUE(list->calendar.is_null());
}

TEST(ManifestViews, ProbeViewTable) {
  auto empty = decode_probe_view("{}");
  ASSERT_TRUE(empty);
  // With no required members, an empty object equals a default-made record.
  EXPECT_EQ(*empty, Probe{});

  // The three chunks show the flag missing, set in an object, and set in list form; the missing
  // one reads as false.
  auto probe = decode_probe_view(
      R"({"mic_source_description":null,"single_local_speaker":false,"chunks":[{"index":1},{"mic_voice_processed":true},[false]]})");
  ASSERT_TRUE(probe) << probe.error().to_string();
  EXPECT_FALSE(probe->mic_source_description);
  // Compared with false and not merely tested, since an empty optional would pass EXPECT_FALSE as
  // well.
  EXPECT_EQ(probe->single_local_speaker, false);
  EXPECT_EQ(probe->chunks, (std::vector<ProbeChunk>{{false}, {true}, {false}}));

  struct Case {
    const char* input;
    const char* error;
  };
  // Unlike the two top-level Optional members, the chunk flag and the chunk list refuse null. A
  // repeated member is refused even when both values are the same.
  const Case cases[] = {
      {R"({"chunks":[{"mic_voice_processed":null}]})", "invalid type: null, expected a boolean"},
      {R"({"chunks":null})", "invalid type: null, expected a sequence"},
      {R"(["mic"])", "invalid length 1, expected struct Probe with 3 elements"},
      {R"({"single_local_speaker":true,"single_local_speaker":true})",
       "duplicate field `single_local_speaker`"},
      {R"({"chunks":[1]})", "invalid type: integer `1`, expected struct ProbeChunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto view = decode_probe_view(c.input);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message, c.error);
  }
}

// The depth limit also covers values under unknown keys, which are skipped and not stored.
TEST(ManifestViews, NestingBeyondTheLimitFails) {
  std::string deep = R"({"session_id":"s","created_at_unix_seconds":1,"x":)";
  // The 127 lists lie inside the manifest object, which makes 128 levels. The brackets are
  // balanced, so depth is the only reason to fail.
  deep += std::string(127, '[') + std::string(127, ']') + "}";
  auto view = decode_index_manifest_view(deep);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace tamsu::records
