#include "tamsu/library/history_store.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tamsu::library::history";
constexpr std::string_view kRolledSuffix = ".jsonl";

// One lock per store folder: the line-end check, the append and the roll of
// one store never interleave within the process.
std::mutex& store_lock(const fs::path& folder) {
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(map_mutex);
  std::unique_ptr<std::mutex>& lock = locks[path_key(folder)];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

fs::path rolled_path(const fs::path& folder, std::uint32_t number) {
  return folder / fmt::format("{:04}{}", number, kRolledSuffix);
}

// The numbers of the rolled files, into `numbers` as far as the listing
// got, and the error that cut it short. A read that fails ends the walk as
// its end would: only the error tells them apart.
std::error_code list_rolled_numbers(const fs::path& folder, std::vector<std::uint32_t>& numbers) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto number = jsonl_rolled_number(it->path().filename().string()))
      numbers.push_back(*number);
  }
  return ec;
}

// The caller holds the folder's lock.
Result<void> roll_locked(const fs::path& folder) {
  const fs::path current = folder / kCurrentHistoryFile;
  if (!syncsafe::is_regular(current)) return {};
  // The rename replaces whatever holds the next number: a listing that
  // missed the highest would put the current file over a rolled one.
  std::vector<std::uint32_t> before;
  if (std::error_code ec = list_rolled_numbers(folder, before))
    return std::unexpected(
        LibraryError::from_io(syncsafe::IoError::from_errno(ec.value(), folder)));
  std::uint32_t next = 1;
  if (!before.empty()) next = *std::max_element(before.begin(), before.end()) + 1;
  if (auto renamed = syncsafe::rename_retrying(current, rolled_path(folder, next)); !renamed)
    return std::unexpected(LibraryError::from_io(renamed.error()));
  const std::vector<fs::path> after = jsonl_store_rolled_files(folder);
  for (std::size_t i = kKeptRolledFiles; i < after.size(); ++i) {
    if (auto removed = syncsafe::remove_file_retrying(after[i]); !removed) {
      TAMSU_WARN(kLogTarget, "jsonl store: pruning {} failed: {}", after[i].string(),
                 removed.error().display());
    }
  }
  return {};
}

// A store file's text; none when it cannot be read or is not UTF-8. A file
// that ends inside a character was cut by a crash part way through its last
// record, which the next append ends: until then that torn part is left
// off, and the whole records before it still read.
std::optional<std::string> read_store_text(const fs::path& path) {
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::nullopt;
  std::string text(syncsafe::as_text(*bytes));
  if (const auto invalid = common::check_utf8(text)) {
    if (invalid->error_length) return std::nullopt;
    text.resize(invalid->valid_up_to);
  }
  return text;
}

}  // namespace

