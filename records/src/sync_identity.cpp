/*
 * Turns the desktop's sync identity, with its secret keys and paired phones, into JSON text and
 * back. Decoding walks a field table for the identity and a second one for each phone; encoding
 * writes the same names in the same order. Members neither table knows are kept in extra and
 * written out again, so data added by another build survives a load and save. The destructors wipe
 * the key texts, and the encoder asks for a wiping writer because its output holds them too.
 */
#include "tamsu/records/sync_identity.hpp"

#include "tamsu/records/secret_wipe.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::RecordSpec;

// Each enumerator is the index of its entry in the field table below. A new field must go in the
// same place in both, or values land in the wrong member.
enum PhoneField : std::size_t {
  kPhoneDevice,
  kPhoneName,
  kPhonePlatform,
  kPhoneEd25519,
  kPhoneCert,
  kPhonePairingKey,
  kPhoneService,
  kPhoneWake,
  kPhoneAddress,
  kPhonePairedAt,
  kPhoneDisplayName,
};
constexpr Field kPhoneFields[] = {
    {"device_id"},
    {"name"},
    {"platform"},
    {"ed25519_pub_b64"},
    {"tls_cert_der_b64"},
    {"pairing_key_b64"},
    {"service_uuid"},
    {"wake_uuid"},
    {"address_uuid"},
    {"paired_at_unix"},
    {"display_name", Presence::Optional},
};
constexpr RecordSpec kPhoneSpec{"PairedPhone", kPhoneFields};

enum IdentityField : std::size_t {
  kIdentitySchema,
  kIdentityDevice,
  kIdentitySeed,
  kIdentityX25519,
  kIdentityTlsKey,
  kIdentityTlsCert,
  kIdentityPaired,
};
constexpr Field kIdentityFields[] = {
    {"schema_version"},
    {"device_id"},
    {"ed25519_seed_b64"},
    {"x25519_secret_b64"},
    {"tls_key_der_b64"},
    {"tls_cert_der_b64"},
    {"paired", Presence::Defaulted},
};
// The names in the specs appear in error messages, as in "expected struct SyncIdentity".
constexpr RecordSpec kIdentitySpec{"SyncIdentity", kIdentityFields};

// Takes the base64 members as plain text. Nothing is decoded here, so bad base64 shows up only
// where a key is used.
void read_phone(json::Reader& r, PairedPhone& phone) {
  r.read_record(
      kPhoneSpec,
      [&](std::size_t field) {
        switch (static_cast<PhoneField>(field)) {
          case kPhoneDevice:
            phone.device_id = r.read_string();
            break;
          case kPhoneName:
            phone.name = r.read_string();
            break;
          case kPhonePlatform:
            phone.platform = r.read_string();
            break;
          case kPhoneEd25519:
            phone.ed25519_pub_b64 = r.read_string();
            break;
          case kPhoneCert:
            phone.tls_cert_der_b64 = r.read_string();
            break;
          case kPhonePairingKey:
            phone.pairing_key_b64 = r.read_string();
            break;
          case kPhoneService:
            phone.service_uuid = r.read_string();
            break;
          case kPhoneWake:
            phone.wake_uuid = r.read_string();
            break;
          case kPhoneAddress:
            phone.address_uuid = r.read_string();
            break;
          case kPhonePairedAt:
            phone.paired_at_unix = r.read_i64();
            break;
          case kPhoneDisplayName:
            // A null and a missing name both give no value. An empty string stays a value of its
            // own.
            phone.display_name = r.read_optional([&] { return r.read_string(); });
            break;
        }
      },
      &phone.extra);
}

void read_identity(json::Reader& r, SyncIdentity& identity) {
  r.read_record(
      kIdentitySpec,
      [&](std::size_t field) {
        switch (static_cast<IdentityField>(field)) {
          case kIdentitySchema:
            // Any u32 is accepted. A text with schema_version 3 decodes and reports 3, so judging
            // the version is left to the caller.
            identity.schema_version = r.read_u32();
            break;
          case kIdentityDevice:
            identity.device_id = r.read_string();
            break;
          case kIdentitySeed:
            identity.ed25519_seed_b64 = r.read_string();
            break;
          case kIdentityX25519:
            identity.x25519_secret_b64 = r.read_string();
            break;
          case kIdentityTlsKey:
            identity.tls_key_der_b64 = r.read_string();
            break;
          case kIdentityTlsCert:
            identity.tls_cert_der_b64 = r.read_string();
            break;
          case kIdentityPaired:
            // Phones are read in place. When the vector grows, the elements it leaves behind are
            // destroyed, and their destructor wipes their pairing keys.
            r.read_list([&] { read_phone(r, identity.paired.emplace_back()); });
            break;
        }
      },
      &identity.extra);
}

// Must name every field the reader requires, or the text written could not be loaded again.
void write_identity(json::Writer& w, const SyncIdentity& identity) {
  w.begin_object();
  w.member("schema_version", identity.schema_version);
  w.member("device_id", identity.device_id);
  w.member("ed25519_seed_b64", identity.ed25519_seed_b64);
  w.member("x25519_secret_b64", identity.x25519_secret_b64);
  w.member("tls_key_der_b64", identity.tls_key_der_b64);
  w.member("tls_cert_der_b64", identity.tls_cert_der_b64);
  // Written even when empty, so an identity read without this member gains "paired":[] when saved.
  w.key("paired");
  w.write_list(identity.paired, [](json::Writer& out, const PairedPhone& phone) {
    out.begin_object();
    out.member("device_id", phone.device_id);
    out.member("name", phone.name);
    out.member("platform", phone.platform);
    out.member("ed25519_pub_b64", phone.ed25519_pub_b64);
    out.member("tls_cert_der_b64", phone.tls_cert_der_b64);
    out.member("pairing_key_b64", phone.pairing_key_b64);
    out.member("service_uuid", phone.service_uuid);
    out.member("wake_uuid", phone.wake_uuid);
    out.member("address_uuid", phone.address_uuid);
    out.member("paired_at_unix", phone.paired_at_unix);
    // Left out when there is no value, so a name read as null disappears on the next save.
    if (phone.display_name) out.member("display_name", *phone.display_name);
    // Kept members follow the known ones, wherever they stood in the text that was read.
    out.write_other_members(phone.extra);
    out.end_object();
  });
  w.write_other_members(identity.extra);
  w.end_object();
}

}  // namespace

// A further secret member needs its own line here. Each copy of a phone holds its own key text and
// wipes it when destroyed.
PairedPhone::~PairedPhone() { wipe_record(pairing_key_b64); }

// Wipes the identity's own secrets. The paired phones are destroyed after this body and wipe
// theirs through their own destructor.
SyncIdentity::~SyncIdentity() {
  wipe_record(ed25519_seed_b64);
  wipe_record(x25519_secret_b64);
  wipe_record(tls_key_der_b64);
}

// Needs one whole object: a list, an empty text or bytes after the closing brace give an error.
json::Result<SyncIdentity> decode_sync_identity(std::string_view bytes) {
  return json::read_json_record<SyncIdentity>(bytes, read_identity);
}

json::Result<std::string> encode_sync_identity(const SyncIdentity& identity) {
  // Its keys come first: a text grown past the first block (a few paired
  // phones) wipes each block it gives up.
  return json::write_json(identity, write_identity,
                          json::WriterOptions{json::Layout::Compact, false, 4096, true});
}

}  // namespace tamsu::records
