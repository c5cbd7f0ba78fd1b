/*
 * Reads and writes voiceprints, voice samples, tombstones and the voices file as JSON, and applies
 * the rules for which samples and tombstones are kept. Each record is read through a field table;
 * members outside the table are collected in other_members and written back later, and the sample
 * key is picked out of them once its object has ended. Voiceprints are streamed through a Writer
 * in a fixed member order, while the voices file is sorted as a copy and built as a JsonValue.
 * Older bare embeddings are turned into samples, which pass through the same adding and trimming
 * steps as new ones.
 */
#include "tamsu/records/voices.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

#include "settings_util.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/records/secret_wipe.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// The enumerators are positions in the table below and are matched against the index the Reader
// passes to the callback, so both must be changed together and in the same order. The other enum
// and table pairs here work alike.
enum VoicesSampleField : std::size_t { kSampleModel, kSampleV, kSampleAt };
// The key members session, diarization_id, speaker and legacy are left out on purpose of this
// table: they arrive among the unknown members and are fetched by take_sample_key.
constexpr Field kVoicesSampleFields[] = {{"model"}, {"v"}, {"at"}};
constexpr RecordSpec kVoicesSampleSpec{"Sample", kVoicesSampleFields};

enum VoiceprintField : std::size_t {
  kVpId,
  kVpDisplayName,
  kVpEmail,
  kVpVector,
  kVpVectors,
  kVpSamples,
  kVpCreatedAt,
  kVpUpdatedAt,
  kVpSessionIds,
  kVpContactId,
};
// A field with no Presence must be there, or reading fails with a message such as "missing field
// `id`". Optional and Defaulted fields may be absent from an object.
constexpr Field kVoiceprintFields[] = {
    {"id"},
    {"display_name"},
    {"email", Presence::Optional},
    {"vector", Presence::Defaulted},
    {"vectors", Presence::Defaulted},
    {"samples", Presence::Defaulted},
    {"created_at_unix_seconds"},
    {"updated_at_unix_seconds", Presence::Optional},
    {"session_ids", Presence::Defaulted},
    {"contact_id", Presence::Optional},
};
constexpr RecordSpec kVoiceprintSpec{"Voiceprint", kVoiceprintFields};

enum RemovedField : std::size_t { kRemovedVoice, kRemovedAt };
constexpr Field kRemovedFields[] = {{"voice"}, {"at"}};
constexpr RecordSpec kRemovedSpec{"Removed", kRemovedFields};

enum TombstoneField : std::size_t { kTombId, kTombAt, kTombInto };
constexpr Field kTombstoneFields[] = {{"id"}, {"at"}, {"into", Presence::Optional}};
constexpr RecordSpec kTombstoneSpec{"Tombstone", kTombstoneFields};

enum VoiceField : std::size_t {
  kVoicesVoiceId,
  kVoiceDisplayName,
  kVoiceContactId,
  kVoiceCreatedAt,
  kVoiceUpdatedAt,
  kVoiceSamples,
};
// There is no email here, so an email found in a voices file lands in other_members and is written
// back from there.
constexpr Field kVoiceFields[] = {
    {"id"},
    {"display_name"},
    {"contact_id", Presence::Optional},
    {"created_at_unix_seconds"},
    {"updated_at_unix_seconds", Presence::Optional},
    {"samples", Presence::Defaulted},
};
constexpr RecordSpec kVoiceSpec{"Voice", kVoiceFields};

enum VoicesFileField : std::size_t { kFileSchema, kFileVoices, kFileRemoved, kFileDeleted };
constexpr Field kVoicesFileFields[] = {
    {"schema_version"},
    {"voices", Presence::Defaulted},
    {"removed", Presence::Defaulted},
    {"deleted", Presence::Defaulted},
};
constexpr RecordSpec kVoicesFileSpec{"VoicesFile", kVoicesFileFields};