std::optional<std::uint32_t> jsonl_rolled_number(std::string_view file_name) {
  const std::string name = common::utf8_lossy(file_name);
  if (name.size() <= kRolledSuffix.size() || !name.ends_with(kRolledSuffix)) return std::nullopt;
  std::string_view digits(name.data(), name.size() - kRolledSuffix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::vector<std::uint32_t> jsonl_rolled_numbers(const fs::path& folder) {
  std::vector<std::uint32_t> numbers;
  (void)list_rolled_numbers(folder, numbers);
  return numbers;
}

std::vector<fs::path> jsonl_store_rolled_files(const fs::path& folder) {
  std::vector<std::uint32_t> numbers = jsonl_rolled_numbers(folder);
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  std::vector<fs::path> paths;
  paths.reserve(numbers.size());
  for (std::uint32_t number : numbers) paths.push_back(rolled_path(folder, number));
  return paths;
}

Result<void> jsonl_store_roll(const fs::path& folder) {
  std::lock_guard lock(store_lock(folder));
  return roll_locked(folder);
}

Result<void> jsonl_store_sync(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return {};
  std::lock_guard lock(store_lock(folder));
  std::vector<fs::path> files = jsonl_store_rolled_files(folder);
  files.push_back(folder / kCurrentHistoryFile);
  for (const fs::path& path : files) {
    if (!syncsafe::is_regular(path)) continue;
    auto opened = syncsafe::open_retrying(path);
    if (!opened) return std::unexpected(LibraryError::from_io(opened.error()));
    if (auto synced = opened->sync(); !synced)
      return std::unexpected(LibraryError::from_io(synced.error()));
  }
  if (auto synced = syncsafe::sync_folder_retrying(folder); !synced)
    return std::unexpected(LibraryError::from_io(synced.error()));
  return {};
}

Result<void> jsonl_store_append_line(const fs::path& folder, std::string_view line) {
  if (auto made = syncsafe::create_dir_all_retrying(folder); !made)
    return std::unexpected(LibraryError::from_io(made.error()));
  std::string record(line);
  record.push_back('\n');
  std::lock_guard lock(store_lock(folder));
  const fs::path current = folder / kCurrentHistoryFile;
  auto opened = syncsafe::open_append_retrying(current);
  if (!opened) return std::unexpected(LibraryError::from_io(opened.error()));
  syncsafe::File& file = opened->file;
  auto size = file.size();
  if (!size) return std::unexpected(LibraryError::from_io(size.error()));
  if (*size > 0) {
    // A character is at most four bytes: the last three hold what is left
    // of one cut short.
    std::uint8_t tail[3] = {};
    const std::uint64_t from = *size > sizeof tail ? *size - sizeof tail : 0;
    auto read = file.read_at(from, std::span(tail, static_cast<std::size_t>(*size - from)));
    if (!read) return std::unexpected(LibraryError::from_io(read.error()));
    // A record cut short by a crash is ended first, so the new one starts a
    // line of its own and only the torn one is lost.
    if (*read > 0 && tail[*read - 1] != '\n') {
      record.insert(record.begin(), '\n');
      // A cut inside a character would leave the file no longer UTF-8, and
      // its readers would then see none of its records: the part of the
      // character goes first.
      const std::string_view text(reinterpret_cast<const char*>(tail), *read);
      for (std::size_t at = 0; at < text.size();) {
        const common::Utf8Step step = common::decode_utf8_at(text, at);
        if (step.truncated) {
          if (auto cut = file.truncate(from + at); !cut)
            return std::unexpected(LibraryError::from_io(cut.error()));
          break;
        }
        at += step.length;
      }
    }
  }
  if (auto written = file.write_all(syncsafe::as_bytes(record)); !written)
    return std::unexpected(LibraryError::from_io(written.error()));
  auto grown = file.size();
  (void)file.close();
  if (!grown || *grown < kHistoryRollBytes) return {};
  return roll_locked(folder);
}

void jsonl_store_visit_lines(const fs::path& folder,
                             const std::function<bool(std::string_view)>& visit) {
  // A roll between the listing and the read of the current file would put
  // the records it moved into a file the listing does not hold: the listing
  // is taken again after the read, and the read made again while the two
  // differ (a few times at most; rolls come 400 KiB apart).
  std::vector<fs::path> rolled = jsonl_store_rolled_files(folder);
  std::optional<std::string> current;
  for (int attempt = 0; attempt < 4; ++attempt) {
    current = read_store_text(folder / kCurrentHistoryFile);
    std::vector<fs::path> after = jsonl_store_rolled_files(folder);
    if (after == rolled) break;
    rolled = std::move(after);
  }
  auto visit_text = [&](const std::string& text) {
    const std::vector<std::string_view> lines = common::split_lines(text);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (!visit(*line)) return false;
    }
    return true;
  };
  if (current && !visit_text(*current)) return;
  for (const fs::path& path : rolled) {
    auto text = read_store_text(path);
    if (text && !visit_text(*text)) return;
  }
}

}  // namespace tamsu::library
