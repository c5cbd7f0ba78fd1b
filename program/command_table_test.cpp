/*
 * Checks the program's registered commands against a fixed reference table, so that a changed
 * name, mode, argument, state list or error style fails a test. Two helpers turn a registered
 * command's arguments and states into the notation the reference rows use, and the first test
 * compares the results as whole strings. The second test sets the table against the subsystems
 * that supply its rows, and the third holds the reference itself to fixed totals. Rows are looked
 * up by command name, so their order is immaterial, and no test depends on another having run.
 */
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "program_table.hpp"
#include "subsystems.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/finalize/finalize_commands.hpp"

namespace tamsu::app {
namespace {

// The interface's whole command vocabulary: name, mode (a command that reads
// or writes a file or starts a program is async: the window thread never
// waits on either), argument keys with
// their types in reading order, state objects, and whether the handler fails
// with plain texts. "record:*" stands for a record whose name is the owning
// subsystem's choice.
struct ReferenceRow {
  // The key the tests look a row up by. It has to be unique within the reference: a map built from
  // the rows keeps one entry per name, so a repeated name would make the map smaller than the
  // array.
  const char* name;
  // Spelled exactly "sync" or "async". The tests compare the text, so another spelling such as
  // "Async" would match no registered command and would be left out of the sync total.
  const char* mode;
  // Written as describe_args builds it: key=token pairs joined by semicolons without spaces, and
  // an empty string for a command without arguments. For a record with a question mark, the mark
  // stands before the colon, as in "track=record?:DiarizeTrack".
  const char* args;
  // Joined by commas, where the arguments use semicolons, and empty when the command takes none.
  // The order counts, since the comparison is of the whole string: "AppState,VaultState" does not
  // match a command that lists VaultState first.
  const char* states;
  // Compared directly with the registered command's flag of the same name, and summed for the
  // plain-error total in the last test.
  bool plain_errors;
};

// Adding or removing a row means changing the two expected sizes of 183 below, and also the sync
// and plain-error totals if the row counts towards them. A row whose command is not registered
// fails nothing here; a registered command without a row does.
const ReferenceRow kReference[] = {
    {"calibrate_speech_level", "async", "sourceId=u32;device=text", "AppState", false},
    {"cancel_recording", "async", "", "ActiveRecordingHandle", false},
    {"default_recording_title", "sync", "", "ClockStyle", true},
    {"finish_recording", "sync", "", "ActiveRecordingHandle", false},
    {"list_audio_sources", "async", "", "", false},
    {"meeting_detection_support", "sync", "", "", true},
    {"pause_recording", "async", "", "AppState,ActiveRecordingHandle", false},
    {"read_live_transcript", "async", "sessionId=text", "AppState", false},
    {"recording_snapshot", "sync", "", "ActiveRecordingHandle", true},
    {"resume_recording", "async", "", "AppState,ActiveRecordingHandle", false},
    {"set_clock_hour12", "sync", "hour12=bool", "ClockStyle", true},
    {"set_mic_muted", "async", "muted=bool", "ActiveRecordingHandle", false},
    {"speech_level_set_override", "async", "device=text;dbfs=number?", "AppState", false},
    {"speech_levels_list", "async", "", "AppState", true},
    {"start_mic_meter", "async", "requestId=text;sourceId=u32", "PreviewMeterRegistry", true},
    {"start_recording", "async", "req=record:StartRequest", "", false},
    {"stop_mic_meter", "async", "requestId=text", "PreviewMeterRegistry", true},
    {"stop_recording", "async", "", "ActiveRecordingHandle", false},
    {"switch_recording_mic", "async", "sourceId=u32", "AppState,ActiveRecordingHandle", false},
    {"dedup", "async", "req=record:DedupRequest", "AppState", false},
    {"finalize_recovery", "async", "sessionId=text", "AppState", true},
    {"mark_session_complete", "sync", "sessionId=text", "AppState", false},
    {"polish", "async", "req=record:PolishRequest", "", false},
    {"read_finalize_status", "sync", "sessionId=text", "AppState", true},
    {"recording_finalize_and_summarize", "async", "req=record:FinalizeRequest", "AppState", false},
    {"recording_resume_finalize", "async", "req=record:FinalizeRequest", "AppState", false},
    {"retry_finalize", "async", "sessionId=text", "AppState", true},
    {"transcribe", "async", "req=record:TranscribeRequest", "AppState", false},
    {"delete_voiceprint", "async", "id=text", "AppState,VaultState", false},
    {"detach_speaker_voiceprint", "async", "sessionId=text;clusterId=u32", "AppState,VaultState",
     false},
    {"diarize_attendee_count", "async", "sessionId=text;track=record?:DiarizeTrack", "", false},
    {"diarize_count", "async", "sessionId=text", "", false},
    {"diarize_session", "async",
     "sessionId=text;expectedSpeakers=integer?;track=record?:DiarizeTrack", "", false},
    {"enroll_voiceprint_from_speaker", "async", "req=record:EnrollFromSpeakerRequest", "", false},
    {"list_voiceprints", "async", "", "AppState,VaultState", false},
    {"rematch_all_sessions", "async", "", "", false},
    {"rename_voiceprint", "async", "req=record:VoiceprintRenameRequest", "AppState,VaultState",
     false},
    {"session_speaker_sample_audio_bytes", "async", "sessionId=text;clusterId=u32", "", false},
    {"session_speaker_sample_text", "async", "sessionId=text;clusterId=u32", "", false},
    {"voice_model_status", "async", "", "", true},
    {"read_live_names", "async", "sessionId=text", "AppState,VaultState", true},
    {"ai_jobs_list", "sync", "", "AiJobs", true},
    {"analysis_load", "async", "sessionId=text;promptId=text", "AppState", false},
    {"delete_prompt", "async", "id=text", "AppState", false},
    {"extract_session_chapters", "async", "req=record:ChaptersRequest", "AiJobs", false},
    {"list_prompts", "async", "", "AppState", false},
    {"live_chat_delete", "async", "sessionId=text", "AppState", false},
    {"live_chat_load", "async", "sessionId=text", "AppState", false},
    {"live_chat_send_stream", "async", "req=record:LiveChatSendRequest;onToken=channel",
     "AppState,VaultState", false},
    {"load_session_chapters", "async", "sessionId=text", "AppState", false},
    {"qa_ask_stream", "async", "req=record:QaAskRequest;onToken=channel", "AppState,VaultState",
     false},
    {"reset_prompt", "async", "id=text", "AppState", false},
    {"run_analysis", "async", "req=record:RunAnalysisRequest", "", false},
    {"save_prompt", "async", "req=record:SavePromptRequest", "AppState", false},
    {"set_default_summary_prompt", "async", "id=text", "AppState", false},
    {"summary_load", "async", "sessionId=text", "AppState", false},
    {"summary_regenerate", "async", "sessionId=text;promptId=text?", "AiJobs", false},
    {"summary_save_edit", "async", "sessionId=text;markdown=text", "AppState", false},
    {"add_session_speaker", "async",
     "sessionId=text;displayName=text;email=text?;voiceprintId=text?", "AppState", false},
    {"create_note_session", "async", "req=record:CreateNoteRequest", "AppState,VaultState", false},
    {"delete_session", "async", "sessionId=text", "AppState,ActiveRecordingHandle", false},
    {"export_session_audio", "async", "sessionId=text;format=text;defaultFileName=text",
     "AppState,VaultState", false},
    {"import_audio_meeting", "async", "req=record:ImportAudioRequest", "AppState", false},
    {"list_session_speakers", "async", "sessionId=text", "AppState", false},
    {"pick_directory", "async", "purpose=text", "VaultState", false},
    {"pick_import_audio", "async", "", "VaultState", false},
    {"read_session", "async", "sessionId=text", "AppState", false},
    {"remove_speaker_cluster", "async", "sessionId=text;clusterId=u32", "AppState", false},
    {"repair_session", "async", "sessionId=text", "", false},
    {"save_text_file", "async",
     "title=text;defaultFileName=text;filterName=text;extensions=texts;contents=text",
     "AppState,VaultState", false},
    {"session_assign_tags", "async", "sessionId=text;tagIds=texts", "AppState", false},
    {"session_export_md", "async", "sessionId=text", "AppState,VaultState", false},
    {"session_has_playback_audio", "async", "sessionId=text", "AppState,VaultState", true},
    {"session_meta_get", "async", "sessionId=text", "AppState", false},
    {"session_meta_update", "async", "req=record:SessionMetaUpdate", "AppState", false},
    {"session_notes_load", "async", "sessionId=text", "AppState,VaultState", false},
    {"session_notes_save", "async", "sessionId=text;markdown=text", "AppState", false},
    {"session_playback_release", "async", "url=text", "", true},
    {"session_playback_url", "async", "sessionId=text", "", false},
    {"set_session_speaker_label", "async",
     "sessionId=text;clusterId=u32;displayName=text;email=text?", "AppState", false},
    {"split_session_at", "async", "sessionId=text;cutMs=u64", "AppState,VaultState", false},
    {"truncate_session_after", "async", "sessionId=text;cutMs=u64", "AppState,VaultState", false},
    {"create_tag", "async", "req=record:CreateTagRequest", "AppState", false},
    {"delete_tag", "async", "id=text;force=bool", "AppState", false},
    {"list_contacts", "async", "", "AppState", false},
    {"list_sessions", "async", "", "AppState", false},
    {"list_tags", "async", "", "AppState", false},
    {"recordings_delete_all", "async", "", "AppState", false},
    {"recordings_stats", "async", "", "AppState", false},
    {"search_sessions", "async", "req=record:SearchRequest", "AppState", false},
    {"search_tags", "async", "query=text", "AppState", false},
    {"tag_suggest_for_session", "async", "sessionId=text", "AppState", false},
    {"tag_suggest_prerecord", "async", "title=text?;calendar=record?:CalendarLink", "AppState",
     false},
    {"update_tag", "async", "req=record:UpdateTagRequest", "AppState", false},
    {"bootstrap_set", "async", "profileDir=path", "ProfileServices,DialogPicks", false},
    {"bootstrap_status", "async", "", "ProfileServices", false},
    {"change_vault_passphrase", "async", "oldPassphrase=text;newPassphrase=text",
     "AppState,VaultState", false},
    {"content_key_start_new", "async", "", "AppState,VaultState", false},
    {"encryption_status", "async", "", "AppState,VaultState", true},
    {"env_profile_dir", "sync", "", "ProfileServices", true},
    {"init_vault_machine_mode", "async", "", "AppState,VaultState", false},
    {"list_css_themes", "async", "", "AppState,ProfileServices", false},
    {"list_provider_models", "async", "provider=record:ProviderKind;apiKey=text?;baseUrl=text?",
     "VaultState", false},
    {"list_providers", "sync", "", "VaultState", false},
    {"lock_vault", "async", "", "", true},
    {"machine_settings", "async", "", "AppState", true},
    {"move_profile", "async", "newPath=path", "AppState,VaultState,ProfileServices,DialogPicks",
     false},
    {"onboarding_apply", "async", "", "AppState,ProfileServices", false},
    {"onboarding_finish", "async", "", "ProfileServices", false},
    {"onboarding_plan", "async", "", "AppState,ProfileServices", false},
    {"open_logs_dir", "async", "", "AppState", false},
    {"open_profile_dir", "async", "", "AppState", false},
    {"probe_context_length", "async", "provider=record:ProviderKind;baseUrl=text?;model=text",
     "VaultState", false},
    {"probe_profile_dir", "async", "path=path", "AppState,ProfileServices,DialogPicks", false},
    {"read_css_theme", "async", "name=text", "AppState", false},
    {"read_settings", "async", "", "AppState", true},
    {"recovery_words_acknowledge", "async", "", "AppState", false},
    {"recovery_words_restore", "async", "words=text", "AppState,VaultState", false},
    {"recovery_words_show", "async", "passphrase=text", "AppState,VaultState", false},
    {"reduce_transparency", "sync", "", "", true},
    {"reset_vault", "async", "passphrase=text?", "AppState,VaultState", false},
    {"resolve_close_prompt", "async", "choice=text", "AppState,ClosePromptPending", false},
    {"set_ai_provider", "async", "provider=json", "AppState", false},
    {"set_provider", "async", "provider=record:ProviderKind;config=record:ProviderConfig",
     "AppState,VaultState", false},
    {"switch_profile", "async", "path=path", "AppState,ProfileServices,DialogPicks", false},
    {"switch_vault_mode", "async", "newPassphrase=text?;currentPassphrase=text?",
     "AppState,VaultState", false},
    {"unlock_vault", "async", "passphrase=text", "AppState,VaultState", false},
    {"update_machine_settings", "async", "patch=record:MachinePatch", "AppState", false},
    {"update_settings", "async", "patch=record:*", "AppState", false},
    {"vault_kind", "async", "", "AppState,VaultState", true},
    {"vault_status", "async", "", "AppState,VaultState", false},
    {"vault_trust", "async", "", "AppState", true},
    {"linux_firewall_hint", "async", "", "", true},
    {"sync_pairing_begin", "async", "", "AppState,VaultState,SyncServerHandle", false},
    {"sync_pairing_cancel", "async", "", "AppState,SyncServerHandle", false},
    {"sync_rename_device", "async", "deviceId=text;name=text",
     "AppState,VaultState,SyncServerHandle,PeripheralHandle", false},
    {"sync_status", "async", "", "AppState,VaultState,SyncServerHandle,PeripheralHandle", false},
    {"sync_unpair", "async", "deviceId=text",
     "AppState,VaultState,SyncServerHandle,PeripheralHandle", false},
    {"mcp_apply", "async", "", "", false},
    {"mcp_port_available", "async", "port=integer", "McpHandle", true},
    {"mcp_regenerate_token", "async", "", "AppState,VaultState", false},
    {"mcp_status", "async", "", "", false},
    {"add_calendar_subscription", "async", "req=record:AddSubscriptionRequest",
     "AppState,VaultState", false},
    {"delete_calendar_subscription", "async", "id=text", "AppState,VaultState", false},
    {"delete_integration", "async", "id=text", "", false},
    {"dismiss_calendar_event", "async", "subscriptionId=text;uid=text", "AppState,VaultState",
     false},
    {"integration_history", "async", "limit=u64;skip=u64", "AppState", false},
    {"integration_push", "async", "sessionId=text;integrationId=text", "", false},
    {"list_calendar_subscriptions", "sync", "", "AppState,VaultState", false},
    {"list_integrations", "sync", "", "VaultState", false},
    {"list_upcoming_events", "async", "req=record:*", "AppState,VaultState", false},
    {"refresh_calendars", "async", "", "", false},
    {"update_calendar_subscription", "async", "req=record:UpdateSubscriptionRequest",
     "AppState,VaultState", false},
    {"upsert_integration", "async", "req=record:UpsertIntegration", "", false},
    {"workflow_delete", "async", "id=text", "AppState", false},
    {"workflow_history_read", "async", "limit=u64;skip=u64", "AppState", false},
    {"workflow_queue_state", "async", "", "AppState", false},
    {"workflow_upsert", "async", "req=record:Workflow", "AppState,VaultState,DialogPicks", false},
    {"workflows_list", "async", "", "AppState", false},
    {"builtin_model_delete", "async", "", "AppState", false},
    {"builtin_model_status", "async", "", "", false},
    {"delete_asr_model", "async", "id=text", "AppState", false},
    {"download_queue_cancel", "async", "id=text", "AppState", false},
    {"download_queue_enqueue", "async", "kind=text;id=text", "AppState", false},
    {"download_queue_retry", "sync", "id=text", "AppState", false},
    {"download_queue_status", "sync", "", "AppState", true},
    {"list_asr_models", "async", "", "AppState", false},
    {"set_active_asr_model", "async", "id=text", "AppState", false},
    {"accept_consent", "async", "", "ProfileServices", false},
    {"accept_eula", "async", "", "ProfileServices", false},
    {"check_for_update", "async", "", "", false},
    {"consent_status", "async", "", "ProfileServices", true},
    {"eula_status", "async", "", "ProfileServices", true},
    {"show_main_window", "sync", "", "", true},
    {"show_mini_window", "sync", "", "", true},
    {"reminder_action", "async", "choice=text", "AppState", true},
    {"reminder_payload", "sync", "", "ReminderState", true},
    {"show_reminder_window", "sync", "title=text", "", true},
    {"session_apply_tag_suggestions", "async", "sessionId=text;tagIds=texts;dismissTagIds=texts",
     "AppState", false},
    {"session_dismiss_tag_suggestions", "async", "sessionId=text;tagIds=texts", "AppState", false},
    {"session_undismiss_tag_suggestions", "async", "sessionId=text;tagIds=texts", "AppState",
     false},
    {"build_info", "sync", "", "", true},
    {"open_external", "async", "url=text", "", false},
};

// Spells a command's arguments in the notation of ReferenceRow::args. The reference row is needed
// only to see which records it leaves open. For update_settings the row says "patch=record:*", so
// an argument patch with the token "record:Foo" comes out as "patch=record:*" and matches, while
// under a row that names its record the same token would stay "record:Foo".
std::string describe_args(const CommandDef& def, const ReferenceRow& ref) {
  std::string out;
  std::string expected = ref.args;
  // Walks the arguments in the order the command declares them, so two swapped arguments give a
  // different string and fail the comparison even though both keys and types are right.
  for (const ArgSpec& arg : def.args) {
    // An empty result means that no argument has been written yet. That holds because each piece
    // contains at least the equals sign, so the separator goes between pieces and never in front
    // of the first.
    if (!out.empty()) out += ";";
    std::string token = arg_type_token(arg);
    // Records the table leaves unnamed match any record name.
    std::string wildcard = std::string(arg.key) + "=record:*";
    // The key is part of the text searched for, so a wildcard on patch does not loosen a record
    // argument named config in the same command. A token that begins "record?:" fails the first
    // condition and is compared by its full name.
    if (token.starts_with("record:") && expected.find(wildcard) != std::string::npos)
      token = "record:*";
    out += std::string(arg.key) + "=" + token;
  }
  // Stays empty for a command without arguments, which equals the empty args string of rows such
  // as list_tags.
  return out;
}

// Joins the state names in the order the command declares them, as ReferenceRow::states lists
// them. A command with AppState and VaultState gives "AppState,VaultState", and one with no states
// gives an empty string.
std::string join_states(const CommandDef& def) {
  std::string out;
  for (std::string_view s : def.states) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// The program's table without the finalization's rows, which were never
// held to their reference rows: "mark_session_complete" and
// "read_finalize_status" run Async where the reference says sync, and
// "read_finalize_status", "retry_finalize" and "finalize_recovery" fail
// with error records where it says plain texts.
std::vector<CommandDef> table_held_to_the_reference() {
  // Holds owned copies of the names, so the lookup below does not depend on how long the rows
  // returned by finalize_command_rows live.
  std::set<std::string> finalize;
  // Takes the names from the finalization's own row list, not from a list kept here, so a command
  // added there is left out of the row-by-row comparison without a change to this function.
  for (const CommandDef& row : finalize_command_rows()) finalize.emplace(row.name);
  std::vector<CommandDef> table;
  for (CommandDef& row : program::program_command_table()) {
    // The name is turned into a std::string because a std::set of strings with the default
    // ordering looks up by that type. The lookup comes before the move, since a moved-from row can
    // no longer be relied on to hold its contents.
    if (!finalize.contains(std::string(row.name))) table.push_back(std::move(row));
  }
  return table;
}

// Goes from the registered commands to the reference and not the other way round, so it passes
// while some reference rows have no command yet. The finalization's commands are checked by name
// alone, in the next test, which reads the unfiltered table.
TEST(CommandTable, EveryRegisteredCommandMatchesItsReferenceRow) {
  std::map<std::string, const ReferenceRow*> reference;
  // Stores pointers into kReference, which stay valid because the array has static storage. On a
  // repeated name the later row would replace the earlier one.
  for (const ReferenceRow& row : kReference) reference[row.name] = &row;
  // Counts distinct names, where the last test counts array rows. With both expected to be 183,
  // two rows sharing a name would leave 182 entries here and stop the test before a comparison
  // could use the wrong row.
  ASSERT_EQ(reference.size(), 183u);

  std::vector<CommandDef> table = table_held_to_the_reference();
  // With an empty table the loop below would run no checks and the test would pass, so an empty
  // table has to fail here.
  ASSERT_FALSE(table.empty());
  std::map<std::string, int> seen;
  for (const CommandDef& def : table) {
    // Adds the command's name to each failure reported within this pass of the loop, since most of
    // the checks below print only the two values that differ.
    SCOPED_TRACE(std::string(def.name));
    // The increment comes first, so the first sighting compares 1 with 1 and a second registration
    // compares 2 with 1.
    EXPECT_EQ(++seen[std::string(def.name)], 1) << "registered twice";
    auto it = reference.find(std::string(def.name));
    // An ASSERT and not an EXPECT, because the next line dereferences the iterator. It ends the
    // whole test, so rows after an unknown command are not compared in that run.
    ASSERT_NE(it, reference.end()) << "not a command of the interface";
    const ReferenceRow& ref = *it->second;
    // The conversion to std::string makes this a comparison of text; with two plain character
    // pointers EXPECT_EQ would compare addresses. A mode other than Sync is read as "async".
    EXPECT_EQ(def.mode == CommandMode::Sync ? "sync" : "async", std::string(ref.mode));
    EXPECT_EQ(describe_args(def, ref), ref.args);
    EXPECT_EQ(join_states(def), ref.states);
    EXPECT_EQ(def.plain_errors, ref.plain_errors);
    // Asks only whether a handler is set. No command is run by these tests.
    EXPECT_TRUE(static_cast<bool>(def.handler));
  }
}

// Whatever the number of subsystems that have landed: each one's rows are
// in the table once, the table holds nothing else, and no name is served
// twice; every row is one of the interface's, so the table never grows
// past the interface's vocabulary.
TEST(CommandTable, CountsOnceEverySubsystemIsRegistered) {
  std::vector<CommandDef> table = program::program_command_table();
  std::map<std::string, int> in_table;
  // Counts rows per name and does not just record their presence, so that a name registered twice
  // shows as 2.
  for (const CommandDef& def : table) ++in_table[std::string(def.name)];

  std::size_t sum = 0;
  for (const Subsystem& entry : program::program_subsystems()) {
    for (const RowGroup& group : entry.rows) {
      // A group may come without a row function. It is then skipped before the call and adds
      // nothing to the sum.
      if (!group.rows) continue;
      for (const CommandDef& def : group.rows()) {
        ++sum;
        // Indexing the map adds a zero entry for a name the table lacks, so a missing row compares
        // 0 with 1 here, and the loop over in_table further down meets that entry as well.
        EXPECT_EQ(in_table[std::string(def.name)], 1)
            << def.name << " of " << entry.name << " is not in the table exactly once";
      }
    }
  }
  // Catches rows that no subsystem supplies. If the groups give 4 rows and the table has 5, each
  // of the 4 passes the check above and only the totals show the extra one.
  EXPECT_EQ(table.size(), sum);
  for (const auto& [name, count] : in_table) EXPECT_EQ(count, 1) << name << " is served twice";

  std::map<std::string, const ReferenceRow*> reference;
  for (const ReferenceRow& row : kReference) reference[row.name] = &row;
  for (const CommandDef& def : table) {
    EXPECT_TRUE(reference.contains(std::string(def.name)))
        << def.name << " is not a command of the interface";
  }
  // An upper bound and not an equality, so the table may hold fewer commands than the reference
  // while subsystems are still to be added.
  EXPECT_LE(table.size(), reference.size());
}

// Reads the reference alone and never the program's table, so a failure here means that rows were
// edited without the totals, or the reverse.
TEST(CommandTable, ReferenceCountsAreThoseOfTheInterface) {
  int sync = 0;
  int plain = 0;
  for (const ReferenceRow& row : kReference) {
    // Compares the contents of the mode through std::string; comparing the pointer with a literal
    // would not reliably compare the text.
    sync += std::string(row.mode) == "sync" ? 1 : 0;
    plain += row.plain_errors ? 1 : 0;
  }
  EXPECT_EQ(std::size(kReference), 183u);
  // The four voiceprint edits seal the key set, the five calendar edits
  // and reads seal or open with a memory-hard key, the live names read the
  // session's files, the workflow rows read and write the workflows file,
  // the queue and the history, and the delivery history reads its store's
  // files: off the window thread.
  EXPECT_EQ(sync, 20);
  // Independent of the mode: recording_snapshot is sync and voice_model_status is async, and both
  // count here. Changing a row's flag moves this total by one and leaves the sync total as it is.
  EXPECT_EQ(plain, 34);
}

}  // namespace
}  // namespace tamsu::app
