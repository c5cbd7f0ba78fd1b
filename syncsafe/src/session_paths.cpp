/*
 * Splits a path into components and decides from these alone, without asking the disk, which
 * session folder it lies in and what remains below that folder. Roots and looked-up paths go
 * through the same split, so they compare component by component. A matching root fixes the
 * session folder's parent; only while no root is registered does the last "sessions" component
 * serve instead. Adding a root takes the mutex exclusively and a lookup takes it shared. The
 * checks of session ids and conflict copies at the end depend on their text alone.
 */
#include "tamsu/syncsafe/session_paths.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tamsu/common/staging_name.hpp"
#include "tamsu/common/utf8.hpp"
#include "temp_names.hpp"

namespace tamsu::syncsafe {

namespace {

using Components = std::vector<std::string>;

// Components as the platform walks them: "/" is the root's own component,
// repeated separators count as one, "." is dropped except at the start of
// a relative path, ".." stays.
Components split(const std::filesystem::path& path) {
  const std::string& text = path.native();
  Components parts;
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    parts.emplace_back("/");
    pos = 1;
  }
  // The inclusive bound keeps substr in range: at pos == size() it gives an empty part, which is
  // skipped, and pos then passes size() and ends the loop. So "/p/" gives "/" and "p", and an
  // empty path gives no components.
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    // Read before pos moves on; afterwards a leading "." would look like any other and be dropped.
    const bool at_start = pos == 0;
    pos = end + 1;
    if (part.empty()) continue;
    if (part == "." && !at_start) continue;
    parts.push_back(std::move(part));
  }
  return parts;
}

bool is_plain(const std::string& part) { return part != "/" && part != "." && part != ".."; }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "sync." has 5 characters and ".inbox" 6, so 12 demands at least one between them. Without the
// bound "sync.inbox" would pass, its one dot serving both tests.
bool is_sync_inbox(std::string_view name) {
  return name.size() >= 12 && starts_with(name, "sync.") && ends_with(name, ".inbox");
}

// Compares whole components, so "/p/sessions" is no prefix of "/p/sessionsX". An empty prefix
// matches every path.
bool is_prefix(const Components& prefix, const Components& parts) {
  if (prefix.size() > parts.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != parts[i]) return false;
  }
  return true;
}

// Joins the half-open range [from, to). No separator follows the root's own "/", so "/" and "p"
// give "/p".
std::string join(const Components& parts, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += parts[i];
  }
  return text;
}

