// The window tests' additions: WebDriver may drive the windows, and a page
// may ask the core for what a test needs to see or set up. None of this is
// in the shipped program.
#include "tamsu/shell/automation.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "extensions.hpp"
#include "tamsu/app/app_error.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/syncsafe/write_faults.hpp"

namespace tamsu::program {
namespace {

using app::ArgType;
using app::CommandContext;
using app::CommandDef;
using app::CommandMode;
using app::CommandResult;
using app::JsonText;

// Lets a test drive the core's event path end to end: the page asks, a task
// of the runtime emits, as real core code would.
CommandDef automation_emit_row() {
  return CommandDef{
      .name = "automation_emit",
      .mode = CommandMode::Async,
      .args = {{"event", ArgType::Text},
               {"payload", ArgType::Json},
               {"target", ArgType::OptionalText}},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        std::string payload = json::write_json_compact(ctx.json("payload"));
        const std::string* target = ctx.optional_text("target");
        auto sent = target != nullptr ? ctx.shell().emit_to(*target, ctx.text("event"), payload)
                                      : ctx.shell().emit_all(ctx.text("event"), payload);
        if (!sent) return std::unexpected(sent.error().message);
        return JsonText{"null"};
      },
  };
}

// Sends each of `messages` through the page's channel, then answers how many
// went, as a streaming command does.
CommandDef automation_echo_row() {
  return CommandDef{
      .name = "automation_echo",
      .mode = CommandMode::Async,
      .args = {{"messages", ArgType::Json}, {"onToken", ArgType::Channel}},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const json::JsonValue::List* messages = ctx.json("messages").as_list();
        if (messages == nullptr) return std::unexpected(std::string("messages must be a list"));
        for (const json::JsonValue& message : *messages) {
          if (auto sent = ctx.channel("onToken").send(app::to_json_text(message)); !sent) {
            return std::unexpected(sent.error().message);
          }
        }
        return JsonText{std::to_string(messages->size())};
      },
  };
}

// The names of the program's own command table, in table order.
CommandDef automation_commands_row(std::span<const CommandDef> table) {
  json::JsonValue::List names;
  for (const CommandDef& row : table) names.emplace_back(std::string(row.name));
  std::string text = json::write_json_compact(json::JsonValue(std::move(names)));
  return CommandDef{
      .name = "automation_commands",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {},
      .plain_errors = true,
      .handler = [text](CommandContext&) -> CommandResult { return JsonText{text}; },
  };
}

// Stands in for unlocking the vault: the profile gets a content key, held
// in memory and active, as an opened vault leaves it.
CommandDef automation_hold_content_key_row() {
  return CommandDef{
      .name = "automation_hold_content_key",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const std::filesystem::path profile = ctx.state<profile::AppState>()->profile_dir();
        sealfile::SealingState& sealing = sealfile::sealing_state();
        sealing.set_sealing_profile(profile, "content.automation.active");
        sealfile::ContentKeyPair pair = sealfile::new_content_key_pair();
        std::ofstream(profile / ("content." + sealfile::content_key_id(pair.public_key) + ".pub"))
            << common::base64_encode(pair.public_key.bytes) << "\n";
        if (!sealing.hold_content_key(pair.secret.clone()))
          return std::unexpected(std::string("the key is held already"));
        sealing.set_active_content_key(pair.public_key);
        return JsonText{"null"};
      },
  };
}

// Makes capture's writer hang, as on a disk that stops answering: the writes
// into the recording's track files (mic.wav, system.wav) of the profile's
// sessions. {"ms": n} holds each such write up to n ms or until the next
// call; 0 lets them go on.
CommandDef automation_stall_writes_row() {
  return CommandDef{
      .name = "automation_stall_writes",
      .mode = CommandMode::Sync,
      .args = {{"ms", ArgType::U64}},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        static std::mutex mutex;
        static std::unique_ptr<syncsafe::testing::AppendFaults> disk;
        const std::uint64_t ms = ctx.u64("ms");
        std::lock_guard lock(mutex);
        if (!disk) {
          disk = std::make_unique<syncsafe::testing::AppendFaults>(
              ctx.state<profile::AppState>()->profile_dir() / "sessions",
              std::vector<std::string>{"mic.wav", "system.wav"});
        }
        disk->release();
        if (ms > 0) disk->stall_for(std::chrono::milliseconds(ms));
        return JsonText{"null"};
      },
  };
}

