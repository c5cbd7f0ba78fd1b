/*
 * Tests the phone-sync records against exact text: what the readers accept, the full wording and
 * position of their errors, and the bytes the writers produce. Bodies come in as objects and as
 * lists, since the phone records may be sent either way. Longer pairing texts are compared with
 * golden files, and tombstone signatures with a separate Ed25519 signer. The remaining tests cover
 * status, the small time and version maps, and the rules for session ids.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/sync_hello.hpp"
#include "tamsu/records/sync_pairing.hpp"
#include "tamsu/records/sync_status.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sealfile/testing/ed25519_oracle.hpp"

namespace tamsu::records {
namespace {

// Reduces a read of any record type to one string, so a single table can hold successes and full
// error texts.
template <class T>
std::string outcome(const json::Result<T>& read) {
  return read ? "ok" : read.error().to_string();
}

// Opened as binary so the bytes compare exactly. A missing file gives an empty string and fails
// the comparison.
std::string sync_golden(std::string_view name) {
  std::ifstream in(std::string(TAMSU_RECORDS_GOLDEN) + "/" + std::string(name), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Also used with its opening brace cut off, to splice an unknown member in front.
constexpr std::string_view kPairRequest =
    R"({"v":1,"device_id":"p1","name":"Pixel","platform":"android","ed25519_pub_b64":"AA==","tls_cert_der_b64":"AQ=="})";
// Its members stand in the order the writer uses, as a later test expects these exact bytes back.
constexpr std::string_view kTombstone =
    R"({"v":1,"session":"tamsu-12","seq":7,"origin":"d1","sig_b64":"c2ln"})";

// Runs four record types through the same kinds of mistake, to show that they share one set of
// rules: unknown members are skipped, repeats and gaps are refused, and numbers are never taken
// from strings.
TEST(SyncRecords, ReadByTheSharedConventions) {
  struct Case {
    std::string record;
    std::string input;
    std::string result;
  };
  // 100,000 lists inside each other, placed in a member the reader skips. Skipping must neither
  // run out of stack nor refuse the depth.
  const std::string deep_member = std::string(100'000, '[') + std::string(100'000, ']');
  // Columns count from 1 and name the last character read. In {"v":"1"} the string ends at column
  // 8, so the type error is reported there; a missing field is reported at the closing brace,
  // where the reader can first be sure of it.
  const Case cases[] = {
      {"pair", std::string(kPairRequest), "ok"},
      {"pair", R"({"v":1,"device_id":"p","ed25519_pub_b64":"","tls_cert_der_b64":""})",
       "missing field `name` at line 1 column 66"},
      {"pair", R"({"v":1,"device_id":"p","device_id":"q"})",
       "duplicate field `device_id` at line 1 column 34"},
      {"pair", R"([1,"p","n","android","k"])",
       "invalid length 5, expected struct PairRequest with 6 elements at line 1 column 25"},
      {"pair", R"([1,"p","n","android","k","c"])", "ok"},
      {"pair", R"({"v":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {"pair", R"({"app":{"x":[1]},)" + std::string(kPairRequest).substr(1), "ok"},
      {"tombstone", std::string(kTombstone), "ok"},
      {"tombstone", R"({"v":1,"session":"s","seq":"7","origin":"d","sig_b64":""})",
       "invalid type: string \"7\", expected u64 at line 1 column 30"},
      {"tombstone", R"({"v":1,"session":"s","seq":-1,"origin":"d","sig_b64":""})",
       "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {"tombstone", std::string(kTombstone) + " \n", "ok"},
      {"tombstone", std::string(kTombstone) + " {}", "trailing characters at line 1 column 69"},
      {"tombstone", R"({"v":1,"session":"s","seq":1,"origin":"d"})",
       "missing field `sig_b64` at line 1 column 42"},
      {"tombstone", R"({"v":2,"session":"s","seq":1,"origin":"d","sig_b64":"","note":[{}]})", "ok"},
      {"hello", R"({"v":5,"skipped":)" + deep_member + "}", "ok"},
      {"hello", R"({"skipped":[1,}})", "expected value at line 1 column 15"},
      {"hello", R"({"sessions":null})",
       "invalid type: null, expected a sequence at line 1 column 16"},
      {"hello", R"({"sessions":[{"id":"x","id":"y"}]})",
       "duplicate field `id` at line 1 column 27"},
      {"refusal", R"({"device_id":"p","reason":"Sealed","inputs":{}})",
       "unknown variant `Sealed`, expected one of `sealed`, `unsupported`, `undecodable` at "
       "line 1 column 34"},
      {"refusal", R"({"device_id":"p","reason":{"sealed":null},"inputs":{"a":"1"}})", "ok"},
      {"refusal", R"({"device_id":"p","reason":"sealed"})",
       "missing field `inputs` at line 1 column 35"},
      {"refusal", R"({"device_id":"p","reason":"sealed","inputs":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 50"},
  };
  for (const Case& c : cases) {
    std::string result;
    if (c.record == "pair") {
      result = outcome(deserialize_pair_request(c.input));
    } else if (c.record == "tombstone") {
      result = outcome(decode_tombstone_body(c.input));
    } else if (c.record == "hello") {
      result = outcome(deserialize_hello_request(c.input));
    } else {
      result = outcome(deserialize_refusal(c.input));
    }
    // Only the first 80 characters are printed, which keeps the deeply nested case out of the log.
    EXPECT_EQ(result, c.result) << c.record << " " << c.input.substr(0, 80);
  }
}

TEST(SyncRecords, HelloRequestAndItsSessions) {
  // Lists, objects and a null profile all come to the same request, as each field has a default.
  for (std::string_view empty : {"[[],[]]", "[]", "{}", R"({"profile":null})"}) {
    auto request = deserialize_hello_request(empty);
    ASSERT_TRUE(request) << empty;
    EXPECT_EQ(*request, HelloRequest{}) << empty;
  }
  auto empty_profile = deserialize_hello_request(R"({"profile":{}})");
  ASSERT_TRUE(empty_profile);
  // An empty profile is still a profile, unlike the null one above.
  EXPECT_EQ(empty_profile->profile, TextMap{});

  // Mixes both forms in one body: the first session is a list with just an id, the second an
  // object that gives the key a twice.
  auto request = deserialize_hello_request(
      R"({"v":5,"device_id":"d1","sessions":[["x"],{"id":"y","inputs":{"b":"2","a":"1","a":"3"},"audio":null}],"tombstones":[)" +
      std::string(kTombstone) + "]}");
  ASSERT_TRUE(request) << request.error().to_string();
  ASSERT_EQ(request->sessions.size(), 2u);
  EXPECT_EQ(request->sessions[0], (HelloSession{"x", {}, {}, {}, std::nullopt, std::nullopt}));
  // The later value of a wins, and the map puts a before b.
  EXPECT_EQ(request->sessions[1].inputs, (TextMap{{"a", "3"}, {"b", "2"}}));
  ASSERT_EQ(request->tombstones.size(), 1u);
  EXPECT_EQ(request->tombstones[0].seq, 7u);

  // The id has no default, so even an empty list is one element short.
  auto no_id = deserialize_hello_request(R"({"sessions":[[]]})");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message,
            "invalid length 0, expected struct HelloSession with 6 elements");

  // A list-form body passes one reader at most, so the hello is malformed.
  EXPECT_EQ(deserialize_head("[5,\"d1\"]", "d1"), HeadVerdict::in_step());
  EXPECT_FALSE(deserialize_hello_request("[5,\"d1\"]"));
}

TEST(SyncRecords, HeadVerdicts) {
  struct Case {
    std::string body;
    std::string signer;
    HeadVerdict verdict;
  };
  // An unknown member with nested values, which the head reader has to skip without losing its
  // place.
  const std::string x = R"(,"x":[{"y":[1,2]},"z"])";
  // The verdicts assume protocol version 5. A version that does not fit a u32 is invalid, not
  // behind: -1, 5.0 and 4294967296, which is one past the largest u32, all fail as numbers. The
  // bare list works with exactly two elements.
  const Case cases[] = {
      {R"({"v":5,"device_id":"d1")" + x + "}", "d1", HeadVerdict::in_step()},
      {R"({"x":[],"device_id":"d1","v":5})", "d1", HeadVerdict::in_step()},
      {R"({"v":5,"device_id":"d1")" + x + "}", "d2", HeadVerdict::invalid()},
      {R"({"v":4,"device_id":"d1"})", "d1", HeadVerdict::behind(SyncSide::Phone)},
      {R"({"v":6,"device_id":"d1"})", "d1", HeadVerdict::behind(SyncSide::Desktop)},
      {R"({"v":0,"device_id":"d1"})", "d1", HeadVerdict::invalid()},
      {R"({"v":-1,"device_id":"d1"})", "d1", HeadVerdict::invalid()},
      {R"({"v":5.0,"device_id":"d1"})", "d1", HeadVerdict::invalid()},
      {R"({"v":4294967296,"device_id":"d1"})", "d1", HeadVerdict::invalid()},
      {R"({"v":5,"v":5,"device_id":"d1"})", "d1", HeadVerdict::invalid()},
      {R"({"v":5})", "d1", HeadVerdict::invalid()},
      {R"({"v":5,"device_id":"d1"} x)", "d1", HeadVerdict::invalid()},
      {R"([5,"d1"])", "d1", HeadVerdict::in_step()},
      {R"([5])", "d1", HeadVerdict::invalid()},
      {R"([5,"d1",1])", "d1", HeadVerdict::invalid()},
      {"", "d1", HeadVerdict::invalid()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deserialize_head(c.body, c.signer), c.verdict) << c.body << " by " << c.signer;
  }
}

TEST(SyncRecords, SeenMapGathersSets) {
  json::Reader r(R"({"p":["b","a","b"],"q":[]})");
  SeenMap seen = deserialize_seen_map(r);
  // The map reader stops at the end of its value, so the caller must finish the reader to catch an
  // error or leftover text.
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(seen, (SeenMap{{"p", {"a", "b"}}, {"q", {}}}));

  json::Reader bad(R"({"p":"a"})");
  // The map is emptied on failure, and the reason stays in the reader until finish hands it over.
  EXPECT_TRUE(deserialize_seen_map(bad).empty());
  EXPECT_EQ(bad.finish().error().message, "invalid type: string \"a\", expected a sequence");
}

TEST(SyncRecords, HelloReplyBytes) {
  // A default reply still carries the version and all seven lists.
  EXPECT_EQ(
      serialize_sync_exchange({}),
      R"({"v":5,"wants":[],"offers":[],"tombstones":[],"profile_wants":[],"profile_offers":[],"meta_wants":[],"meta_offers":[]})");
  HelloReply reply;
  reply.wants.push_back({"tamsu-1", "notes.json"});
  reply.offers.push_back({"a1", "tamsu-1", "speakers", 12, "aA==", "cw=="});
  reply.tombstones.push_back({1, "tamsu-2", 3, "d", "s"});
  reply.meta_wants.push_back("tamsu-1");
  EXPECT_EQ(
      serialize_sync_exchange(reply),
      R"({"v":5,"wants":[{"session":"tamsu-1","file":"notes.json"}],"offers":[{"artifact_id":"a1","session":"tamsu-1","name":"speakers","size":12,"header_b64":"aA==","header_sig_b64":"cw=="}],"tombstones":[{"v":1,"session":"tamsu-2","seq":3,"origin":"d","sig_b64":"s"}],"profile_wants":[],"profile_offers":[],"meta_wants":["tamsu-1"],"meta_offers":[]})");

  std::string map_bytes;
  serialize_string_map(map_bytes, {{"b", "2"}, {"a", "x\"\t\x1f"}});
  EXPECT_EQ(map_bytes, R"({"a":"x\"\t\u001f","b":"2"})");
  std::string empty_map;
  // With nothing to separate, just the two braces are appended.
  serialize_string_map(empty_map, {});
  EXPECT_EQ(empty_map, "{}");
  EXPECT_EQ(json::write_json_compact(string_map_to_json_value({{"k", "v"}})), R"({"k":"v"})");
}

TEST(SyncRecords, TombstoneBytesAndSignedText) {
  const TombstoneRecord record{1, "tamsu-12", 7, "d1", "c2ln"};
  EXPECT_EQ(serialize_tombstone_record(record), kTombstone);
  auto back = decode_tombstone_body(serialize_tombstone_record(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  // Members may come in another order; the record is the same.
  auto reordered = decode_tombstone_body(
      R"({"sig_b64":"c2ln","origin":"d1","seq":7,"session":"tamsu-12","v":1})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, record);
  const std::string text = tombstone_signed_text("tamsu-12", 7);
  EXPECT_EQ(text, "tombstone\ntamsu-12\n7");
  // "tombstone" and its newline make 10 bytes, the session 8, the second newline 1 and the number
  // 1. There is no newline at the end, and adding one would change every signature.
  EXPECT_EQ(text.size(), 20u);
  EXPECT_EQ(tombstone_signed_text("tamsu-12", 0), "tombstone\ntamsu-12\n0");
}

TEST(SyncRecords, TombstoneSignatureAsLibsodiumMakesIt) {
  std::array<std::uint8_t, 32> seed{};
  // A fixed, non-uniform seed. The largest value is 7 * 31 + 1 = 218, so the cast to a byte loses
  // nothing.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  const auto public_key = sealfile::ed25519::public_key_from_seed(seed);
  TombstoneRecord record{1, "tamsu-12", 7, "d1", sign_tombstone(seed, "tamsu-12", 7)};

  // Sends the seed and the signed text as hex to the separate signer. Ed25519 signing is
  // deterministic, so both sides must agree to the byte.
  auto oracle = sealfile::testing::ed25519_oracle(
      {fmt::format("sign {} {}", common::hex_encode(seed),
                   common::hex_encode(tombstone_signed_text("tamsu-12", 7)))});
  ASSERT_TRUE(oracle);
  EXPECT_EQ(common::hex_encode(*common::base64_decode(record.sig_b64)), (*oracle)[0]);
  EXPECT_TRUE(tombstone_signature_verifies(public_key, record));

  // The sequence and the session are part of the signed text, so changing either one breaks the
  // signature.
  TombstoneRecord other_seq = record;
  other_seq.seq = 8;
  TombstoneRecord other_session = record;
  other_session.session = "tamsu-13";
  TombstoneRecord not_base64 = record;
  // Text that isn't base64 must count as a failed check.
  not_base64.sig_b64 = "*";
  EXPECT_FALSE(tombstone_signature_verifies(public_key, other_seq));
  EXPECT_FALSE(tombstone_signature_verifies(public_key, other_session));
  EXPECT_FALSE(tombstone_signature_verifies(public_key, not_base64));
  // The origin is not covered: a record naming another device still verifies.
  TombstoneRecord other_origin = record;
  other_origin.origin = "someone-else";
  EXPECT_TRUE(tombstone_signature_verifies(public_key, other_origin));
}

TEST(SyncRecords, PairingBytes) {
  // The name holds a double quote, so the golden file also covers escaping.
  const PairingRecord record{1, "desk-1", "Ann\"s desk", "eDI1NTE5", "ZWQyNTUxOQ==", 7845};
  EXPECT_EQ(encode_pairing_record(record), sync_golden("pairing_record.json"));
  // Twelve positional values in the struct's declaration order. Inserting a member there would
  // shift those behind it.
  PairStartReply start{2,          "c2Vzc2lvbg==", "desk-1", "Ann\"s desk", "ZWQ=",     "eDI=",
                       "c3BraQ==", "192.168.1.20", 7845,     "ZXBo",        "bm9uY2U=", "Y0Q="};
  EXPECT_EQ(encode_pair_start_reply(start), sync_golden("pair_start_reply.json"));

  auto offer = json::write_json_compact(PairingOffer{"tamsu-pair:2:CODE@h:7845", "ABCD-EFGH", -5},
                                        serialize_pairing_offer);
  EXPECT_EQ(*offer,
            R"({"qr_text":"tamsu-pair:2:CODE@h:7845","key_text":"ABCD-EFGH","expires_unix":-5})");

  // The list form checks types as strictly as the object form, so a version sent as a string is
  // refused.
  auto request = deserialize_pair_request(R"(["2","p","n","a","k","c"])");
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, "invalid type: string \"2\", expected u32");
}

TEST(SyncRecords, StatusBytes) {
  // The rest keeps its defaults: no window or host is written as null, the port is 7845 and
  // listening is false.
  SyncStatus status;
  status.device_id = "desk-1";
  status.machine_name = "studio";
  EXPECT_EQ(
      serialize_sync_status(status),
      R"({"device_id":"desk-1","machine_name":"studio","paired":[],"window":null,"host":null,"port":7845,"listening":false,"bluetooth":"unsupported","refused":[],"platform":"linux"})");

  // The name shown and the phone's own name are separate members, and the second has quotes to
  // escape. The two missing values must appear as null.
  status.paired.push_back(
      {"p1", "Work phone", "Pixel \"8\"", "android", 1700000000, std::nullopt, std::nullopt});
  // The opposite case, with both optional values set. The negative time is written as given.
  status.paired.push_back({"p2", "Tab", "Tab", "ios", 1, -3, SyncSide::Phone});
  status.window = PairingOffer{"q", "k", 9};
  status.host = "10.0.0.2";
  status.listening = true;
  status.refused.push_back({"tamsu-4", "p1", RefusalReason::Undecodable});
  EXPECT_EQ(
      serialize_sync_status(status),
      R"({"device_id":"desk-1","machine_name":"studio","paired":[{"device_id":"p1","name":"Work phone","phone_name":"Pixel \"8\"","platform":"android","paired_at_unix":1700000000,"last_hello_unix":null,"out_of_date":null},{"device_id":"p2","name":"Tab","phone_name":"Tab","platform":"ios","paired_at_unix":1,"last_hello_unix":-3,"out_of_date":"phone"}],"window":{"qr_text":"q","key_text":"k","expires_unix":9},"host":"10.0.0.2","port":7845,"listening":true,"bluetooth":"unsupported","refused":[{"session":"tamsu-4","device_id":"p1","reason":"undecodable"}],"platform":"linux"})");
}

// Both maps are given out of order and written sorted by key.
TEST(SyncRecords, GateAndHelloTimeMaps) {
  EXPECT_EQ(encode_version_gate_record({{"b2", SyncSide::Desktop}, {"a1", SyncSide::Phone}}),
            R"({"a1":"phone","b2":"desktop"})");
  // Keys sort by byte, so the capital B (0x42) comes before a (0x61).
  EXPECT_EQ(encode_hello_times({{"a", 5}, {"B", -7}}), R"({"B":-7,"a":5})");
  EXPECT_EQ(encode_version_gate_record({}), "{}");
  EXPECT_EQ(encode_hello_times({}), "{}");
}

TEST(SyncRecords, PhoneSessionIds) {
  // The accepted ids reach the top of the phone's range, 899999999999, and show that leading zeros
  // are allowed.
  for (std::string_view id : {"tamsu-1", "tamsu-899999999999", "tamsu-000000000001"}) {
    EXPECT_TRUE(is_phone_session_id(id)) << id;
  }
  // Just past the range, no digits, 13 digits, a sign, a trailing letter, a wrong prefix, a path,
  // a capital letter and a trailing slash. The path forms matter because claim files are named
  // after these ids.
  for (std::string_view id : {"tamsu-900000000000", "tamsu-", "tamsu-1234567890123", "tamsu-+1",
                              "tamsu-1a", "x", "../tamsu-1", "Tamsu-1", "tamsu-1/"}) {
    EXPECT_FALSE(is_phone_session_id(id)) << id;
  }
  // The desktop's names of the sessions renumbered on import.
  for (std::string_view id : {"tamsu-900000000000", "tamsu-999999999999"})
    EXPECT_TRUE(is_renumbered_session_id(id)) << id;
  for (std::string_view id : {"tamsu-899999999999", "tamsu-1700000000", "tamsu-9000000000000",
                              "tamsu-90000000000a", "tamsu-+90000000000", "x-900000000000"})
    EXPECT_FALSE(is_renumbered_session_id(id)) << id;
}

}  // namespace
}  // namespace tamsu::records
