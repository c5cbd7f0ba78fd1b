/*
 * Checks the JSON forms of voiceprints, requests, samples and the voices file, and the rules for
 * limiting samples and merging tombstones. Small helpers read and write a single voiceprint or
 * make a keyed sample; most expectations compare the exact text, so member order and omitted
 * members count. The later tests also run the key set functions that turn vault data into a voices
 * view, drop voiceprints of deleted contacts, and decide whether there is a file to sync.
 */
#include "tamsu/records/voices.hpp"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/records/key_set.hpp"

namespace tamsu::records {
namespace {

// EXPECT does not end the test, so a failed write goes on as empty text and the caller's
// comparison fails as well.
std::string write_vp(const Voiceprint& vp) {
  auto text = json::write_json_compact(vp, write_voiceprint);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Parses text directly, unlike the request tests, which start from a value that is already parsed;
// errors here carry a line number.
json::Result<Voiceprint> read_vp(std::string_view text) {
  return json::read_json_record<Voiceprint>(text, read_voiceprint);
}

// The speaker is the same for all, so two of these samples have equal keys exactly when their
// sessions are equal.
Sample keyed_sample(std::string session, std::int64_t at) {
  Sample sample;
  sample.key.session = std::move(session);
  sample.key.speaker = 0;
  sample.model = std::string(kVoiceSampleModel);
  sample.v = encode_voice_vector({1.0f});
  sample.at = at;
  return sample;
}

TEST(VoiceprintRecord, SmallestObjectWritesEveryAlwaysMemberInOrder) {
  auto vp = read_vp(R"({"id":"v1","display_name":"Ann","created_at_unix_seconds":5})");
  ASSERT_TRUE(vp.has_value()) << vp.error().to_string();
  // Members that were absent in the input come back as null or an empty list, while the update
  // time and both vector members stay out.
  EXPECT_EQ(write_vp(*vp), R"({"id":"v1","display_name":"Ann","email":null,"samples":[],)"
                           R"("created_at_unix_seconds":5,"session_ids":[],"contact_id":null})");
}

TEST(VoiceprintRecord, UnknownMembersSurviveAfterContactIdInKeyOrder) {
  // The unknown members are given out of order and mixed with known ones, and two known ones are
  // null or empty.
  auto vp = read_vp(R"({"zz":[1],"id":"v","display_name":"n","created_at_unix_seconds":1,)"
                    R"("updated_at_unix_seconds":null,"ab":{"k":true},"vector":[]})");
  ASSERT_TRUE(vp.has_value()) << vp.error().to_string();
  EXPECT_FALSE(vp->updated_at_unix_seconds);
  // ab now stands before zz, both after contact_id. The null update time and the empty vector are
  // gone.
  EXPECT_EQ(write_vp(*vp),
            R"({"id":"v","display_name":"n","email":null,"samples":[],"created_at_unix_seconds":1,)"
            R"("session_ids":[],"contact_id":null,"ab":{"k":true},"zz":[1]})");
}

TEST(VoiceprintRecord, ReaderErrors) {
  struct Case {
    const char* input;
    const char* message;
  };
  // The speaker of -1 is found only after its sample object has ended, since it is a key member;
  // its message must still reach the outer reader.
  const Case cases[] = {
      {R"({"id":"v","display_name":"n"})", "missing field `created_at_unix_seconds`"},
      {R"({"created_at_unix_seconds":1})", "missing field `id`"},
      {R"({"id":"v","id":"w","display_name":"n","created_at_unix_seconds":1})",
       "duplicate field `id`"},
      {R"({"id":"v","display_name":"n","created_at_unix_seconds":"1"})",
       "invalid type: string \"1\", expected i64"},
      {R"({"id":"v","display_name":"n","created_at_unix_seconds":1,"vector":[1,null]})",
       "invalid type: null, expected f32"},
      {R"({"id":"v","display_name":"n","created_at_unix_seconds":1,"samples":[null]})",
       "invalid type: null, expected struct Sample"},
      {R"({"id":"v","display_name":"n","created_at_unix_seconds":1,)"
       R"("samples":[{"model":"m","v":"","at":1,"speaker":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {"7", "invalid type: integer `7`, expected struct Voiceprint"},
  };
  for (const Case& c : cases) {
    auto vp = read_vp(c.input);
    ASSERT_FALSE(vp.has_value()) << c.input;
    EXPECT_EQ(vp.error().message, c.message) << c.input;
    // Lines count from 1, so 0 would mean that the error has lost its position.
    EXPECT_GT(vp.error().line, 0u) << c.input;
  }
}

TEST(VoiceprintRequests, ObjectAndListForms) {
  // The parse result is dereferenced unchecked, so the text given here must be valid JSON; only
  // the record rules are under test.
  auto read_enroll = [](std::string_view text) {
    return enroll_from_speaker_request_from_value(*json::parse_json(text));
  };
  auto enroll =
      read_enroll(R"({"session_id":"s","cluster_id":2,"display_name":"n","email":null,"x":1})");
  ASSERT_TRUE(enroll.has_value()) << enroll.error().to_string();
  // The unknown x leaves no trace, and allow_mixed falls back to false.
  EXPECT_EQ(*enroll, (EnrollFromSpeakerRequest{"s", 2, "n", std::nullopt, false}));
  // Elements are taken by position. The null for email must be there, while the fifth,
  // allow_mixed, may be left off.
  auto listed = read_enroll(R"(["s",2,"n",null])");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, *enroll);

  struct Case {
    const char* input;
    const char* message;
  };
  // Too short and too long lists have different messages: the first names the record and its full
  // length, the second does not.
  const Case cases[] = {
      {R"({"cluster_id":1})", "missing field `session_id`"},
      {R"({"session_id":"s","cluster_id":-1,"display_name":"n"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"session_id":"s","cluster_id":1.5,"display_name":"n"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"(["s",2,"n"])",
       "invalid length 3, expected struct EnrollFromSpeakerRequest with 5 elements"},
      {R"(["s",2,"n",null,false,1])", "invalid length 6, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto req = read_enroll(c.input);
    ASSERT_FALSE(req.has_value()) << c.input;
    EXPECT_EQ(req.error().message, c.message) << c.input;
  }

  auto rename = voiceprint_rename_request_from_value(*json::parse_json(R"(["v","Ann"])"));
  // Three elements are needed since email, the last one, is Optional and not Defaulted.
  ASSERT_FALSE(rename.has_value());
  EXPECT_EQ(rename.error().message,
            "invalid length 2, expected struct VoiceprintRenameRequest with 3 elements");
  rename = voiceprint_rename_request_from_value(*json::parse_json(R"({"display_name":"A"})"));
  ASSERT_FALSE(rename.has_value());
  EXPECT_EQ(rename.error().message, "missing field `id`");
}

TEST(SampleRecord, KeyMembersAreTakenFromTheKeptOnesAfterTheObject) {
  // A repeated key member is kept like any unknown one: the later wins.
  auto sample = json::read_json_record<Sample>(
      R"({"session":"a","model":"m","session":"b","v":"","at":3,"x":1,"legacy":null})",
      read_sample);
  ASSERT_TRUE(sample.has_value()) << sample.error().to_string();
  // Of "a" and "b" the later one is taken.
  EXPECT_EQ(sample->key.session, "b");
  EXPECT_FALSE(sample->key.legacy);
  // Just x is left: session and legacy have been taken out, the latter although it was null.
  EXPECT_EQ(sample->other_members.size(), 1u);
  auto text = json::write_json_compact(*sample, write_sample);
  // The session is written once, from the key, and the null legacy disappears.
  EXPECT_EQ(text.value_or(""), R"({"session":"b","model":"m","v":"","at":3,"x":1})");
}

TEST(VoiceVector, LittleEndianFloatsInStandardBase64) {
  const std::string v = encode_voice_vector({1.0f, 2.0f});
  auto bytes = common::base64_decode(v);
  ASSERT_TRUE(bytes.has_value());
  // 1.0f is 0x3F800000 and 2.0f is 0x40000000, each with its lowest byte first. The fixed bytes
  // catch a change that encoder and decoder would make together and a round trip would miss.
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}));
  EXPECT_EQ(decode_voice_vector(v), (std::vector<float>{1.0f, 2.0f}));
  // Ten bytes are no whole number of floats; nothing is an empty list.
  EXPECT_FALSE(decode_voice_vector(common::base64_encode(std::string_view("0123456789"))));
  EXPECT_EQ(decode_voice_vector(""), std::vector<float>{});
  EXPECT_FALSE(decode_voice_vector("AACAPw"));  // padding missing
}

TEST(VoiceSamples, LegacyVectorsBecomeSamplesNumberedAfterTheHighest) {
  Voiceprint vp;
  vp.created_at_unix_seconds = 100;
  // A time of 200 is later than the creation time of 100, so this sample stays in front of the
  // converted ones.
  Sample existing = keyed_sample("s", 200);
  existing.key = {};
  existing.key.legacy = 4;
  vp.samples.push_back(existing);
  // The empty list in the middle must not use up a number.
  vp.vectors = {{1.0f}, {}, {2.0f}};
  vp.vector = {3.0f};
  samples_from_legacy_vectors(vp);

  EXPECT_TRUE(vp.vector.empty());
  EXPECT_TRUE(vp.vectors.empty());
  ASSERT_EQ(vp.samples.size(), 4u);
  // The empty embedding is skipped and takes no number.
  std::vector<std::uint32_t> numbers;
  // 99 marks a sample without a legacy number, which would show up in the comparison below.
  for (const Sample& s : vp.samples) numbers.push_back(s.key.legacy.value_or(99));
  // 4 was there before; the two filled lists in vectors get 5 and 6, and the single vector comes
  // last with 7.
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(vp.samples[1].v, encode_voice_vector({1.0f}));
  EXPECT_EQ(vp.samples[2].v, encode_voice_vector({2.0f}));
  EXPECT_EQ(vp.samples[3].v, encode_voice_vector({3.0f}));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(vp.samples[i].at, 100);
    EXPECT_EQ(vp.samples[i].model, kVoiceSampleModel);
  }
  // The search text also matches "vectors", so one check covers both old members.
  EXPECT_EQ(write_vp(vp).find("vector"), std::string::npos);

