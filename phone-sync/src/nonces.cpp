#include "tamsu/phone_sync/nonces.hpp"

#include <algorithm>
#include <mutex>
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
    for (const auto& [nonce, at] : times) {
      if (!seen->second.contains(nonce)) continue;
      if (!std::exchange(first_time, false)) out += ',';
      json::append_json_string(out, nonce);
      out += fmt::format(":{}", at);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::expected<NonceSet, std::string> decode_nonce_set(std::string_view text, std::int64_t now) {
  auto value = json::parse_json(text);
  if (!value) return std::unexpected(value.error().to_string());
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

std::expected<NonceSet, syncsafe::IoError> load_nonce_set(const fs::path& path, std::int64_t now) {
  const fs::path backup = with_suffix(path, ".bak");
  auto text = syncsafe::read_to_string_retrying(path);
  if (!text) {
    if (text.error().kind() != syncsafe::IoErrorKind::NotFound)
      return std::unexpected(text.error());
    // A crash between the file and its copy cannot leave the copy alone, but
    // a removed file can: the copy then stands in.
    auto copy = syncsafe::read_to_string_retrying(backup);
    if (!copy) {
      if (copy.error().kind() == syncsafe::IoErrorKind::NotFound) return NonceSet{};
      return std::unexpected(copy.error());
    }
    if (auto set = decode_nonce_set(*copy, now)) return std::move(*set);
    TAMSU_WARN(kTarget, "sync: nonce file and its copy unreadable; starting empty");
    return NonceSet{};
  }
  auto set = decode_nonce_set(*text, now);
  if (set) return std::move(*set);
  const fs::path aside = with_suffix(path, fmt::format(".corrupt-{}", now));
  if (auto moved = syncsafe::rename_retrying(path, aside); !moved)
    return std::unexpected(moved.error());
  TAMSU_WARN(kTarget, "sync: nonce file unreadable ({}); set aside as {}, reading its copy",
             set.error(), aside.filename().string());
  auto copy = syncsafe::read_to_string_retrying(backup);
  if (copy) {
    if (auto from_copy = decode_nonce_set(*copy, now)) return std::move(*from_copy);
  } else if (copy.error().kind() != syncsafe::IoErrorKind::NotFound) {
    return std::unexpected(copy.error());
  }
  TAMSU_WARN(kTarget, "sync: nonce file has no readable copy; starting empty");
  return NonceSet{};
}

void prune_nonce_set(NonceSet& set, std::int64_t now, std::string_view making_room_for) {
  const std::int64_t oldest_kept = now - kNonceRetention.count();
  for (auto& [device, nonces] : set.seen) {
    const std::size_t cap = device == making_room_for ? kNoncesPerPhone - 1 : kNoncesPerPhone;
    auto& times = set.first_seen[device];
    const auto time_of = [&](const std::string& nonce) {
      const auto found = times.find(nonce);
      return found == times.end() ? now : found->second;
    };
    std::erase_if(nonces, [&](const std::string& nonce) { return time_of(nonce) < oldest_kept; });
    if (nonces.size() > cap) {
      std::vector<std::pair<std::int64_t, std::string>> by_age;
      by_age.reserve(nonces.size());
      for (const auto& nonce : nonces) by_age.emplace_back(time_of(nonce), nonce);
      const std::size_t excess = nonces.size() - cap;
      std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                       by_age.end());
      for (std::size_t i = 0; i < excess; ++i) nonces.erase(by_age[i].second);
    }
    std::erase_if(times, [&](const auto& entry) { return !nonces.contains(entry.first); });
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

std::expected<void, syncsafe::IoError> save_nonce_set(const NonceSet& set, const fs::path& path) {
  const std::string bytes = encode_nonce_set(set);
  if (auto written = syncsafe::write_atomic_synced(path, syncsafe::as_bytes(bytes)); !written)
    return written;
  if (auto copied =
          syncsafe::write_atomic_synced(with_suffix(path, ".bak"), syncsafe::as_bytes(bytes));
      !copied)
    TAMSU_WARN(kTarget, "sync: nonce file copy not written: {}", copied.error().display());
  return {};
}

bool accept_request_nonce(const profile::AppState& state, std::string_view device_id,
                          std::string_view nonce) {
  if (!is_valid_nonce(nonce)) return false;
  const fs::path path = nonce_set_path(state);
  const std::int64_t now = now_secs(state);
  std::lock_guard held(nonce_mutex);
  auto set = load_nonce_set(path, now);
  if (!set) {
    TAMSU_WARN(kTarget, "sync: nonce file unreadable ({}); request refused", set.error().display());
    return false;
  }
  const auto phone = set->seen.find(device_id);
  if (phone != set->seen.end() && phone->second.contains(nonce)) return false;
  // Pruned before the new nonce goes in, so the cap never takes the nonce
  // being accepted, however the times tie.
  prune_nonce_set(*set, now, device_id);
  record_nonce(*set, device_id, nonce, now);
  if (auto saved = save_nonce_set(*set, path); !saved) {
    TAMSU_WARN(kTarget, "sync: nonce not recorded: {}", saved.error().display());
    return false;
  }
  return true;
}

void prune_request_nonces(const profile::AppState& state, std::span<const std::string> keep) {
  const fs::path path = nonce_set_path(state);
  const std::int64_t now = now_secs(state);
  std::lock_guard held(nonce_mutex);
  auto set = load_nonce_set(path, now);
  if (!set) {
    TAMSU_WARN(kTarget, "sync: nonce file not pruned: {}", set.error().display());
    return;
  }
  std::erase_if(set->seen, [&](const auto& entry) {
    return std::find(keep.begin(), keep.end(), entry.first) == keep.end();
  });
  prune_nonce_set(*set, now);
  if (auto saved = save_nonce_set(*set, path); !saved)
    TAMSU_WARN(kTarget, "sync: nonce file not pruned: {}", saved.error().display());
}

}  // namespace tamsu::phone_sync
