// UUIDs (RFC 4122) in their 36-character lower-case hyphenated text form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tamsu/common/decode_error.hpp"

namespace tamsu::common {

using Uuid = std::array<std::uint8_t, 16>;

// The RFC 4122 name spaces for name-based ids.
inline constexpr Uuid kUuidNamespaceDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Uuid kUuidNamespaceUrl = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// A random version-4 id: 122 bits from the operating system's random source.
Uuid new_uuid();
std::string new_uuid_string();

// A name-based version-5 id (SHA-1 of the name space and the name): the same
// name always gives the same id.
Uuid uuid_v5(const Uuid& name_space, std::string_view name);
std::string uuid_v5_string(const Uuid& name_space, std::string_view name);

std::string uuid_to_string(const Uuid& id);

// Reads the 8-4-4-4-12 form; lower-case digits only, so that a parsed id
// always prints back to the same text.
[[nodiscard]] std::expected<Uuid, DecodeError> parse_uuid(std::string_view text);

// 4 for a random id, 5 for a name-based one.
int uuid_version(const Uuid& id);

}  // namespace tamsu::common
