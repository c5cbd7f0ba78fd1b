/*
 * Turns the sync status and two smaller maps into compact JSON, and reads refusals back from JSON.
 * The serializers push an object member by member through a json::Writer and return the finished
 * text, or an empty string if finishing fails. Enum values travel as words: the name tables near
 * the top are indexed by enum value when writing, and the refusal table is searched when reading.
 * The field helpers write into an object the caller has already begun, so they cannot stand alone.
 */
#include "tamsu/records/sync_status.hpp"

#include <array>

namespace tamsu::records {
namespace {

// Indexed by the numeric value of SyncSide: value 0 is written as "desktop" and 1 as "phone".
// Reordering the table or the enum changes the JSON.
constexpr std::array<std::string_view, 2> kSyncSideNames = {"desktop", "phone"};
// Serves both directions, so its order must match RefusalReason: value 1 is written as
// "unsupported", and reading "unsupported" gives position 1, which is cast back.
constexpr std::array<std::string_view, 3> kRefusalReasonNames = {"sealed", "unsupported",
                                                                 "undecodable"};

// Each enumerator is the position of its key in kRefusalFields, which is what the read callback
// receives; "reason" is entry 1, so kRefusalReason must be 1. Change both together.
enum RefusalWireField : size_t { kRefusalDevice, kRefusalReason, kRefusalInputs };
constexpr json::Field kRefusalFields[] = {{"device_id"}, {"reason"}, {"inputs"}};
constexpr json::RecordSpec kRefusalSpec{"Refusal", kRefusalFields};

void write_status_paired_row(json::Writer& w, const PairedPhoneRow& row) {
  w.begin_object();
  w.member("device_id", row.device_id);
  w.member("name", row.name);
  w.member("phone_name", row.phone_name);
  w.member("platform", row.platform);
  w.member("paired_at_unix", row.paired_at_unix);
  w.member("last_hello_unix", row.last_hello_unix);
  // The key is always written, with null when no side is out of date, so every row has the same
  // members.
  w.key("out_of_date");
  if (row.out_of_date) {
    w.write_string(sync_side_name(*row.out_of_date));
  } else {
    w.write_null();
  }
  w.end_object();
}

// `{"key":value,...}` in ascending key order.
template <class Map, class WriteValue>
std::string encode_status_map(const Map& map, WriteValue&& write_value) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    write_value(w, value);
  }
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

}  // namespace

// The index is unchecked, so the side must be an enumerator that has an entry in the table.
std::string_view sync_side_name(SyncSide side) { return kSyncSideNames[static_cast<size_t>(side)]; }

std::string_view refusal_reason_name(RefusalReason reason) {
  return kRefusalReasonNames[static_cast<size_t>(reason)];
}

void serialize_port_field(json::Writer& w, uint16_t port) { w.member("port", port); }

void serialize_refusal_reason_field(json::Writer& w, RefusalReason reason) {
  w.member("reason", refusal_reason_name(reason));
}

void serialize_refused_sessions(json::Writer& w, const std::vector<RefusedSession>& refused) {
  w.key("refused");
  w.write_list(refused, [](json::Writer& out, const RefusedSession& session) {
    out.begin_object();
    out.member("session", session.session);
    out.member("device_id", session.device_id);
    serialize_refusal_reason_field(out, session.reason);
    out.end_object();
  });
}

std::string serialize_sync_status(const SyncStatus& status) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_object();
  w.member("device_id", status.device_id);
  w.member("machine_name", status.machine_name);
  w.key("paired");
  w.write_list(status.paired, write_status_paired_row);
  w.key("window");
  // Without an open window the member is still written, as null.
  if (status.window) {
    serialize_pairing_offer(w, *status.window);
  } else {
    w.write_null();
  }
  w.member("host", status.host);
  serialize_port_field(w, status.port);
  w.member("listening", status.listening);
  w.member("bluetooth", status.bluetooth);
  serialize_refused_sessions(w, status.refused);
  w.member("platform", status.platform);
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

// Relies on read_enum returning the position of the matched name, which is the inverse of the
// lookup in refusal_reason_name.
RefusalReason deserialize_refusal_reason(json::Reader& r) {
  return static_cast<RefusalReason>(
      r.read_enum(kRefusalReasonNames, json::Reader::EnumListing::OneOf));
}

json::Result<Refusal> deserialize_refusal(std::string_view bytes) {
  return json::read_json_record<Refusal>(bytes, json::ReaderOptions{true},
                                         [](json::Reader& r, Refusal& refusal) {
                                           r.read_record(kRefusalSpec, [&](size_t field) {
                                             switch (field) {
                                               case kRefusalDevice:
                                                 refusal.device_id = r.read_string();
                                                 break;
                                               case kRefusalReason:
                                                 refusal.reason = deserialize_refusal_reason(r);
                                                 break;
                                               case kRefusalInputs:
                                                 refusal.inputs = deserialize_sync_inputs(r);
                                                 break;
                                             }
                                           });
                                         });
}

// Sides are stored by name, not by number.
std::string encode_version_gate_record(const VersionGateRecord& record) {
  return encode_status_map(
      record, [](json::Writer& w, SyncSide side) { w.write_string(sync_side_name(side)); });
}

std::string encode_hello_times(const HelloTimes& times) {
  return encode_status_map(times, [](json::Writer& w, int64_t at) { w.write_i64(at); });
}

}  // namespace tamsu::records
