#include "tamsu/records/compute_probe.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Reader;
using json::RecordSpec;

enum ComputeDeviceField : std::size_t { kCdName, kCdBackend, kCdKind, kCdMemoryBytes };
constexpr Field kComputeDeviceFields[] = {{"name"}, {"backend"}, {"kind"}, {"memory_bytes"}};
constexpr RecordSpec kComputeDeviceSpec{"Device", kComputeDeviceFields};

enum ComputeProbeField : std::size_t { kCpDevices, kCpRamBytes };
constexpr Field kComputeProbeFields[] = {{"devices"}, {"ram_bytes"}};
constexpr RecordSpec kComputeProbeSpec{"Probe", kComputeProbeFields};

}  // namespace

void deserialize_compute_device(Reader& r, std::vector<Device>& devices) {
  r.read_list([&] {
    Device device;
    r.read_record(kComputeDeviceSpec, [&](std::size_t field) {
      switch (field) {
        case kCdName:
          device.name = r.read_string();
          break;
        case kCdBackend:
          device.backend = r.read_string();
          break;
        case kCdKind:
          device.kind = r.read_string();
          break;
        case kCdMemoryBytes:
          device.memory_bytes = r.read_u64();
          break;
      }
    });
    devices.push_back(std::move(device));
  });
}

json::Result<ComputeProbe> read_compute_probe(std::string_view text) {
  Reader r(text);
  ComputeProbe probe;
  r.read_record(kComputeProbeSpec, [&](std::size_t field) {
    switch (field) {
      case kCpDevices:
        deserialize_compute_device(r, probe.devices);
        break;
      case kCpRamBytes:
        probe.ram_bytes = r.read_u64();
        break;
    }
  });
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return probe;
}

}  // namespace tamsu::records
