/*
 * Keeps a short history of speech level samples and an optional override for each device key, and
 * stores them as one JSON file in a folder. A caller reads the store, changes it through
 * record_level_sample or set_speech_level_override, and writes it back; those two change memory
 * only. Levels that are not finite are kept out both on reading and on recording, because one of
 * them in the file would make all of it unreadable. A file that cannot be read or decoded gives an
 * empty store.
 */
#include "tamsu/records/speech_levels.hpp"

#include <algorithm>
#include <cmath>

#include "tamsu/syncsafe/files.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// The position of each spelling is the numeric value of its LevelSource, used as an index on
// writing and cast back on reading, so the order must follow that enum.
constexpr std::string_view kSourceSpellings[] = {"meeting", "calibration"};

// Indexes into kSampleFields, in the same order. A sample may also be stored as a plain list,
// whose values are matched by this order, so moving a field changes what such a list means.
enum SampleField : size_t {
  kAtUnix,
  kSpeechLevelsSessionId,
  kSource,
  kSpeech,
  kResidue,
  kVoiceProcessed
};
constexpr Field kSampleFields[] = {
    {"at_unix"},     {"session_id", Presence::Optional},   {"source"},
    {"speech_dbfs"}, {"residue_dbfs", Presence::Optional}, {"voice_processed", Presence::Defaulted},
};
constexpr RecordSpec kSampleSpec{"LevelSample", kSampleFields};

enum DeviceField : size_t { kHistory, kOverride };
constexpr Field kDeviceFields[] = {
    {"history", Presence::Defaulted},
    {"override_dbfs", Presence::Optional},
};
constexpr RecordSpec kDeviceSpec{"DeviceLevels", kDeviceFields};

enum StoreField : size_t { kSpeechLevelsSchemaVersion, kDevices };
constexpr Field kStoreFields[] = {
    {"schema_version", Presence::Defaulted},
    {"devices", Presence::Defaulted},
};
constexpr RecordSpec kStoreSpec{"SpeechLevels", kStoreFields};

void write_level_sample(Writer& w, const LevelSample& sample) {
  w.begin_object();
  w.member("at_unix", sample.at_unix);
  // Written as null when there is no session, whereas a residue that is not there is left out.
  w.member("session_id", sample.session_id);
  w.member("source", kSourceSpellings[static_cast<size_t>(sample.source)]);
  w.member("speech_dbfs", sample.speech_dbfs);
  if (sample.residue_dbfs) w.member("residue_dbfs", *sample.residue_dbfs);
  w.member("voice_processed", sample.voice_processed);
  w.end_object();
}

void read_sample(Reader& r, LevelSample& sample) {
  r.read_record(kSampleSpec, [&](size_t field) {
    switch (field) {
      case kAtUnix:
        sample.at_unix = r.read_i64();
        break;
      case kSpeechLevelsSessionId:
        sample.session_id = r.read_optional([&] { return r.read_string(); });
        break;
      case kSource:
        // read_enum gives the index of the matching spelling. An unknown spelling is an error,
        // which fails the whole file and not just this sample.
        sample.source = static_cast<LevelSource>(r.read_enum(kSourceSpellings));
        break;
      case kSpeech:
        sample.speech_dbfs = r.read_f32();
        break;
      case kResidue:
        sample.residue_dbfs = r.read_optional([&] { return r.read_f32(); });
        break;
      case kVoiceProcessed:
        sample.voice_processed = r.read_bool();
        break;
    }
  });
}

void write_device(Writer& w, const DeviceLevels& device) {
  w.begin_object();
  w.key("history");
  w.write_list(device.history, write_level_sample);
  if (device.override_dbfs) w.member("override_dbfs", *device.override_dbfs);
  w.end_object();
}

// Whether the sample's speech level is finite; a residue that is not is
// dropped. A level past a 32-bit float's range reads as an infinity, which
// has no form in the file: written back it would make the file unreadable.
bool finite_levels(LevelSample& sample) {
  if (!std::isfinite(sample.speech_dbfs)) return false;
  if (sample.residue_dbfs && !std::isfinite(*sample.residue_dbfs)) sample.residue_dbfs.reset();
  return true;
}

void read_device(Reader& r, DeviceLevels& device) {
  r.read_record(kDeviceSpec, [&](size_t field) {
    switch (field) {
      case kHistory:
        r.read_list([&] {
          LevelSample sample;
          read_sample(r, sample);
          // A sample without a finite speech level is skipped, and the rest of the history is
          // still read. The history is not cut to its limit here; that happens when the next
          // sample is recorded.
          if (finite_levels(sample)) device.history.push_back(std::move(sample));
        });
        break;
      case kOverride:
        device.override_dbfs = r.read_optional([&] { return r.read_f32(); });
        // Only the override is dropped, so the device falls back to having none and keeps its
        // history.
        if (device.override_dbfs && !std::isfinite(*device.override_dbfs))
          device.override_dbfs.reset();
        break;
    }
  });
}