enum EnrollField : std::size_t {
  kEnrollSession,
  kEnrollCluster,
  kEnrollName,
  kEnrollEmail,
  kEnrollMixed
};
// The order also counts for requests sent as a list. ["s",2,"n",null] is accepted with allow_mixed
// left at its default, but ["s",2,"n"] is refused: an Optional field needs its place in a list, a
// trailing Defaulted one does not.
constexpr Field kEnrollFields[] = {
    {"session_id"},
    {"cluster_id"},
    {"display_name"},
    {"email", Presence::Optional},
    {"allow_mixed", Presence::Defaulted},
};
constexpr RecordSpec kEnrollSpec{"EnrollFromSpeakerRequest", kEnrollFields};

enum RenameField : std::size_t { kRenameId, kRenameName, kRenameEmail };
constexpr Field kRenameFields[] = {{"id"}, {"display_name"}, {"email", Presence::Optional}};
constexpr RecordSpec kRenameSpec{"VoiceprintRenameRequest", kRenameFields};

// A key member was collected with the unknown ones (so a repeat of it is
// no error, as for any kept member); it is read from there with its own
// form once the object has ended.
template <class T, class ReadFn>
std::optional<T> take_member(Reader& r, OtherMembers& others, std::string_view key, ReadFn&& read) {
  // Looks the key up among the collected members; a missing one is simply absent, not an error.
  auto it = others.find(key);
  if (it == others.end()) return std::nullopt;
  // Wiped once read: it may be a key set's.
  auto node = others.extract(it);
  // The node has left others by now, so the member cannot be written a second time next to the key
  // it belongs to.
  Reader inner = Reader::over_value(node.mapped());
  // A null counts as absent here, the same as a missing member.
  std::optional<T> out = inner.read_optional([&] { return read(inner); });
  wipe_record(node.mapped());
  auto done = inner.finish();
  inner.wipe_copies();
  if (!done) {
    // The inner reader's error has to be handed to the outer one. Without this a speaker of -1
    // would pass as an absent speaker instead of failing the record.
    r.fail(std::move(done.error().message));
    return std::nullopt;
  }
  return out;
}

void take_sample_key(Reader& r, OtherMembers& others, SampleKey& key) {
  // After a failed record the collected members may be incomplete, and there is nothing useful to
  // take from them.
  if (!r.ok()) return;
  auto text = [](Reader& inner) { return inner.read_string(); };
  auto number = [](Reader& inner) { return inner.read_u32(); };
  key.session = take_member<std::string>(r, others, "session", text);
  key.diarization_id = take_member<std::string>(r, others, "diarization_id", text);
  key.speaker = take_member<std::uint32_t>(r, others, "speaker", number);
  key.legacy = take_member<std::uint32_t>(r, others, "legacy", number);
}

// Absent parts are left out rather than written as null, so a sample with an empty key writes none
// of these members.
void write_sample_key(Writer& w, const SampleKey& key) {
  if (key.session) w.member("session", *key.session);
  if (key.diarization_id) w.member("diarization_id", *key.diarization_id);
  if (key.speaker) w.member("speaker", *key.speaker);
  if (key.legacy) w.member("legacy", *key.legacy);
}

// Needs no erase for absent parts after a read: take_sample_key has already removed these names
// from the unknown members, even where their value was null.
void put_sample_key(JsonValue::Object& object, const SampleKey& key) {
  if (key.session) object["session"] = *key.session;
  if (key.diarization_id) object["diarization_id"] = *key.diarization_id;
  if (key.speaker) object["speaker"] = *key.speaker;
  if (key.legacy) object["legacy"] = *key.legacy;
}

// The reader takes only finite numbers, so a value that is not one is
// written as the nearest finite one and the set still reads back.
float finite_or_clamped(float value) {
  // NaN has no nearest number, so it becomes 0. Infinities become the largest float of the same
  // sign; lowest() is used because min() would be the smallest positive normal value.
  if (std::isnan(value)) return 0.0f;
  if (std::isinf(value)) {
    return value > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  }
  return value;
}

