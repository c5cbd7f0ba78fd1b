// The program's orders, which the core's start-up runs without naming any
// subsystem: the state objects in the order they are registered, the
// set-up steps, the exit steps and the places of the command table's groups
// of rows. A subsystem that needs a step of its own adds its place here.
#pragma once

#include <string_view>

#include "tamsu/app/subsystem.hpp"

namespace tamsu::program {

// The state objects in the order they are registered: those of the
// start-up sequence, those of set-up, then the core's own. Objects not
// named here follow in entry order.
inline constexpr std::string_view kStateOrder[] = {
    "AppState",
    "ActiveRecordingHandle",
    "VaultState",
    "AiJobs",
    "DialogPicks",
    "ClockStyle",
    "ReminderState",
    "ClosePromptPending",
    "McpHandle",
    "SyncServerHandle",
    "PeripheralHandle",
    "SleepWatchHandle",
    "TopologyHubHandle",
    "WorkflowEngineHandle",
    "AudioSources",
    "RecordingServices",
    "HotkeyStartServices",
    "MeetingDetection",
};

// The set-up steps, in the order they run once the main window exists and
// before the interface's first call is answered. A step no entry fills is
// skipped.
struct SetupStep {
  enum : app::Place {
    PlaybackFolder = 1,
    // The library's cached listing, dropped by every change announcement
    // from here on.
    LibraryIndex,
    SettingsNotifier,
    TrayTooltipListener,
    Tray,
    DownloadQueue,
    SleepWatch,
    TopologyFeed,
    TelemetryLog,
    MeetingDetection,
    MachineModeVault,
    // The library migrations' runner, handed to the vault lifecycle before
    // any opening of the vault runs its steps.
    Migrations,
    OnboardingBackfill,
    RecordHotkey,
    ContentKeyWatch,
    WorkflowEngine,
    // The recovery of interrupted finalizations joins the vault's opened
    // steps, after its content keys and before a vault open by now runs
    // them.
    OrphanRecovery,
    // The integrity sweep, once a run, after the orphan recovery among the
    // vault's opened steps.
    IntegritySweep,
    VaultAlreadyOpen,
    MainWindow,
    HiddenWindows,
  };
};

// What ends the run, in this order, before the background tasks stop.
struct ExitStep {
  enum : app::Place {
    // Waits for a recording start in progress, then stops and flushes the
    // active recording.
    StopRecording = 1,
    // Every finalization is told to stop at its next stage or track, before
    // the phone link's worker is waited for: an import whose finishing
    // waits for another run of its session ends that wait at once.
    CancelFinalizations,
    // The phone link's listener closes; its requests finish on their own,
    // and the import worker is given 5 s.
    PhoneSync,
    // The recovery worker is waited for a bounded time.
    Finalizations,
    // The migration passes stop between sessions; each is given 3 s.
    Migrations,
    // The private playback copies.
    PlaybackCopies,
    // The live speaker-naming and diarization workers.
    LiveWorkers,
    // The assistant endpoint: its listener closes and its requests finish.
    McpServer,
    // Workers that emit through the shell (preview meters): they end before
    // the shell does.
    ShellEmitters,
    // The search model and the session indexes it keeps.
    EmbeddingModel,
  };
};

// Where each group of rows stands in the program's command table, and so in
// `commands.json`, the interface's contract. A new group takes the next
// place before Automation.
struct RowPlace {
  enum : app::Place {
    Core = 1,
    Settings,
    AudioSources,
    Recording,
    Vault,
    Downloads,
    UpdateCheck,
    VaultLifecycle,
    Profile,
    Passes,
    SessionNotes,
    Windows,
    Sessions,
    AudioDevices,
    Finalize,
    Providers,
    SpeechModels,
    BuiltinModel,
    Library,
    Assistant,
    SessionEdits,
    SessionSpeakers,
    Voiceprints,
    LiveSpeakers,
    Integrations,
    Calendar,
    Workflows,
    Mcp,
    Sync,
    Automation = 1000,
  };
};

}  // namespace tamsu::program
