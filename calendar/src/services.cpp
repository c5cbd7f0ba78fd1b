/*
 * Keeps the calendar subscriptions in the vault's keys and the events read from their feeds in a
 * sealed cache file under the profile. Subscription edits run inside one vault update; deleting
 * and dismissing then trim the cache as a second step. A refresh fetches the feeds without holding
 * the cache mutex, then takes it to check the events against the subscriptions as they are by
 * then, and saves. Loads and saves share one opened copy of the cache, matched to the file by a
 * stamp. Where both mutexes are needed, the refresh mutex comes first; load_locked and save_locked
 * count on the caller holding the cache mutex.
 */
#include "tamsu/calendar/services.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tamsu/calendar/ics.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/json/record_text.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/staged_set.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::calendar {

// The opened cache and its stamp, for the functions of this file.
struct CacheAccess {
  using FileStamp = CalendarServices::FileStamp;
  // Guards the opened copy and its stamp, which are set and cleared together. It is not recursive,
  // so a function that holds it must not call load_calendar_cache or trim_cache.
  static std::mutex& mutex(CalendarServices& s) { return s.cache_mutex_; }
  // Held for the whole of a refresh, so two refreshes run one after the other. It is apart from
  // the cache mutex so that a listing need not wait for the network.
  static std::mutex& refresh(CalendarServices& s) { return s.refresh_mutex_; }
  static std::optional<records::CalendarCache>& opened(CalendarServices& s) { return s.opened_; }
  static std::optional<CacheAccess::FileStamp>& stamp(CalendarServices& s) {
    return s.opened_stamp_;
  }
};

