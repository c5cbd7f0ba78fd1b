/*
 * Reads the request a phone sends to pair and writes the texts that answer it. The request goes
 * through a field table like the other phone records, and its six fields are all required. The two
 * encoders each build a compact object in a writer of their own, while the offer is written into a
 * writer the caller supplies. Keys and certificates pass through as base64 text and are neither
 * decoded nor checked here.
 */
#include "tamsu/records/sync_pairing.hpp"

#include "tamsu/records/sync_status.hpp"

namespace tamsu::records {
namespace {

// Positions in the field table below, and also in the list form of a request:
// [1,"p","n","android","k","c"] reads, and five elements are refused.
enum PairRequestField : size_t {
  kPairV,
  kPairDevice,
  kPairName,
  kPairPlatform,
  kPairEd25519,
  kPairTlsCert
};
constexpr json::Field kPairRequestFields[] = {
    {"v"}, {"device_id"}, {"name"}, {"platform"}, {"ed25519_pub_b64"}, {"tls_cert_der_b64"}};
constexpr json::RecordSpec kPairRequestSpec{"PairRequest", kPairRequestFields};

// Gives each encoder a fresh writer with the same options, so the texts share one layout.
json::Writer pairing_compact_writer() {
  return json::Writer(json::WriterOptions{json::Layout::Compact});
}

}  // namespace

// Skips unknown members, while a repeated or missing field is an error. Version and platform are
// taken as sent, so the caller has to decide whether it supports them.
json::Result<PairRequest> deserialize_pair_request(std::string_view body) {
  return json::read_json_record<PairRequest>(body, json::ReaderOptions{true},
                                             [](json::Reader& r, PairRequest& request) {
                                               r.read_record(kPairRequestSpec, [&](size_t field) {
                                                 switch (field) {
                                                   case kPairV:
                                                     // Must be a JSON number: the string "2" is refused,
                                                     // not converted.
                                                     request.v = r.read_u32();
                                                     break;
                                                   case kPairDevice:
                                                     request.device_id = r.read_string();
                                                     break;
                                                   case kPairName:
                                                     request.name = r.read_string();
                                                     break;
                                                   case kPairPlatform:
                                                     request.platform = r.read_string();
                                                     break;
                                                   case kPairEd25519:
                                                     request.ed25519_pub_b64 = r.read_string();
                                                     break;
                                                   case kPairTlsCert:
                                                     request.tls_cert_der_b64 = r.read_string();
                                                     break;
                                                 }
                                               });
                                             });
}

std::string encode_pair_start_reply(const PairStartReply& reply) {
  json::Writer w = pairing_compact_writer();
  w.begin_object();
  w.member("v", reply.v);
  w.member("session_id", reply.session_id);
  w.member("device_id", reply.device_id);
  w.member("name", reply.name);
  w.member("ed25519_pub_b64", reply.ed25519_pub_b64);
  w.member("x25519_pub_b64", reply.x25519_pub_b64);
  w.member("tls_spki_sha256_b64", reply.tls_spki_sha256_b64);
  w.member("host", reply.host);
  // Writes the port member through the helper from the status record. Its place between host and
  // eph_pub_b64 is part of the expected bytes.
  serialize_port_field(w, reply.port);
  w.member("eph_pub_b64", reply.eph_pub_b64);
  w.member("nonce_b64", reply.nonce_b64);
  w.member("cD_b64", reply.cD_b64);
  w.end_object();
  // An empty string means the writer failed, so callers should test for it before sending.
  return std::move(w).finish().value_or(std::string());
}

// Takes v from the record, as the start reply does from its own. The two may differ: the tests use
// 1 here and 2 there.
std::string encode_pairing_record(const PairingRecord& record) {
  json::Writer w = pairing_compact_writer();
  w.begin_object();
  w.member("v", record.v);
  w.member("device_id", record.device_id);
  w.member("name", record.name);
  w.member("x25519_pub_b64", record.x25519_pub_b64);
  w.member("phone_ed25519_pub_b64", record.phone_ed25519_pub_b64);
  serialize_port_field(w, record.port);
  w.end_object();
  return std::move(w).finish().value_or(std::string());
}

// Opens and closes its own object, so it can stand alone or be the value of a key the caller has
// just written. The expiry is signed, and a negative one is written as it is.
void serialize_pairing_offer(json::Writer& w, const PairingOffer& offer) {
  w.begin_object();
  w.member("qr_text", offer.qr_text);
  w.member("key_text", offer.key_text);
  w.member("expires_unix", offer.expires_unix);
  w.end_object();
}

}  // namespace tamsu::records