// What a session's tracks hold, read back with the program's key: per chunk
// the manifest's `audio_samples`, each track's samples in its file, and its
// longest run of zeros. {"sessionId": "..."}.
CommandDef automation_session_audio_row() {
  return CommandDef{
      .name = "automation_session_audio",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        auto found = app::session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(),
                                             ctx.text("sessionId"));
        if (!found) return std::unexpected(app::fmt_app_error(found.error()));
        const std::filesystem::path& folder = *found;
        auto loaded = recording::load_session_manifest(folder);
        if (!loaded) return std::unexpected(loaded.error().to_string());
        json::JsonValue::List chunks;
        for (const records::ChunkManifest& chunk : loaded->manifest.chunks) {
          json::JsonValue::Object row;
          row.emplace("index", json::JsonValue(std::uint64_t{chunk.index}));
          row.emplace("audio_samples", json::JsonValue(chunk.audio_samples.value_or(0)));
          for (const auto& [track, relative] :
               {std::pair{"mic", chunk.mic_wav_relative}, {"system", chunk.system_wav_relative}}) {
            auto read = sealfile::testing::read_session_track(folder / relative);
            if (!read) return std::unexpected(std::string(track) + ": " + read.error());
            std::uint64_t longest = 0;
            std::uint64_t run = 0;
            for (const std::int16_t sample : read->samples) {
              run = sample == 0 ? run + 1 : 0;
              longest = std::max(longest, run);
            }
            row.emplace(std::string(track) + "_samples",
                        json::JsonValue(std::uint64_t{read->samples.size()}));
            row.emplace(std::string(track) + "_longest_zero_run", json::JsonValue(longest));
          }
          chunks.emplace_back(std::move(row));
        }
        return JsonText{json::write_json_compact(json::JsonValue(std::move(chunks)))};
      },
  };
}

// The finalization's last stage alone: the session's "meeting.opus" built
// from its chunks, sealed as the program seals every file of a session, so
// a test can play a recording without a speech model.
CommandDef automation_compress_session_row() {
  return CommandDef{
      .name = "automation_compress_session",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        auto folder = app::session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(),
                                              ctx.text("sessionId"));
        if (!folder) return std::unexpected(app::fmt_app_error(folder.error()));
        auto manifest = recording::load_session_manifest(*folder);
        if (!manifest) return std::unexpected(manifest.error().to_string());
        auto bytes = recording::build_meeting_opus(*folder, manifest->manifest, 24);
        if (!bytes) return std::unexpected(bytes.error().to_string());
        return JsonText{std::to_string(*bytes)};
      },
  };
}

}  // namespace

