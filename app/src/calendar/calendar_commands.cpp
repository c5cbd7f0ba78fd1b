#include "tamsu/app/calendar/calendar_commands.hpp"

#include <exception>

#include <fmt/format.h>

#include "tamsu/app/profile_writes.hpp"
#include "tamsu/calendar/services.hpp"
#include "tamsu/json/record_text.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

using calendar::CalendarError;
using calendar::CalendarErrorKind;
using calendar::CalendarServices;

AppError app_error_of(const CalendarError& error) {
  switch (error.kind) {
    case CalendarErrorKind::Locked:
      return AppError::vault_locked();
    case CalendarErrorKind::Io:
      return AppError::io(error.text);
    case CalendarErrorKind::Provider:
      return AppError::provider(error.text);
    case CalendarErrorKind::Config:
      break;
  }
  return AppError::config(error.text);
}

CommandResult fail(const CalendarError& error) {
  return std::unexpected(CommandFailure(app_error_of(error)));
}

template <class T, std::expected<T, json::JsonError> (*Read)(const json::JsonValue&)>
std::expected<std::any, std::string> read_request(const json::JsonValue& value) {
  auto request = Read(value);
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::any(std::move(*request));
}

constexpr std::string_view kAddKeys[] = {"name", "url"};
constexpr std::string_view kUpdateKeys[] = {"id", "name", "url", "enabled", "color_hex", "tag_id"};
constexpr std::string_view kUpcomingKeys[] = {"days"};

const RecordReader kAddRequestArg{
    "AddSubscriptionRequest",
    read_request<records::AddSubscriptionRequest, records::read_add_subscription_request>,
    kAddKeys};
const RecordReader kUpdateRequestArg{
    "UpdateSubscriptionRequest",
    read_request<records::UpdateSubscriptionRequest, records::read_update_subscription_request>,
    kUpdateKeys};
const RecordReader kUpcomingRequestArg{
    "UpcomingEventsRequest",
    read_request<records::UpcomingEventsRequest, records::read_upcoming_events_request>,
    kUpcomingKeys};

std::string subscriptions_json(const std::vector<records::CalendarSubscription>& subs) {
  return json::write_json_text(
      subs,
      [](json::Writer& w, const std::vector<records::CalendarSubscription>& list) {
        w.write_list(list, records::write_calendar_subscription);
      },
      json::Layout::Compact);
}

std::string events_json(const std::vector<records::CalendarEvent>& events) {
  return json::write_json_text(
      events,
      [](json::Writer& w, const std::vector<records::CalendarEvent>& list) {
        w.write_list(list, records::write_calendar_event);
      },
      json::Layout::Compact);
}

const std::filesystem::path& profile_of(CommandContext& ctx) {
  return ctx.state<profile::AppState>()->profile_dir();
}

// The calendar's own state; a program that did not offer it answers with a
// failure rather than stopping.
std::shared_ptr<CalendarServices> services_of(CommandContext& ctx) {
  return ctx.state<CalendarServices>();
}

CommandResult no_services() {
  return std::unexpected(CommandFailure(AppError::config("calendar is not available")));
}

CommandResult list_row(CommandContext& ctx) {
  auto subs = calendar::list_calendar_subscriptions(*ctx.state<vault::VaultState>());
  if (!subs) return fail(subs.error());
  return JsonText{subscriptions_json(*subs)};
}

CommandResult add_row(CommandContext& ctx) {
  auto sub =
      calendar::add_calendar_subscription(profile_of(ctx), *ctx.state<vault::VaultState>(),
                                          ctx.record<records::AddSubscriptionRequest>("req"));
  if (!sub) return fail(sub.error());
  return JsonText{records::serialize_calendar_subscription(*sub)};
}

CommandResult update_row(CommandContext& ctx) {
  auto services = services_of(ctx);
  if (!services) return no_services();
  auto sub = calendar::update_calendar_subscription(
      profile_of(ctx), *ctx.state<vault::VaultState>(), *services,
      ctx.record<records::UpdateSubscriptionRequest>("req"));
  if (!sub) return fail(sub.error());
  return JsonText{records::serialize_calendar_subscription(*sub)};
}