namespace {

using records::CalendarEvent;
using records::CalendarSubscription;

constexpr std::int64_t kSecondsPerDay = 86400;
// 2,592,000 seconds: a freshly fetched event that ended longer ago than this when the refresh
// began is not kept.
constexpr std::int64_t kKeepEndedSeconds = 30 * kSecondsPerDay;
// The far end of the window handed to the feed parser. It equals the 60 days list_upcoming_events
// allows at most, so raising that limit alone would ask for days the parser was not told to read.
constexpr std::int64_t kFeedWindowSeconds = 60 * kSecondsPerDay;

CalendarError from_vault(const vault::VaultError& error) {
  switch (error.kind) {
    case vault::VaultErrorKind::Locked:
      return {CalendarErrorKind::Locked, "vault is locked"};
    case vault::VaultErrorKind::Io:
      return {CalendarErrorKind::Io, error.text};
    case vault::VaultErrorKind::Config:
      break;
  }
  // Reached by the Config case, which breaks out of the switch. With no default label, a compiler
  // can warn when a new kind is added and not handled.
  return {CalendarErrorKind::Config, error.text};
}

// A clock set before 1970 counts as 0, so no negative time is stored as the moment of fetching.
std::int64_t unix_now(const common::Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Narrows a view from both ends and copies once at the end; blanks inside the text stay. Text of
// blanks alone comes back empty, which the callers take as "nothing given".
std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The subscriptions of a key set, read strictly.
std::expected<std::vector<CalendarSubscription>, vault::VaultError> subscriptions_of(
    const records::DecryptedKeys& keys) {
  auto subs = records::read_calendar_subscriptions(keys.calendar_subscriptions);
  // An unreadable list is an error, not an empty list: edit_subscriptions then stops before it
  // could store a shorter list over the one it failed to read.
  if (!subs) {
    return std::unexpected(
        vault::VaultError::config(fmt::format("calendar subscriptions: {}", subs.error().message)));
  }
  return std::move(*subs);
}

// The values are built in full before the keys are touched, so a subscription that cannot be
// written leaves the old list in place.
std::expected<void, vault::VaultError> store_subscriptions(
    records::DecryptedKeys& keys, const std::vector<CalendarSubscription>& subs) {
  std::vector<json::JsonValue> values;
  values.reserve(subs.size());
  for (const CalendarSubscription& sub : subs) {
    auto value = records::calendar_subscription_value(sub);
    if (!value) return std::unexpected(vault::VaultError::config(value.error().message));
    values.push_back(std::move(*value));
  }
  keys.calendar_subscriptions = std::move(values);
  return {};
}

// Reads the list, lets `edit` change it in place and puts it back, all inside one
// update_vault_keys call, so an edit works on the list as it is at that moment. An error from
// `edit` returns before the list is stored in the keys. T appears only in the return type, so
// callers have to name it.
template <class T, class Fn>
CalendarResult<T> edit_subscriptions(const std::filesystem::path& profile, vault::VaultState& vault,
                                     Fn&& edit) {
  auto done = vault::update_vault_keys<T>(
      profile, vault, [&](records::DecryptedKeys& keys) -> std::expected<T, vault::VaultError> {
        auto subs = subscriptions_of(keys);
        if (!subs) return std::unexpected(std::move(subs.error()));
        auto result = edit(*subs);
        if (!result) return std::unexpected(std::move(result.error()));
        if (auto stored = store_subscriptions(keys, *subs); !stored) {
          return std::unexpected(std::move(stored.error()));
        }
        return std::move(*result);
      });
  if (!done) return std::unexpected(from_vault(done.error()));
  return std::move(*done);
}

// The id comes from the caller, so it passes through echoed_text before it goes into a message.
vault::VaultError no_subscription(std::string_view id) {
  return vault::VaultError::config(
      fmt::format("no calendar subscription {}", common::echoed_text(id)));
}

std::filesystem::path cache_path(const std::filesystem::path& profile) {
  return profile / kCalendarCacheFile;
}

// The file as it is now, under the vault's opening and passphrase: a copy
// opened under another passphrase is never served for this one.
std::optional<CacheAccess::FileStamp> stamp_of(const std::filesystem::path& path,
                                               const vault::VaultState& vault) {
  struct stat info {};
  // Any failure of stat gives no stamp, not just a missing file; load_locked then answers as if
  // there were no cache.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The time is joined into one count of nanoseconds: 2 seconds and 5 nanoseconds become
  // 2,000,000,005. Size and inode can tell two files apart when their times agree, and the vault's
  // two values make the stamp differ after a new opening or passphrase even if the file did not
  // change.
  return CacheAccess::FileStamp{
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino),
      vault.opening(), vault.passphrase_generation()};
}

// A view, not a copy: the bytes must outlive what is made of it.
template <class Bytes>
std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The cache file's plain text; none when it is no envelope or does not
// open under the passphrase.
std::expected<sealfile::SecretBytes, sealfile::EnvelopeError> open_cache_bytes(
    std::string_view bytes, std::string_view passphrase) {
  // Text that is no envelope and an envelope that does not open end in the same error type, and
  // neither load_locked nor reseal_calendar_cache tells them apart.
  auto envelope = sealfile::deserialize_envelope(bytes);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return sealfile::open_with_passphrase(*envelope, passphrase);
}

// The envelope's text of the plain cache, sealed under the passphrase.
std::expected<std::string, std::string> seal_cache_text(syncsafe::ByteView plain,
                                                        std::string_view passphrase) {
  auto envelope = sealfile::seal_with_passphrase(plain, passphrase);
  if (!envelope) {
    return std::unexpected(
        fmt::format("encrypt: {}", sealfile::display_envelope_error(envelope.error())));
  }
  return json::write_json_text(*envelope, sealfile::write_envelope, json::Layout::Compact);
}

// With the cache mutex held; the opened copy, good while the mutex is
// held, so a listing copies only the events it answers with.
const records::CalendarCache* load_locked(const std::filesystem::path& profile,
                                          const vault::VaultState& vault,
                                          CalendarServices& services) {
  auto& opened = CacheAccess::opened(services);
  auto& opened_stamp = CacheAccess::stamp(services);
  const auto path = cache_path(profile);
  // Taken before the file is read. If the file is replaced in between, the new content is held
  // under the old stamp and the next call reads it again; a stamp taken afterwards could pass old
  // content off as current.
  const auto stamp = stamp_of(path, vault);
  // A locked vault gives up the opened copy as well, so the events are not served from memory once
  // the vault is locked.
  if (!stamp || !vault.is_unlocked()) {
    opened.reset();
    opened_stamp.reset();
    return nullptr;
  }
  // The stamp is known to hold a value here, so an empty opened_stamp cannot compare equal to it.
  if (opened && opened_stamp == stamp) return &*opened;
  // Cleared before the reading starts: each failure below then leaves both empty, and the next
  // call tries the file again.
  opened.reset();
  opened_stamp.reset();
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return nullptr;
  auto passphrase = vault.passphrase_bytes();
  if (!passphrase) return nullptr;
  auto plain = open_cache_bytes(text_of(*bytes), text_of(*passphrase));
  if (!plain) return nullptr;
  auto cache = records::deserialize_calendar_cache(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // A cache that cannot be read, opened or parsed is reported like one that does not exist. The
  // callers go on without events, and the next successful refresh writes a new file.
  if (!cache) return nullptr;
  opened = std::move(*cache);
  opened_stamp = stamp;
  return &*opened;
}

// With the cache mutex held.
std::expected<void, std::string> save_locked(const std::filesystem::path& profile,
                                             const vault::VaultState& vault,
                                             CalendarServices& services,
                                             const records::CalendarCache& cache) {
  const auto path = cache_path(profile);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  // Asked for before the cache is turned into text, so a vault locked in the meantime ends the
  // save with no plain text made.
  auto passphrase = vault.passphrase_bytes();
  if (!passphrase) return std::unexpected(std::string("vault locked"));
  std::string text = records::serialize_calendar_cache(cache);
  auto sealed = seal_cache_text(syncsafe::as_bytes(text), text_of(*passphrase));
  // The meetings in the clear go as soon as they are sealed.
  std::fill(text.begin(), text.end(), '\0');
  // Looked at only after the fill above, so that the fill runs when sealing failed too.
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // A passphrase change whose renames failed may still have the cache
  // staged (or dropped) in its pending set: it lands first, or it would
  // later replace what is written now.
  if (auto finished = vault::finish_set_naming(profile, path); !finished) {
    return std::unexpected(finished.error().display());
  }
  auto written = syncsafe::write_atomic(path, syncsafe::as_bytes(*sealed));
  // A failed write returns before the opened copy is replaced, so memory does not run ahead of the
  // file.
  if (!written) return std::unexpected(written.error().display());
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  // The copy just written becomes the opened one under the file's new stamp, which spares the next
  // load a read and a decryption.
  CacheAccess::opened(services) = cache;
  CacheAccess::stamp(services) = stamp_of(path, vault);
  return {};
}

// Drops the cached events `drop` names, under the cache mutex.
template <class Drop>
std::expected<void, std::string> trim_cache(const std::filesystem::path& profile,
                                            const vault::VaultState& vault,
                                            CalendarServices& services, Drop drop) {
  // One lock spans load, trim and save. If it were released in between, a refresh could save its
  // events and have them overwritten by this older copy.
  std::lock_guard lock(CacheAccess::mutex(services));
  const records::CalendarCache* opened = load_locked(profile, vault, services);
  // With no cache to open there is nothing to drop, and that counts as success.
  if (opened == nullptr) return {};
  // The trimming works on a copy: if the save fails, the opened cache still agrees with the file
  // and its stamp.
  records::CalendarCache cache = *opened;
  std::erase_if(cache.events, drop);
  return save_locked(profile, vault, services, cache);
}

// Either `error` is set and no status was taken, or `status` holds the server's answer, which may
// still be a refusal such as 404; the caller judges that. After an error the body may hold part of
// a reply.
struct Fetched {
  std::optional<std::string> error;
  std::string body;
  long status = 0;
};

Fetched fetch(const CalendarServices& services, const std::string& url) {
  // A copy, so the limits set below apply to feeds and leave the service's shared options alone.
  http::ClientOptions options = services.options().http;
  options.total_timeout = std::chrono::seconds(30);
  options.max_body_bytes = kMaxFeedBytes;
  options.redirect_policy = http::https_only_redirect_policy;
  http::GetRequest request{.url = url,
                           .headers = {{"User-Agent", std::string(kCalendarUserAgent)}}};
  Fetched out;
  http::StreamHandlers handlers;
  // Called while http::get runs, block by block; it writes to `out` by reference, so the handlers
  // must not be used after this function returns.
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    out.body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  };
  // Checked before the request is sent, so an address that fails here causes no traffic.
  if (auto checked = http::check_url(url); !checked) {
    out.error = checked.error().message;
    return out;
  }
  auto head = http::get(options, request, handlers);
  if (!head) {
    // The message ends up in the refresh summary, and a feed's address can carry a secret, so
    // addresses are taken out of it first.
    out.error = http::redact_urls(head.error().message);
    return out;
  }
  out.status = head->status;
  return out;
}

// True for an empty body too, since all_of holds over nothing. It only picks which of two error
// messages a reply without a calendar gets.
bool only_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
}

}  // namespace

