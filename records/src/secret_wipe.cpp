/*
 * Overwrites the text and numbers held in voiceprint records before their memory is given back.
 * The record overloads work member by member and end in the string and byte wipes of the sealfile
 * layer. A member added to one of these records needs its own line here, or its content outlives
 * the wipe.
 */
#include "tamsu/records/secret_wipe.hpp"

#include "tamsu/sealfile/secret.hpp"

namespace tamsu::records {

void wipe_memory(void* data, std::size_t size) { sealfile::wipe_bytes(data, size); }

void wipe_record(std::string& text) { sealfile::wipe_string(text); }

// reset() alone would release the string with its characters still in memory, so they are
// overwritten first.
void wipe_record(std::optional<std::string>& text) {
  if (text) wipe_record(*text);
  text.reset();
}

void wipe_record(json::JsonValue& value) {
  if (std::string* text = value.as_string()) {
    wipe_record(*text);
  } else if (json::JsonValue::List* list = value.as_list()) {
    wipe_list(*list);
  } else if (json::JsonValue::Object* members = value.as_object()) {
    // This picks the OtherMembers overload, which calls back here for each mapped value, so nested
    // objects are wiped at every depth.
    wipe_record(*members);
  }
  // Numbers and booleans have no buffer to overwrite; they end as null like the rest.
  value = nullptr;
}

void wipe_record(OtherMembers& members) {
  // A map's keys are constant while they are in it; taken out one by one
  // they can be overwritten as well before their node is freed.
  while (!members.empty()) {
    auto node = members.extract(members.begin());
    wipe_record(node.key());
    wipe_record(node.mapped());
  }
}

void wipe_record(SampleKey& key) {
  wipe_record(key.session);
  wipe_record(key.diarization_id);
  key.speaker.reset();
  key.legacy.reset();
}

void wipe_record(Sample& sample) {
  wipe_record(sample.key);
  wipe_record(sample.model);
  wipe_record(sample.v);
  wipe_record(sample.other_members);
  sample.at = 0;
}

void wipe_record(Voiceprint& voiceprint) {
  wipe_record(voiceprint.id);
  wipe_record(voiceprint.display_name);
  wipe_record(voiceprint.email);
  wipe_record(voiceprint.vector);
  wipe_list(voiceprint.vectors);
  wipe_list(voiceprint.samples);
  wipe_list(voiceprint.session_ids);
  wipe_record(voiceprint.contact_id);
  wipe_record(voiceprint.other_members);
  voiceprint.created_at_unix_seconds = 0;
  voiceprint.updated_at_unix_seconds.reset();
}

void wipe_record(Removed& removed) {
  wipe_record(removed.voice);
  wipe_record(removed.key);
  wipe_record(removed.other_members);
  removed.at = 0;
}

void wipe_record(Tombstone& tombstone) {
  wipe_record(tombstone.id);
  wipe_record(tombstone.into);
  wipe_record(tombstone.other_members);
  tombstone.at = 0;
}

}  // namespace tamsu::records
