#include "tamsu/phone_sync/pairing_keys.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/peripheral.hpp"
#include "tamsu/phone_sync/testing/pairing_phone.hpp"
#include "tamsu/phone_sync/testing/phone_key_schedule.hpp"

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

// The phone simulator's own schedule (over libsodium), held to the same
// independent answers: the pairing tests check the desktop with it.
namespace keys = testing::phone_keys;

TEST(PhoneKeySchedule, HkdfGivesRfc5869sVectors) {
  auto range = [](int first, int end) {
    Bytes out;
    for (int i = first; i < end; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
  };
  const struct {
    Bytes ikm, salt, info;
    std::size_t length;
    std::string_view prk, okm;
  } cases[] = {
      {Bytes(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
       "e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prk);
    const auto prk = keys::hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(hex(prk), c.prk);
    EXPECT_EQ(hex(keys::hkdf_expand(prk, c.info, c.length)), c.okm);
    EXPECT_EQ(hex(keys::hkdf(c.salt, c.ikm, c.info, c.length)), c.okm);
  }
}

TEST(PhoneKeySchedule, EqualsTheIndependentVectors) {
  const Vectors v;
  ASSERT_TRUE(v.loaded());
  const Bytes key = v.input("key");
  // The code read back from each text form.
  for (const std::string& form : {v.text("code"), v.text("key_text"), v.text("qr_text")}) {
    const auto read = testing::key_from_code(form);
    ASSERT_TRUE(read) << form;
    EXPECT_EQ(hex(read->bytes()), hex(key)) << form;
  }
  EXPECT_FALSE(testing::key_from_code("0410-6105-0R3G-G28"));
  EXPECT_FALSE(testing::key_from_code("0410-6105-0R3G-G28U"));  // U is not in the alphabet

  const Bytes phone_id = v.input("phone_id"), phone_ed = v.input("phone_ed");
  const Bytes phone_eph_secret = v.input("phone_eph_secret");
  const Bytes desktop_eph_secret = v.input("desktop_eph_secret");
  const Bytes phone_nonce = v.input("phone_nonce"), desktop_nonce = v.input("desktop_nonce");
  const auto phone_eph = keys::x25519_public(phone_eph_secret);
  const auto desktop_eph = keys::x25519_public(desktop_eph_secret);
  EXPECT_EQ(hex(phone_eph), v.text("phone_ephemeral"));
  EXPECT_EQ(hex(desktop_eph), v.text("desktop_ephemeral"));

  const Bytes p = keys::phone_blob(phone_id, phone_ed, v.input("certificate"));
  EXPECT_EQ(hex(p), v.text("phone_blob"));
  EXPECT_EQ(hex(keys::start_commitment(key, p, phone_eph, phone_nonce)),
            v.text("start_commitment"));

  auto blob_for = [&](std::string name, std::string host) {
    return keys::desktop_blob({v.input("desktop_id"), v.input("desktop_ed"), v.input("desktop_x"),
                               v.input("desktop_fp"), std::move(name), std::move(host), 7845});
  };
  const Bytes d = blob_for("desk", "desk.local");
  EXPECT_EQ(hex(d), v.text("desktop_blob"));
  EXPECT_EQ(hex(blob_for(std::string(255, 'n'), "h")), v.text("desktop_blob_long_name"));
  EXPECT_EQ(hex(blob_for(std::string(254, 'm'), "h")), v.text("desktop_blob_multibyte_cut"));
  EXPECT_EQ(hex(blob_for("desk", "")), v.text("desktop_blob_empty_host"));

  const Bytes t = keys::transcript(p, d, phone_eph, desktop_eph, phone_nonce, desktop_nonce);
  EXPECT_EQ(hex(t), v.text("transcript"));
  // Both sides of the agreement reach Z; a zero point reaches nothing.
  const auto z = keys::x25519(phone_eph_secret, desktop_eph);
  ASSERT_TRUE(z);
  EXPECT_EQ(hex(*z), v.text("shared_secret"));
  EXPECT_EQ(hex(keys::x25519(desktop_eph_secret, phone_eph).value_or(keys::Bytes32{})),
            v.text("shared_secret"));
  EXPECT_FALSE(keys::x25519(phone_eph_secret, keys::Bytes32{}));

  const keys::Exchange exchanged = keys::exchange(key, *z, t);
  EXPECT_EQ(hex(exchanged.prk), v.text("exchange_prk"));
  EXPECT_EQ(hex(exchanged.confirmation), v.text("confirmation"));
  EXPECT_EQ(hex(exchanged.secret), v.text("secret"));
  EXPECT_EQ(hex(keys::pair_mac(exchanged.secret, v.input("body"))), v.text("pair_mac"));
  EXPECT_EQ(hex(keys::pair_mac(exchanged.secret, v.input("respaced_body"))),
            v.text("pair_mac_respaced"));

  const keys::Link link = keys::link(exchanged.secret, v.input("desktop_ed"), phone_ed);
  EXPECT_EQ(hex(link.payload_key), v.text("payload_key"));
  EXPECT_EQ(link.service_uuid, v.text("service_uuid"));
  EXPECT_EQ(link.wake_uuid, v.text("wake_uuid"));
  EXPECT_EQ(link.address_uuid, v.text("address_uuid"));
}

// The phone's Ed25519 is libsodium's over the same seed: the same public
// key as the desktop's code derives, and each side's signature verifies
// under the other's code.
TEST(PhoneKeySchedule, Ed25519AgreesWithTheIdentitysKeys) {
  const auto identity = create_sync_identity().value();
  const auto desktop = identity_signing_key(identity).value();
  const auto seed = common::base64_decode(identity.ed25519_seed_b64).value();
  const keys::SigningKeys phone = keys::signing_keys_from_seed(seed);
  EXPECT_EQ(hex(phone.public_key), hex(desktop.public_key));
  const std::string message = "POST\n/hello\nabc";
  auto signature = desktop.sign(message);
  EXPECT_TRUE(keys::verify(phone.public_key, signature, keys::text(message)));
  signature[0] ^= 1;
  EXPECT_FALSE(keys::verify(phone.public_key, signature, keys::text(message)));
  const auto phone_signature = keys::sign(phone, keys::text(message));
  EXPECT_TRUE(sealfile::ed25519::verify(desktop.public_key, phone_signature, message));
}

}  // namespace
}  // namespace tamsu::phone_sync
