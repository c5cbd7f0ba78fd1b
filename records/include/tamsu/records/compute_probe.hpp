// The report the built-in model's worker prints when run with "--probe": the
// compute devices it found and the machine's memory. The program only reads
// it (nothing writes it) and keeps it nowhere.
//
//   auto probe = records::read_compute_probe(first_line);
//   if (!probe) fail("probe output: " + probe.error().to_string());
//
// Every member is required and none may be null; unknown members are
// skipped, a repeated one refused; each record may also come as the list of
// its members in declaration order. Messages name the records "struct Probe"
// and "struct Device".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

struct Device {
  std::string name;
  std::string backend;
  // "gpu" marks a graphics processor; any other text (upper case included)
  // is some other class of device.
  std::string kind;
  std::uint64_t memory_bytes = 0;
  bool operator==(const Device&) const = default;
};

struct ComputeProbe {
  std::vector<Device> devices;
  std::uint64_t ram_bytes = 0;
  bool operator==(const ComputeProbe&) const = default;
};

// The value of `devices`: a list of Device objects or four-element lists.
void deserialize_compute_device(json::Reader& r, std::vector<Device>& devices);

// The whole text must be the one record, with only white space around it.
[[nodiscard]] json::Result<ComputeProbe> read_compute_probe(std::string_view text);

}  // namespace tamsu::records
