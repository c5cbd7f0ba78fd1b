#include "tamsu/phone_sync/nonces.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsu/common/lock_order.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tamsu::phone_sync";

constinit common::RankedMutex nonce_mutex{common::LockRank::SyncNonces};

std::int64_t now_secs(const profile::AppState& state) {
  return static_cast<std::int64_t>(common::unix_now_secs(state.clock()));
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

std::expected<void, std::string> read_seen(const json::JsonValue& value, NonceSet& set,
                                           std::int64_t now) {
  const auto* phones = value.as_object();
  if (phones == nullptr) return std::unexpected("`seen` is not an object");
  for (const auto& [device, nonces] : *phones) {
    const auto* list = nonces.as_list();
    if (list == nullptr) return std::unexpected("a phone's nonces are not a list");
    auto& seen = set.seen[device];
    for (const auto& nonce : *list) {
      const std::string* text = nonce.as_string();
      if (text == nullptr) return std::unexpected("a nonce is not a string");
      seen.insert(*text);
    }
  }
  for (const auto& [device, nonces] : set.seen) {
    auto& times = set.first_seen[device];
    for (const auto& nonce : nonces) times.try_emplace(nonce, now);
  }
  return {};
}

// A value tree keeps one member of a repeated key, so a file naming `seen`,
// or a phone within it, twice would read as fewer nonces than it holds and
// let the others be replayed: such a file does not parse. `listed` is the
// one-element list form, whose element is `seen`'s value.
std::optional<std::string> repeated_member(std::string_view text, bool listed) {
  json::Reader r(text);
  std::optional<std::string> repeated;
  auto phones = [&] {
    std::set<std::string, std::less<>> devices;
    r.read_object([&](std::string_view device) {
      if (!devices.emplace(device).second && !repeated)
        repeated = fmt::format("the phone {} is given twice", device);
      r.skip_value();
    });
  };
  if (listed) {
    r.read_list(phones);
    return repeated;
  }
  bool seen = false;
  r.read_object([&](std::string_view key) {
    if (key != "seen") return r.skip_value();
    if (std::exchange(seen, true) && !repeated) repeated = "`seen` is given twice";
    phones();
  });
  return repeated;
}

// The set as this process last read or wrote it, with the file's text
// then. A request whose file still holds that text skips the parse, by far
// the dearest part of an accept at the cap; a file changed by anything
// else is read again. Guarded by nonce_mutex.
struct KnownSet {
  fs::path path;
  // None when the set did not come from the file's text as it stands (its
  // copy stood in, or it started empty).
  std::optional<std::string> text;
  NonceSet set;
};
std::optional<KnownSet>& known_set() {
  static std::optional<KnownSet> known;
  return known;
}

}  // namespace

bool is_valid_nonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 64) return false;
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

fs::path nonce_set_path(const profile::AppState& state) {
  return state.profile_dir() / fmt::format("sync.{}.nonces.json", state.machine_slug());
}

