// A worked record codec, the pattern every stored record follows: a nested
// record without other members (so it also reads from the list form), and a
// record with a required member, an optional one written as null, an
// enumeration, a list of pairs, a nested record left out when absent, a path,
// a 32-bit float, a defaulted flag and its unknown members kept at a fixed
// place. The tests, the fuzz target and the benchmark share it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::json::sample {

enum class Side : uint8_t { Room, Remote };

struct Link {
  std::string provider;
  std::optional<std::string> recurrence_id;
  int64_t planned_start = 0;
  bool operator==(const Link&) const = default;
};

struct Sample {
  uint32_t index = 0;
  std::optional<std::string> title;
  Side side = Side::Room;
  std::vector<std::array<uint32_t, 2>> windows;
  std::optional<Link> link;
  std::string wav_relative;
  float confidence = 0;
  // Unknown members, written back after `confidence`.
  JsonValue::Object other_members;
  bool sealed = false;
  bool operator==(const Sample&) const = default;
};

void write_link(Writer& w, const Link& link);
void read_link(Reader& r, Link& link);
void write_sample(Writer& w, const Sample& sample);
void read_sample(Reader& r, Sample& sample);

[[nodiscard]] inline Result<std::string> encode_sample(const Sample& sample) {
  return write_json_pretty(sample, write_sample);
}
[[nodiscard]] inline Result<Sample> decode_sample(std::string_view bytes) {
  return read_json_record<Sample>(bytes, read_sample);
}

}  // namespace tamsu::json::sample
