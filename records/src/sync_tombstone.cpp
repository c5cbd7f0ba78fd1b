/*
 * Reads and writes tombstone records as JSON, and signs and checks them with Ed25519. Signer and
 * verifier build the message through the same text function, and the signature is carried in the
 * record as base64.
 */
#include "tamsu/records/sync_tombstone.hpp"

#include <fmt/format.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/sealfile/ed25519.hpp"

namespace tamsu::records {
namespace {

// Positions in kTombstoneRecordFields, in the same order, because the read callback switches on
// them.
enum TombstoneWireField : size_t { kTombV, kTombSession, kTombSeq, kTombOrigin, kTombSig };
constexpr json::Field kTombstoneRecordFields[] = {
    {"v"}, {"session"}, {"seq"}, {"origin"}, {"sig_b64"}};
constexpr json::RecordSpec kTombstoneRecordSpec{"TombstoneRecord", kTombstoneRecordFields};

}  // namespace

void write_tombstone_record(json::Writer& w, const TombstoneRecord& record) {
  w.begin_object();
  w.member("v", record.v);
  w.member("session", record.session);
  w.member("seq", record.seq);
  w.member("origin", record.origin);
  w.member("sig_b64", record.sig_b64);
  w.end_object();
}

// Returns an empty string if the record cannot be written.
std::string serialize_tombstone_record(const TombstoneRecord& record) {
  return json::write_json_compact(record, write_tombstone_record).value_or(std::string());
}

void read_tombstone_record(json::Reader& r, TombstoneRecord& record) {
  r.read_record(kTombstoneRecordSpec, [&](size_t field) {
    switch (field) {
      case kTombV:
        record.v = r.read_u32();
        break;
      case kTombSession:
        record.session = r.read_string();
        break;
      case kTombSeq:
        record.seq = r.read_u64();
        break;
      case kTombOrigin:
        record.origin = r.read_string();
        break;
      case kTombSig:
        record.sig_b64 = r.read_string();
        break;
    }
  });
}

json::Result<TombstoneRecord> decode_tombstone_body(std::string_view body) {
  return json::read_json_record<TombstoneRecord>(body, json::ReaderOptions{true},
                                                 read_tombstone_record);
}

// Session "abc" with seq 7 gives "tombstone", "abc" and "7" on three lines, with no final newline.
// Any change to this layout stops existing signatures from verifying.
std::string tombstone_signed_text(std::string_view session, uint64_t seq) {
  return fmt::format("tombstone\n{}\n{}", session, seq);
}

std::string sign_tombstone(std::span<const std::uint8_t, 32> seed, std::string_view session,
                           uint64_t seq) {
  return common::base64_encode(sealfile::ed25519::sign(seed, tombstone_signed_text(session, seq)));
}

// A signature that is not decodable base64 yields false before any key is used. The message is
// rebuilt from the record's own session and seq, so altering either makes the check fail.
bool tombstone_signature_verifies(std::span<const std::uint8_t> public_key,
                                  const TombstoneRecord& record) {
  auto signature = common::base64_decode(record.sig_b64);
  return signature && sealfile::ed25519::verify(public_key, *signature,
                                                tombstone_signed_text(record.session, record.seq));
}

}  // namespace tamsu::records
