/*
 * Makes random (version 4) and SHA-1 name-based (version 5) ids and converts ids to and from
 * 36-character lowercase text. Both makers fill all sixteen bytes first and stamp the version and
 * variant bits last, since filling afterwards would wipe the stamp. A missing random source or
 * digest ends the process, while bad text comes back from parse_uuid as an error with a position.
 */
#include "tamsu/common/uuid.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tamsu::common {
namespace {

bool read_urandom(std::uint8_t* out, std::size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  // A read may return fewer bytes than asked, so the loop goes on from where it stopped. End of
  // file or a real error leaves done short, which the caller sees as false.
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

// An id that is not random would collide with others and silently merge
// records, so running on without a random source is worse than stopping.
void fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == size) return;
  // The fallback rewrites the whole buffer from its start, including bytes getrandom had already
  // filled.
  if (read_urandom(out, size)) return;
  std::fputs("tamsu: no random source available\n", stderr);
  std::abort();
}

// The high half of byte 6 takes the version and the top two bits of byte 8 become 10. For version
// 4, 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
void set_version(Uuid& id, int version) {
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | (version << 4));
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
}

// Uppercase digits give -1 too, so each id has just one accepted spelling.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid new_uuid() {
  Uuid id{};
  fill_random(id.data(), id.size());
  set_version(id, 4);
  return id;
}

std::string new_uuid_string() { return uuid_to_string(new_uuid()); }

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, name_space.data(), name_space.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || digest_len < 16) {
    // SHA-1 is part of every OpenSSL build; its absence is a broken install.
    std::fputs("tamsu: SHA-1 unavailable for name-based ids\n", stderr);
    std::abort();
  }
  Uuid id{};
  // SHA-1 gives 20 bytes; the last four are dropped.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = digest[i];
  set_version(id, 5);
  return id;
}

std::string uuid_v5_string(const Uuid& name_space, std::string_view name) {
  return uuid_to_string(uuid_v5(name_space, name));
}

std::string uuid_to_string(const Uuid& id) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, the ones
    // is_hyphen_position checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 0x0F]);
  }
  return out;
}

std::expected<Uuid, DecodeError> parse_uuid(std::string_view text) {
  if (text.size() != 36) {
    return std::unexpected(
        DecodeError{DecodeErrorKind::BadLength, text.size(),
                    fmt::format("uuid must be 36 characters, got {}", text.size())});
  }
  Uuid id{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') {
        return std::unexpected(DecodeError{DecodeErrorKind::BadCharacter, i,
                                           fmt::format("expected '-' in uuid at {}", i)});
      }
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    // Reading i + 1 stays in bounds because the length is 36 and each group between hyphens has an
    // even number of digits; the last pair is at 34 and 35.
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(DecodeError{DecodeErrorKind::BadCharacter, at,
                                         fmt::format("invalid uuid character at {}", at)});
    }
    id[byte++] = static_cast<std::uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return id;
}

int uuid_version(const Uuid& id) { return id[6] >> 4; }

}  // namespace tamsu::common