// Takes the number of subscriptions before the new one: 0 gives the first colour, 6 wraps round to
// it again. Colours may repeat sooner: with three calendars, deleting the first leaves a count of
// 2, and the next one gets #81B29A, which the third already has. The 6 must follow the length of
// the array.
std::string_view palette_color(std::size_t existing) {
  static constexpr std::string_view kPalette[] = {"#5BA3D0", "#E07A5F", "#81B29A",
                                                  "#F2CC8F", "#9B5DE5", "#D7263D"};
  return kPalette[existing % 6];
}

namespace {

// The longest feed address and calendar name kept.
constexpr std::size_t kLongestFeedUrl = 8192;
// Counted in characters through utf8_length, whereas the address limit counts bytes.
constexpr std::size_t kLongestCalendarName = 200;

// Expects a name already trimmed, so that blanks around it do not count towards the limit. An
// empty name passes; whether one is allowed is for the caller to decide.
std::expected<void, CalendarError> check_calendar_name(const std::string& name) {
  if (common::utf8_length(name) <= kLongestCalendarName) return {};
  return std::unexpected(
      CalendarError{CalendarErrorKind::Config,
                    fmt::format("name is longer than {} characters", kLongestCalendarName)});
}

}  // namespace

// Gives the address in the form that is stored: blanks trimmed, scheme in lower case, webcal
// turned into https. What follows the scheme keeps its case, since a path may depend on it.
CalendarResult<std::string> normalize_feed_url(std::string_view url) {
  // A feed's address is stored in the vault and shown in the settings: one
  // far longer than any real address is refused rather than kept.
  if (url.size() > kLongestFeedUrl) {
    return std::unexpected(CalendarError{
        CalendarErrorKind::Config, fmt::format("url is longer than {} bytes", kLongestFeedUrl)});
  }
  std::string text = trimmed(url);
  if (starts_with_nocase(text, "webcal://")) text = "https://" + text.substr(9);
  const CalendarError refused{CalendarErrorKind::Config,
                              "url must start with https:// (or webcal://)"};
  if (starts_with_nocase(text, "https://")) {
    // Eight characters are the scheme alone, with no host after it.
    if (text.size() == 8) return std::unexpected(refused);
    return "https://" + text.substr(8);
  }
  if (starts_with_nocase(text, "http://")) {
    // Plain http only to this machine: a feed's address carries its secret.
    const std::string rest = text.substr(7);
    // Without a path, query or fragment this is npos, and substr then takes the whole rest.
    const std::size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    // What stands before an "@" is the user part, not the host it names.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
      // For "localhost@other:80" this leaves "other:80", so the address is judged by the host it
      // really reaches and refused.
      authority = authority.substr(at + 1);
    }
    std::string host = authority;
    // An IPv6 host has colons of its own: "[::1]:8080" is cut after the bracket to "[::1]", where
    // the cut at the first colon would leave just "[". If the closing bracket is missing, npos + 1
    // is 0, the host becomes empty and the address is refused.
    if (!host.empty() && host.front() == '[') {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    for (char& c : host) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    // The whole host must match, so "localhost.other" does not pass. Port and user part stay in
    // the address returned.
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return "http://" + rest;
  }
  return std::unexpected(refused);
}