// Serves both the single vector and each inner list of vectors, so the clamping holds for both.
void write_f32_list(Writer& w, const std::vector<float>& values) {
  w.begin_list();
  for (float value : values) w.write_f32(finite_or_clamped(value));
  w.end_list();
}

// Known members go in last, so an unknown member can never stand in for one.
JsonValue::Object with_others(const OtherMembers& others) { return others; }

JsonValue sample_to_value(const Sample& sample) {
  // Starts from the unknown members and then assigns the known ones over them; the order of the
  // two steps decides who wins on an equal name.
  JsonValue::Object object = with_others(sample.other_members);
  put_sample_key(object, sample.key);
  object["model"] = sample.model;
  object["v"] = sample.v;
  object["at"] = sample.at;
  return object;
}

JsonValue samples_to_value(const std::vector<Sample>& samples) {
  JsonValue::List list;
  list.reserve(samples.size());
  for (const Sample& sample : samples) list.push_back(sample_to_value(sample));
  return list;
}

JsonValue voice_to_value(const Voice& voice) {
  JsonValue::Object object = with_others(voice.other_members);
  object["id"] = voice.id;
  object["display_name"] = voice.display_name;
  if (voice.contact_id) {
    object["contact_id"] = *voice.contact_id;
  } else {
    // If the unknown members held a contact_id of their own, it would otherwise appear as the
    // contact of a voice that has none.
    object.erase("contact_id");
  }
  object["created_at_unix_seconds"] = voice.created_at_unix_seconds;
  if (voice.updated_at_unix_seconds) {
    object["updated_at_unix_seconds"] = *voice.updated_at_unix_seconds;
  } else {
    object.erase("updated_at_unix_seconds");
  }
  // The list is written even when empty, as "samples":[].
  object["samples"] = samples_to_value(voice.samples);
  return object;
}

JsonValue removed_to_value(const Removed& removed) {
  JsonValue::Object object = with_others(removed.other_members);
  object["voice"] = removed.voice;
  // The key members sit flat beside voice and at, not in an object of their own, which is the form
  // read_removed expects.
  put_sample_key(object, removed.key);
  object["at"] = removed.at;
  return object;
}

void read_voice(Reader& r, Voice& voice) {
  r.read_record(
      kVoiceSpec,
      [&](std::size_t field) {
        switch (field) {
          case kVoicesVoiceId:
            voice.id = r.read_string();
            break;
          case kVoiceDisplayName:
            voice.display_name = r.read_string();
            break;
          case kVoiceContactId:
            voice.contact_id = read_optional_text(r);
            break;
          case kVoiceCreatedAt:
            voice.created_at_unix_seconds = r.read_i64();
            break;
          case kVoiceUpdatedAt:
            voice.updated_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
            break;
          case kVoiceSamples:
            // Despite its name this reads a list of Sample records; voiceprints and voices share
            // it.
            voice.samples = deserialize_voiceprint_vector(r);
            break;
        }
      },
      &voice.other_members);
}

void read_voices_file(Reader& r, VoicesFile& file) {
  r.read_record(
      kVoicesFileSpec,
      [&](std::size_t field) {
        switch (field) {
          case kFileSchema:
            file.schema_version = r.read_u32();
            break;
          case kFileVoices:
            file.voices.clear();
            r.read_list([&] {
              Voice voice;
              read_voice(r, voice);
              file.voices.push_back(std::move(voice));
            });
            break;
          case kFileRemoved:
            file.removed = deserialize_removed_sample(r);
            break;
          case kFileDeleted:
            file.deleted = deserialize_removed_entry(r);
            break;
        }
      },
      &file.other_members);
}

// Orders by time, latest first, so a sample at 5 comes before one at 1. Equal times fall back to
// the smaller key, which makes the choice of samples to drop independent of the order they came
// in.
bool newer_first(const Sample& a, const Sample& b) {
  if (a.at != b.at) return a.at > b.at;
  return a.key < b.key;
}

}  // namespace

// ---------------------------------------------------------------- readers

