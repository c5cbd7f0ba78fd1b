// Enrolled voices: the voiceprints of the vault's key set with their stored
// embeddings (`Sample`), the records of removed samples (`Removed`) and of
// deleted ids (`Tombstone`, shared by voices, tags and contacts), and the
// voices file that a paired phone exchanges with the desktop.
//
// Every record here keeps the members it does not know and writes them back
// after its own, in key order, so fields a newer phone adds survive a trip
// through this machine. The key set writes its records member by member in
// declaration order; the voices file is built as a value tree, so there
// every object comes out in key order.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

using OtherMembers = json::JsonValue::Object;

// The model name of the current speaker encoder; only samples carrying it
// take part in matching.
inline constexpr std::string_view kVoiceSampleModel = "wespeaker-voxceleb-resnet34-LM";
// Samples with a non-empty key a voice keeps at most.
inline constexpr std::size_t kMaxKeyedVoiceSamples = 16;

// Where a sample came from. Absent sorts before present; texts compare byte
// by byte, numbers numerically.
struct SampleKey {
  std::optional<std::string> session;
  std::optional<std::string> diarization_id;
  std::optional<std::uint32_t> speaker;
  std::optional<std::uint32_t> legacy;

  bool empty() const { return !session && !diarization_id && !speaker && !legacy; }
  bool operator==(const SampleKey&) const = default;
  std::strong_ordering operator<=>(const SampleKey&) const = default;
};

struct Sample {
  SampleKey key;
  std::string model;
  // Standard padded Base64 of the embedding's little-endian 32-bit floats.
  std::string v;
  std::int64_t at = 0;
  OtherMembers other_members;
  bool operator==(const Sample&) const = default;
};

struct Voiceprint {
  std::string id;
  std::string display_name;
  std::optional<std::string> email;
  // Older layouts' bare embeddings; emptied by samples_from_legacy_vectors.
  std::vector<float> vector;
  std::vector<std::vector<float>> vectors;
  std::vector<Sample> samples;
  std::int64_t created_at_unix_seconds = 0;
  std::optional<std::int64_t> updated_at_unix_seconds;
  std::vector<std::string> session_ids;
  std::optional<std::string> contact_id;
  OtherMembers other_members;
  bool operator==(const Voiceprint&) const = default;
};

// A sample taken out of a voice.
struct Removed {
  std::string voice;
  SampleKey key;
  std::int64_t at = 0;
  OtherMembers other_members;
  bool operator==(const Removed&) const = default;
};

// A deleted voice, tag or contact, and what it was merged into.
struct Tombstone {
  std::string id;
  std::int64_t at = 0;
  std::optional<std::string> into;
  OtherMembers other_members;
  bool operator==(const Tombstone&) const = default;
};

struct Voice {
  std::string id;
  std::string display_name;
  std::optional<std::string> contact_id;
  std::int64_t created_at_unix_seconds = 0;
  std::optional<std::int64_t> updated_at_unix_seconds;
  std::vector<Sample> samples;
  OtherMembers other_members;
  bool operator==(const Voice&) const = default;
};

struct VoicesFile {
  std::uint32_t schema_version = 1;
  std::vector<Voice> voices;
  std::vector<Removed> removed;
  std::vector<Tombstone> deleted;
  OtherMembers other_members;
  bool operator==(const VoicesFile&) const = default;
};

// The `req` of enroll_voiceprint_from_speaker.
struct EnrollFromSpeakerRequest {
  std::string session_id;
  std::uint32_t cluster_id = 0;
  std::string display_name;
  std::optional<std::string> email;
  bool allow_mixed = false;
  bool operator==(const EnrollFromSpeakerRequest&) const = default;
};

// The `req` of rename_voiceprint.
struct VoiceprintRenameRequest {
  std::string id;
  std::string display_name;
  std::optional<std::string> email;
  bool operator==(const VoiceprintRenameRequest&) const = default;
};