std::string encode_nonce_set(const NonceSet& set) {
  std::string out = R"({"seen":{)";
  bool first = true;
  for (const auto& [device, nonces] : set.seen) {
    if (nonces.empty()) continue;
    if (!std::exchange(first, false)) out += ',';
    json::append_json_string(out, device);
    out += ":[";
    bool first_nonce = true;
    for (const auto& nonce : nonces) {
      if (!std::exchange(first_nonce, false)) out += ',';
      json::append_json_string(out, nonce);
    }
    out += ']';
  }
  out += R"(},"first_seen":{)";
  first = true;
  for (const auto& [device, times] : set.first_seen) {
    const auto seen = set.seen.find(device);
    if (times.empty() || seen == set.seen.end() || seen->second.empty()) continue;
    if (!std::exchange(first, false)) out += ',';
    json::append_json_string(out, device);
    out += ":{";
    bool first_time = true;
    // Both in byte order: a walk, not a lookup per nonce.
    auto held = seen->second.begin();
    for (const auto& [nonce, at] : times) {
      while (held != seen->second.end() && *held < nonce) ++held;
      if (held == seen->second.end() || *held != nonce) continue;
      if (!std::exchange(first_time, false)) out += ',';
      json::append_json_string(out, nonce);
      fmt::format_to(std::back_inserter(out), ":{}", at);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::expected<NonceSet, std::string> decode_nonce_set(std::string_view text, std::int64_t now) {
  auto value = json::parse_json(text);
  if (!value) return std::unexpected(value.error().to_string());
  if (auto repeated = repeated_member(text, value->as_list() != nullptr))
    return std::unexpected(std::move(*repeated));
  NonceSet set;
  if (const auto* list = value->as_list()) {
    if (list->size() != 1) return std::unexpected("the list form holds one element");
    if (auto read = read_seen(list->front(), set, now); !read) return std::unexpected(read.error());
    return set;
  }
  const json::JsonValue* seen = value->find("seen");
  if (seen == nullptr) return std::unexpected("missing field `seen`");
  // Times are read where they are whole; a nonce without one is stamped now.
  if (const json::JsonValue* firsts = value->find("first_seen"); firsts && firsts->as_object()) {
    for (const auto& [device, times] : *firsts->as_object()) {
      if (times.as_object() == nullptr) continue;
      for (const auto& [nonce, at] : *times.as_object()) {
        if (auto secs = at.as_i64()) set.first_seen[device][nonce] = *secs;
      }
    }
  }
  if (auto read = read_seen(*seen, set, now); !read) return std::unexpected(read.error());
  for (auto it = set.first_seen.begin(); it != set.first_seen.end();) {
    const auto found = set.seen.find(it->first);
    if (found == set.seen.end()) {
      it = set.first_seen.erase(it);
      continue;
    }
    std::erase_if(it->second, [&](const auto& t) { return !found->second.contains(t.first); });
    ++it;
  }
  return set;
}

namespace {

// What a damaged file still shows: each well-formed nonce that stands in a
// phone's list (or time map) under that phone, so that damage does not let
// the requests it recorded be replayed. Both forms put device ids at the
// second level and nonces at the third.
void salvage_nonces(std::string_view text, NonceSet& set, std::int64_t now) {
  int depth = 0;
  std::string device;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != '"') continue;
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2u : 1u;
    if (end >= text.size()) break;
    const std::string_view token = text.substr(i + 1, end - i - 1);
    std::size_t after = end + 1;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\n' ||
                                   text[after] == '\t' || text[after] == '\r'))
      ++after;
    const bool key = after < text.size() && text[after] == ':';
    if (depth == 2 && key) device = token;
    if (depth == 3 && !device.empty() && is_valid_nonce(token))
      record_nonce(set, device, token, now);
    i = end;
  }
}

// Keeps a damaged file's bytes under a name of their own, the nonces they
// still show added to `set`.
std::expected<void, syncsafe::IoError> set_aside_damaged(const fs::path& path,
                                                         const syncsafe::Bytes& bytes,
                                                         std::string_view why, NonceSet& set,
                                                         std::int64_t now) {
  auto aside = syncsafe::keep_aside(path, now, bytes);
  if (!aside) return std::unexpected(aside.error());
  salvage_nonces(syncsafe::as_text(bytes), set, now);
  TAMSU_WARN(kTarget, "sync: {} unreadable ({}); set aside as {}", path.filename().string(), why,
             aside->filename().string());
  return {};
}

}  // namespace

