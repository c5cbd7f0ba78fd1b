// For tests: the pairing half of a phone simulator. It holds a phone's own
// certificate and Ed25519 key, reads the pairing code back from the typed
// key or the QR text, speaks HTTP/1.1 over TLS from a socket of its own, and
// checks what the desktop answers as a phone must: cD rebuilt from the
// reply's members, the desktop's certificate key against the reply's
// fingerprint, the confirmation's signature over the reply bytes, the link
// values it then keeps. Its key schedule is its own (phone_key_schedule.hpp,
// over libsodium), not the library's; the code it reads back from the key
// or the QR text is its own too, and its keys and transport are the phone
// simulator's (tamsu/phone_sim/).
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

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sim/tls.hpp"
#include "tamsu/phone_sync/pairing_keys.hpp"
#include "tamsu/phone_sync/testing/phone_key_schedule.hpp"
#include "tamsu/phone_sync/testing/sim_records.hpp"

namespace tamsu::phone_sync::testing {

using TlsReply = phone_sim::Reply;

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

// The members of a start reply the phone keeps for the confirmation.
struct DesktopSeen {
  std::string device_id;
  phone_keys::Bytes32 ed25519{};
  std::string ed25519_b64;
  std::string x25519_b64;
  std::string name;
  std::uint16_t port = 0;
};

// A phone that pairs: the simulator's keys (its certificate and Ed25519
// key), and the state of one exchange.
struct PairingPhone {
  phone_sim::Identity keys = phone_sim::new_identity();
  std::string name = "Pixel 8";
  std::string platform = "android";
  phone_keys::Bytes32 eph_secret{};
  phone_keys::Bytes32 eph_public{};
  phone_keys::Bytes32 nonce{};
  std::string session_id;
  std::optional<phone_keys::Bytes32> secret;  // S
  DesktopSeen desktop;

  std::array<std::uint8_t, 16> device() const {
    std::array<std::uint8_t, 16> out{};
    const auto bytes = common::hex_decode(keys.device_id).value();
    std::memcpy(out.data(), bytes.data(), 16);
    return out;
  }
  phone_keys::SigningKeys signing() const {
    return phone_keys::signing_keys_from_seed(keys.ed25519_seed());
  }
  phone_keys::Bytes32 ed25519() const { return signing().public_key; }
  std::string ed25519_b64() const {
    return common::base64_encode(std::span<const std::uint8_t>(ed25519()));
  }
  std::vector<std::uint8_t> certificate() const { return keys.certificate_der; }

  // The start's body; the device id, the ephemeral key and the certificate
  // may be given as other texts (a given 32-byte ephemeral key is committed
  // to as sent).
  std::string start_body(const PairingKey& key, std::uint32_t v = 2,
                         std::optional<std::string> device_text = std::nullopt,
                         std::optional<std::string> eph_text = std::nullopt,
                         std::optional<std::string> cert_text = std::nullopt) {
    phone_keys::sodium_ready();
    randombytes_buf(eph_secret.data(), eph_secret.size());
    eph_public = phone_keys::x25519_public(eph_secret);
    if (eph_text) {
      if (auto given = common::base64_decode(*eph_text); given && given->size() == 32) {
        std::memcpy(eph_public.data(), given->data(), 32);
      }
    }
    randombytes_buf(nonce.data(), nonce.size());
    const auto blob = phone_keys::phone_blob(device(), ed25519(), certificate());
    const auto commitment = phone_keys::start_commitment(key.bytes(), blob, eph_public, nonce);
    json::Writer w(json::WriterOptions{json::Layout::Compact});
    w.begin_object();
    w.member("v", v);
    w.member("device_id", device_text.value_or(keys.device_id));
    w.member("ed25519_pub_b64", ed25519_b64());
    w.member("tls_cert_der_b64", cert_text.value_or(certificate_b64(keys)));
    w.member("eph_pub_b64",
             eph_text.value_or(common::base64_encode(std::span<const std::uint8_t>(eph_public))));
    w.member("nonce_b64", common::base64_encode(std::span<const std::uint8_t>(nonce)));
    w.member("cP_b64", common::base64_encode(std::span<const std::uint8_t>(commitment)));
    w.end_object();
    return std::move(w).finish().value();
  }