CalendarServices::CalendarServices(Options options) : options_(std::move(options)) {}

// Drops only the copy in memory; the file stays, and the next load opens it again if the vault
// allows.
void CalendarServices::forget_cache() {
  std::lock_guard lock(cache_mutex_);
  opened_.reset();
  opened_stamp_.reset();
}

CalendarResult<std::vector<CalendarSubscription>> list_calendar_subscriptions(
    const vault::VaultState& vault) {
  auto subs =
      vault.read_keys([](const records::DecryptedKeys& keys) { return subscriptions_of(keys); });
  // Two results are nested: the outer one fails when the vault could not hand out its keys, the
  // inner one when the list in them could not be read.
  if (!subs) return std::unexpected(from_vault(subs.error()));
  if (!*subs) return std::unexpected(from_vault(subs->error()));
  return std::move(**subs);
}

CalendarResult<CalendarSubscription> add_calendar_subscription(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const records::AddSubscriptionRequest& req) {
  // Name and address are checked before the vault update begins, so a bad request changes nothing.
  const std::string name = trimmed(req.name);
  if (name.empty())
    return std::unexpected(CalendarError{CalendarErrorKind::Config, "name is required"});
  if (auto checked = check_calendar_name(name); !checked) return std::unexpected(checked.error());
  auto url = normalize_feed_url(req.url);
  if (!url) return std::unexpected(std::move(url.error()));
  return edit_subscriptions<CalendarSubscription>(
      profile, vault,
      [&](std::vector<CalendarSubscription>& subs)
          -> std::expected<CalendarSubscription, vault::VaultError> {
        CalendarSubscription sub;
        sub.id = common::new_uuid_string();
        sub.name = name;
        sub.url = *url;
        // Taken before push_back, so the first calendar gets index 0.
        sub.color_hex = std::string(palette_color(subs.size()));
        subs.push_back(sub);
        return sub;
      });
}

