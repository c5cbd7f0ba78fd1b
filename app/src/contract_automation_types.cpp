// The interface contract's records of the user's automation (the
// workflows and the calendars), apart from contract_types.cpp only to keep
// each file short.
#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

std::vector<RecordTypeSpec> contract_automation_types() {
  return {
      // A condition tree's node and an action step: `type` names the
      // variant, whose members stand beside it.
      {"ConditionNode",
       {{"type", "'all' | 'any' | 'has_tag' | 'has_participant' | 'title_contains'"},
        {"children", "ConditionNode[]", true},
        {"tag_id", "string", true},
        {"contact_id", "string", true},
        {"needle", "string", true}}},
      {"ActionStep",
       {{"type", "'run_prompt' | 'push_integration'"},
        {"prompt_id", "string", true},
        {"send_to_integration", "string | null", true},
        {"write_to_dir", "string | null", true},
        {"integration_id", "string", true}}},
      {"Workflow",
       {{"id", "string"},
        {"name", "string"},
        {"enabled", "boolean"},
        {"trigger", "'finalized' | 'deleted' | 'imported' | 'finalize_failed'"},
        {"condition", "ConditionNode"},
        {"actions", "ActionStep[]"},
        {"created_at_unix_seconds", "number"}}},
      {"CalendarLink",
       {{"provider", "string"},
        {"event_id", "string"},
        {"recurrence_id", "string | null", true},
        {"planned_start_unix_seconds", "number"},
        {"planned_end_unix_seconds", "number"}}},
      // The calendar's subscriptions and cached events.
      {"CalendarSubscription",
       {{"id", "string"},
        {"name", "string"},
        {"url", "string"},
        {"enabled", "boolean"},
        {"color_hex", "string"},
        {"tag_id", "string | null"},
        {"dismissed_event_uids", "string[]"}},
       true},
      {"CalendarAttendee", {{"display_name", "string | null"}, {"email", "string | null"}}},
      {"CalendarEvent",
       {{"id", "string"},
        {"uid", "string"},
        {"subscription_id", "string"},
        {"subscription_name", "string"},
        {"subscription_color", "string"},
        {"subscription_tag_id", "string | null"},
        {"title", "string"},
        {"start_unix_seconds", "number"},
        {"end_unix_seconds", "number"},
        {"attendees", "CalendarAttendee[]"},
        {"location", "string | null"},
        {"description", "string | null"}}},
      {"CalendarRefreshSummary",
       {{"subscriptions_scanned", "number"}, {"events_loaded", "number"}, {"errors", "string[]"}}},
      {"AddSubscriptionRequest", {{"name", "string"}, {"url", "string"}}},
      {"UpdateSubscriptionRequest",
       {{"id", "string"},
        {"name", "string | null", true},
        {"url", "string | null", true},
        {"enabled", "boolean | null", true},
        {"color_hex", "string | null", true},
        {"tag_id", "string | null", true}}},
      {"UpcomingEventsRequest", {{"days", "number | null", true}}},
  };
}

}  // namespace tamsu::app
