// The phone simulator against what it must agree with without sharing its
// code: the desktop library's request check and response signer, and
// openssl's reading of the certificate it makes.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sim/http.hpp"
#include "tamsu/phone_sim/identity.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/request_signing.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::phone_sim {
namespace {

// Takes the text after "name: " up to the line's end. The match is case-sensitive and finds the
// first occurrence. A missing header gives "", the same as an empty one.
std::string header_of(const std::string& request, const std::string& name) {
  const auto at = request.find(name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return request.substr(from, request.find("\r\n", from) - from);
}

// Signs with the simulator and verifies with the desktop library, so a difference in how either
// side builds the signed text shows up as a refusal.
TEST(PhoneSim, ItsRequestSignaturesPassTheDesktopsCheck) {
  Phone phone;
  const auto key_b64 =
      common::base64_encode(std::span<const std::uint8_t>(phone.keys.ed25519_public));
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // The cases cover a query string, which is signed as part of the target, an empty body, and a
  // large body of non-ASCII bytes.
  const std::vector<Case> cases = {
      {"POST", "/hello", R"({"v":5})"},
      {"POST", "/hello?x=1", R"({"v":5})"},
      {"GET", "/artifact/sha256:ab", ""},
      {"PUT", "/file/sha256:00", std::string(70'000, '\x9c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto nonce = phone.next_nonce();
    const auto request = phone.signed_request(c.method, c.target, c.body, nonce);
    const auto signature = header_of(request, "X-Tamsu-Signature");
    // An Ed25519 signature has 64 bytes, which base64 writes as 22 groups of 4 characters, 88 with
    // padding.
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_EQ(header_of(request, "X-Tamsu-Device"), phone.keys.device_id);
    EXPECT_TRUE(request.ends_with("\r\n\r\n" + c.body));
    EXPECT_TRUE(phone_sync::verify_request_signature(
        key_b64, signature,
        phone_sync::canonical_request(c.method, c.target, phone.keys.device_id, nonce, c.body)));
    // One added space must break the signature, which shows that the check really depends on the
    // body.
    EXPECT_FALSE(phone_sync::verify_request_signature(
        key_b64, signature,
        phone_sync::canonical_request(c.method, c.target, phone.keys.device_id, nonce,
                                      c.body + " ")));
  }
  // The chunked form is signed over the same body.
  const auto nonce = phone.next_nonce();
  // The signature covers "abc" and not the chunk framing, so the desktop has to check it against
  // the decoded body.
  const auto chunked = phone.chunked_request("POST", "/hello", "abc", nonce);
  EXPECT_EQ(header_of(chunked, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(header_of(chunked, "Content-Length"), "");
  // One chunk of length 3, then the zero-length chunk that ends the body.
  EXPECT_TRUE(chunked.ends_with("\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_TRUE(phone_sync::verify_request_signature(
      key_b64, header_of(chunked, "X-Tamsu-Signature"),
      phone_sync::canonical_request("POST", "/hello", phone.keys.device_id, nonce, "abc")));
}

// Signs answers with the desktop's key over four lines, namely status, path, nonce and the body's
// hash, then changes one thing at a time and expects a refusal.
TEST(PhoneSim, ItsResponseCheckTakesOnlyTheDesktopsSignatureOfThatAnswer) {
  const auto desktop = *phone_sync::create_sync_identity();
  const auto key = phone_sync::identity_signing_key(desktop).value();
  // The body is moved into the reply first, so the hash must be taken from reply.body and not from
  // the emptied parameter.
  auto signed_reply = [&](int status, std::string_view path, std::string_view nonce,
                          std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    const auto text =
        fmt::format("{}\n{}\n{}\nsha256:{}", status, path, nonce, sha256_hex(reply.body));
    const auto signature = key.sign(text);
    // The header's name is in lower case, the form under which the reply's headers are looked up.
    reply.headers["x-tamsu-signature"] =
        common::base64_encode(std::span<const std::uint8_t>(signature));
    return reply;
  };
  const auto good = signed_reply(200, "/hello", "n1", R"({"v":5})");
  EXPECT_TRUE(response_verifies(good, "/hello", "n1", key.public_key));
  // Error answers are signed too, and an empty body is hashed like any other.
  EXPECT_TRUE(
      response_verifies(signed_reply(404, "/hello", "n2", ""), "/hello", "n2", key.public_key));
  // The default path and nonce are those of the good answer, so a case names only what it changes.
  struct Case {
    std::string name;
    Reply reply;
    std::string path = "/hello";
    std::string nonce = "n1";
  };
  // Works on a copy and leaves the signature as it was, so each change meets a signature made for
  // the unchanged answer.
  auto changed = [&](auto change) {
    Reply reply = good;
    change(reply);
    return reply;
  };
  const std::vector<Case> refused = {
      {"other status", changed([](Reply& r) { r.status = 201; })},
      {"other body", changed([](Reply& r) { r.body += " "; })},
      {"other path", good, "/tombstone"},
      {"other nonce", good, "/hello", "n2"},
      {"no signature", changed([](Reply& r) { r.headers.clear(); })},
      {"signature cut", changed([](Reply& r) { r.headers["x-tamsu-signature"].pop_back(); })},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(response_verifies(c.reply, c.path, c.nonce, key.public_key)) << c.name;
  }
  // The answer is intact here, but the key is not the one that signed it.
  Phone other;
  EXPECT_FALSE(response_verifies(good, "/hello", "n1", other.keys.ed25519_public));
}

// openssl's standard output, or "(failed)".
std::string openssl(std::vector<std::string> args) {
  // The C locale keeps openssl's messages in the wording the tests search for. The failure text
  // contains none of the wanted strings, so a failed run cannot pass for a match.
  common::ChildCommand command{.program = "openssl", .args = std::move(args)};
  command.env = {{"LC_ALL", "C"}};
  const auto ran = common::run_child(command, std::chrono::seconds(30));
  return ran && ran->status.success() ? ran->stdout_bytes : std::string("(failed)");
}

// A file that cannot be opened reads as empty.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the bytes are on file before openssl
// opens it.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Checks the certificate's fields, its own signature, and that the certificate, the private key
// file and spki_sha256 all belong to the same key.
TEST(PhoneSim, OpensslReadsItsCertificateAsAPhones) {
  const Identity phone = new_identity();
  tamsu::testing::TempDir dir;
  const auto cert = (dir.path() / "cert.der").string();
  const auto key = (dir.path() / "key.der").string();
  write_file(cert, phone.certificate_der);
  write_file(key, phone.key_der);
  const auto text =
      openssl({"x509", "-inform", "DER", "-in", cert, "-noout", "-text", "-nameopt", "RFC2253"});
  // The last entry ties the certificate to the phone, as its DNS name is built from the device id.
  for (const std::string& wanted :
       {std::string("Version: 3 (0x2)"), std::string("Signature Algorithm: ecdsa-with-SHA256"),
        std::string("Public Key Algorithm: id-ecPublicKey"), std::string("NIST CURVE: P-256"),
        std::string("Not Before: Jan  1 00:00:00 1975 GMT"),
        std::string("Not After : Dec 31 00:00:00 2099 GMT"), std::string("CA:FALSE"),
        "DNS:tamsu-" + phone.device_id}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
  }
  // Self-signed with the key it holds, which is the key beside it.
  const auto pem = cert + ".pem";
  // The -CAfile option reads PEM, so the DER certificate is converted first. The next call needs
  // -check_ss_sig because openssl otherwise does not check the signature of a self-signed root.
  openssl({"x509", "-inform", "DER", "-in", cert, "-out", pem});
  EXPECT_NE(openssl({"verify", "-check_ss_sig", "-CAfile", pem, pem}).find(": OK"),
            std::string::npos);
  const auto spki_pem = (dir.path() / "spki.pem").string();
  // openssl prints the public key as PEM, while the hash is over its DER form, hence the further
  // conversion below.
  std::ofstream(spki_pem) << openssl({"x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey"});
  const auto spki = dir.path() / "spki.der";
  const auto key_spki = dir.path() / "key-spki.der";
  openssl({"pkey", "-pubin", "-in", spki_pem, "-outform", "DER", "-out", spki.string()});
  openssl({"pkey", "-inform", "DER", "-in", key, "-pubout", "-outform", "DER", "-out",
           key_spki.string()});
  const auto spki_bytes = file_text(spki);
  // If both conversions failed, two empty files would compare equal at the end; this stops the
  // test first. A P-256 public key in this form takes 91 bytes.
  ASSERT_GT(spki_bytes.size(), 60u);
  const auto digest = common::sha256(spki_bytes);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), phone.spki_sha256.begin()));
  EXPECT_EQ(file_text(key_spki), spki_bytes);
}

// The first call makes the identity and the second must read back the same one, field by field.
// Then four copies of the file, each with one damaged line, must be refused.
TEST(PhoneSim, ItsStateFolderKeepsOneIdentityAndRefusesADamagedOne) {
  tamsu::testing::TempDir dir;
  const auto made = load_or_make_identity(dir.path() / "phone");
  ASSERT_TRUE(made) << made.error();
  const auto again = load_or_make_identity(dir.path() / "phone");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->device_id, made->device_id);
  EXPECT_EQ(again->ed25519_secret, made->ed25519_secret);
  EXPECT_EQ(again->ed25519_public, made->ed25519_public);
  EXPECT_EQ(again->certificate_der, made->certificate_der);
  EXPECT_EQ(again->key_der, made->key_der);
  EXPECT_EQ(again->spki_sha256, made->spki_sha256);
  // The mask leaves the owner, group and other bits, which must be exactly 0600, since the file
  // holds the secret keys.
  EXPECT_EQ(std::filesystem::status(dir.path() / "phone" / "identity").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::ifstream in(dir.path() / "phone" / "identity");
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The damages are values of the wrong length or content, and in the last case a character that
  // base64 does not have.
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"device_id ", "device_id 0"},
      {"ed25519_secret ", "ed25519_secret AAAA"},
      {"certificate_der ", "certificate_der AAAA"},
      {"key_der ", "key_der !"},
  };
  for (const auto& [member, replacement] : damages) {
    SCOPED_TRACE(member);
    auto text = kept;
    const auto at = text.find(member);
    // Replaces the member's whole line up to its newline and leaves the other lines alone, so a
    // refusal comes from that one member.
    text.replace(at, text.find('\n', at) - at, replacement);
    // Each case has its own folder, so none meets a file left by another. The name drops the
    // member's trailing space, as in "damaged-key_der".
    const auto folder = dir.path() / ("damaged-" + member.substr(0, member.size() - 1));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "identity") << text;
    // A damaged file must give an error, not a newly made identity, which would turn the phone
    // into another device unnoticed.
    EXPECT_FALSE(load_or_make_identity(folder));
  }
}

}  // namespace
}  // namespace tamsu::phone_sim
