// SHA-256 of bytes in memory, for content hashes that are not secrets
// (policy hash sources, file digests).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tamsu::common {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);

// The first 16 lower-case hexadecimal digits of the digest: the short names
// of phone folders and inbox entries, which never hold the id itself.
std::string sha256_hex(std::string_view bytes);

// "sha256:" and all 64 lower-case hexadecimal digits: the form request
// bodies, uploads and staged files are named and checked by.
std::string sha256_tagged_hex(std::span<const std::uint8_t> bytes);
std::string sha256_tagged_hex(std::string_view bytes);

// The same digest of bytes handed over in pieces, for a body that is never
// held whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; more may follow.
  Sha256 digest() const;
  std::string tagged_hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tamsu::common