namespace {

std::string text_member(const json::JsonValue& object, std::string_view key) {
  const json::JsonValue* value = object.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

// The catalogue a window test serves from its loopback server:
// {"ca_file", "whisper_base_url", "transducer_base_url", "llm_base_url",
// "retry_delay_ms", "models": [{"id", "display_name", "kind": "whisper" |
// "nemotron" | "llm" | "set", "install_folder", "files": [{"name", "sha256",
// "size_bytes", "source"}]}], "hub_base_url"}; an "llm" row is the built-in
// model's, a "set" row one of the voice or search models (fetched from
// "hub_base_url"); "retry_delay_ms" shortens the wait
// between a failing download's attempts. Null when the variable is unset or
// the file does not read.
std::shared_ptr<const models::Catalogue> test_model_catalogue() {
  const char* path = std::getenv("TAMSU_TEST_MODEL_CATALOGUE");
  if (path == nullptr || path[0] == '\0') return nullptr;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = json::parse_json(text);
  if (!parsed || parsed->as_object() == nullptr) {
    TAMSU_WARN("tamsu::program", "test model catalogue unreadable");
    return nullptr;
  }
  auto catalogue = std::make_shared<models::Catalogue>();
  catalogue->whisper_base_url = text_member(*parsed, "whisper_base_url");
  catalogue->transducer_base_url = text_member(*parsed, "transducer_base_url");
  catalogue->llm_base_url = text_member(*parsed, "llm_base_url");
  catalogue->hub_base_url = text_member(*parsed, "hub_base_url");
  if (auto ca = text_member(*parsed, "ca_file"); !ca.empty()) catalogue->ca_file = ca;
  if (const json::JsonValue* delay = parsed->find("retry_delay_ms"); delay != nullptr) {
    if (auto ms = delay->as_u64()) catalogue->retry_delay = std::chrono::milliseconds(*ms);
  }
  const json::JsonValue* rows = parsed->find("models");
  if (rows != nullptr && rows->as_list() != nullptr) {
    for (const json::JsonValue& row : *rows->as_list()) {
      models::ModelRegistryEntry entry;
      entry.id = text_member(row, "id");
      entry.display_name = text_member(row, "display_name");
      const std::string kind = text_member(row, "kind");
      entry.kind = kind == "nemotron" ? models::ModelKind::Directory
                   : kind == "llm"    ? models::ModelKind::LanguageModel
                   : kind == "set"    ? models::ModelKind::FileSet
                                      : models::ModelKind::SingleFile;
      entry.install_folder = text_member(row, "install_folder");
      const json::JsonValue* files = row.find("files");
      if (files != nullptr && files->as_list() != nullptr) {
        for (const json::JsonValue& file : *files->as_list()) {
          const json::JsonValue* size = file.find("size_bytes");
          models::ModelFile model_file{text_member(file, "name"), text_member(file, "sha256"),
                                       size != nullptr ? size->as_u64().value_or(0) : 0,
                                       text_member(file, "source")};
          entry.size_bytes += model_file.size_bytes;
          entry.files.push_back(std::move(model_file));
        }
      }
      auto& table = entry.kind == models::ModelKind::LanguageModel ? catalogue->llm
                    : entry.kind == models::ModelKind::FileSet     ? catalogue->sets
                                                                   : catalogue->models;
      table.push_back(std::move(entry));
    }
  }
  return catalogue;
}

// A setting of the environment that must be a whole number; none when it
// is unset or is not one.
std::optional<unsigned> whole_number_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  unsigned number = 0;
  const std::string_view text(value);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

Extensions program_extensions(std::span<const CommandDef> table) {
  Extensions extensions;
  extensions.automation = shell::webdriver_automation();
  extensions.rows.push_back(automation_commands_row(table));
  extensions.rows.push_back(automation_emit_row());
  extensions.rows.push_back(automation_echo_row());
  extensions.rows.push_back(automation_hold_content_key_row());
  extensions.rows.push_back(automation_stall_writes_row());
  extensions.rows.push_back(automation_session_audio_row());
  extensions.rows.push_back(automation_compress_session_row());
  extensions.model_catalogue = test_model_catalogue();
  // Any program may be named here, so only this build reads it.
  if (const char* worker = std::getenv("TAMSU_LLM_BIN"); worker != nullptr && worker[0] != '\0') {
    TAMSU_WARN("tamsu::program", "the built-in model's worker is {} (TAMSU_LLM_BIN)", worker);
    extensions.builtin_worker = std::filesystem::path(worker);
  }
  // Tests run the real worker on machines without a graphics card.
  if (const char* on_cpu = std::getenv("TAMSU_LLM_ON_CPU");
      on_cpu != nullptr && std::string_view(on_cpu) == "1") {
    TAMSU_WARN("tamsu::program", "the built-in model runs on the processor (TAMSU_LLM_ON_CPU)");
    extensions.builtin_on_cpu = true;
  }
  // Tests see the worker end without waiting five minutes for it.
  if (auto idle = whole_number_setting("TAMSU_LLM_IDLE_SECONDS"); idle && *idle > 0) {
    TAMSU_WARN("tamsu::program",
               "the built-in model's worker ends after {} s unused (TAMSU_LLM_IDLE_SECONDS)",
               *idle);
    extensions.builtin_idle = std::chrono::seconds(*idle);
  }
  // Window tests run phones against a port of their own.
  if (auto port = whole_number_setting("TAMSU_TEST_SYNC_PORT"); port && *port <= 65535) {
    extensions.sync_port = static_cast<std::uint16_t>(*port);
  }
  return extensions;
}

}  // namespace tamsu::program