std::expected<NonceSet, syncsafe::IoError> load_nonce_set(const fs::path& path, std::int64_t now) {
  const fs::path backup = with_suffix(path, ".bak");
  NonceSet salvaged;
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    // A crash between the file and its copy cannot leave the copy alone, but
    // a removed file can: the copy then stands in.
    if (bytes.error().kind() != syncsafe::IoErrorKind::NotFound)
      return std::unexpected(bytes.error());
  } else {
    auto set = decode_nonce_set(syncsafe::as_text(*bytes), now);
    if (set) return std::move(*set);
    if (auto aside = set_aside_damaged(path, *bytes, set.error(), salvaged, now); !aside)
      return std::unexpected(aside.error());
  }
  auto copy = syncsafe::read_retrying(backup);
  if (!copy && copy.error().kind() != syncsafe::IoErrorKind::NotFound)
    return std::unexpected(copy.error());
  if (!copy && !bytes) return NonceSet{};
  NonceSet set;
  if (copy) {
    if (auto from_copy = decode_nonce_set(syncsafe::as_text(*copy), now)) {
      if (!bytes) return std::move(*from_copy);  // the file removed: nothing damaged
      set = std::move(*from_copy);
    } else if (auto aside = set_aside_damaged(backup, *copy, from_copy.error(), salvaged, now);
               !aside) {
      return std::unexpected(aside.error());
    }
  }
  // What the damaged files show, with the copy when it reads (it may be
  // older than the file it stands in for, its write having failed), goes
  // to disk at once: the next request finds the damaged names empty.
  for (const auto& [device, nonces] : salvaged.seen)
    for (const auto& nonce : nonces) record_nonce(set, device, nonce, now);
  if (auto saved = save_nonce_set(set, path); !saved) return std::unexpected(saved.error());
  return set;
}

void prune_nonce_set(NonceSet& set, std::int64_t now, std::string_view making_room_for) {
  const std::int64_t oldest_kept = now - kNonceRetention.count();
  for (auto& [device, nonces] : set.seen) {
    const std::size_t cap = device == making_room_for ? kNoncesPerPhone - 1 : kNoncesPerPhone;
    auto& times = set.first_seen[device];
    // Nonces and their times are both in byte order: one walk pairs them
    // (a nonce without a time counts as seen now), drops the old ones and
    // the times of nonces no longer held. At the cap a lookup per nonce
    // would be most of a request's cost.
    auto time = times.begin();
    for (auto nonce = nonces.begin(); nonce != nonces.end();) {
      while (time != times.end() && time->first < *nonce) time = times.erase(time);
      const bool timed = time != times.end() && time->first == *nonce;
      if ((timed ? time->second : now) < oldest_kept) {
        if (timed) time = times.erase(time);
        nonce = nonces.erase(nonce);
        continue;
      }
      if (timed) ++time;
      ++nonce;
    }
    times.erase(time, times.end());
    if (nonces.size() > cap) {
      std::vector<std::pair<std::int64_t, const std::string*>> by_age;
      by_age.reserve(nonces.size());
      auto at = times.begin();
      for (const auto& nonce : nonces) {
        const bool timed = at != times.end() && at->first == nonce;
        by_age.emplace_back(timed ? at->second : now, &nonce);
        if (timed) ++at;
      }
      const auto older = [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
      };
      const std::size_t excess = nonces.size() - cap;
      std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                       by_age.end(), older);
      std::vector<std::string> dropped;
      dropped.reserve(excess);
      for (std::size_t i = 0; i < excess; ++i) dropped.push_back(*by_age[i].second);
      for (const std::string& nonce : dropped) {
        times.erase(nonce);
        nonces.erase(nonce);
      }
    }
  }
  std::erase_if(set.seen, [](const auto& entry) { return entry.second.empty(); });
  std::erase_if(set.first_seen, [&](const auto& entry) { return !set.seen.contains(entry.first); });
}

bool record_nonce(NonceSet& set, std::string_view device_id, std::string_view nonce,
                  std::int64_t now) {
  auto& seen = set.seen[std::string(device_id)];
  if (!seen.emplace(nonce).second) return false;
  set.first_seen[std::string(device_id)][std::string(nonce)] = now;
  return true;
}