json::Result<EnrollFromSpeakerRequest> enroll_from_speaker_request_from_value(
    const JsonValue& value) {
  return json::read_value_record<EnrollFromSpeakerRequest>(
      value, [](Reader& r, EnrollFromSpeakerRequest& req) {
        // No place for unknown members is given here, so they are accepted and forgotten, unlike
        // those of the stored records.
        r.read_record(kEnrollSpec, [&](std::size_t field) {
          switch (field) {
            case kEnrollSession:
              req.session_id = r.read_string();
              break;
            case kEnrollCluster:
              req.cluster_id = r.read_u32();
              break;
            case kEnrollName:
              req.display_name = r.read_string();
              break;
            case kEnrollEmail:
              req.email = read_optional_text(r);
              break;
            case kEnrollMixed:
              req.allow_mixed = r.read_bool();
              break;
          }
        });
      });
}

// As a list this needs all three elements, email included: ["v","Ann"] is refused for its length,
// though an object may leave email out.
json::Result<VoiceprintRenameRequest> voiceprint_rename_request_from_value(const JsonValue& value) {
  return json::read_value_record<VoiceprintRenameRequest>(
      value, [](Reader& r, VoiceprintRenameRequest& req) {
        r.read_record(kRenameSpec, [&](std::size_t field) {
          switch (field) {
            case kRenameId:
              req.id = r.read_string();
              break;
            case kRenameName:
              req.display_name = r.read_string();
              break;
            case kRenameEmail:
              req.email = read_optional_text(r);
              break;
          }
        });
      });
}

// The table members and the key members follow different rules on repeats: a second id-like table
// member is an error, while of two session members the later one is used.
void read_sample(Reader& r, Sample& sample) {
  r.read_record(
      kVoicesSampleSpec,
      [&](std::size_t field) {
        switch (field) {
          case kSampleModel:
            sample.model = r.read_string();
            break;
          case kSampleV:
            sample.v = r.read_string();
            break;
          case kSampleAt:
            sample.at = r.read_i64();
            break;
        }
      },
      &sample.other_members);
  // Has to follow read_record, because the key members are only complete in other_members once the
  // whole object has been read.
  take_sample_key(r, sample.other_members, sample.key);
}

// Accepts old and new forms side by side: bare embeddings in vector and vectors, and keyed
// samples. They are kept apart here; samples_from_legacy_vectors joins them later.
void read_voiceprint(Reader& r, Voiceprint& vp) {
  r.read_record(
      kVoiceprintSpec,
      [&](std::size_t field) {
        switch (field) {
          case kVpId:
            vp.id = r.read_string();
            break;
          case kVpDisplayName:
            vp.display_name = r.read_string();
            break;
          case kVpEmail:
            vp.email = read_optional_text(r);
            break;
          case kVpVector:
            vp.vector = deserialize_f32_list(r);
            break;
          case kVpVectors:
            vp.vectors.clear();
            // A plain push_back that outgrows its buffer frees the old one with its contents still
            // in memory, so lists of voice data are built through append_wiping.
            r.read_list([&] { append_wiping(vp.vectors, deserialize_f32_list(r)); });
            break;
          case kVpSamples:
            vp.samples = deserialize_voiceprint_vector(r);
            break;
          case kVpCreatedAt:
            vp.created_at_unix_seconds = r.read_i64();
            break;
          case kVpUpdatedAt:
            vp.updated_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
            break;
          case kVpSessionIds:
            vp.session_ids.clear();
            r.read_list([&] { append_wiping(vp.session_ids, r.read_string()); });
            break;
          case kVpContactId:
            vp.contact_id = read_optional_text(r);
            break;
        }
      },
      &vp.other_members);
}

void read_removed(Reader& r, Removed& removed) {
  r.read_record(
      kRemovedSpec,
      [&](std::size_t field) {
        switch (field) {
          case kRemovedVoice:
            removed.voice = r.read_string();
            break;
          case kRemovedAt:
            removed.at = r.read_i64();
            break;
        }
      },
      &removed.other_members);
  // Gives the entry the same kind of key as a sample, so a removed entry can name the sample it
  // stands for.
  take_sample_key(r, removed.other_members, removed.key);
}