CommandResult delete_row(CommandContext& ctx) {
  auto services = services_of(ctx);
  if (!services) return no_services();
  auto deleted = calendar::delete_calendar_subscription(
      profile_of(ctx), *ctx.state<vault::VaultState>(), *services, ctx.text("id"));
  if (!deleted) return fail(deleted.error());
  return JsonText{"null"};
}

CommandResult upcoming_row(CommandContext& ctx) {
  auto services = services_of(ctx);
  if (!services) return no_services();
  auto events =
      calendar::list_upcoming_events(profile_of(ctx), *ctx.state<vault::VaultState>(), *services,
                                     ctx.record<records::UpcomingEventsRequest>("req"));
  return JsonText{events_json(events)};
}

CommandResult dismiss_row(CommandContext& ctx) {
  auto services = services_of(ctx);
  if (!services) return no_services();
  auto dismissed =
      calendar::dismiss_calendar_event(profile_of(ctx), *ctx.state<vault::VaultState>(), *services,
                                       ctx.text("subscriptionId"), ctx.text("uid"));
  if (!dismissed) return fail(dismissed.error());
  return JsonText{"null"};
}

CommandResult refresh_row(CommandContext& ctx) {
  auto services = services_of(ctx);
  auto state = ctx.state<profile::AppState>();
  auto vault = ctx.state<vault::VaultState>();
  if (!services || !state || !vault) return no_services();
  try {
    auto summary = calendar::fetch_calendar_feed(state->profile_dir(), *vault, *services);
    if (!summary) return fail(summary.error());
    return JsonText{records::serialize_calendar_refresh_summary(*summary)};
  } catch (const std::exception& e) {
    return std::unexpected(
        CommandFailure(AppError::config(fmt::format("refresh task failed: {}", e.what()))));
  } catch (...) {
    return std::unexpected(
        CommandFailure(AppError::config("refresh task failed: unknown failure")));
  }
}

}  // namespace

std::vector<CommandDef> calendar_command_rows() {
  // The rows that write the profile's subscriptions and dismissals: never
  // while it moves.
  constexpr std::string_view kSavingCalendars =
      "calendars are being saved \u2014 try again in a moment";
  const std::vector<std::string_view> states = {"AppState", "VaultState"};
  std::vector<CommandDef> rows;
  rows.push_back({.name = "list_calendar_subscriptions",
                  .mode = CommandMode::Sync,
                  .args = {},
                  .states = states,
                  .handler = list_row,
                  .reply = "CalendarSubscription[]"});
  rows.push_back({.name = "add_calendar_subscription",
                  .mode = CommandMode::Async,
                  .args = {{"req", ArgType::Record, &kAddRequestArg}},
                  .states = states,
                  .handler = writes_profile(kSavingCalendars, add_row),
                  .reply = "CalendarSubscription"});
  rows.push_back({.name = "update_calendar_subscription",
                  .mode = CommandMode::Async,
                  .args = {{"req", ArgType::Record, &kUpdateRequestArg}},
                  .states = states,
                  .handler = writes_profile(kSavingCalendars, update_row),
                  .reply = "CalendarSubscription"});
  rows.push_back({.name = "delete_calendar_subscription",
                  .mode = CommandMode::Async,
                  .args = {{"id", ArgType::Text}},
                  .states = states,
                  .handler = writes_profile(kSavingCalendars, delete_row),
                  .reply = "null"});
  rows.push_back({.name = "list_upcoming_events",
                  .mode = CommandMode::Async,
                  .args = {{"req", ArgType::Record, &kUpcomingRequestArg}},
                  .states = states,
                  .handler = upcoming_row,
                  .reply = "CalendarEvent[]"});
  rows.push_back({.name = "dismiss_calendar_event",
                  .mode = CommandMode::Async,
                  .args = {{"subscriptionId", ArgType::Text}, {"uid", ArgType::Text}},
                  .states = states,
                  .handler = writes_profile(kSavingCalendars, dismiss_row),
                  .reply = "null"});
  rows.push_back(
      {.name = "refresh_calendars",
       .mode = CommandMode::Async,
       .args = {},
       .states = {},
       // The fetched events replace the profile's cache.
       .handler = writes_profile("the calendars are being refreshed \u2014 try again in a moment",
                                 refresh_row),
       .reply = "CalendarRefreshSummary"});
  return rows;
}

}  // namespace tamsu::app
