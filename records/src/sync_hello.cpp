/*
 * Reads the hello a phone sends and writes the reply to it. The same body is read by two
 * functions: one takes just the version and device id and gives a verdict, the other takes
 * sessions, tombstones and profile, and each skips the members it has no field for. Nested readers
 * share one json::Reader, which carries the first error to the end, so they return plain values
 * and empty them on failure. The map and artifact helpers at the end produce the JSON shapes the
 * reply and other records use.
 */
#include "tamsu/records/sync_hello.hpp"

namespace tamsu::records {
namespace {

constexpr json::ReaderOptions kHelloPhoneInput{true};

// The enumerators index the field table below, so both must keep the same order. Order matters to
// the phone as well: a body may come as a list, where [5,"d1"] means v 5 and device_id d1.
enum HelloHeadField : size_t { kHeadV, kHeadDevice };
constexpr json::Field kHeadFields[] = {{"v"}, {"device_id"}};
constexpr json::RecordSpec kHeadSpec{"Head", kHeadFields};

enum HelloRequestField : size_t { kHelloSessions, kHelloTombstones, kHelloProfile };
// With all three defaulted, {} reads as an empty request. The body's v and device_id are not
// listed here and are skipped as unknown members.
constexpr json::Field kHelloRequestFields[] = {{"sessions", json::Presence::Defaulted},
                                               {"tombstones", json::Presence::Defaulted},
                                               {"profile", json::Presence::Defaulted}};
constexpr json::RecordSpec kHelloRequestSpec{"HelloRequest", kHelloRequestFields};

enum HelloSessionField : size_t {
  kHelloId,
  kHelloInputs,
  kHelloArtifacts,
  kHelloContent,
  kHelloAudio,
  kHelloMeta
};
// Only the id is required, so the list ["x"] is a whole session, while [] fails with invalid
// length 0.
constexpr json::Field kHelloSessionFields[] = {{"id"},
                                               {"inputs", json::Presence::Defaulted},
                                               {"artifacts", json::Presence::Defaulted},
                                               {"content", json::Presence::Defaulted},
                                               {"audio", json::Presence::Defaulted},
                                               {"meta", json::Presence::Defaulted}};
constexpr json::RecordSpec kHelloSessionSpec{"HelloSession", kHelloSessionFields};

struct Head {
  uint32_t v = 0;
  std::string device_id;
};

void write_hello_file_want(json::Writer& w, const FileWant& want) {
  w.begin_object();
  w.member("session", want.session);
  w.member("file", want.file);
  w.end_object();
}

void write_hello_artifact_header(json::Writer& w, const ArtifactHeader& header) {
  w.begin_object();
  w.member("artifact_id", header.artifact_id);
  w.member("session", header.session);
  w.member("name", header.name);
  w.member("size", header.size);
  w.member("header_b64", header.header_b64);
  w.member("header_sig_b64", header.header_sig_b64);
  w.end_object();
}

void write_hello_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.write_list(texts, [](json::Writer& out, const std::string& text) { out.write_string(text); });
}

}  // namespace

// Reads just enough to judge the version, so a hello whose other members have changed shape still
// gets a verdict, provided the whole body is well-formed JSON.
HeadVerdict deserialize_head(std::string_view body, std::string_view signer_device_id) {
  auto head = json::read_json_record<Head>(body, kHelloPhoneInput, [](json::Reader& r, Head& h) {
    r.read_record(kHeadSpec, [&](size_t field) {
      if (field == kHeadV) {
        h.v = r.read_u32();
      } else {
        // Takes whatever is not v. A third head field would land here too unless it gets a branch
        // of its own.
        h.device_id = r.read_string();
      }
    });
  });
  // The signer is checked before the version, so a hello that names another device is invalid even
  // when its version is old. Version 0 is refused here as well and never reported as a phone that
  // is behind.
  if (!head || head->device_id != signer_device_id || head->v == 0) return HeadVerdict::invalid();
  // With protocol version 5, a 4 means the phone is behind and a 6 means the desktop is.
  if (head->v < kSyncProtocolVersion) return HeadVerdict::behind(SyncSide::Phone);
  if (head->v > kSyncProtocolVersion) return HeadVerdict::behind(SyncSide::Desktop);
  return HeadVerdict::in_step();
}

TextMap deserialize_sync_inputs(json::Reader& r) {
  TextMap map;
  r.read_object([&](std::string_view key) {
    std::string value = r.read_string();
    // A key given twice keeps its last value: {"a":"1","a":"3"} gives a = 3. Record fields differ,
    // as there a repeat is an error.
    map.insert_or_assign(std::string(key), std::move(value));
  });
  // Entries read before the error are dropped, so a caller never sees half a map. An empty map
  // alone does not tell failure from {}; the reader's state does.
  if (!r.ok()) map.clear();
  return map;
}