void read_tombstone(Reader& r, Tombstone& tombstone) {
  r.read_record(
      kTombstoneSpec,
      [&](std::size_t field) {
        switch (field) {
          case kTombId:
            tombstone.id = r.read_string();
            break;
          case kTombAt:
            tombstone.at = r.read_i64();
            break;
          case kTombInto:
            tombstone.into = read_optional_text(r);
            break;
        }
      },
      &tombstone.other_members);
}

// Returns a whole list of voiceprints. Errors stay in the Reader, so the result means nothing
// until the caller has checked it; the list readers below share this rule.
std::vector<Voiceprint> deserialize_voiceprint(Reader& r) {
  std::vector<Voiceprint> out;
  r.read_list([&] {
    Voiceprint vp;
    read_voiceprint(r, vp);
    append_wiping(out, std::move(vp));
  });
  return out;
}

std::vector<Sample> deserialize_voiceprint_vector(Reader& r) {
  std::vector<Sample> out;
  r.read_list([&] {
    Sample sample;
    read_sample(r, sample);
    append_wiping(out, std::move(sample));
  });
  return out;
}

// The element type is strict: a null inside the list fails the read rather than becoming 0.
std::vector<float> deserialize_f32_list(Reader& r) {
  std::vector<float> out;
  r.read_list([&] { append_wiping(out, r.read_f32()); });
  return out;
}

// Reads the "removed" list of the voices file, whereas deserialize_removed_entry below reads the
// "deleted" one.
std::vector<Removed> deserialize_removed_sample(Reader& r) {
  std::vector<Removed> out;
  r.read_list([&] {
    Removed removed;
    read_removed(r, removed);
    append_wiping(out, std::move(removed));
  });
  return out;
}

std::vector<Tombstone> deserialize_removed_entry(Reader& r) {
  std::vector<Tombstone> out;
  r.read_list([&] {
    Tombstone tombstone;
    read_tombstone(r, tombstone);
    append_wiping(out, std::move(tombstone));
  });
  return out;
}

// ---------------------------------------------------------------- writers

void write_sample(Writer& w, const Sample& sample) {
  // Streams in a fixed order: key members, model, v, at, then the unknown ones. The text differs
  // from that of sample_to_value, whose object is sorted by name.
  w.begin_object();
  write_sample_key(w, sample.key);
  w.member("model", sample.model);
  w.member("v", sample.v);
  w.member("at", sample.at);
  w.write_other_members(sample.other_members);
  w.end_object();
}

void write_voiceprint(Writer& w, const Voiceprint& vp) {
  w.begin_object();
  w.member("id", vp.id);
  w.member("display_name", vp.display_name);
  // An absent email is written as null, and so is contact_id below, while an absent update time is
  // left out. Readers take all three forms as absent.
  w.member("email", vp.email);
  // Both old forms vanish from the output once they are empty, which is the state
  // samples_from_legacy_vectors leaves them in.
  if (!vp.vector.empty()) {
    w.key("vector");
    write_f32_list(w, vp.vector);
  }
  if (!vp.vectors.empty()) {
    w.key("vectors");
    w.write_list(vp.vectors, [](Writer& inner, const std::vector<float>& embedding) {
      write_f32_list(inner, embedding);
    });
  }
  w.key("samples");
  w.write_list(vp.samples, write_sample);
  w.member("created_at_unix_seconds", vp.created_at_unix_seconds);
  if (vp.updated_at_unix_seconds) w.member("updated_at_unix_seconds", *vp.updated_at_unix_seconds);
  w.key("session_ids");
  w.write_list(vp.session_ids, [](Writer& inner, const std::string& id) { inner.write(id); });
  w.member("contact_id", vp.contact_id);
  // Unknown members come after all known ones, in key order.
  w.write_other_members(vp.other_members);
  w.end_object();
}