// A field left out keeps its value, and so does a name, address or colour of blanks alone; an
// empty tag id clears the tag. The cache is not touched here: the events of a calendar disabled
// this way leave it when the next refresh saves.
CalendarResult<CalendarSubscription> update_calendar_subscription(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const records::UpdateSubscriptionRequest& req) {
  if (req.name) {
    // A name of blanks trims to nothing and passes; the edit below then keeps the old name.
    if (auto checked = check_calendar_name(trimmed(*req.name)); !checked)
      return std::unexpected(checked.error());
  }
  std::optional<std::string> url;
  if (req.url && !trimmed(*req.url).empty()) {
    auto normalized = normalize_feed_url(*req.url);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    url = std::move(*normalized);
  }
  return edit_subscriptions<CalendarSubscription>(
      profile, vault,
      [&](std::vector<CalendarSubscription>& subs)
          -> std::expected<CalendarSubscription, vault::VaultError> {
        auto found = std::find_if(subs.begin(), subs.end(),
                                  [&](const CalendarSubscription& s) { return s.id == req.id; });
        if (found == subs.end()) return std::unexpected(no_subscription(req.id));
        if (req.name && !trimmed(*req.name).empty()) found->name = trimmed(*req.name);
        if (url) found->url = *url;
        if (req.enabled) found->enabled = *req.enabled;
        if (req.color_hex && !trimmed(*req.color_hex).empty())
          found->color_hex = trimmed(*req.color_hex);
        // Three cases: no tag_id leaves the tag alone, an empty one removes it, another value
        // replaces it.
        if (req.tag_id) {
          found->tag_id =
              req.tag_id->empty() ? std::nullopt : std::optional<std::string>(*req.tag_id);
        }
        return *found;
      });
}