// The anchor's position when no root is registered: the last "sessions"
// with a session folder and a file after it, unless it sits in a phone-sync
// staging folder.
std::optional<std::size_t> fallback_anchor(const Components& parts) {
  if (parts.size() < 3) return std::nullopt;
  std::optional<std::size_t> anchor;
  // The bound leaves room for two components after the anchor. In "/q/sessions/a/sessions/b" the
  // second "sessions" has only one after it, so the first is taken.
  for (std::size_t i = 0; i + 3 <= parts.size(); ++i) {
    if (parts[i] == "sessions") anchor = i;
  }
  if (!anchor) return std::nullopt;
  // Only the chosen anchor's parent is tested: an inbox there ends the lookup and does not send it
  // back to an earlier "sessions".
  if (*anchor > 0) {
    const std::string& before = parts[*anchor - 1];
    if (is_plain(before) && is_sync_inbox(before)) return std::nullopt;
  }
  return anchor;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 4 digits without a leading zero.
std::optional<int> small_number(std::string_view text) {
  // Four digits cap the value at 9999, so the sum below cannot overflow. The leading-zero test
  // refuses "0" as well.
  if (text.empty() || text.size() > 4 || !detail::all_digits(text) || text.front() == '0') {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

bool is_conflict_middle(std::string_view middle) {
  if (starts_with(middle, ".sync-conflict-")) return true;
  if (starts_with(middle, " (") && ends_with(middle, ")") &&
      middle.find("conflicted copy") != std::string_view::npos) {
    return true;
  }
  // A bare number counts from 2, one in brackets from 1: " 1" is refused here, while " (1)" passes
  // further down.
  if (starts_with(middle, " ")) {
    const std::optional<int> number = small_number(middle.substr(1));
    if (number && *number >= 2) return true;
  }
  if (starts_with(middle, "-")) {
    const std::string_view tag = middle.substr(1);
    // The first character must be a letter or digit, so "--A" is refused, while later hyphens may
    // stand, as in "-OFFICE-PC".
    if (tag.empty() || tag.size() > 15 || !is_alnum(tag.front())) return false;
    for (char c : tag) {
      if (!is_alnum(c) && c != '-') return false;
    }
    return true;
  }
  if (middle == "[Conflict]") return true;
  // Cutting 3 characters takes off the space and both brackets: " (12)" has 5 and leaves "12". "
  // ()" leaves nothing, which small_number refuses.
  if (starts_with(middle, " (") && ends_with(middle, ")") && middle.size() >= 3) {
    return small_number(middle.substr(2, middle.size() - 3)).has_value();
  }
  return false;
}

}  // namespace

void SessionRoots::add(const std::filesystem::path& root) {
  Components parts = split(root);
  std::unique_lock lock(mutex_);
  for (const Components& known : roots_) {
    if (known == parts) return;
  }
  roots_.push_back(std::move(parts));
}

std::optional<SessionFolder> SessionRoots::folder_of(const std::filesystem::path& path) const {
  const Components parts = split(path);
  std::optional<Components> root;
  bool any_registered = false;
  {
    std::shared_lock lock(mutex_);
    any_registered = !roots_.empty();
    const Components* best = nullptr;
    for (const Components& candidate : roots_) {
      if (!is_prefix(candidate, parts)) continue;
      if (best == nullptr || candidate.size() >= best->size()) best = &candidate;
    }
    // Copied while the lock is held, because best points into roots_, which a later add may
    // reallocate.
    if (best != nullptr) root = *best;
  }

  std::size_t anchor = 0;
  if (root) {
    // An empty root is a prefix of every path but has no last component, and size() - 1 would wrap
    // around.
    if (root->empty()) return std::nullopt;
    anchor = root->size() - 1;
  } else {
    // A user's own folder named "sessions" must not get sealed files once
    // the profile's real root is known.
    if (any_registered) return std::nullopt;
    const std::optional<std::size_t> found = fallback_anchor(parts);
    if (!found) return std::nullopt;
    anchor = *found;
  }

  // For the root "/p/sessions" the anchor is 2, the session's name is at 3 and its file starts at
  // 4, so at least 5 components are needed.
  if (parts.size() < anchor + 3) return std::nullopt;
  const std::string& name = parts[anchor + 1];
  if (!is_plain(name) || name.empty() || !common::is_valid_utf8(name)) return std::nullopt;
  if (name.front() == '.' && !common::is_import_staging_name(name)) return std::nullopt;
  // A ".." below the session folder is refused, not resolved, so the relative part cannot climb
  // out of the folder.
  for (std::size_t i = anchor + 2; i < parts.size(); ++i) {
    if (!is_plain(parts[i]) || !common::is_valid_utf8(parts[i])) return std::nullopt;
  }
  return SessionFolder{std::filesystem::path(join(parts, 0, anchor + 2)),
                       join(parts, anchor + 2, parts.size())};
}

SessionRoots& session_roots() {
  // Process-wide: the profile's session roots are the same for every caller.
  static SessionRoots roots;
  return roots;
}

void register_session_root(const std::filesystem::path& root) { session_roots().add(root); }

std::optional<SessionFolder> session_folder_of(const std::filesystem::path& path) {
  return session_roots().folder_of(path);
}

bool is_valid_session_id(std::string_view id) {
  // Refusing a leading dot also rules out "." and "..".
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Cuts the base name's stem off the front and its extension off the end, then judges what is left:
// "key 2.json" against "key.json" leaves " 2". The name itself leaves nothing and is no copy.
bool is_conflict_copy_of(std::string_view candidate, std::string_view base_name) {
  const std::size_t dot = base_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos;
  const std::string_view stem = has_extension ? base_name.substr(0, dot) : base_name;
  if (!starts_with(candidate, stem)) return false;
  std::string_view middle = candidate.substr(stem.size());
  if (has_extension) {
    const std::string_view extension = base_name.substr(dot);  // with its '.'
    if (!ends_with(middle, extension)) return false;
    middle = middle.substr(0, middle.size() - extension.size());
  }
  if (middle.empty()) return false;
  return is_conflict_middle(middle);
}

}  // namespace tamsu::syncsafe