void write_removed(Writer& w, const Removed& removed) {
  w.begin_object();
  w.member("voice", removed.voice);
  write_sample_key(w, removed.key);
  w.member("at", removed.at);
  w.write_other_members(removed.other_members);
  w.end_object();
}

void write_tombstone(Writer& w, const Tombstone& tombstone) {
  w.begin_object();
  w.member("id", tombstone.id);
  w.member("at", tombstone.at);
  // Left out when absent, the same result tombstone_to_value reaches with its erase.
  if (tombstone.into) w.member("into", *tombstone.into);
  w.write_other_members(tombstone.other_members);
  w.end_object();
}

JsonValue tombstone_to_value(const Tombstone& tombstone) {
  JsonValue::Object object = with_others(tombstone.other_members);
  object["id"] = tombstone.id;
  object["at"] = tombstone.at;
  if (tombstone.into) {
    object["into"] = *tombstone.into;
  } else {
    // Keeps an into among the unknown members from showing a target that the tombstone does not
    // have.
    object.erase("into");
  }
  return object;
}

// Sets the one member "deleted" and replaces any value already there; the rest of the object is
// untouched. An empty list is still written.
void removed_entry_to_value(JsonValue::Object& object, const std::vector<Tombstone>& tombstones) {
  JsonValue::List list;
  list.reserve(tombstones.size());
  for (const Tombstone& tombstone : tombstones) list.push_back(tombstone_to_value(tombstone));
  object["deleted"] = std::move(list);
}

json::Result<VoicesFile> deserialize_voices_file(std::string_view bytes) {
  // Text after the first document is an error, so two objects in a row do not pass as a file.
  return json::read_json_record<VoicesFile>(bytes, read_voices_file);
}

// Brings a file into its stored order in place. This is more than sorting: the samples of each
// voice are trimmed to the limit as well. Entries with equal ids are not merged, and the stable
// sorts keep them in the order they had.
void normalize_and_sort_records(VoicesFile& file) {
  for (Voice& voice : file.voices) normalize_voice_samples(voice.samples);
  std::stable_sort(file.voices.begin(), file.voices.end(),
                   [](const Voice& a, const Voice& b) { return a.id < b.id; });
  std::stable_sort(file.removed.begin(), file.removed.end(),
                   [](const Removed& a, const Removed& b) {
                     // Compares by voice first and by sample key for entries of the same voice,
                     // through references and without copying either.
                     return std::tie(a.voice, a.key) < std::tie(b.voice, b.key);
                   });
  std::stable_sort(file.deleted.begin(), file.deleted.end(),
                   [](const Tombstone& a, const Tombstone& b) { return a.id < b.id; });
}

JsonValue voices_file_to_value(const VoicesFile& unsorted) {
  // Sorting happens on a copy, so the caller's file stays as it is and two files that differ only
  // in the order of distinct records give the same bytes.
  VoicesFile file = unsorted;
  normalize_and_sort_records(file);
  // The unknown top-level members go in first; the assignments below then overwrite any that share
  // a known name.
  JsonValue::Object object = with_others(file.other_members);
  object["schema_version"] = file.schema_version;
  JsonValue::List voices;
  voices.reserve(file.voices.size());
  for (const Voice& voice : file.voices) voices.push_back(voice_to_value(voice));
  object["voices"] = std::move(voices);
  JsonValue::List removed;
  removed.reserve(file.removed.size());
  for (const Removed& entry : file.removed) removed.push_back(removed_to_value(entry));
  object["removed"] = std::move(removed);
  removed_entry_to_value(object, file.deleted);
  return object;
}

// Suited to comparing files by their text, since order and spacing depend on the content alone and
// not on how the lists were filled.
std::string encode_voices_file(const VoicesFile& file) {
  return json::write_json_compact(voices_file_to_value(file));
}

// ---------------------------------------------------------------- sample rules

