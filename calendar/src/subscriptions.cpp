// The subscriptions kept in the vault's key set, read strictly at use:
// their addresses checked, their edits saved with the keys, and the cache
// trimmed of what a deletion or a dismissal takes away.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "event_cache.hpp"
#include "tamsu/calendar/ics.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/uuid.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::calendar {
using namespace detail;

namespace {

using records::CalendarEvent;
using records::CalendarSubscription;

// Turns a vault failure into the calendar's own error. Locked gets a fixed text, while Io and
// Config keep the vault's. Refusals made inside an edit, such as an unknown id, are Config errors,
// so their wording reaches the caller unchanged.
CalendarError from_vault(const vault::VaultError& error) {
  switch (error.kind) {
    case vault::VaultErrorKind::Locked:
      return {CalendarErrorKind::Locked, "vault is locked"};
    case vault::VaultErrorKind::Io:
      return {CalendarErrorKind::Io, error.text};
    case vault::VaultErrorKind::Config:
      break;
  }
  return {CalendarErrorKind::Config, error.text};
}

// Strips spaces, tabs, carriage returns and newlines from both ends; other blanks, such as a
// non-breaking space, stay. Text made up of these four alone becomes "", which adding refuses as a
// name and updating takes as "leave this field as it is".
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
      // ASCII letters by arithmetic, whatever the locale: 'A' is 65, and 65 + 32 = 97 is 'a'.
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
  if (!subs) {
    // An unreadable list is an error rather than an empty list; otherwise the next edit would
    // store its result over the entries that could not be read.
    return std::unexpected(
        vault::VaultError::config(fmt::format("calendar subscriptions: {}", subs.error().message)));
  }
  return std::move(*subs);
}

// Builds the complete new list before assigning it, so a subscription that cannot be written as a
// value leaves `keys` as it was.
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

// Reads, edits and stores the list inside one update_vault_keys callback, so the edit works on the
// very keys it is saved into. `edit` changes a decoded copy and returns std::expected<T,
// VaultError>; its T becomes the result of the whole call.
template <class T, class Fn>
CalendarResult<T> edit_subscriptions(const std::filesystem::path& profile, vault::VaultState& vault,
                                     Fn&& edit) {
  auto done = vault::update_vault_keys<T>(
      profile, vault, [&](records::DecryptedKeys& keys) -> std::expected<T, vault::VaultError> {
        auto subs = subscriptions_of(keys);
        if (!subs) return std::unexpected(std::move(subs.error()));
        auto result = edit(*subs);
        // Leaves before the store step, so whatever a refused edit already did to the decoded list
        // never gets into the keys.
        if (!result) return std::unexpected(std::move(result.error()));
        if (auto stored = store_subscriptions(keys, *subs); !stored) {
          return std::unexpected(std::move(stored.error()));
        }
        return std::move(*result);
      });
  if (!done) return std::unexpected(from_vault(done.error()));
  return std::move(*done);
}

vault::VaultError no_subscription(std::string_view id) {
  return vault::VaultError::config(
      fmt::format("no calendar subscription {}", common::echoed_text(id)));
}

}  // namespace

// Chosen by the number of calendars that exist before the new one: 0 gives "#5BA3D0", 5 gives
// "#D7263D", and 6 starts over at the first. Colours in use are not looked at, so two calendars
// can share one after a deletion.
std::string_view palette_color(std::size_t existing) {
  static constexpr std::string_view kPalette[] = {"#5BA3D0", "#E07A5F", "#81B29A",
                                                  "#F2CC8F", "#9B5DE5", "#D7263D"};
  // The divisor has to equal the number of colours listed above; a larger one would read past the
  // array.
  return kPalette[existing % 6];
}

namespace {

// The longest feed address and calendar name kept.
constexpr std::size_t kLongestFeedUrl = 8192;
// Counted by utf8_length, unlike the address limit, which counts bytes.
constexpr std::size_t kLongestCalendarName = 200;

// Expects a name already trimmed. Exactly 200 passes, and so does an empty name, which each caller
// deals with itself.
std::expected<void, CalendarError> check_calendar_name(const std::string& name) {
  if (common::utf8_length(name) <= kLongestCalendarName) return {};
  return std::unexpected(
      CalendarError{CalendarErrorKind::Config,
                    fmt::format("name is longer than {} characters", kLongestCalendarName)});
}

}  // namespace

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
    if (text.size() == 8) return std::unexpected(refused);
    return "https://" + text.substr(8);
  }
  // Plain http only to this machine: a feed's address carries its secret.
  if (starts_with_nocase(text, "http://") && http::goes_to_loopback(text)) {
    return "http://" + text.substr(7);
  }
  return std::unexpected(refused);
}

CalendarResult<std::vector<CalendarSubscription>> list_calendar_subscriptions(
    const vault::VaultState& vault) {
  auto subs =
      vault.read_keys([](const records::DecryptedKeys& keys) { return subscriptions_of(keys); });
  // Two layers can fail: the outer result when the keys could not be read from the vault, the
  // inner one when the subscriptions in them could not be decoded.
  if (!subs) return std::unexpected(from_vault(subs.error()));
  if (!*subs) return std::unexpected(from_vault(subs->error()));
  return std::move(**subs);
}

// Name and address are checked before the vault is touched, so a refused request changes nothing.
// The same address may be added twice; each entry gets an id of its own.
CalendarResult<CalendarSubscription> add_calendar_subscription(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const records::AddSubscriptionRequest& req) {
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
        // Taken before the push_back below, so the new calendar does not count itself: the first
        // one added sees 0.
        sub.color_hex = std::string(palette_color(subs.size()));
        subs.push_back(sub);
        return sub;
      });
}