CalendarResult<void> delete_calendar_subscription(const std::filesystem::path& profile,
                                                  vault::VaultState& vault,
                                                  CalendarServices& services,
                                                  const std::string& id) {
  // The subscription goes first and the cached events second. A refresh reads the list again under
  // the cache mutex before it saves, so once the subscription is gone it cannot bring the events
  // back after the trim. If the trim fails, an error is returned although the subscription is
  // already deleted.
  auto removed = edit_subscriptions<bool>(
      profile, vault,
      [&](std::vector<CalendarSubscription>& subs) -> std::expected<bool, vault::VaultError> {
        const auto erased =
            std::erase_if(subs, [&](const CalendarSubscription& s) { return s.id == id; });
        // An unknown id is an error, so deleting the same calendar twice fails the second time.
        if (erased == 0) return std::unexpected(no_subscription(id));
        return true;
      });
  if (!removed) return std::unexpected(std::move(removed.error()));
  auto trimmed_cache = trim_cache(profile, vault, services,
                                  [&](const CalendarEvent& e) { return e.subscription_id == id; });
  if (!trimmed_cache) {
    return std::unexpected(
        CalendarError{CalendarErrorKind::Io,
                      fmt::format("purge calendar cache after delete: {}", trimmed_cache.error())});
  }
  return {};
}

CalendarResult<void> dismiss_calendar_event(const std::filesystem::path& profile,
                                            vault::VaultState& vault, CalendarServices& services,
                                            const std::string& subscription_id,
                                            const std::string& uid) {
  // The uid is remembered with the subscription, since the feed will go on listing the event:
  // trimming the cache alone would last only until the next refresh.
  auto dismissed = edit_subscriptions<bool>(
      profile, vault,
      [&](std::vector<CalendarSubscription>& subs) -> std::expected<bool, vault::VaultError> {
        auto found = std::find_if(subs.begin(), subs.end(), [&](const CalendarSubscription& s) {
          return s.id == subscription_id;
        });
        if (found == subs.end()) return std::unexpected(no_subscription(subscription_id));
        auto& uids = found->dismissed_event_uids;
        // A uid dismissed before is not added twice and keeps its place in the list; the cache is
        // still trimmed below.
        if (std::find(uids.begin(), uids.end(), uid) == uids.end()) {
          uids.push_back(uid);
          // New uids go to the back, so the oldest at the front are dropped: one over the limit
          // removes one, and a longer list is cut down to the limit at once. An event whose uid
          // was dropped can show up again if its feed still has it.
          if (uids.size() > kMaxDismissedUids) {
            uids.erase(uids.begin(),
                       uids.begin() + static_cast<std::ptrdiff_t>(uids.size() - kMaxDismissedUids));
          }
        }
        return true;
      });
  if (!dismissed) return std::unexpected(std::move(dismissed.error()));
  // Both ids must match, because two calendars may hold the same uid. Every cached event of this
  // calendar with that uid goes.
  auto evicted = trim_cache(profile, vault, services, [&](const CalendarEvent& e) {
    return e.subscription_id == subscription_id && e.uid == uid;
  });
  if (!evicted) {
    return std::unexpected(
        CalendarError{CalendarErrorKind::Io,
                      fmt::format("evict dismissed event from cache: {}", evicted.error())});
  }
  return {};
}

std::optional<records::CalendarCache> load_calendar_cache(const std::filesystem::path& profile,
                                                          const vault::VaultState& vault,
                                                          CalendarServices& services) {
  std::lock_guard lock(CacheAccess::mutex(services));
  const records::CalendarCache* opened = load_locked(profile, vault, services);
  if (opened == nullptr) return std::nullopt;
  // Returned as a copy: the pointer is good only while the lock is held, and the lock ends here.
  return *opened;
}

