#include "tamsu/phone_sync/pairing_keys.hpp"

#include <algorithm>
#include <cstring>

#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/phone_sync/protocol_labels.hpp"

namespace tamsu::phone_sync {
namespace {

using sealfile::SecretBytes;
using sealfile::SecretKey32;

void append(std::vector<std::uint8_t>& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append_text(SecretBytes& out, std::string_view text) { out.append(text_bytes(text)); }

// info = label || h, where h is a 32-byte hash or key pair.
SecretKey32 expand_key(const SecretKey32& prk, std::string_view label,
                       std::initializer_list<ByteView> rest) {
  std::vector<std::uint8_t> info(labels::bytes(label).begin(), labels::bytes(label).end());
  for (ByteView part : rest) append(info, part);
  SecretKey32 out;
  sealfile::hkdf_expand_sha256(prk, info, out.mutable_bytes());
  return out;
}

std::string link_uuid(const SecretKey32& prk, std::string_view label, View32 desktop_ed25519,
                      View32 phone_ed25519) {
  std::vector<std::uint8_t> info(labels::bytes(label).begin(), labels::bytes(label).end());
  append(info, desktop_ed25519);
  append(info, phone_ed25519);
  std::array<std::uint8_t, 16> raw{};
  sealfile::hkdf_expand_sha256(prk, info, raw);
  return uuid_v4_text(raw);
}

}  // namespace

PairingKey::PairingKey(std::span<const std::uint8_t, kPairingKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

PairingKey PairingKey::random() {
  // Ten of the secure source's bytes; a 32-byte draw keeps one source of them.
  SecretKey32 drawn = SecretKey32::random();
  return PairingKey(drawn.bytes().first<kPairingKeySize>());
}

PairingKey::~PairingKey() { sealfile::wipe_bytes(bytes_); }

PairingKey::PairingKey(PairingKey&& other) noexcept : bytes_(other.bytes_) {
  sealfile::wipe_bytes(other.bytes_);
}

PairingKey& PairingKey::operator=(PairingKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    sealfile::wipe_bytes(other.bytes_);
  }
  return *this;
}

std::string_view text_of(const SecretBytes& text) {
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

SecretBytes pairing_code(const PairingKey& key) {
  SecretBytes code(16);
  const auto bytes = key.bytes();
  for (std::size_t i = 0; i < 16; ++i) {
    // Bits 79 - 5i down to 75 - 5i of the big-endian 80-bit number.
    const std::size_t first_bit = i * 5;  // counted from the top
    std::uint32_t value = 0;
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = first_bit + b;
      value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1U);
    }
    code.data()[i] = static_cast<std::uint8_t>(kCodeAlphabet[value]);
  }
  return code;
}

SecretBytes pairing_key_text(const PairingKey& key) {
  const SecretBytes code = pairing_code(key);
  SecretBytes text;
  text.reserve(19);
  for (std::size_t group = 0; group < 4; ++group) {
    if (group > 0) append_text(text, "-");
    text.append(code.span().subspan(group * 4, 4));
  }
  return text;
}

SecretBytes pairing_qr_text(const PairingKey& key, std::string_view host, std::uint16_t port) {
  const SecretBytes code = pairing_code(key);
  const std::string port_text = std::to_string(port);
  SecretBytes text;
  text.reserve(13 + code.size() + 1 + host.size() + 1 + port_text.size());
  append_text(text, "tamsu-pair:2:");
  text.append(code.span());
  append_text(text, "@");
  append_text(text, host);
  append_text(text, ":");
  append_text(text, port_text);
  return text;
}

std::string pairing_key_tag(const PairingKey& key) {
  std::array<std::uint8_t, labels::kTagLabel.size() + kPairingKeySize> message{};
  std::memcpy(message.data(), labels::kTagLabel.data(), labels::kTagLabel.size());
  std::copy(key.bytes().begin(), key.bytes().end(), message.begin() + labels::kTagLabel.size());
  const common::Sha256 digest = common::sha256(message);
  sealfile::wipe_bytes(message);
  std::string tag;
  const unsigned ten_bits = (unsigned{digest[0]} << 2) | (unsigned{digest[1]} >> 6);
  tag += kCodeAlphabet[ten_bits >> 5];
  tag += kCodeAlphabet[ten_bits & 31U];
  return tag;
}

std::string desktop_name_for_pairing(std::string_view host_name) {
  std::size_t end = 0;
  while (end < host_name.size()) {
    const common::Utf8Step step = common::decode_utf8_at(host_name, end);
    if (end + step.length > kDesktopNameMaxBytes) break;
    end += step.length;
  }
  return std::string(host_name.substr(0, end));
}

std::array<std::uint8_t, kPhoneBlobSize> phone_blob(View16 device_id, View32 ed25519_public,
                                                    ByteView certificate_der) {
  std::array<std::uint8_t, kPhoneBlobSize> blob{};
  auto out = std::copy(device_id.begin(), device_id.end(), blob.begin());
  out = std::copy(ed25519_public.begin(), ed25519_public.end(), out);
  const common::Sha256 digest = common::sha256(certificate_der);
  std::copy(digest.begin(), digest.end(), out);
  return blob;
}

Digest32 start_commitment(const PairingKey& key, std::span<const std::uint8_t, kPhoneBlobSize> blob,
                          View32 phone_ephemeral, View32 phone_nonce) {
  SecretKey32 commitment_key;
  sealfile::hkdf_sha256(labels::bytes(labels::kExchangeSalt), key.bytes(),
                        labels::bytes(labels::kCommitmentKeyInfo), commitment_key.mutable_bytes());
  return sealfile::hmac_sha256_parts(
      commitment_key.bytes(),
      {labels::bytes(labels::kCommitmentPrefix), blob, phone_ephemeral, phone_nonce});
}

std::optional<std::vector<std::uint8_t>> desktop_blob(const DesktopBlobInput& input) {
  if (input.name.size() > kDesktopNameMaxBytes || input.host.size() > 0xFFFF) return std::nullopt;
  std::vector<std::uint8_t> blob;
  blob.reserve(16 + 96 + 6 + input.name.size() + input.host.size());
  append(blob, input.device_id);
  append(blob, input.ed25519_public);
  append(blob, input.x25519_public);
  append(blob, input.tls_key_fingerprint);
  append_u16(blob, static_cast<std::uint16_t>(input.name.size()));
  append(blob, text_bytes(input.name));
  append_u16(blob, static_cast<std::uint16_t>(input.host.size()));
  append(blob, text_bytes(input.host));
  append_u16(blob, input.port);
  return blob;
}

std::optional<std::vector<std::uint8_t>> pairing_transcript(const TranscriptInput& input) {
  if (input.desktop_blob.size() > 0xFFFF) return std::nullopt;
  std::vector<std::uint8_t> t;
  t.reserve(13 + 2 + kPhoneBlobSize + 2 + input.desktop_blob.size() + 128);
  append(t, labels::bytes(labels::kTranscriptPrefix));
  append_u16(t, static_cast<std::uint16_t>(kPhoneBlobSize));
  append(t, input.phone_blob);
  append_u16(t, static_cast<std::uint16_t>(input.desktop_blob.size()));
  append(t, input.desktop_blob);
  append(t, input.phone_ephemeral);
  append(t, input.desktop_ephemeral);
  append(t, input.phone_nonce);
  append(t, input.desktop_nonce);
  return t;
}

SecretKey32 exchange_prk(const PairingKey& key, View32 shared_secret) {
  SecretBytes ikm;
  ikm.reserve(kPairingKeySize + 32);
  ikm.append(key.bytes());
  ikm.append(shared_secret);
  return sealfile::hkdf_extract_sha256(labels::bytes(labels::kExchangeSalt), ikm.span());
}

ConfirmationAndSecret confirm_and_secret(const PairingKey& key, View32 shared_secret,
                                         ByteView transcript) {
  const SecretKey32 prk = exchange_prk(key, shared_secret);
  const common::Sha256 h = common::sha256(transcript);
  const SecretKey32 confirmation_key = expand_key(prk, labels::kConfirmationInfo, {h});
  SecretKey32 secret = expand_key(prk, labels::kSecretInfo, {h});
  const Digest32 confirmation = sealfile::hmac_sha256_parts(confirmation_key.bytes(), {transcript});
  return {confirmation, std::move(secret)};
}

Digest32 pair_mac(const SecretKey32& secret, ByteView body) {
  SecretKey32 mac_key;
  sealfile::hkdf_sha256(labels::bytes(labels::kLinkSalt), secret.bytes(),
                        labels::bytes(labels::kMacInfo), mac_key.mutable_bytes());
  return sealfile::hmac_sha256_parts(mac_key.bytes(), {body});
}

PhoneLinkValues phone_link_values(const SecretKey32& secret, View32 desktop_ed25519,
                                  View32 phone_ed25519) {
  const SecretKey32 prk =
      sealfile::hkdf_extract_sha256(labels::bytes(labels::kLinkSalt), secret.bytes());
  PhoneLinkValues values;
  values.payload_key = expand_key(prk, labels::kPayloadInfo, {desktop_ed25519, phone_ed25519});
  values.service_uuid = link_uuid(prk, labels::kServiceInfo, desktop_ed25519, phone_ed25519);
  values.wake_uuid = link_uuid(prk, labels::kWakeInfo, desktop_ed25519, phone_ed25519);
  values.address_uuid = link_uuid(prk, labels::kAddressInfo, desktop_ed25519, phone_ed25519);
  return values;
}

std::string uuid_v4_text(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[b[i] >> 4];
    text += kHex[b[i] & 0x0F];
  }
  return text;
}

}  // namespace tamsu::phone_sync
