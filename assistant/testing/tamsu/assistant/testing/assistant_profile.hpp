// For the assistant's tests: a profile with a content key held, sessions
// made from a manifest and a transcript (sealed under the profile's
// `sessions`, or plain in a folder outside it), and a context whose
// provider is a keyless local server on a fake provider at 127.0.0.1.
//
//   assistant::testing::AssistantProfile profile;
//   providers_http::testing::FakeProviderServer fake;
//   profile.answer_summaries(fake);
//   auto folder = profile.session("tamsu-1", {.sealed = true});
//   auto summary = assistant::generate_session_summary(profile.context(fake), folder, {...});
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/assistant/context.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::assistant::testing {

// What the fake answers a classic summary, a sectioned one and a chapter
// request, told apart by the schema the request carries.
inline constexpr std::string_view kClassicReply =
    R"({"tldr":"We agreed to ship on Friday.","decisions":["Ship on Friday"]})";
inline constexpr std::string_view kSectionedReply =
    R"({"exec_summary":"All good.","sections":[{"heading":"Plan","bullets":true,"content":["a"]}]})";
inline constexpr std::string_view kChaptersReply =
    R"({"chapters":[{"title":"Kickoff","start_hms":"00:00:05"},{"title":"Release","start_hms":"00:01:00","summary":"When to ship."}]})";
inline constexpr std::string_view kTranscript =
    "[00:00:05] Dana: Let us start with the release.\n"
    "[00:01:00] Sam: We ship on Friday.\n";

struct SessionSpec {
  bool sealed = true;
  std::optional<std::string> transcript = std::string(kTranscript);
  std::optional<std::string> title = std::string("Weekly sync");
  std::vector<records::Attendee> attendees = {};
  std::vector<std::string> tag_ids = {};
};

inline SessionSpec with_transcript(std::optional<std::string> transcript) {
  SessionSpec spec;
  spec.transcript = std::move(transcript);
  return spec;
}

class AssistantProfile {
 public:
  AssistantProfile() {
    profile::AppState::Options options;
    options.profile_dir = sealed_.root();
    state_ = std::make_shared<profile::AppState>(std::move(options));
  }

  const std::filesystem::path& root() const { return sealed_.root(); }
  profile::AppState& state() { return *state_; }
  const std::shared_ptr<profile::AppState>& shared_state() const { return state_; }

  // A session folder with its manifest and transcript: under `sessions`
  // (its files sealed) or under a folder of another name (plain).
  std::filesystem::path session(const std::string& id, const SessionSpec& spec = {}) {
    std::filesystem::path folder =
        spec.sealed ? sealed_.session(id) : root() / "plain-sessions" / id;
    std::filesystem::create_directories(folder);
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.created_at_unix_seconds = 1700000000;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    manifest.title = spec.title;
    manifest.attendees = spec.attendees;
    manifest.tag_ids = spec.tag_ids;
    write(folder / "manifest.json", records::encode_session_manifest_pretty(manifest).value());
    if (spec.transcript) write(folder / "transcript.md", *spec.transcript);
    return folder;
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    ASSERT_TRUE(
        sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())))
        << path;
  }
  // The plaintext of a session file; "<missing>" when it cannot be read.
  static std::string read(const std::filesystem::path& path) {
    auto bytes = sealfile::read_session_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }
  // The first four bytes as stored: "TSS1" or "TSR1" for a sealed file.
  static std::string head(const std::filesystem::path& path) {
    auto bytes = syncsafe::read_retrying(path);
    if (!bytes) return {};
    return std::string(syncsafe::as_text(*bytes).substr(0, 4));
  }

  // The fake's replies for every kind of request the assistant makes.
  static void answer_summaries(providers_http::testing::FakeProviderServer& fake) {
    fake.set_chat_content_when("start_hms", std::string(kChaptersReply));
    fake.set_chat_content_when("exec_summary", std::string(kSectionedReply));
    fake.set_chat_content(std::string(kClassicReply));
  }

  // The fake's chat answer, `content` as the reply's text, comes once
  // `meanwhile` has run: what the user does while the model is asked.
  static void answer_after(providers_http::testing::FakeProviderServer& fake,
                           std::function<void()> meanwhile, std::string_view content) {
    std::string quoted;
    for (char c : content) {
      if (c == '"') quoted += '\\';
      quoted += c;
    }
    fake.server().route(
        std::string(providers_http::testing::kChatPath),
        [meanwhile = std::move(meanwhile), quoted](const http::testing::RecordedRequest&) {
          meanwhile();
          return http::testing::Reply{
              .headers = {{"content-type", "application/json"}},
              .body = R"({"choices":[{"index":0,"message":{"role":"assistant",)"
                      R"("content":")" +
                      quoted + R"("}}]})"};
        });
  }

  // The user deletes the session while the model is asked.
  static void answer_after_deleting(providers_http::testing::FakeProviderServer& fake,
                                    const std::filesystem::path& folder, std::string_view content) {
    answer_after(
        fake,
        [folder] {
          if (std::filesystem::exists(std::filesystem::symlink_status(folder))) {
            auto lifecycle = sessions::lock_session_lifecycle();
            EXPECT_TRUE(sessions::remove_session_dir(folder.parent_path(), folder));
          }
        },
        content);
  }

  // This machine's provider, configured in the key set the context reads.
  void select(records::ProviderKind kind, records::ProviderConfig config) {
    selected_ = kind;
    keys_.providers[kind] = std::move(config);
  }
  // A keyless local server on the fake, model "m".
  void select_local_server(const providers_http::testing::FakeProviderServer& fake,
                           records::ProviderKind kind = records::ProviderKind::Ollama,
                           std::optional<std::string> model = std::string("m")) {
    records::ProviderConfig config;
    config.base_url = fake.base_url();
    config.model = std::move(model);
    select(kind, std::move(config));
  }
  // The gateway on the fake, with the installation key it trusts.
  void select_gateway(const providers_http::testing::FakeProviderServer& fake) {
    selected_ = records::ProviderKind::TamsuGateway;
    keys_.other_members["install_privkey"] =
        common::base64_encode(providers_http::testing::gateway_test_seed());
    gateway_base_ = fake.base_url("/api/gateway/v1");
  }
  void select_none() { selected_.reset(); }
  void lock_vault() { locked_ = true; }
  std::vector<GuidanceTag>& tags() { return tags_; }

  AssistantContext context() {
    AssistantContext ctx{*state_, sealfile::sealing_state()};
    ctx.resolution.selected_kind = [this] { return selected_; };
    ctx.resolution.read_keys = [this](const auto& read) {
      if (locked_) return false;
      read(keys_);
      return true;
    };
    ctx.resolution.builtin_verdict = []()
        -> std::expected<std::shared_ptr<providers_http::LocalModel>, providers_http::AiError> {
      return std::unexpected(providers_http::AiError::config("no built-in model here"));
    };
    ctx.resolution.install_id = [] { return std::optional<std::string>("install-1"); };
    ctx.resolution.gateway_base_url = gateway_base_;
    ctx.resolution.environment = [](std::string_view) { return std::optional<std::string>(); };
    ctx.clients.gateway.base_url = gateway_base_;
    ctx.clients.environment = ctx.resolution.environment;
    ctx.tags = [this]() -> Result<std::vector<GuidanceTag>> { return tags_; };
    return ctx;
  }

 private:
  sealfile::testing::SealedProfile sealed_;
  std::shared_ptr<profile::AppState> state_;
  std::optional<records::ProviderKind> selected_;
  records::DecryptedKeys keys_;
  std::string gateway_base_;
  bool locked_ = false;
  std::vector<GuidanceTag> tags_;
};

// The fixture of the cases that run on a sealed session and on a plain one
// (the parameter: sealed), with a keyless local server on the fake.
class SealedOrPlainSession : public ::testing::TestWithParam<bool> {
 protected:
  SealedOrPlainSession() {
    AssistantProfile::answer_summaries(fake_);
    profile_.select_local_server(fake_);
  }
  std::filesystem::path session(SessionSpec spec = {}) {
    spec.sealed = GetParam();
    return profile_.session(id_, spec);
  }

  const std::string id_ = "tamsu-1700000000";
  providers_http::testing::FakeProviderServer fake_;
  AssistantProfile profile_;
};

}  // namespace tamsu::assistant::testing