void write_store(Writer& w, const SpeechLevels& store) {
  w.begin_object();
  w.member("schema_version", store.schema_version);
  w.key("devices");
  w.begin_object();
  for (const auto& [key, device] : store.devices) {
    w.key(key);
    write_device(w, device);
  }
  w.end_object();
  w.end_object();
}

void read_store(Reader& r, SpeechLevels& store) {
  r.read_record(kStoreSpec, [&](size_t field) {
    switch (field) {
      case kSpeechLevelsSchemaVersion:
        store.schema_version = r.read_u32();
        break;
      case kDevices:
        r.read_object([&](std::string_view key) {
          // Built from nothing for each key, so a repeated key replaces the earlier device as a
          // whole and the two histories are not merged.
          DeviceLevels device;
          read_device(r, device);
          // A key given twice keeps its later value.
          store.devices.insert_or_assign(std::string(key), std::move(device));
        });
        break;
    }
  });
}

DeviceLevels& device_entry(SpeechLevels& store, std::string_view device_key) {
  auto found = store.devices.find(device_key);
  if (found != store.devices.end()) return found->second;
  // Adds an empty device for a new key. Callers check their input first, so a refused value leaves
  // no empty entry behind.
  return store.devices.emplace(std::string(device_key), DeviceLevels{}).first->second;
}

}  // namespace

json::Result<std::string> encode_speech_levels(const SpeechLevels& store) {
  return json::write_json_pretty(store, write_store);
}

json::Result<SpeechLevels> decode_speech_levels(std::string_view bytes) {
  return json::read_json_record<SpeechLevels>(bytes, read_store);
}

SpeechLevels read_speech_levels(const std::filesystem::path& folder) {
  auto bytes = syncsafe::read_retrying(folder / kSpeechLevelsFileName);
  // A file that does not exist and one that fails to read look the same to the caller: an empty
  // store, with no error to tell them apart.
  if (!bytes) return {};
  auto store = decode_speech_levels(syncsafe::as_text(*bytes));
  if (!store) return {};
  return std::move(*store);
}

std::expected<void, syncsafe::IoError> write_speech_levels(const std::filesystem::path& folder,
                                                           const SpeechLevels& store) {
  auto path = folder / kSpeechLevelsFileName;
  auto bytes = encode_speech_levels(store);
  // Encoding comes before any file access, so a store that fails to encode leaves the file on disk
  // as it was.
  if (!bytes) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string(), path));
  }
  // Made once every reader finds it, though the folder's flush failed: a
  // calibration told it failed would be taken again, its sample twice.
  return syncsafe::write_atomic_synced_or_in_place(path, syncsafe::as_bytes(*bytes));
}

bool record_level_sample(SpeechLevels& store, std::string_view device_key, LevelSample sample) {
  // The sample is taken by value because this check may clear its residue; the caller's own copy
  // stays as it is.
  if (!finite_levels(sample)) return false;
  store.schema_version = 1;
  auto& history = device_entry(store, device_key).history;
  // Without this test a sample that has no session would match every older one without a session
  // and erase them, since two empty optionals compare equal.
  if (sample.session_id) {
    std::erase_if(history,
                  [&](const LevelSample& old) { return old.session_id == sample.session_id; });
  }
  // Added after the erase, so a session's replacement moves to the end and does not push out
  // another sample.
  history.push_back(std::move(sample));
  if (history.size() > kSpeechLevelHistory) {
    // Drops from the front, where the oldest entries are. With a limit of 10 and 11 samples,
    // exactly the first goes.
    history.erase(history.begin(), history.end() - kSpeechLevelHistory);
  }
  return true;
}

bool set_speech_level_override(SpeechLevels& store, std::string_view device_key,
                               std::optional<float> level_dbfs) {
  // No value is allowed and clears the override; the history is left alone.
  if (level_dbfs && !std::isfinite(*level_dbfs)) return false;
  store.schema_version = 1;
  device_entry(store, device_key).override_dbfs = level_dbfs;
  return true;
}

// The pointer leads into the store, so it is good only as long as the store and that entry are. An
// unknown key gives null and adds nothing.
const DeviceLevels* find_device_levels(const SpeechLevels& store, std::string_view device_key) {
  auto found = store.devices.find(device_key);
  return found == store.devices.end() ? nullptr : &found->second;
}

}  // namespace tamsu::records
