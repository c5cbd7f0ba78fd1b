// For tests: the pairing half of a phone simulator. It holds a phone's own
// certificate and Ed25519 key, reads the pairing code back from the typed
// key or the QR text, speaks HTTP/1.1 over TLS from a socket of its own, and
// checks what the desktop answers as a phone must: cD rebuilt from the
// reply's members, the desktop's certificate key against the reply's
// fingerprint, the confirmation's signature over the reply bytes. Its key
// schedule is the library's, which is checked against python3-cryptography's
// vectors (pairing_keys_test.cpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/phone_sync/testing/tls_phone.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sealfile/primitives.hpp"

namespace tamsu::phone_sync::testing {

using TlsReply = Reply;

// The code of "tamsu-pair:2:{code}@{host}:{port}" or of the typed key
// (dashes skipped) back to the key's 10 bytes.
inline std::optional<PairingKey> key_from_code(std::string_view text) {
  if (text.starts_with("tamsu-pair:2:")) {
    text.remove_prefix(13);
    text = text.substr(0, text.find('@'));
  }
  std::string code;
  for (char c : text) {
    if (c != '-') code += c;
  }
  if (code.size() != 16) return std::nullopt;
  std::array<std::uint8_t, kPairingKeySize> bytes{};
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t out = 0;
  for (char c : code) {
    const auto at = kCodeAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 5) | static_cast<std::uint32_t>(at);
    count += 5;
    if (count >= 8) {
      count -= 8;
      bytes[out++] = static_cast<std::uint8_t>(bits >> count);
    }
  }
  return PairingKey(bytes);
}

inline std::string json_text_member(std::string_view body, std::string_view name) {
  json::Reader reader(body);
  std::string value;
  reader.read_object([&](std::string_view key) {
    if (key == name) {
      value = reader.read_string();
    } else {
      reader.skip_value();
    }
  });
  return value;
}

// A phone that pairs: its identity-like keys, and the state of one exchange.
struct PairingPhone {
  records::SyncIdentity keys = *create_sync_identity();
  std::string name = "Pixel 8";
  std::string platform = "android";
  std::array<std::uint8_t, 32> eph_secret{};
  sealfile::Digest32 eph_public{};
  std::array<std::uint8_t, 32> nonce{};
  std::string session_id;
  std::optional<sealfile::SecretKey32> secret;

  std::array<std::uint8_t, 16> device() const {
    std::array<std::uint8_t, 16> out{};
    const auto bytes = common::hex_decode(keys.device_id).value();
    std::memcpy(out.data(), bytes.data(), 16);
    return out;
  }
  sealfile::ed25519::PublicKey ed25519() const { return identity_signing_key(keys)->public_key; }
  std::string ed25519_b64() const {
    return common::base64_encode(std::span<const std::uint8_t>(ed25519()));
  }
  std::vector<std::uint8_t> certificate() const {
    return common::base64_decode(keys.tls_cert_der_b64).value();
  }

  // The start's body; `tweak` may change the members' texts first.
  std::string start_body(const PairingKey& key, std::uint32_t v = 2,
                         std::optional<std::string> device_text = std::nullopt,
                         std::optional<std::string> eph_text = std::nullopt,
                         std::optional<std::string> cert_text = std::nullopt) {
    auto drawn_secret = sealfile::SecretKey32::random();
    std::memcpy(eph_secret.data(), drawn_secret.bytes().data(), 32);
    eph_public = sealfile::x25519_public_key(eph_secret);
    // A given ephemeral key is committed to as sent.
    if (eph_text) {
      if (auto given = common::base64_decode(*eph_text); given && given->size() == 32) {
        std::memcpy(eph_public.data(), given->data(), 32);
      }
    }
    auto drawn = sealfile::SecretKey32::random();
    std::memcpy(nonce.data(), drawn.bytes().data(), 32);
    const auto cert = certificate();
    const auto blob = phone_blob(device(), ed25519(), cert);
    const auto commitment = start_commitment(key, blob, eph_public, nonce);
    json::Writer w(json::WriterOptions{json::Layout::Compact});
    w.begin_object();
    w.member("v", v);
    w.member("device_id", device_text.value_or(keys.device_id));
    w.member("ed25519_pub_b64", ed25519_b64());
    w.member("tls_cert_der_b64", cert_text.value_or(keys.tls_cert_der_b64));
    w.member("eph_pub_b64",
             eph_text.value_or(common::base64_encode(std::span<const std::uint8_t>(eph_public))));
    w.member("nonce_b64", common::base64_encode(std::span<const std::uint8_t>(nonce)));
    w.member("cP_b64", common::base64_encode(std::span<const std::uint8_t>(commitment)));
    w.end_object();
    return std::move(w).finish().value();
  }

