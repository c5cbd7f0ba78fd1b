/*
 * Works out how many processors the CPU quota of a process's cgroup allows, from the kernel's text
 * files. The process's cgroup file names a folder per hierarchy; from that folder the search
 * climbs to the hierarchy's root, reads the quota at each level and keeps the smallest. A missing,
 * malformed or unlimited quota counts as no limit at that level, so an empty result means that no
 * level set one.
 */
#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/runtime/cpu_budget.hpp"

namespace tamsu::runtime {
namespace {

// Gives nothing for a file that cannot be opened and for one that is empty.
std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  return line;
}

// The whole text has to be one number that fits: "max", trailing characters, a leading space and
// an overflow give nothing. That is how "max 100000" ends up as no quota.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole processors a quota of `quota` per `period` keeps busy, rounded up:
// 150 ms per 100 ms runs two threads at three quarters each.
std::optional<std::size_t> processors_of_quota(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Adding period - 1 before the integer division rounds up: 200000 per 100000 stays 2, 200001
  // gives 3.
  return static_cast<std::size_t>(std::max<std::int64_t>(1, (quota + period - 1) / period));
}

// cgroup v2: "max 100000" is no quota, "200000 100000" two processors.
std::optional<std::size_t> read_cpu_max(const std::filesystem::path& folder) {
  const auto line = first_line(folder / "cpu.max");
  if (!line) return std::nullopt;
  const std::string_view text(*line);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_i64(text.substr(0, space));
  const auto period = parse_i64(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return processors_of_quota(*quota, *period);
}

// cgroup v1: a quota of -1 is none.
std::optional<std::size_t> read_cfs_quota(const std::filesystem::path& folder) {
  const auto quota = first_line(folder / "cpu.cfs_quota_us");
  const auto period = first_line(folder / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  const auto q = parse_i64(*quota);
  const auto p = parse_i64(*period);
  if (!q || !p) return std::nullopt;
  return processors_of_quota(*q, *p);
}

// A quota of a parent cgroup bounds its children too: the smallest from the
// process's own folder up to the hierarchy's root.
template <class Read>
std::optional<std::size_t> smallest_up_to(const std::filesystem::path& root,
                                          std::string_view cgroup_path, Read read) {
  std::filesystem::path folder = root;
  for (std::string_view rest = cgroup_path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // An empty part, as before the leading slash, would append a trailing separator and make a
    // folder that no longer equals root. Dropping ".." keeps the folders read from leaving root.
    if (!part.empty() && part != "." && part != "..") folder /= std::string(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::optional<std::size_t> limit;
  for (;;) {
    if (auto here = read(folder)) limit = std::min(limit.value_or(*here), *here);
    // The second test ends the climb where a path is its own parent, such as "/", which would
    // otherwise loop forever.
    if (folder == root || !folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  return limit;
}

}  // namespace

std::optional<std::size_t> cgroup_processor_limit(const std::filesystem::path& proc_cgroup,
                                                  const std::filesystem::path& mount) {
  std::ifstream file(proc_cgroup);
  std::optional<std::size_t> limit;
  auto keep = [&limit](std::optional<std::size_t> found) {
    if (found) limit = std::min(limit.value_or(*found), *found);
  };
  // Lines are "id:controllers:path"; v2's is "0::path".
  for (std::string line; std::getline(file, line);) {
    const std::size_t first = line.find(':');
    // With no first colon the result stays npos, since npos + 1 would wrap to 0 and search from
    // the start. For "3:cpu,cpuacct:/docker/c1" the colons are at 1 and 13, so the controllers are
    // the 11 characters from 2.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      keep(smallest_up_to(mount, path, read_cpu_max));
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      // Compares whole names, so "cpuset" and "cpuacct" do not pass for "cpu".
      if (rest.substr(0, comma) == "cpu") {
        keep(smallest_up_to(mount / "cpu", path, read_cfs_quota));
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return limit;
}

}  // namespace tamsu::runtime