std::vector<CalendarEvent> list_upcoming_events(const std::filesystem::path& profile,
                                                const vault::VaultState& vault,
                                                CalendarServices& services,
                                                const records::UpcomingEventsRequest& req) {
  std::int64_t span = 7 * kSecondsPerDay;
  // Clamped to 1 to 60 before widening: 0 asks for one day, 365 for sixty. Without a number the
  // span is seven days.
  if (req.days)
    span = static_cast<std::int64_t>(std::clamp<std::uint32_t>(*req.days, 1, 60)) * kSecondsPerDay;
  const std::int64_t now = unix_now(*services.options().clock);
  std::lock_guard lock(CacheAccess::mutex(services));
  const records::CalendarCache* cache = load_locked(profile, vault, services);
  std::vector<CalendarEvent> out;
  if (cache == nullptr) return out;
  for (const CalendarEvent& event : cache->events) {
    // With now at 1,000,000 and seven days, an event is listed if it ends at 913,600 or later and
    // starts at 1,604,800 or earlier, so one that ended within the last day still shows. The order
    // is the cache's own, which a refresh sorts by start.
    if (event.end_unix_seconds >= now - kSecondsPerDay && event.start_unix_seconds <= now + span) {
      out.push_back(event);
    }
  }
  return out;
}