  // Rebuilds D and T from the reply and checks cD; keeps S and the session.
  bool accept_start_reply(const PairingKey& key, std::string_view body,
                          std::string_view spki_seen) {
    auto member = [&](std::string_view member_name) { return json_text_member(body, member_name); };
    if (member("tls_spki_sha256_b64") != spki_seen) return false;
    auto d32 = [](const std::string& text) {
      std::array<std::uint8_t, 32> out{};
      auto bytes = common::base64_decode(text);
      if (bytes && bytes->size() == 32) std::memcpy(out.data(), bytes->data(), 32);
      return out;
    };
    const auto desktop_device = common::hex_decode(member("device_id"));
    if (!desktop_device || desktop_device->size() != 16) return false;
    std::array<std::uint8_t, 16> device16{};
    std::memcpy(device16.data(), desktop_device->data(), 16);
    const auto ed = d32(member("ed25519_pub_b64"));
    const auto x = d32(member("x25519_pub_b64"));
    const auto spki = d32(member("tls_spki_sha256_b64"));
    const auto desktop_eph = d32(member("eph_pub_b64"));
    const auto desktop_nonce = d32(member("nonce_b64"));
    const auto cd = d32(member("cD_b64"));
    const std::string name_text = member("name");
    const std::string host = member("host");
    json::Reader reader(body);
    std::uint16_t port = 0;
    reader.read_object([&](std::string_view k) {
      if (k == "port") {
        port = static_cast<std::uint16_t>(reader.read_u32());
      } else {
        reader.skip_value();
      }
    });
    const auto desktop =
        desktop_blob(DesktopBlobInput{device16, ed, x, spki, name_text, host, port});
    if (!desktop) return false;
    const auto blob = phone_blob(device(), ed25519(), certificate());
    const auto transcript = pairing_transcript(
        TranscriptInput{blob, *desktop, eph_public, desktop_eph, nonce, desktop_nonce});
    sealfile::SecretKey32 shared;
    if (!sealfile::x25519_shared_secret(eph_secret, desktop_eph, shared.mutable_bytes())) {
      return false;
    }
    auto confirmed = confirm_and_secret(key, shared.bytes(), *transcript);
    if (confirmed.confirmation != cd) return false;
    secret = std::move(confirmed.secret);
    session_id = member("session_id");
    return true;
  }

  std::string confirm_body(std::uint32_t v = 1) const {
    json::Writer w(json::WriterOptions{json::Layout::Compact});
    w.begin_object();
    w.member("v", v);
    w.member("device_id", keys.device_id);
    w.member("name", name);
    w.member("platform", platform);
    w.member("ed25519_pub_b64", ed25519_b64());
    w.member("tls_cert_der_b64", keys.tls_cert_der_b64);
    w.end_object();
    return std::move(w).finish().value();
  }

  std::string mac_of(std::string_view body) const {
    const auto mac =
        pair_mac(*secret, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return common::base64_encode(std::span<const std::uint8_t>(mac));
  }

  // A POST of the body with the pairing headers as given.
  static std::string post(std::string_view path, std::string_view body,
                          std::string_view extra_headers = {}) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: desk\r\nConnection: close\r\nContent-Length: {}\r\n{}\r\n{}",
        path, body.size(), extra_headers, body);
  }
  std::string confirm_request(std::string_view body, std::optional<std::string> mac = {}) const {
    return post("/pair", body,
                fmt::format("X-Tamsu-Pair-Session: {}\r\nX-Tamsu-Pair-Mac: {}\r\n", session_id,
                            mac.value_or(mac_of(body))));
  }

  // Whether the signature header verifies over the reply's bytes with the
  // desktop key named in the start reply.
  static bool signature_holds(const TlsReply& reply, std::string_view desktop_ed25519_b64) {
    const auto it = reply.headers.find("x-tamsu-signature");
    if (it == reply.headers.end()) return false;
    const auto key = common::base64_decode(desktop_ed25519_b64);
    const auto signature = common::base64_decode(it->second);
    return key && signature && sealfile::ed25519::verify(*key, *signature, reply.body);
  }

  // A signed request, as a paired phone sends one.
  std::string signed_request(std::string_view method, std::string_view path, std::string_view body,
                             std::string_view request_nonce) const {
    const auto key = identity_signing_key(keys).value();
    const auto text = fmt::format("{}\n{}\n{}\n{}\n{}", method, path, keys.device_id, request_nonce,
                                  common::sha256_tagged_hex(body));
    const auto signature = key.sign(text);
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: desk\r\nConnection: close\r\nX-Tamsu-Device: {}\r\n"
        "X-Tamsu-Nonce: {}\r\nContent-Length: {}\r\nX-Tamsu-Signature: {}\r\n\r\n{}",
        method, path, keys.device_id, request_nonce, body.size(),
        common::base64_encode(std::span<const std::uint8_t>(signature)), body);
  }
  std::string hello_request(std::string_view request_nonce) const {
    return signed_request("POST", "/hello",
                          fmt::format(R"({{"v":5,"device_id":"{}"}})", keys.device_id),
                          request_nonce);
  }
};

}  // namespace tamsu::phone_sync::testing