// Changes the fields the request carries. A blank name, address or colour counts as not given. The
// vault is saved first, then the cached events are brought into line by comparing the subscription
// before and after the edit.
CalendarResult<CalendarSubscription> update_calendar_subscription(
    const std::filesystem::path& profile, vault::VaultState& vault, CalendarServices& services,
    const records::UpdateSubscriptionRequest& req) {
  if (req.name) {
    if (auto checked = check_calendar_name(trimmed(*req.name)); !checked)
      return std::unexpected(checked.error());
  }
  std::optional<std::string> url;
  if (req.url && !trimmed(*req.url).empty()) {
    auto normalized = normalize_feed_url(*req.url);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    url = std::move(*normalized);
  }
  CalendarSubscription before;
  auto updated = edit_subscriptions<CalendarSubscription>(
      profile, vault,
      [&](std::vector<CalendarSubscription>& subs)
          -> std::expected<CalendarSubscription, vault::VaultError> {
        auto found = std::find_if(subs.begin(), subs.end(),
                                  [&](const CalendarSubscription& s) { return s.id == req.id; });
        if (found == subs.end()) return std::unexpected(no_subscription(req.id));
        // Must be copied before the assignments below; taken later, it would equal the result and
        // the cache would not be changed.
        before = *found;
        if (req.name && !trimmed(*req.name).empty()) found->name = trimmed(*req.name);
        if (url) found->url = *url;
        if (req.enabled) found->enabled = *req.enabled;
        if (req.color_hex && !trimmed(*req.color_hex).empty())
          found->color_hex = trimmed(*req.color_hex);
        // Absent keeps the tag, an empty string removes it, and any other text is stored
        // untrimmed.
        if (req.tag_id) {
          found->tag_id =
              req.tag_id->empty() ? std::nullopt : std::optional<std::string>(*req.tag_id);
        }
        return *found;
      });
  if (!updated) return updated;
  // The cached events follow the calendar at once, not at the next
  // refresh (which keeps a failing feed's events): those of another
  // address or of a calendar switched off go, the others show its new
  // name, colour and tag.
  const CalendarSubscription& after = *updated;
  const bool gone = after.url != before.url || (before.enabled && !after.enabled);
  const bool shown_changed = after.name != before.name || after.color_hex != before.color_hex ||
                             after.tag_id != before.tag_id;
  // Saving the same values again, or just switching a calendar on, leaves the cache alone.
  if (!gone && !shown_changed) return updated;
  auto changed = change_cache(profile, vault, services, [&](std::vector<CalendarEvent>& events) {
    if (gone) {
      // Removal comes before restamping: when the address and the name change together, no event
      // is left to show the new name.
      std::erase_if(events, [&](const CalendarEvent& e) { return e.subscription_id == after.id; });
      return;
    }
    for (CalendarEvent& event : events) {
      if (event.subscription_id == after.id) stamp_subscription(event, after);
    }
  });
  // The vault edit is already saved here, so this error concerns the cache alone; the subscription
  // keeps its new values.
  if (!changed) {
    return std::unexpected(
        CalendarError{CalendarErrorKind::Io,
                      fmt::format("update calendar cache after edit: {}", changed.error())});
  }
  return updated;
}

// Removes the subscription from the vault first and its cached events second. An unknown id fails
// in the first step, before the cache is touched.
CalendarResult<void> delete_calendar_subscription(const std::filesystem::path& profile,
                                                  vault::VaultState& vault,
                                                  CalendarServices& services,
                                                  const std::string& id) {
  auto removed = edit_subscriptions<bool>(
      profile, vault,
      [&](std::vector<CalendarSubscription>& subs) -> std::expected<bool, vault::VaultError> {
        const auto erased =
            std::erase_if(subs, [&](const CalendarSubscription& s) { return s.id == id; });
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

// Records the uid on its subscription, then takes the event out of the cache.
CalendarResult<void> dismiss_calendar_event(const std::filesystem::path& profile,
                                            vault::VaultState& vault, CalendarServices& services,
                                            const std::string& subscription_id,
                                            const std::string& uid) {
  auto dismissed = edit_subscriptions<bool>(
      profile, vault,
      [&](std::vector<CalendarSubscription>& subs) -> std::expected<bool, vault::VaultError> {
        auto found = std::find_if(subs.begin(), subs.end(), [&](const CalendarSubscription& s) {
          return s.id == subscription_id;
        });
        if (found == subs.end()) return std::unexpected(no_subscription(subscription_id));
        auto& uids = found->dismissed_event_uids;
        // Dismissing the same event again adds no second entry and does not move the first, but
        // still succeeds and goes on to the cache.
        if (std::find(uids.begin(), uids.end(), uid) == uids.end()) {
          uids.push_back(uid);
          // New uids go to the back, so the front holds the oldest dismissals. One entry over the
          // limit drops one from the front; a stored list that was longer still is cut to the
          // limit at once.
          if (uids.size() > kMaxDismissedUids) {
            uids.erase(uids.begin(),
                       uids.begin() + static_cast<std::ptrdiff_t>(uids.size() - kMaxDismissedUids));
          }
        }
        return true;
      });
  if (!dismissed) return std::unexpected(std::move(dismissed.error()));
  // Both ids must match, since two calendars can carry an event with the same uid and the other's
  // copy has to stay.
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

}  // namespace tamsu::calendar