// From a command's argument value: an object (unknown members ignored) or
// the list of the values in declaration order; fails with the reader's
// message.
[[nodiscard]] json::Result<EnrollFromSpeakerRequest> enroll_from_speaker_request_from_value(
    const json::JsonValue& value);
[[nodiscard]] json::Result<VoiceprintRenameRequest> voiceprint_rename_request_from_value(
    const json::JsonValue& value);

// ---------------------------------------------------------------- codecs

// Record readers for use inside a larger document (the key set, the tag and
// contact files); the reader keeps the first error.
void read_sample(json::Reader& r, Sample& sample);
void read_voiceprint(json::Reader& r, Voiceprint& voiceprint);
void read_removed(json::Reader& r, Removed& removed);
void read_tombstone(json::Reader& r, Tombstone& tombstone);
// The lists: `voiceprints`, a `samples` array, a number list, `voice_removed`
// or `removed`, `voice_deleted` or a `deleted` list.
std::vector<Voiceprint> deserialize_voiceprint(json::Reader& r);
std::vector<Sample> deserialize_voiceprint_vector(json::Reader& r);
std::vector<float> deserialize_f32_list(json::Reader& r);
std::vector<Removed> deserialize_removed_sample(json::Reader& r);
std::vector<Tombstone> deserialize_removed_entry(json::Reader& r);

// Writers in declaration order, unknown members last (the key set's form).
void write_sample(json::Writer& w, const Sample& sample);
void write_voiceprint(json::Writer& w, const Voiceprint& voiceprint);
void write_removed(json::Writer& w, const Removed& removed);
void write_tombstone(json::Writer& w, const Tombstone& tombstone);

// A tombstone as a value: `id`, `at`, `into` when set, its unknown members.
json::JsonValue tombstone_to_value(const Tombstone& tombstone);
// Puts `deleted` into an object under construction: one value per tombstone,
// in list order. Used by the voices, tag and contact files.
void removed_entry_to_value(json::JsonValue::Object& object,
                            const std::vector<Tombstone>& tombstones);

[[nodiscard]] json::Result<VoicesFile> deserialize_voices_file(std::string_view bytes);
// The stored order: each voice's samples normalized (newest first, at most
// 16 keyed), voices by id, removed samples by voice and key, deletions by
// id; the sorts are stable.
void normalize_and_sort_records(VoicesFile& file);
// Compact, every object's members in key order, of a copy in the stored
// order.
json::JsonValue voices_file_to_value(const VoicesFile& file);
std::string encode_voices_file(const VoicesFile& file);

// ---------------------------------------------------------------- sample rules

// The embedding's bytes in standard padded Base64.
std::string encode_voice_vector(const std::vector<float>& embedding);
// None when `v` is not canonical Base64 or its length is not a multiple of 4.
std::optional<std::vector<float>> decode_voice_vector(std::string_view v);

// Newest first, equal times by ascending key; at most 16 keyed samples
// (the empty key is never counted nor dropped).
void normalize_voice_samples(std::vector<Sample>& samples);
// Replaces every sample with an equal key, then normalizes. An empty
// embedding carries nothing to match against and is not added.
void add_voice_sample(std::vector<Sample>& samples, Sample sample);
// Appends a voice; a list that grows wipes its old block before it is let
// go (records/secret_wipe.hpp).
void add_voiceprint(std::vector<Voiceprint>& voiceprints, Voiceprint voiceprint);
// Turns `vectors` and then `vector` into samples numbered on from the
// highest `legacy` present, stamped with the voiceprint's creation time.
void samples_from_legacy_vectors(Voiceprint& voiceprint);
// The later of the two times wins for an id already listed; unknown
// members merge, the later tombstone's winning a clash.
void note_tombstone(std::vector<Tombstone>& tombstones, Tombstone incoming);
// The same for a record deleted rather than joined into another: a later
// entry brings its own `into` (none for a plain deletion), so an older join
// of the id is not carried onto it.
void note_deletion(std::vector<Tombstone>& tombstones, Tombstone incoming);

}  // namespace tamsu::records