  // Twenty embeddings share the creation time: the lowest numbers stay.
  Voiceprint many;
  for (int i = 0; i < 20; ++i) many.vectors.push_back({static_cast<float>(i + 1)});
  samples_from_legacy_vectors(many);
  // The four with the numbers 16 to 19 are dropped as each is added, since ties put the smaller
  // key first.
  ASSERT_EQ(many.samples.size(), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(many.samples[i].key.legacy, i);
}

TEST(VoiceSamples, ALegacyNumberAtTheTopOfItsRangeReplacesNoSample) {
  Voiceprint vp;
  vp.created_at_unix_seconds = 100;
  // The two held numbers are the ends of the range, so one past the highest wraps onto the other
  // held number.
  for (const std::uint32_t legacy : {std::uint32_t{0}, std::numeric_limits<std::uint32_t>::max()}) {
    Sample existing = keyed_sample("s", 200);
    existing.key = {};
    existing.key.legacy = legacy;
    // Gives 5 for number 0 and 8 for 4294967295, which leaves 3 modulo 7. Both differ from the new
    // embeddings 1 and 2.
    existing.v = encode_voice_vector({static_cast<float>(legacy % 7 + 5)});
    vp.samples.push_back(existing);
  }
  vp.vectors = {{1.0f}, {2.0f}};
  samples_from_legacy_vectors(vp);
  // A new embedding given the number 0 would have replaced the sample holding it and left fewer
  // than four.
  ASSERT_EQ(vp.samples.size(), 4u) << "both kept samples and both embeddings";
  std::set<std::uint32_t> numbers;
  for (const Sample& s : vp.samples) numbers.insert(s.key.legacy.value_or(99));
  // The set drops repeats, so four entries mean four different numbers.
  EXPECT_EQ(numbers.size(), 4u) << "each sample keeps a number of its own";
}

TEST(VoiceSamples, TwentySamplesKeepTheSixteenNewestAndTheEmptyKey) {
  std::vector<Sample> samples;
  // Time 1 makes it the oldest of all, so it would be the first to go if the limit counted samples
  // without a key.
  Sample unkeyed = keyed_sample("", 1);
  unkeyed.key = {};
  samples.push_back(unkeyed);
  // Times run from 10 to 29, and the list starts in the reverse of the wanted order.
  for (int i = 0; i < 20; ++i) samples.push_back(keyed_sample("s" + std::to_string(i), 10 + i));
  normalize_voice_samples(samples);

  // Sixteen with a key and the one without.
  ASSERT_EQ(samples.size(), 17u);
  // Runs from 29 down to 14; the samples at 10 to 13 are gone.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(samples[i].at, 29 - static_cast<int>(i));
  EXPECT_TRUE(samples.back().key.empty());
}

TEST(VoiceSamples, AddingReplacesEqualKeysAndSkipsEmptyEmbeddings) {
  // Starts with two equal keys to show that adding clears both and not just the first.
  std::vector<Sample> samples{keyed_sample("a", 1), keyed_sample("a", 2), keyed_sample("b", 3)};
  Sample fresh = keyed_sample("a", 5);
  fresh.v = encode_voice_vector({9.0f});
  add_voice_sample(samples, fresh);
  ASSERT_EQ(samples.size(), 2u);
  // Time 5 puts the new sample before b at 3.
  EXPECT_EQ(samples[0], fresh);
  EXPECT_EQ(samples[1].key.session, "b");

  Sample empty = keyed_sample("c", 9);
  // No floats encode to empty text, which add_voice_sample turns away although the key c is new.
  empty.v = encode_voice_vector({});
  add_voice_sample(samples, empty);
  EXPECT_EQ(samples.size(), 2u);

  // Equal times: the smaller key first.
  std::vector<Sample> tied{keyed_sample("z", 1), keyed_sample("a", 1)};
  normalize_voice_samples(tied);
  // The session decides, as both speakers are 0.
  EXPECT_EQ(tied[0].key.session, "a");
}

TEST(VoicesFile, KeysInByteOrderAtEveryLevel) {
  auto file = deserialize_voices_file(
      R"({"voices":[{"id":"v","email":"e@x","display_name":"n","created_at_unix_seconds":1,)"
      R"("contact_id":null}],"schema_version":1,"removed":[{"voice":"v","at":2}],)"
      R"("deleted":[{"id":"d","at":3,"into":null}]})");
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  // The members are sorted by name inside each object. The email, unknown to a voice, is sorted in
  // with the rest, and the null contact_id and into are left out.
  EXPECT_EQ(encode_voices_file(*file),
            R"({"deleted":[{"at":3,"id":"d"}],"removed":[{"at":2,"voice":"v"}],"schema_version":1,)"
            R"("voices":[{"created_at_unix_seconds":1,"display_name":"n","email":"e@x","id":"v",)"
            R"("samples":[]}]})");
  // An empty file still names all three lists and has schema version 1 by default.
  EXPECT_EQ(encode_voices_file(VoicesFile{}),
            R"({"deleted":[],"removed":[],"schema_version":1,"voices":[]})");
}

TEST(VoicesFile, WrittenInItsStoredOrder) {
  VoicesFile file;
  // Voices, samples, removed entries and tombstones are all set up in the wrong order.
  for (const char* id : {"v2", "v1"}) {
    Voice voice;
    voice.id = id;
    for (std::int64_t at : {1, 5}) {
      Sample sample;
      sample.key.legacy = static_cast<std::uint32_t>(at);
      sample.at = at;
      voice.samples.push_back(sample);
    }
    file.voices.push_back(voice);
  }
  file.removed = {{"v2", {}, 1, {}}, {"v1", {}, 2, {}}};
  file.deleted = {{"d2", 1, std::nullopt, {}}, {"d1", 1, std::nullopt, {}}};
  VoicesFile sorted = file;
  normalize_and_sort_records(sorted);
  EXPECT_EQ(sorted.voices[0].id, "v1");
  EXPECT_EQ(sorted.voices[0].samples[0].at, 5) << "newest first";
  EXPECT_EQ(sorted.removed[0].voice, "v1");
  EXPECT_EQ(sorted.deleted[0].id, "d1");
  // The encoder sorts for itself, so callers need not call normalize_and_sort_records first.
  EXPECT_EQ(encode_voices_file(file), encode_voices_file(sorted));
}

TEST(VaultVoiceData, TheVoicesViewKeepsOlderBareEmbeddingsAsSamples) {
  DecryptedKeys keys;
  Voiceprint legacy;
  legacy.id = "old";
  // Two lists here and one in vector below make the three samples expected in the view.
  legacy.vectors = {{1.0f}, {2.0f}};
  legacy.vector = {3.0f};
  keys.voiceprints.push_back(legacy);
  const VoicesFile view = voices_file_from_vault(keys);
  ASSERT_EQ(view.voices.size(), 1u);
  EXPECT_EQ(view.voices[0].samples.size(), 3u);
  // The conversion empties the fields it reads, so the view has to work on a copy of the
  // voiceprint.
  EXPECT_EQ(keys.voiceprints[0].vectors.size(), 2u) << "the key set itself is left alone";
}

TEST(VoicesFile, ReaderErrors) {
  EXPECT_EQ(deserialize_voices_file(R"({"voices":[]})").error().message,
            "missing field `schema_version`");
  // A second document after the first is an error, not ignored.
  EXPECT_EQ(deserialize_voices_file(R"({"schema_version":1} {})").error().message,
            "trailing characters");
  EXPECT_EQ(deserialize_voices_file(R"({"schema_version":1,"deleted":[{"at":1}]})").error().message,
            "missing field `id`");
}

TEST(Tombstones, LaterTimeWinsAndUnknownMembersMerge) {
  std::vector<Tombstone> list;
  Tombstone first{"x", 80, "y", {{"a", 1}, {"b", 1}}};
  note_tombstone(list, first);
  // Older than the one present: the time, into and b stay, and only the member c, which was not
  // there yet, is added.
  note_tombstone(list, Tombstone{"x", 50, std::nullopt, {{"b", 2}, {"c", 2}}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at, 80);
  EXPECT_EQ(list[0].into, "y");
  EXPECT_EQ(list[0].other_members, (OtherMembers{{"a", 1}, {"b", 1}, {"c", 2}}));
  // Later but without an into: the time and a change, while the target y is kept by
  // note_tombstone.
  note_tombstone(list, Tombstone{"x", 90, std::nullopt, {{"a", 3}}});
  EXPECT_EQ(list[0].at, 90);
  EXPECT_EQ(list[0].into, "y");
  EXPECT_EQ(list[0].other_members.at("a"), json::JsonValue(3));

  json::JsonValue::Object object;
  removed_entry_to_value(object, list);
  // Known and unknown members are sorted together, so at stands between a and b.
  EXPECT_EQ(json::write_json_compact(json::JsonValue(object)),
            R"({"deleted":[{"a":3,"at":90,"b":1,"c":2,"id":"x","into":"y"}]})");
}

TEST(VaultVoiceData, DeletedContactsTakeTheirVoiceprintsAlong) {
  DecryptedKeys keys;
  Voiceprint linked;
  linked.id = "v1";
  linked.contact_id = "c1";
  linked.created_at_unix_seconds = 10;
  // The four times involved are creation 10, update 70, sample 95 and contact deletion 80.
  linked.updated_at_unix_seconds = 70;
  linked.samples.push_back(keyed_sample("s", 95));
  Voiceprint other;
  other.id = "v2";
  // The second voiceprint has no contact and must stay.
  keys.voiceprints = {linked, other};
  drop_voiceprints_of_deleted_contacts(keys, {{"c1", 80}});
  ASSERT_EQ(keys.voiceprints.size(), 1u);
  EXPECT_EQ(keys.voiceprints[0].id, "v2");
  ASSERT_EQ(keys.voice_deleted.size(), 1u);
  EXPECT_EQ(keys.voice_deleted[0].id, "v1");
  // The tombstone takes 95, the latest of them, not the 80 of the contact. A tombstone at 80 would
  // be older than the sample it is meant to cover.
  EXPECT_EQ(keys.voice_deleted[0].at, 95);
}

TEST(VaultVoiceData, SyncFileOnlyWhenThereIsSomething) {
  DecryptedKeys keys;
  // A key set with nothing in it gives no file, not an empty one.
  EXPECT_FALSE(voices_file_for_sync(keys));
  // A single unknown member is enough to need a file, as it would otherwise be lost in the sync.
  keys.voices_extra["later"] = true;
  auto value = voices_file_for_sync(keys);
  ASSERT_TRUE(value.has_value());
  // The member comes out at the top level, sorted in among the empty lists.
  EXPECT_EQ(json::write_json_compact(*value),
            R"({"deleted":[],"later":true,"removed":[],"schema_version":1,"voices":[]})");
}

}  // namespace
}  // namespace tamsu::records
