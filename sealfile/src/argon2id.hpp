// Argon2id through libargon2, with the secret and associated-data inputs the
// reference test vectors use. Internal to the library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tamsu::sealfile::detail {

struct Argon2idInput {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret;
  std::span<const std::uint8_t> associated_data;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
};

// Version 0x13, as many threads as lanes. Empty on success, else the
// library's reason in lower case ("salt is too short").
std::string argon2id(const Argon2idInput& input, std::span<std::uint8_t> out);

}  // namespace tamsu::sealfile::detail
