#include "tamsu/phone_sync/pairing_keys.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/peripheral.hpp"

namespace tamsu::phone_sync {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The known answers of testdata/pairing_vectors.py, computed with
// python3-cryptography from the protocol's description.
class Vectors {
 public:
  Vectors() {
    std::ifstream in(TAMSU_PAIRING_VECTORS);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse_json(text.str());
    if (parsed) root_ = std::move(*parsed);
  }
  bool loaded() const { return root_.as_object() != nullptr; }
  std::string text(std::string_view name) const {
    const json::JsonValue* value = root_.find(name);
    return value && value->as_string() ? *value->as_string() : std::string();
  }
  Bytes bytes(std::string_view name) const { return unhex(text(name)); }
  Bytes input(std::string_view name) const {
    const json::JsonValue* value = root_.find("inputs")->find(name);
    return unhex(value && value->as_string() ? *value->as_string() : std::string());
  }

 private:
  static Bytes unhex(const std::string& hex) { return common::hex_decode(hex).value_or(Bytes{}); }
  json::JsonValue root_;
};

template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  return std::span<const std::uint8_t, N>(bytes.data(), N);
}

std::string hex(ByteView bytes) { return common::hex_encode(bytes); }

TEST(PairingKeys, ScriptStillGivesTheCommittedVectors) {
  common::ChildCommand command{.program = TAMSU_DEBIAN_PYTHON,
                               .args = {TAMSU_PAIRING_VECTORS_SCRIPT, TAMSU_PAIRING_VECTORS}};
  auto ran = common::run_child(command, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << "python3-cryptography under " << TAMSU_DEBIAN_PYTHON;
  EXPECT_TRUE(ran->status.success()) << ran->stderr_bytes;
}

TEST(PairingKeys, ScheduleEqualsTheIndependentVectors) {
  const Vectors v;
  ASSERT_TRUE(v.loaded());
  const Bytes key_bytes = v.input("key");
  const PairingKey key(fixed<10>(key_bytes));
  const Bytes phone_id = v.input("phone_id"), phone_ed = v.input("phone_ed");
  const Bytes certificate = v.input("certificate");
  ASSERT_EQ(certificate.size(), 3000u);
  const Bytes phone_eph_secret = v.input("phone_eph_secret");
  const Bytes desktop_eph_secret = v.input("desktop_eph_secret");
  const Bytes phone_nonce = v.input("phone_nonce"), desktop_nonce = v.input("desktop_nonce");
  const Bytes desktop_id = v.input("desktop_id"), desktop_ed = v.input("desktop_ed");
  const Bytes desktop_x = v.input("desktop_x"), desktop_fp = v.input("desktop_fp");

  const auto phone_eph = sealfile::x25519_public_key(fixed<32>(phone_eph_secret));
  const auto desktop_eph = sealfile::x25519_public_key(fixed<32>(desktop_eph_secret));
  EXPECT_EQ(hex(phone_eph), v.text("phone_ephemeral"));
  EXPECT_EQ(hex(desktop_eph), v.text("desktop_ephemeral"));

  const auto p = phone_blob(fixed<16>(phone_id), fixed<32>(phone_ed), certificate);
  EXPECT_EQ(hex(p), v.text("phone_blob"));
  EXPECT_EQ(hex(start_commitment(key, p, phone_eph, fixed<32>(phone_nonce))),
            v.text("start_commitment"));

  auto blob_for = [&](std::string_view name, std::string_view host) {
    return desktop_blob({.device_id = fixed<16>(desktop_id),
                         .ed25519_public = fixed<32>(desktop_ed),
                         .x25519_public = fixed<32>(desktop_x),
                         .tls_key_fingerprint = fixed<32>(desktop_fp),
                         .name = name,
                         .host = host,
                         .port = 7845})
        .value_or(Bytes{});
  };
  const Bytes d = blob_for("desk", "desk.local");
  EXPECT_EQ(hex(d), v.text("desktop_blob"));
  const std::string long_name = desktop_name_for_pairing(std::string(300, 'n'));
  EXPECT_EQ(long_name.size(), 255u);
  EXPECT_EQ(hex(blob_for(long_name, "h")), v.text("desktop_blob_long_name"));
  const std::string cut = desktop_name_for_pairing(std::string(254, 'm') + "\xC3\xA9");
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_EQ(hex(blob_for(cut, "h")), v.text("desktop_blob_multibyte_cut"));
  const Bytes empty_host = blob_for("desk", "");
  EXPECT_EQ(hex(empty_host), v.text("desktop_blob_empty_host"));
  EXPECT_EQ(hex(ByteView(empty_host).last(4)), "0000a51e");
  EXPECT_FALSE(desktop_blob({.device_id = fixed<16>(desktop_id),
                             .ed25519_public = fixed<32>(desktop_ed),
                             .x25519_public = fixed<32>(desktop_x),
                             .tls_key_fingerprint = fixed<32>(desktop_fp),
                             .name = std::string(256, 'n'),
                             .host = "h",
                             .port = 7845}));

  const Bytes t = pairing_transcript({.phone_blob = p,
                                      .desktop_blob = d,
                                      .phone_ephemeral = phone_eph,
                                      .desktop_ephemeral = desktop_eph,
                                      .phone_nonce = fixed<32>(phone_nonce),
                                      .desktop_nonce = fixed<32>(desktop_nonce)})
                      .value_or(Bytes{});
  EXPECT_EQ(hex(t), v.text("transcript"));
  EXPECT_EQ(hex(ByteView(t).subspan(13, 2)), "5000");

  std::array<std::uint8_t, 32> z{};
  ASSERT_TRUE(sealfile::x25519_shared_secret(fixed<32>(desktop_eph_secret), phone_eph, z));
  EXPECT_EQ(hex(z), v.text("shared_secret"));
  EXPECT_EQ(hex(exchange_prk(key, z).bytes()), v.text("exchange_prk"));
  const ConfirmationAndSecret cs = confirm_and_secret(key, z, t);
  EXPECT_EQ(hex(cs.confirmation), v.text("confirmation"));
  EXPECT_EQ(hex(cs.secret.bytes()), v.text("secret"));

  EXPECT_EQ(hex(pair_mac(cs.secret, v.input("body"))), v.text("pair_mac"));
  EXPECT_EQ(hex(pair_mac(cs.secret, v.input("respaced_body"))), v.text("pair_mac_respaced"));
  EXPECT_NE(v.text("pair_mac"), v.text("pair_mac_respaced"));

  const PhoneLinkValues link =
      phone_link_values(cs.secret, fixed<32>(desktop_ed), fixed<32>(phone_ed));
  EXPECT_EQ(hex(link.payload_key.bytes()), v.text("payload_key"));
  EXPECT_EQ(link.service_uuid, v.text("service_uuid"));
  EXPECT_EQ(link.wake_uuid, v.text("wake_uuid"));
  EXPECT_EQ(link.address_uuid, v.text("address_uuid"));
  const std::string challenge = challenge_char_uuid(link.payload_key);
  EXPECT_EQ(challenge, v.text("challenge_char_uuid"));
  for (const std::string& uuid :
       {link.service_uuid, link.wake_uuid, link.address_uuid, challenge}) {
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
  }

  EXPECT_EQ(pairing_key_tag(key), v.text("tag"));
  EXPECT_EQ(text_of(pairing_code(key)), v.text("code"));
  EXPECT_EQ(text_of(pairing_key_text(key)), v.text("key_text"));
  EXPECT_EQ(text_of(pairing_qr_text(key, "desk.local", 7845)), v.text("qr_text"));
}

TEST(PairingKeys, CommitmentChangesWithEveryInput) {
  std::array<std::uint8_t, 10> k{};
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> ed{}, eph{}, nonce{};
  const Bytes cert{1, 2, 3};
  const auto base = start_commitment(PairingKey(k), phone_blob(id, ed, cert), eph, nonce);
  auto changed = [&](auto& field) {
    field[0] ^= 1;
    const auto other = start_commitment(PairingKey(k), phone_blob(id, ed, cert), eph, nonce);
    field[0] ^= 1;
    return !equal_32_constant_time(base, other);
  };
  EXPECT_TRUE(changed(k));
  EXPECT_TRUE(changed(id));
  EXPECT_TRUE(changed(ed));
  EXPECT_TRUE(changed(eph));
  EXPECT_TRUE(changed(nonce));
  EXPECT_TRUE(equal_32_constant_time(
      base, start_commitment(PairingKey(k), phone_blob(id, ed, cert), eph, nonce)));
}

TEST(PairingKeys, CodesOfEdgeKeys) {
  struct Case {
    std::array<std::uint8_t, 10> key;
    std::string_view code;
  };
  std::array<std::uint8_t, 10> last_bit{}, top_bit{}, all_ones{};
  last_bit[9] = 0x01;
  top_bit[0] = 0x80;
  all_ones.fill(0xFF);
  for (const Case& c : {Case{{}, "0000000000000000"}, Case{all_ones, "ZZZZZZZZZZZZZZZZ"},
                        Case{last_bit, "0000000000000001"}, Case{top_bit, "G000000000000000"}}) {
    EXPECT_EQ(text_of(pairing_code(PairingKey(c.key))), c.code);
  }
  const PairingKey zero;
  EXPECT_EQ(text_of(pairing_key_text(zero)), "0000-0000-0000-0000");
  EXPECT_EQ(text_of(pairing_qr_text(zero, "192.168.1.20", 7845)),
            "tamsu-pair:2:0000000000000000@192.168.1.20:7845");
  const PairingKey drawn = PairingKey::random();
  const std::string code(text_of(pairing_code(drawn)));
  EXPECT_EQ(code.find_first_not_of(kCodeAlphabet), std::string::npos) << code;
}

}  // namespace
}  // namespace tamsu::phone_sync