SeenMap deserialize_seen_map(json::Reader& r) {
  SeenMap map;
  r.read_object([&](std::string_view key) {
    std::set<std::string, std::less<>> seen;
    // Repeats collapse in the set: ["b","a","b"] leaves a and b. An empty list still keeps its
    // key, with an empty set.
    r.read_list([&] { seen.insert(r.read_string()); });
    map.insert_or_assign(std::string(key), std::move(seen));
  });
  if (!r.ok()) map.clear();
  return map;
}

void read_hello_session(json::Reader& r, HelloSession& session) {
  r.read_record(kHelloSessionSpec, [&](size_t field) {
    switch (field) {
      case kHelloId:
        session.id = r.read_string();
        break;
      case kHelloInputs:
        session.inputs = deserialize_sync_inputs(r);
        break;
      case kHelloArtifacts:
        r.read_list([&] { session.artifacts.push_back(r.read_string()); });
        break;
      case kHelloContent:
        session.content = deserialize_sync_inputs(r);
        break;
      case kHelloAudio:
        // Null and an absent member both leave audio without a value, while an empty string counts
        // as one.
        session.audio = r.read_optional([&] { return r.read_string(); });
        break;
      case kHelloMeta:
        session.meta = r.read_optional([&] { return r.read_string(); });
        break;
    }
  });
}

std::vector<HelloSession> deserialize_hello_session(json::Reader& r) {
  std::vector<HelloSession> sessions;
  // Each session is filled in place at the back of the vector, so an error leaves a partly read
  // last element. The check after the loop discards it with the rest.
  r.read_list([&] { read_hello_session(r, sessions.emplace_back()); });
  if (!r.ok()) sessions.clear();
  return sessions;
}

std::vector<TombstoneRecord> deserialize_tombstone_list(json::Reader& r) {
  std::vector<TombstoneRecord> tombstones;
  r.read_list([&] { read_tombstone_record(r, tombstones.emplace_back()); });
  if (!r.ok()) tombstones.clear();
  return tombstones;
}

json::Result<HelloRequest> deserialize_hello_request(std::string_view body) {
  return json::read_json_record<HelloRequest>(
      body, kHelloPhoneInput, [](json::Reader& r, HelloRequest& request) {
        r.read_record(kHelloRequestSpec, [&](size_t field) {
          switch (field) {
            case kHelloSessions:
              request.sessions = deserialize_hello_session(r);
              break;
            case kHelloTombstones:
              request.tombstones = deserialize_tombstone_list(r);
              break;
            case kHelloProfile:
              // Null gives no profile, while {} gives a profile with no entries. The two compare
              // as different and must stay apart.
              request.profile = r.read_optional([&] { return deserialize_sync_inputs(r); });
              break;
          }
        });
      });
}

void serialize_sync_artifact(json::Writer& w, std::string_view key,
                             const std::vector<ArtifactHeader>& headers) {
  w.key(key);
  w.write_list(headers, write_hello_artifact_header);
}

// Writes the members in a fixed order, with empty lists as [] and never left out. Tests compare
// the exact bytes, so moving a line here changes the format they hold.
std::string serialize_sync_exchange(const HelloReply& reply) {
  json::Writer w(json::WriterOptions{json::Layout::Compact, false, 128});
  w.begin_object();
  w.member("v", kSyncProtocolVersion);
  w.key("wants");
  w.write_list(reply.wants, write_hello_file_want);
  serialize_sync_artifact(w, "offers", reply.offers);
  w.key("tombstones");
  w.write_list(reply.tombstones, write_tombstone_record);
  w.key("profile_wants");
  write_hello_texts(w, reply.profile_wants);
  serialize_sync_artifact(w, "profile_offers", reply.profile_offers);
  w.key("meta_wants");
  write_hello_texts(w, reply.meta_wants);
  serialize_sync_artifact(w, "meta_offers", reply.meta_offers);
  w.end_object();
  // Finishing consumes the writer. If it reports an error the caller gets an empty string, not a
  // partial reply.
  return std::move(w).finish().value_or(std::string());
}

// Appends to out without clearing it, so a map can be added to text already begun. Entries follow
// the map's sorted order: b and a come out as {"a":...,"b":...}, and an empty map as {}.
void serialize_string_map(std::string& out, const TextMap& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    json::append_json_string(out, key);
    out.push_back(':');
    json::append_json_string(out, value);
  }
  out.push_back('}');
}

void write_text_map(json::Writer& w, const TextMap& map) {
  w.begin_object();
  for (const auto& [key, value] : map) w.member(key, value);
  w.end_object();
}

json::JsonValue string_map_to_json_value(const TextMap& map) {
  json::JsonValue::Object object;
  for (const auto& [key, value] : map) object.emplace(key, json::JsonValue(value));
  return json::JsonValue(std::move(object));
}

}  // namespace tamsu::records
