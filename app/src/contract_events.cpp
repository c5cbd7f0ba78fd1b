// The events the core sends to the pages, with their payload types in the
// contract's vocabulary.
#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

// A name ending in * stands for a family of events: find_event drops the star and compares the
// rest as a prefix, so "mic-meter-error:*" covers "mic-meter-error:m1". As the first match wins,
// an exact name inside such a family has to come before its pattern. A payload of "null" is the
// built-in null type; leaving the text empty would be reported by contract_problems as having no
// type. Any other name that is not built in must be among the record types given to that check.
// The vector is built anew on each call, so pointers found in it last only as long as that copy.
std::vector<EventSpec> event_table() {
  return {
      {"library:changed", "LibraryChange"},
      {"recording:snapshot", "RecordingSnapshot | null"},
      {"recording:mic-silent", "MicSilent"},
      {"recording:mic-level", "MicLevel"},
      {"engine-switched", "EngineSwitched"},
      {"transcript:segment", "TranscriptSegment"},
      {"live-speakers", "LiveSpeakersEvent"},
      {"settings:changed", "Settings"},
      {"machine-settings:changed", "MachineSettingsView"},
      {"audio-sources-changed", "null"},
      {"audio-warning", "AudioNotice"},
      {"tamsu://recording/finish", "null"},
      {"tamsu://reminder/open", "null"},
      {"tamsu://close/ask", "ClosePrompt"},
      {"reminder:show", "null"},
      {"hotkey:started", "null"},
      {"hotkey:no-mic", "null"},
      {"hotkey:start-failed", "string"},
      {"mic-level:*", "MicMeterLevel"},
      {"mic-meter-error:*", "string"},
      {"tamsu://theme-changed", "'dark' | 'light'"},
      {"tamsu://focus", "null"},
      {"tamsu://blur", "null"},
      {"download-queue:changed", "QueueStatusRow[]"},
      {"download:finished", "DownloadFinished"},
      {"models:changed", "AsrModelRow[]"},
      {"builtin-model:changed", "BuiltinModelStatus"},
      {"encryption:words_ready", "null"},
      {"encryption:keys_changed", "null"},
      {"encryption:progress", "ProgressCount"},
      {"tamsu://session/*", "FinalizeProgress"},
      {"recording:slept", "SleptPayload"},
      {"tamsu://recordings/delete_progress", "DeleteProgress"},
      {"ai-jobs:changed", "AiJob[]"},
      {"workflow:run", "WorkflowRunProgress"},
      {"workflow:queue-damaged", "QueueDamaged"},
      {"sync:changed", "null"},
      {"sync:gated", "SyncGated"},
      {"sync:refused", "SyncRefused"},
      {"sync:import", "ImportProgress"},
      {"sync:withdrawn", "SyncWithdrawn"},
  };
}

}  // namespace tamsu::app