std::string encode_voice_vector(const std::vector<float>& embedding) {
  std::vector<std::uint8_t> bytes;
  // Each float takes four bytes.
  bytes.reserve(embedding.size() * 4);
  for (float value : embedding) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // Writes the lowest byte first whatever the machine's own byte order. For 1.0f the bits are
    // 0x3F800000, and shifts 0, 8, 16 and 24 give 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>((bits >> shift) & 0xffu));
    }
  }
  return common::base64_encode(std::span<const std::uint8_t>(bytes));
}

// Gives nullopt for text that is not base64 or whose byte count is not a multiple of four: ten
// bytes would leave half a float. Empty text is valid and gives an empty list, so callers must
// tell the two apart.
std::optional<std::vector<float>> decode_voice_vector(std::string_view v) {
  auto bytes = common::base64_decode(v);
  if (!bytes || bytes->size() % 4 != 0) return std::nullopt;
  std::vector<float> out;
  out.reserve(bytes->size() / 4);
  for (std::size_t i = 0; i < bytes->size(); i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      // Reverses the encoder: for the bytes 00 00 80 3F the last two add 0x800000 and 0x3F000000,
      // together 0x3F800000, which is 1.0f.
      bits |= static_cast<std::uint32_t>((*bytes)[i + b]) << (8 * b);
    }
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

// Sorts newest first and keeps at most kMaxKeyedVoiceSamples samples that have a key. Samples with
// an empty key are outside the limit and stay in their sorted place.
void normalize_voice_samples(std::vector<Sample>& samples) {
  // The order is found over positions, and the samples moved once into a
  // new list: a sort's own buffers and the dropped samples would otherwise
  // be let go still holding voices.
  std::vector<std::size_t> order(samples.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The comparison looks into samples by position, so nothing may be moved out of the list until
  // the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return newer_first(samples[a], samples[b]);
  });
  std::vector<Sample> kept;
  // Room for all of them up front, so that kept does not move to a new buffer while it fills and
  // leave old contents behind.
  kept.reserve(samples.size());
  std::size_t keyed = 0;
  for (const std::size_t at : order) {
    // The test on the key comes first, so an empty one does not raise the count. With 20 keyed
    // samples and one without a key, and a limit of 16, the four oldest keyed ones are skipped and
    // 17 remain.
    if (!samples[at].key.empty() && ++keyed > kMaxKeyedVoiceSamples) continue;
    kept.push_back(std::move(samples[at]));
  }
  // The skipped samples still sit whole in the old list. The wipe must come before the swap, after
  // which that buffer belongs to kept and goes away with it.
  wipe_list(samples);
  samples.swap(kept);
}

// Adds a sample in place of those with an equal key. The times are not compared, so the sample
// passed in replaces a present one even if it is older.
void add_voice_sample(std::vector<Sample>& samples, Sample sample) {
  // An embedding without floats encodes to empty text. Returning here leaves the list untouched,
  // including a sample with the same key.
  if (sample.v.empty()) return;
  std::vector<Sample> kept;
  // One more than needed now, so the new sample fits after the swap without another allocation.
  kept.reserve(samples.size() + 1);
  for (Sample& present : samples) {
    // Goes through the whole list rather than stopping at the first match, so duplicates that were
    // already there are cleared too.
    if (present.key == sample.key) {
      wipe_record(present);
    } else {
      kept.push_back(std::move(present));
    }
  }
  wipe_list(samples);
  samples.swap(kept);
  append_wiping(samples, std::move(sample));
  // Restores order and limit after the append. A keyed sample older than a full set of others can
  // therefore be dropped again at once.
  normalize_voice_samples(samples);
}

// Appends as is: a voiceprint with the same id is neither looked for nor replaced.
void add_voiceprint(std::vector<Voiceprint>& voiceprints, Voiceprint voiceprint) {
  append_wiping(voiceprints, std::move(voiceprint));
}

