// The small tests a hello runs against a session's import record, and the
// signing of the profile and meta record offers.
//
//   if (wants_phone_transcript(announced, record)) want("transcript.json");
//
// A record absent, or a key missing from it, never equals a present value;
// texts compare byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/record_exchange.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::phone_sync {

// The map's value for the key; null when it has none.
const std::string* find_text_entry(const records::TextMap& map, std::string_view key);

// Whether the phone announces the input (by its file's digest, else by its
// content's) that the record lists under the rejected names.
bool rejected_input_announced(const records::HelloSession& announced, const ImportRecord* record,
                              std::string_view name, std::string_view rejected_stored,
                              std::string_view rejected_content);
// The same for the rejected transcript or speakers ("rejected.{name}",
// "rejected.content.{name}").
bool rejected_input_of(const records::HelloSession& announced, const ImportRecord* record,
                       std::string_view name);

// Whether the desktop holds what the phone announces for the input: the
// same digest (or both absent), else the same content digest.
bool record_holds_announced_input(const records::HelloSession& announced,
                                  const ImportRecord* record, std::string_view name);

// Whether the phone's transcript is wanted: announced, not refused before,
// and either not held or held only as the last import's provisional one.
bool wants_phone_transcript(const records::HelloSession& announced, const ImportRecord* record);

// The provenance of an offered record: "built_from" {}, "merged_from" (null
// when the offer answers no merge) and, but for a session's meta.json, the
// phone's ids to rewrite as "ids".
json::JsonValue offer_provenance(const RecordOffer& offer);

// The offer signed as an artifact header with its provenance.
records::ArtifactHeader build_record_offer(const IdentitySigningKey& key, const RecordOffer& offer);

// Two lookups of the voices merge ----------------------------------------

// One step of a walk over voices: appends the voice's name with the later
// of the map's time for its id and the voice's own latest time (its update
// or creation, its samples'). A voice without an id or with one the map
// lacks adds nothing. Always true: the walk goes on.
bool voice_merge_time_entry(const std::map<std::string, std::int64_t, std::less<>>& times,
                            const records::Voice& voice,
                            std::vector<std::pair<std::string, std::int64_t>>& out);

// A removed sample's key: its voice, then the sample's key (absent before
// present, texts byte by byte).
using RemovedSampleKey = std::pair<std::string, records::SampleKey>;
// Whether the stored time of the record's key is earlier than the record's
// own; true for a key the map does not hold.
bool stored_record_is_older(const std::map<RemovedSampleKey, std::int64_t>& stored,
                            const records::Removed& record);

}  // namespace tamsu::phone_sync