  // Checks the reply as a phone must: the fingerprint against the key the
  // handshake showed, then cD over D and T rebuilt from the reply's members
  // with the phone's own schedule. Keeps S, the session and the desktop.
  bool accept_start_reply(const PairingKey& key, std::string_view body,
                          std::string_view spki_seen) {
    auto member = [&](std::string_view member_name) { return json_text_member(body, member_name); };
    if (spki_seen.empty() || member("tls_spki_sha256_b64") != spki_seen) return false;
    bool sized = true;
    auto decoded = [&](std::string_view member_name, std::size_t size) {
      auto bytes = common::base64_decode(member(member_name));
      if (!bytes || bytes->size() != size) {
        sized = false;
        return std::vector<std::uint8_t>(size);
      }
      return *bytes;
    };
    phone_keys::DesktopFields d;
    d.device_id = common::hex_decode(member("device_id")).value_or(std::vector<std::uint8_t>{});
    d.ed25519_public = decoded("ed25519_pub_b64", 32);
    d.x25519_public = decoded("x25519_pub_b64", 32);
    d.tls_key_fingerprint = decoded("tls_spki_sha256_b64", 32);
    const auto desktop_eph = decoded("eph_pub_b64", 32);
    const auto desktop_nonce = decoded("nonce_b64", 32);
    const auto cd = decoded("cD_b64", 32);
    if (!sized || d.device_id.size() != 16) return false;
    d.name = member("name");
    d.host = member("host");
    json::Reader reader(body);
    reader.read_object([&](std::string_view k) {
      if (k == "port") {
        d.port = static_cast<std::uint16_t>(reader.read_u32());
      } else {
        reader.skip_value();
      }
    });
    if (d.name.size() > 255) return false;
    const auto p = phone_keys::phone_blob(device(), ed25519(), certificate());
    const auto t = phone_keys::transcript(p, phone_keys::desktop_blob(d), eph_public, desktop_eph,
                                          nonce, desktop_nonce);
    const auto z = phone_keys::x25519(eph_secret, desktop_eph);
    if (!z) return false;
    const auto exchanged = phone_keys::exchange(key.bytes(), *z, t);
    if (sodium_memcmp(exchanged.confirmation.data(), cd.data(), 32) != 0) return false;
    secret = exchanged.secret;
    session_id = member("session_id");
    desktop.device_id = member("device_id");
    std::memcpy(desktop.ed25519.data(), d.ed25519_public.data(), 32);
    desktop.ed25519_b64 = member("ed25519_pub_b64");
    desktop.x25519_b64 = member("x25519_pub_b64");
    desktop.name = d.name;
    desktop.port = d.port;
    return true;
  }

  // The confirmation's answer as a phone takes it: signed over its bytes
  // by the desktop key of the start, naming the same desktop and this
  // phone's key. Gives the link values the phone then stores.
  std::optional<phone_keys::Link> accept_confirm_reply(const TlsReply& reply) const {
    if (reply.status != 200 || !secret) return std::nullopt;
    if (!signature_holds(reply, desktop.ed25519_b64)) return std::nullopt;
    auto member = [&](std::string_view member_name) {
      return json_text_member(reply.body, member_name);
    };
    std::uint32_t port = 0;
    std::uint32_t v = 0;
    json::Reader reader(reply.body);
    reader.read_object([&](std::string_view k) {
      if (k == "port") {
        port = reader.read_u32();
      } else if (k == "v") {
        v = reader.read_u32();
      } else {
        reader.skip_value();
      }
    });
    if (v != 1 || member("device_id") != desktop.device_id || member("name") != desktop.name ||
        member("x25519_pub_b64") != desktop.x25519_b64 ||
        member("phone_ed25519_pub_b64") != ed25519_b64() || port != desktop.port) {
      return std::nullopt;
    }
    return phone_keys::link(*secret, desktop.ed25519, ed25519());
  }

  std::string confirm_body(std::uint32_t v = 1) const {
    json::Writer w(json::WriterOptions{json::Layout::Compact});
    w.begin_object();
    w.member("v", v);
    w.member("device_id", keys.device_id);
    w.member("name", name);
    w.member("platform", platform);
    w.member("ed25519_pub_b64", ed25519_b64());
    w.member("tls_cert_der_b64", certificate_b64(keys));
    w.end_object();
    return std::move(w).finish().value();
  }

  std::string mac_of(std::string_view body) const {
    const auto mac = phone_keys::pair_mac(*secret, phone_keys::text(body));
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
    return key && signature && phone_keys::verify(*key, *signature, phone_keys::text(reply.body));
  }

  // A signed request, as a paired phone sends one.
  std::string signed_request(std::string_view method, std::string_view path, std::string_view body,
                             std::string_view request_nonce) const {
    const auto text = fmt::format("{}\n{}\n{}\n{}\n{}", method, path, keys.device_id, request_nonce,
                                  common::sha256_tagged_hex(body));
    const auto signature = phone_keys::sign(signing(), phone_keys::text(text));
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