namespace {

// Under nonce_mutex: the file's set, parsed only when its text changed.
std::expected<NonceSet*, syncsafe::IoError> current_set(const fs::path& path, std::int64_t now) {
  std::optional<KnownSet>& known = known_set();
  if (known && known->path == path && known->text) {
    auto text = syncsafe::read_retrying(path);
    if (text && syncsafe::as_text(*text) == *known->text) return &known->set;
    // A file that cannot be read now is not read again below.
    if (!text && text.error().kind() != syncsafe::IoErrorKind::NotFound) {
      known.reset();
      return std::unexpected(text.error());
    }
  }
  known.reset();
  auto set = load_nonce_set(path, now);
  if (!set) return std::unexpected(set.error());
  known.emplace(KnownSet{path, std::nullopt, std::move(*set)});
  return &known->set;
}

// Under nonce_mutex, after a change of the known set: written, and known
// with its text; forgotten when the write fails, so the next request reads
// what the disk holds.
std::expected<void, syncsafe::IoError> save_known_set(const fs::path& path) {
  std::optional<KnownSet>& known = known_set();
  std::string bytes = encode_nonce_set(known->set);
  if (auto saved = save_nonce_set_text(bytes, path); !saved) {
    known.reset();
    return saved;
  }
  known->text = std::move(bytes);
  return {};
}

}  // namespace

std::expected<void, syncsafe::IoError> save_nonce_set(const NonceSet& set, const fs::path& path) {
  return save_nonce_set_text(encode_nonce_set(set), path);
}

std::expected<void, syncsafe::IoError> save_nonce_set_text(std::string_view bytes,
                                                           const fs::path& path) {
  // The file and its copy as one batch: both siblings written and flushed
  // (the second flush finds its data already on its way), both renamed, then
  // their one folder flushed once. Each stays old or new whole at any cut,
  // and nothing is reported written before the folder flush, so a nonce is
  // accepted only once the file holding it has reached the disk: the same
  // guarantee as two synced writes one after the other, at three flushes
  // instead of four and two waits for the journal instead of four.
  const std::array<syncsafe::AtomicWrite, 2> writes{
      syncsafe::AtomicWrite{path, syncsafe::as_bytes(bytes)},
      syncsafe::AtomicWrite{with_suffix(path, ".bak"), syncsafe::as_bytes(bytes), true}};
  auto results = syncsafe::write_atomic_synced_all(writes);
  if (!results[0]) return std::unexpected(results[0].error());
  if (!results[1])
    TAMSU_WARN(kTarget, "sync: nonce file copy not written: {}", results[1].error().display());
  return {};
}

bool accept_request_nonce(const profile::AppState& state, std::string_view device_id,
                          std::string_view nonce) {
  if (!is_valid_nonce(nonce)) return false;
  const fs::path path = nonce_set_path(state);
  const std::int64_t now = now_secs(state);
  std::lock_guard held(nonce_mutex);
  auto set = current_set(path, now);
  if (!set) {
    TAMSU_WARN(kTarget, "sync: nonce file unreadable ({}); request refused", set.error().display());
    return false;
  }
  const auto phone = (*set)->seen.find(device_id);
  if (phone != (*set)->seen.end() && phone->second.contains(nonce)) return false;
  // Pruned before the new nonce goes in, so the cap never takes the nonce
  // being accepted, however the times tie.
  prune_nonce_set(**set, now, device_id);
  record_nonce(**set, device_id, nonce, now);
  if (auto saved = save_known_set(path); !saved) {
    TAMSU_WARN(kTarget, "sync: nonce not recorded: {}", saved.error().display());
    return false;
  }
  return true;
}

void prune_request_nonces(const profile::AppState& state, std::span<const std::string> keep) {
  const fs::path path = nonce_set_path(state);
  const std::int64_t now = now_secs(state);
  std::lock_guard held(nonce_mutex);
  auto set = current_set(path, now);
  if (!set) {
    TAMSU_WARN(kTarget, "sync: nonce file not pruned: {}", set.error().display());
    return;
  }
  std::erase_if((*set)->seen, [&](const auto& entry) {
    return std::find(keep.begin(), keep.end(), entry.first) == keep.end();
  });
  prune_nonce_set(**set, now);
  if (auto saved = save_known_set(path); !saved)
    TAMSU_WARN(kTarget, "sync: nonce file not pruned: {}", saved.error().display());
}

}  // namespace tamsu::phone_sync