CalendarResult<records::CalendarRefreshSummary> fetch_calendar_feed(
    const std::filesystem::path& profile, vault::VaultState& vault, CalendarServices& services) {
  std::lock_guard refresh(CacheAccess::refresh(services));
  auto subs = list_calendar_subscriptions(vault);
  if (!subs) return std::unexpected(std::move(subs.error()));
  // A copy of the subscriptions as they stand now; the fetching works from it, and later changes
  // are caught up with before the save.
  std::vector<CalendarSubscription> enabled;
  for (const CalendarSubscription& sub : *subs) {
    if (sub.enabled) enabled.push_back(sub);
  }
  const common::Clock& clock = *services.options().clock;
  // Read once, so every feed in this refresh is measured against the same window and cutoff
  // however long the fetching takes.
  const std::int64_t now = unix_now(clock);
  const std::int64_t cutoff = now - kKeepEndedSeconds;
  // Also a copy, so that the cache mutex is free again while the feeds are fetched.
  const auto previous = load_calendar_cache(profile, vault, services);

  records::CalendarRefreshSummary summary;
  summary.subscriptions_scanned = static_cast<std::uint32_t>(enabled.size());
  std::vector<CalendarEvent> kept;
  for (const CalendarSubscription& sub : enabled) {
    // The save replaces the whole cache, so a feed that failed has to put its earlier events back
    // into `kept` or they would be lost. Without a previous cache there is nothing to put back.
    const auto carry_over = [&] {
      if (!previous) return;
      for (const CalendarEvent& event : previous->events) {
        if (event.subscription_id == sub.id) kept.push_back(event);
      }
    };
    Fetched fetched = fetch(services, sub.url);
    // A failing feed adds a line to the summary and the loop goes on; it does not end the refresh
    // for the others.
    if (fetched.error) {
      summary.errors.push_back(fmt::format("{}: {}", sub.name, *fetched.error));
      carry_over();
      continue;
    }
    if (fetched.status < 200 || fetched.status > 299) {
      summary.errors.push_back(fmt::format("{}: HTTP {}", sub.name, fetched.status));
      carry_over();
      continue;
    }
    // Looked for anywhere in the body, so text in front of the calendar does not turn it away.
    if (fetched.body.find("BEGIN:VCALENDAR") != std::string::npos) {
      auto events = parse_ics_feed(fetched.body, sub, now, now + kFeedWindowSeconds, clock);
      // Noted as an error, but the old events are not carried over: the reply was a calendar, and
      // its emptiness stands.
      if (events.empty()) {
        summary.errors.push_back(fmt::format("{}: feed parsed but contained no events", sub.name));
      }
      const std::set<std::string> dismissed(sub.dismissed_event_uids.begin(),
                                            sub.dismissed_event_uids.end());
      for (CalendarEvent& event : events) {
        // An event that ended exactly at the cutoff stays. The dismissed uids are those known
        // before the fetch; ones added since are sorted out before the save.
        if (event.end_unix_seconds < cutoff || dismissed.contains(event.uid)) continue;
        kept.push_back(std::move(event));
      }
      continue;
    }
    if (!only_blanks(fetched.body)) {
      summary.errors.push_back(fmt::format(
          "{}: response wasn't an ICS feed ({} bytes, no VCALENDAR) — check the URL is a "
          "*published* ICS link, not an auth-gated one",
          sub.name, fetched.body.size()));
    } else {
      summary.errors.push_back(fmt::format(
          "{}: empty response — the publish URL may be disabled by your calendar provider / org "
          "policy, or the link is wrong",
          sub.name));
    }
    carry_over();
  }
  // Stable, so events with the same start keep the order of their subscriptions and the order the
  // parser gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
    return a.start_unix_seconds < b.start_unix_seconds;
  });

  // Held from reading the list to the end of the save. A dismissal or deletion writes the vault
  // before it trims the cache, so either the list read below already shows it, or its trim waits
  // for this lock and then works on what is saved here.
  std::lock_guard lock(CacheAccess::mutex(services));
  // What changed while the feeds were fetched wins: deleted, disabled and
  // dismissed events stay out.
  auto current = list_calendar_subscriptions(vault);
  if (!current) return std::unexpected(std::move(current.error()));
  std::erase_if(kept, [&](const CalendarEvent& event) {
    auto sub = std::find_if(current->begin(), current->end(), [&](const CalendarSubscription& s) {
      return s.id == event.subscription_id;
    });
    if (sub == current->end() || !sub->enabled) return true;
    return std::find(sub->dismissed_event_uids.begin(), sub->dismissed_event_uids.end(),
                     event.uid) != sub->dismissed_event_uids.end();
  });
  records::CalendarCache cache;
  // The clock is read again: this is when the fetching was done, not when it began.
  cache.fetched_at_unix_seconds = unix_now(clock);
  cache.events = std::move(kept);
  if (auto saved = save_locked(profile, vault, services, cache); !saved) {
    return std::unexpected(CalendarError{CalendarErrorKind::Io,
                                         fmt::format("write calendar cache: {}", saved.error())});
  }
  // Counted after the filtering, so events dropped because of a change during the fetch are not in
  // the number.
  summary.events_loaded = static_cast<std::uint32_t>(cache.events.size());
  return summary;
}

// Writes nothing itself: it returns what is to become of the cache file in a passphrase change.
// That is an empty set when there is no file, the path without bytes when the file is to be
// dropped, or the path with the newly sealed bytes.
std::expected<std::vector<vault::SetFile>, vault::VaultError> reseal_calendar_cache(
    const std::filesystem::path& profile, std::string_view old_passphrase,
    std::string_view new_passphrase) {
  const auto path = cache_path(profile);
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    // No cache yet is a normal state and adds nothing to the set; other read errors are passed on.
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return {};
    return std::unexpected(vault::VaultError::io(bytes.error().display()));
  }
  std::vector<vault::SetFile> set;
  auto plain = open_cache_bytes(text_of(*bytes), old_passphrase);
  // What does not open under the old passphrase cannot be sealed again, so it is dropped rather
  // than holding up the change; a refresh can fetch the events anew.
  if (!plain) {
    set.push_back({path, std::nullopt});
    return set;
  }
  auto sealed = seal_cache_text(plain->span(), new_passphrase);
  if (!sealed) return std::unexpected(vault::VaultError::config(std::move(sealed.error())));
  set.push_back({path, std::vector<std::uint8_t>(sealed->begin(), sealed->end())});
  return set;
}

}  // namespace tamsu::calendar
