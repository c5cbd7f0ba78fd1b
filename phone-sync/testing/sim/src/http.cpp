/*
 * Builds the raw HTTP/1.1 text a simulated phone sends and takes apart the answers. A request's
 * signed text is put together by request_signed_text, signed with the phone's key in signed_head,
 * and carried as a header; signed_request and chunked_request add the body to that head. For
 * answers, parse fills a Reply, and response_verifies rebuilds the signed text from it to check
 * the desktop's signature.
 */
#include "tamsu/phone_sim/http.hpp"

#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace tamsu::phone_sim {

Reply parse(const std::string& raw) {
  Reply reply;
  const auto end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the status takes characters 9 to 11, so 12 characters are the least that can
  // hold one.
  if (end == std::string::npos || raw.size() < 12 || !raw.starts_with("HTTP/1.")) return reply;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(raw[i]))) return reply;
  }
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    // The search always succeeds, because the last header line ends at the CRLF that begins the
    // blank line.
    const auto line_end = raw.find("\r\n", at);
    const auto line = raw.substr(at, line_end - at);
    at = line_end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value_at = line.find_first_not_of(' ', colon + 1);
    // A header that appears twice keeps its last value.
    reply.headers[name] = value_at == std::string::npos ? "" : line.substr(value_at);
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

std::string request_signed_text(std::string_view method, std::string_view target,
                                std::string_view device_id, std::string_view nonce,
                                std::string_view body_digest) {
  std::string text;
  text.append(method).append("\n");
  // Without a '?' find gives npos and the whole target is signed; "/a?b=1" is signed as "/a".
  text.append(target.substr(0, target.find('?'))).append("\n");
  text.append(device_id).append("\n");
  text.append(nonce).append("\n");
  text.append(body_digest);
  return text;
}

std::string response_signed_text(int status, std::string_view path, std::string_view nonce,
                                 std::string_view body) {
  std::string text = std::to_string(status);
  text.append("\n").append(path).append("\n").append(nonce).append("\n");
  return text + sha256_tagged_hex(body);
}

bool response_verifies(const Reply& reply, std::string_view path, std::string_view nonce,
                       std::span<const std::uint8_t> desktop_public_key) {
  const auto header = reply.headers.find("x-tamsu-signature");
  // 64 signature bytes make 88 Base64 characters with padding. The key's size is checked because
  // libsodium takes a bare pointer and reads 32 bytes from it.
  if (header == reply.headers.end() || header->second.size() != 88 ||
      desktop_public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return false;
  }
  const auto signature = from_base64(header->second);
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  const auto text = response_signed_text(reply.status, path, nonce, reply.body);
  return ::crypto_sign_verify_detached(signature->data(),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), desktop_public_key.data()) == 0;
}

std::string Phone::next_nonce() {
  char text[40];
  // An "n" and 30 digits, 31 characters in all, so the first nonce ends in 1 after 29 zeros.
  std::snprintf(text, sizeof(text), "n%030d", ++nonce_counter);
  return text;
}

// The signature covers the digest and not the Content-Length, which lets chunked_request swap that
// line without signing again. The request line keeps the query that the signed text drops.
std::string Phone::signed_head(std::string_view method, std::string_view target,
                               std::string_view body_digest, std::size_t body_size,
                               std::string_view nonce, std::string_view extra, bool with_signature,
                               bool keep_alive) const {
  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: desk\r\n");
  if (!keep_alive) head += "Connection: close\r\n";
  head.append("X-Tamsu-Device: ").append(keys.device_id).append("\r\n");
  head.append("X-Tamsu-Nonce: ").append(nonce).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  // Each line in `extra` must bring its own CRLF, since the signature header or the closing blank
  // line follows directly.
  head.append(extra);
  if (with_signature) {
    const auto signature =
        keys.sign(request_signed_text(method, target, keys.device_id, nonce, body_digest));
    head.append("X-Tamsu-Signature: ").append(base64(signature)).append("\r\n");
  }
  return head + "\r\n";
}

std::string Phone::signed_request(std::string_view method, std::string_view target,
                                  std::string_view body, std::string_view nonce,
                                  std::string_view extra, bool with_signature,
                                  bool keep_alive) const {
  return signed_head(method, target, sha256_tagged_hex(body), body.size(), nonce, extra,
                     with_signature, keep_alive)
      .append(body);
}

std::string Phone::chunked_request(std::string_view method, std::string_view target,
                                   std::string_view body, std::string_view nonce,
                                   std::string_view extra) const {
  // The body size is given as 0 so that the length line has a known text to find; the digest is
  // still that of the real body.
  std::string head = signed_head(method, target, sha256_tagged_hex(body), 0, nonce, extra);
  // The length line gives way to the coding.
  const auto length = head.find("Content-Length: 0\r\n");
  // 19 is the length of "Content-Length: 0" with its CRLF.
  head.replace(length, 19, "Transfer-Encoding: chunked\r\n");
  char size[24];
  // Chunk sizes are hexadecimal: a body of 26 bytes is announced as "1a". The zero-sized chunk
  // after it ends the body.
  std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
  return head.append(size).append(body).append("\r\n0\r\n\r\n");
}

}  // namespace tamsu::phone_sim