// Moves the bare embeddings of older voiceprints into samples. Each gets a legacy number as its
// key, so that add_voice_sample treats it as a sample of its own.
void samples_from_legacy_vectors(Voiceprint& voiceprint) {
  // Both old fields are emptied as they are taken, so a second call finds nothing to convert. The
  // single vector goes last and gets the highest number.
  std::vector<std::vector<float>> taken = std::exchange(voiceprint.vectors, {});
  std::vector<float> single = std::exchange(voiceprint.vector, {});
  if (!single.empty()) taken.push_back(std::move(single));

  std::set<std::uint32_t> used;
  for (const Sample& sample : voiceprint.samples) {
    // Numbers already held by samples must be known before any is handed out, since an equal key
    // would push the earlier sample out.
    if (sample.key.legacy) used.insert(*sample.key.legacy);
  }
  // After the highest; past the top of the range, the lowest free numbers:
  // a number already held would replace that sample.
  std::uint32_t next = used.empty() ? 0 : *used.rbegin() + 1;
  // With 4 as the highest, the next are 5, 6 and so on. With 0 and 4294967295 held, adding one
  // wraps to 0, the loop steps past it, and two embeddings get 1 and 2.
  for (const std::vector<float>& embedding : taken) {
    // An empty list holds no voice; it would only be an unmatchable sample.
    if (embedding.empty()) continue;
    while (used.contains(next)) ++next;
    // The number stays marked even if the limit later drops its sample, so it is not given out
    // again within this call.
    used.insert(next);
    Sample sample;
    sample.key.legacy = next++;
    sample.model = std::string(kVoiceSampleModel);
    sample.v = encode_voice_vector(embedding);
    // The embeddings carry no time of their own. Sharing one means ties are settled by key, so of
    // 20 embeddings in an otherwise empty voiceprint the numbers 0 to 15 stay.
    sample.at = voiceprint.created_at_unix_seconds;
    add_voice_sample(voiceprint.samples, std::move(sample));
  }
}

namespace {

// Keeps one tombstone per id by merging the incoming one with the one present. keeps_older_into
// decides what happens when the later of the two has no into.
void put_tombstone(std::vector<Tombstone>& tombstones, Tombstone incoming, bool keeps_older_into) {
  auto it = std::find_if(tombstones.begin(), tombstones.end(),
                         [&](const Tombstone& present) { return present.id == incoming.id; });
  if (it == tombstones.end()) {
    append_wiping(tombstones, std::move(incoming));
    return;
  }
  // Strictly later: on equal times the tombstone already in the list wins.
  const bool incoming_wins = incoming.at > it->at;
  Tombstone& winner = incoming_wins ? incoming : *it;
  Tombstone& loser = incoming_wins ? *it : incoming;
  // Starts with the loser's unknown members and lays the winner's over them. A winner with a=1,
  // b=1 and a loser with b=2, c=2 give a=1, b=1, c=2.
  OtherMembers merged = loser.other_members;
  for (auto& [key, value] : winner.other_members) merged[key] = value;
  // Built separately because winner and loser are references to the two tombstones, one of which
  // is about to be overwritten.
  Tombstone result;
  result.id = winner.id;
  result.at = winner.at;
  // The winner's own into comes first. The loser's is used only if the winner has none and
  // keeps_older_into is set.
  result.into = winner.into || !keeps_older_into ? winner.into : loser.into;
  result.other_members = std::move(merged);
  *it = std::move(result);
}

}  // namespace

// A later tombstone without an into keeps the known target: "into y" at 80 followed by a bare one
// at 90 gives 90 with y.
void note_tombstone(std::vector<Tombstone>& tombstones, Tombstone incoming) {
  put_tombstone(tombstones, std::move(incoming), true);
}

// Here the later tombstone decides alone: the same two entries give 90 with no into, so a plain
// deletion ends an earlier redirection.
void note_deletion(std::vector<Tombstone>& tombstones, Tombstone incoming) {
  put_tombstone(tombstones, std::move(incoming), false);
}

}  // namespace tamsu::records
