#include "tamsu/app/sessions/passes.hpp"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_tamsu_llm.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/sessions/session_commands.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

TEST(PassRequests, ObjectAndArrayForms) {
  struct Case {
    const char* command;
    const char* req;
    const char* refusal;  // nullptr: accepted
  };
  // The array rows show that only trailing defaulted fields may be dropped: transcribe accepts
  // ["x", null] because resume has a default, but polish refuses ["x", null] because its third
  // field, model, is optional and still needs its place. In the object form a key may be absent,
  // and an unknown one such as "other" is ignored.
  const Case cases[] = {
      {"transcribe", R"({"session_id":"x"})", nullptr},
      {"transcribe", R"(["x", null])", nullptr},
      {"transcribe", R"(["x", "ggml-base.bin", true])", nullptr},
      {"transcribe", R"({"session_id":"x","model":null})", nullptr},
      {"transcribe", R"(["x"])",
       "invalid length 1, expected struct TranscribeRequest with 3 elements"},
      {"transcribe", R"(["x", null, false, 1])", "expected fewer elements"},
      {"transcribe", R"({"session_id":"x","resume":null})", "expected a boolean"},
      {"transcribe", R"({"model":"m"})", "missing field `session_id`"},
      {"dedup", R"(["x"])", nullptr},
      {"dedup", R"({"session_id":"x","other":1})", nullptr},
      {"dedup", R"(["x", "y"])", "expected fewer elements"},
      {"polish", R"(["x", null, null])", nullptr},
      {"polish", R"({"session_id":"x","provider":"local"})", nullptr},
      {"polish", R"(["x", null])",
       "invalid length 2, expected struct PolishRequest with 3 elements"},
      {"polish", R"({"session_id":"x","provider":"bogus"})", "unknown variant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.req);
    auto value = json::parse_json(c.req);
    ASSERT_TRUE(value);
    std::optional<std::string> error;
    // A string_view compares the characters; == on the const char* itself would compare pointers.
    const std::string_view command = c.command;
    if (command == "transcribe") {
      auto read = transcribe_request_from_value(*value);
      if (!read) error = read.error().to_string();
    } else if (command == "dedup") {
      auto read = dedup_request_from_value(*value);
      if (!read) error = read.error().to_string();
    } else {
      auto read = polish_request_from_value(*value);
      if (!read) error = read.error().to_string();
    }
    // Fails for an unexpected error as well as for an expected one that did not come; the text is
    // matched only in part, below.
    EXPECT_EQ(error.has_value(), c.refusal != nullptr) << error.value_or("");
    if (error && c.refusal) {
      EXPECT_NE(error->find(c.refusal), std::string::npos) << *error;
    }
  }
  const auto polish =
      polish_request_from_value(*json::parse_json(R"({"session_id":"x","provider":"local"})"));
  EXPECT_EQ(polish->provider, records::ProviderKind::Local);
  const auto resumed = transcribe_request_from_value(*json::parse_json(R"(["x", "m", true])"));
  EXPECT_TRUE(resumed->resume);
  EXPECT_EQ(resumed->model, "m");
}

// Puts an AppState over the sealed profile into the shell's states before each test, since the
// commands fetch it from there.
class PassCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = profile_.root();
    shell_.states().manage(std::make_shared<profile::AppState>(std::move(options)));
  }

  // A session: its folder with a manifest, and a transcript.
  void write_transcript(const std::string& id, const std::string& text = "hello there",
                        std::int64_t transcribed_at = 0) {
    records::SessionManifest manifest;
    manifest.session_id = id;
    manifest.sample_rate = 16000;
    manifest.channels = 1;
    auto manifest_text = records::encode_session_manifest_pretty(manifest);
    ASSERT_TRUE(manifest_text);
    ASSERT_TRUE(sealfile::write_session_bytes(
        profile_.session(id) / "manifest.json",
        std::vector<std::uint8_t>(manifest_text->begin(), manifest_text->end())));
    records::SessionTranscript transcript;
    transcript.session_id = id;
    // Tells one transcription of the session from another; the dedup rerun test changes it to
    // stand for a new one.
    transcript.transcribed_at_unix_seconds = transcribed_at;
    records::Segment segment{0, 1000, text, {}, {}, {}, {}};
    transcript.chunks.push_back(
        {1, {{records::TranscriptTrack::Mic, "chunks/0001/mic.wav", {segment}}}});
    auto bytes = records::serialize_session_transcript(transcript);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(
        sealfile::write_session_bytes(profile_.session(id) / "transcript.json",
                                      std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  }

  sealfile::testing::SealedProfile profile_;
  // Must come before dispatcher_, which holds a pointer to it: members are destroyed in reverse
  // order, so the dispatcher goes first.
  InMemoryShell shell_;
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, pass_command_rows()}};
};

TEST_F(PassCommands, DedupAnswersItsCountsAndAnnouncesTheChange) {
  write_transcript("s1");
  const CommandAnswer answer = call_command(dispatcher_, "dedup", R"({"req":["s1"]})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  // One segment has no other to repeat, hence 0 dropped and 1 kept.
  EXPECT_EQ(answer.text, R"({"dropped":0,"kept":1})");
  EXPECT_TRUE(fs::exists(profile_.root() / "sessions/s1/transcript.dedup.json"));
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "library:changed");

  const CommandAnswer missing =
      call_command(dispatcher_, "dedup", R"({"req":{"session_id":"nope"}})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("TAMSU-E003"), std::string::npos) << missing.text;
  EXPECT_EQ(shell_.events().size(), 1u);  // a failure announces nothing

  // dedup takes ["s1"], but the same form is too short here because TranscribeRequest also has
  // model, and the refusal comes before the pass starts.
  const CommandAnswer short_form = call_command(dispatcher_, "transcribe", R"({"req":["x"]})");
  EXPECT_FALSE(short_form.resolved);
  EXPECT_NE(message_of(short_form).find("invalid args `req` for command `transcribe`"),
            std::string::npos)
      << short_form.text;
}

// A meeting not transcribed yet (imported, or recorded audio-only) has
// nothing to clean: the user is told so, not which file was missing.
TEST_F(PassCommands, DedupOfAMeetingWithoutATranscriptSaysThereIsNone) {
  write_transcript("s1");
  // Leaves the manifest in place, so the session still exists and only its transcript is gone.
  ASSERT_TRUE(fs::remove(profile_.root() / "sessions/s1/transcript.json"));
  const CommandAnswer answer = call_command(dispatcher_, "dedup", R"({"req":["s1"]})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(
      answer.text.find(R"("friendly":")" + std::string(sessions::kNoTranscriptYetText) + "\""),
      std::string::npos)
      << answer.text;
  EXPECT_EQ(answer.text.find("No such file"), std::string::npos) << answer.text;
  EXPECT_FALSE(fs::exists(profile_.root() / "sessions/s1/transcript.dedup.json"));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(PassCommands, ALinkedSessionFolderIsNoSession) {
  write_transcript("real");
  fs::create_directory_symlink(profile_.root() / "sessions/real",
                               profile_.root() / "sessions/linked");
  const fs::path root = profile_.root() / "sessions";
  EXPECT_EQ(session_folder_path(root, "linked").error(), AppError::session_not_found("linked"));
  EXPECT_EQ(session_folder_path(root, "real").value(), root / "real");
  // Nothing exists under this name, yet a path is returned: session_folder_path refuses links, not
  // absent folders.
  EXPECT_EQ(session_folder_path(root, "not-yet").value(), root / "not-yet");
  for (const char* command : {"dedup", "transcribe"}) {
    const CommandAnswer answer =
        call_command(dispatcher_, command, R"({"req":{"session_id":"linked"}})");
    EXPECT_FALSE(answer.resolved) << command;
    EXPECT_NE(answer.text.find("TAMSU-E003"), std::string::npos) << answer.text;
  }
  // Looks in the link's target, where a dedup that followed the link would have left its result.
  EXPECT_FALSE(fs::exists(profile_.root() / "sessions/real/transcript.dedup.json"));
}

// The session this process is recording: its folder holds only what was
// recorded so far, so it is not transcribed (the transcript would be taken
// for the whole meeting's once the recording stops); another session is.
TEST_F(PassCommands, TheSessionBeingRecordedIsNotTranscribed) {
  write_transcript("rec");
  write_transcript("other");
  auto recording = std::make_shared<recording::ActiveRecordingHandle>();
  {
    // The lock lasts only for this block, so it is free again before the command asks which
    // session is being recorded.
    auto lock = recording->lock();
    recording->slot() = std::make_unique<recording::ActiveRecording>();
    recording->slot()->session_dir = profile_.session("rec");
  }
  shell_.states().manage(recording);
  const fs::path transcript = profile_.session("rec") / "transcript.json";
  // The stored bytes are kept to show that the refused command did not rewrite the transcript.
  const auto before = sealfile::read_session_file(transcript);
  ASSERT_TRUE(before);
  const CommandAnswer refused =
      call_command(dispatcher_, "transcribe", R"({"req":{"session_id":"rec"}})");
  EXPECT_FALSE(refused.resolved);
  EXPECT_NE(refused.text.find("TAMSU-E023"), std::string::npos) << refused.text;
  EXPECT_EQ(sealfile::read_session_file(transcript).value(), *before);
  // Not refused as busy: it goes on to look for a model, which this tree has none of.
  const CommandAnswer other =
      call_command(dispatcher_, "transcribe", R"({"req":{"session_id":"other"}})");
  EXPECT_EQ(other.text.find("TAMSU-E023"), std::string::npos) << other.text;
}

namespace fake_llm = tamsu::testing::fake_llm;
using providers_http::testing::FakeProviderServer;
using providers_http::testing::kChatPath;
using records::ProviderKind;

// The answer when no provider is set up: a success with zero counts, not an error.
constexpr std::string_view kNoPolish =
    R"({"batches":0,"segments_polished":0,"segments_unchanged":0,"failed_batches":0})";

// A chat route that answers after `latency` and counts how many requests it
// holds at once. A request is let go before its answer's first byte is
// written, so one the client sends after reading an answer is never counted
// beside it (stamps taken around the write would, on a busy machine). With
// `gather`, each request is held until that many were held at once (or 5 s
// passed), so a client that sends them together is seen together however
// slowly a loaded machine gets them out.
class AtOnceChat {
 public:
  // Builds the answer once, in the shape of a chat completion whose message content is the given
  // text, and gives the same body to each request. The route keeps this object's address, so the
  // object must stay where it is while requests can arrive.
  AtOnceChat(http::testing::TestServer& server, std::string content,
             std::chrono::milliseconds latency, std::size_t gather = 1) {
    json::JsonValue::Object message;
    message.emplace("role", "assistant");
    message.emplace("content", std::move(content));
    json::JsonValue::Object choice;
    choice.emplace("index", 0);
    choice.emplace("message", std::move(message));
    choice.emplace("finish_reason", "stop");
    json::JsonValue::Object answer;
    answer.emplace("choices", json::JsonValue::List{json::JsonValue(std::move(choice))});
    body_ = json::write_json_compact(json::JsonValue(std::move(answer)));
    server.route(std::string(kChatPath), [this, latency, gather](const auto&) {
      {
        std::unique_lock lock(mutex_);
        // Counts the request in and updates the peak under one lock, so two arriving together
        // can't both miss the higher number.
        most_ = std::max(most_, ++open_);
        gathered_.notify_all();
        // Waits on the peak rather than on the requests open now. With gather 5 and 7 requests,
        // the first five release each other, and the last two pass at once although fewer than
        // five may be open by then. With the default of 1 nobody waits.
        gathered_.wait_for(lock, std::chrono::seconds(5), [&] { return most_ >= gather; });
      }
      // Sleeps without the lock, so other requests can be counted in meanwhile.
      std::this_thread::sleep_for(latency);
      {
        std::lock_guard lock(mutex_);
        --open_;
      }
      http::testing::Reply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = body_;
      return reply;
    });
  }
  std::size_t most() {
    // The server's handler may still be changing the count on another thread.
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  // Set before the route is registered and not changed later, so the handler reads it without the
  // mutex.
  std::string body_;
  std::mutex mutex_;
  std::condition_variable gathered_;
  std::size_t open_ = 0;
  std::size_t most_ = 0;
};

// The polish row over the real resolution and transports, its provider
// chosen through the settings and the vault's key set as the program does,
// against the fake provider on 127.0.0.1 or fake-tamsu-llm.
class PolishRow : public PassCommands {
 protected:
  void SetUp() override {
    // The base puts the AppState into the shell, which inputs() needs when a provider is resolved.
    PassCommands::SetUp();
    // A worker that goes away must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    shell_.states().manage(vault_);
    set_keys({});
    auto services = std::make_shared<PolishServices>();
    services->transport = [this](std::optional<ProviderKind> requested)
        -> std::expected<std::optional<providers_http::TaskTransport>, AppError> {
      // Lets a test show that a request was refused before any provider was looked for.
      ++resolutions_;
      auto resolved = providers_http::resolve_task_transport(inputs(), requested, "polish");
      if (!resolved) return std::unexpected(AppError::config(resolved.error().message));
      return std::move(*resolved);
    };
    shell_.states().manage(services);
  }
  void TearDown() override {
    // Only tests with the built-in model set builtin_; its worker must not outlive the test.
    if (builtin_) providers_http::stop_local_model(*builtin_);
  }

  providers_http::ResolutionInputs inputs() {
    providers_http::ResolutionInputs in;
    auto state = shell_.states().get<profile::AppState>();
    in.selected_kind = [state] { return profile::machine_or_profile_setting(*state); };
    // The vault passes on what the callback returns, so 0 is a mere placeholder: has_value() tells
    // whether the keys could be read at all.
    in.read_keys = [this](const std::function<void(const records::DecryptedKeys&)>& read) {
      return vault_
          ->read_keys([&](const records::DecryptedKeys& keys) {
            read(keys);
            return 0;
          })
          .has_value();
    };
    in.builtin_verdict = [this]()
        -> std::expected<std::shared_ptr<providers_http::LocalModel>, providers_http::AiError> {
      if (!builtin_) return std::unexpected(providers_http::AiError::config("no built-in model"));
      return builtin_;
    };
    in.install_id = [] { return std::optional<std::string>(); };
    // Reports each variable as unset, so settings on the machine that runs the tests can't change
    // which provider is resolved.
    in.environment = [](std::string_view) { return std::optional<std::string>(); };
    return in;
  }
  void set_keys(records::ProviderMap providers) {
    records::DecryptedKeys keys;
    keys.providers = std::move(providers);
    // Keys are replaced under the writer lock, and slots() takes that lock as its argument.
    auto writer = vault_->lock_writer();
    vault_->slots(writer).set_keys(std::move(keys));
  }
  void choose(ProviderKind kind, records::ProviderConfig config) {
    // Replaces the whole key set, so the chosen provider is the only one with a configuration.
    set_keys({{kind, std::move(config)}});
    ASSERT_TRUE(profile::set_machine_ai_provider(*shell_.states().get<profile::AppState>(), kind));
  }

  // A session whose deduplicated transcript has `chunks` chunks of one
  // microphone segment each.
  void write_dedup(const std::string& id, std::uint32_t chunks) {
    // Writes the manifest and the plain transcript first, then a deduplicated transcript of its
    // own making beside them, without running the dedup pass.
    write_transcript(id);
    records::SessionTranscript transcript;
    transcript.session_id = id;
    for (std::uint32_t i = 0; i < chunks; ++i) {
      records::Segment segment{0, 900, fmt::format("part {}", i), {}, {}, {}, {}};
      // Chunk numbers start at 1 and the texts at 0, so chunk 3 says "part 2". The texts all
      // differ, which lets a test recognise the chunk in a request.
      transcript.chunks.push_back({i + 1, {{records::TranscriptTrack::Mic, "", {segment}}}});
    }
    auto bytes = records::serialize_session_transcript(transcript);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(
        sealfile::write_session_bytes(profile_.session(id) / "transcript.dedup.json",
                                      std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  }
  std::vector<std::uint8_t> file(const std::string& id, const char* name) {
    // A file that can't be read comes back as empty bytes, so a comparison of two results does not
    // by itself prove that the file exists.
    return sealfile::read_session_file(profile_.session(id) / name)
        .value_or(std::vector<std::uint8_t>{});
  }
  std::string markdown(const std::string& id) {
    const auto bytes = file(id, "transcript.md");
    return std::string(bytes.begin(), bytes.end());
  }
  std::vector<std::string> library_changes() {
    std::vector<std::string> out;
    for (const auto& event : shell_.events())
      if (event.name == "library:changed") out.push_back(event.payload);
    return out;
  }

  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
  std::shared_ptr<providers_http::LocalModel> builtin_;
  // Counts calls of the transport, whether or not they find a provider.
  int resolutions_ = 0;
};

TEST_F(PolishRow, TheSessionIsCheckedBeforeAnyProviderThenItsDeduplicatedTranscript) {
  FakeProviderServer fake;
  choose(ProviderKind::Ollama, {.api_key = std::nullopt,
                                .model = "m",
                                .base_url = fake.base_url(),
                                .context_tokens = std::nullopt});
  const CommandAnswer missing =
      call_command(dispatcher_, "polish", R"({"req":["nope",null,null]})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("TAMSU-E003"), std::string::npos) << missing.text;
  // The unknown session was turned down before the transport was called, even though a provider is
  // configured.
  EXPECT_EQ(resolutions_, 0);

  // This session exists and has a transcript, but not the deduplicated one that polish reads, so
  // the failure is a different one.
  write_transcript("s1");
  const CommandAnswer undeduplicated =
      call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1"}})");
  EXPECT_FALSE(undeduplicated.resolved);
  EXPECT_NE(undeduplicated.text.find("TAMSU-E014"), std::string::npos) << undeduplicated.text;
  EXPECT_TRUE(message_of(undeduplicated).starts_with("config: read transcript.dedup.json: "))
      << undeduplicated.text;
  // Neither of the failed calls reached the provider or told the page to reload.
  EXPECT_TRUE(fake.server().requests_for(kChatPath).empty());
  EXPECT_TRUE(library_changes().empty());
}

TEST_F(PolishRow, WithoutAProviderEveryCountIsZeroNothingIsTouchedAndThePageIsTold) {
  write_dedup("s1", 2);
  // Compared after the command to show that a skipped polish rewrites nothing.
  const auto before = file("s1", "transcript.dedup.json");
  log::Capture logs;
  const CommandAnswer answer =
      call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1"}})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.text, kNoPolish);
  EXPECT_EQ(logs.count("polish: skipping (no AI provider configured)"), 1);
  EXPECT_EQ(file("s1", "transcript.dedup.json"), before);
  EXPECT_FALSE(fs::exists(profile_.root() / "sessions/s1/transcript.md"));
  EXPECT_EQ(library_changes(),
            (std::vector<std::string>{R"({"kind":"updated","session_id":"s1"})"}));

  // Without the providers behind it the row answers the same.
  shell_.states().manage(std::make_shared<PolishServices>());
  // These PolishServices have no transport set, which must count as no provider and not be called.
  EXPECT_EQ(call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1"}})").text, kNoPolish);
}

TEST_F(PolishRow, ACloudProviderIsAskedFiveChunksAtOnceOverHttp) {
  FakeProviderServer fake;
  // Holds requests until five are open together, so the parallel limit shows even on a slow
  // machine; the 80 ms delay keeps them open long enough for a sixth to be noticed.
  AtOnceChat chat(fake.server(), R"({"cleaned":["Polished."]})", std::chrono::milliseconds(80), 5);
  choose(ProviderKind::Openai, {.api_key = "sk-polish",
                                .model = "gpt",
                                .base_url = fake.base_url(),
                                .context_tokens = std::nullopt});
  write_dedup("s1", 7);
  const CommandAnswer answer =
      call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1"}})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  // Each of the 7 chunks is a batch of its own, and each text "part N" differs from the answer
  // "Polished.", so none counts as unchanged.
  EXPECT_EQ(answer.text,
            R"({"batches":7,"segments_polished":7,"segments_unchanged":0,"failed_batches":0})");
  const auto requests = fake.server().requests_for(kChatPath);
  ASSERT_EQ(requests.size(), 7u);
  // Exactly five: fewer would mean that the chunks are not sent together, more that the limit is
  // not kept.
  EXPECT_EQ(chat.most(), 5u);
  ASSERT_NE(requests[0].header("authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("authorization"), "Bearer sk-polish");
  EXPECT_NE(requests[0].body.find("Polish the following ASR segments"), std::string::npos);
  EXPECT_NE(markdown("s1").find("Polished."), std::string::npos) << markdown("s1");
  EXPECT_EQ(library_changes().size(), 1u);
}

// The dedup row run again after the polish row: the polished text stays
// while the session's transcription is the one it was polished from, and
// gives way to a new transcription's text.
TEST_F(PolishRow, ADedupRerunKeepsThePolishOfTheSameTranscription) {
  FakeProviderServer fake;
  AtOnceChat chat(fake.server(), R"({"cleaned":["Hello there."]})", std::chrono::milliseconds(0));
  choose(ProviderKind::Openai, {.api_key = "sk-polish",
                                .model = "gpt",
                                .base_url = fake.base_url(),
                                .context_tokens = std::nullopt});
  write_transcript("s1");
  // Reads the stored text of the first segment; "?" marks a file that could not be decoded, which
  // matches none of the expected texts.
  const auto text = [this] {
    const auto bytes = file("s1", "transcript.dedup.json");
    auto decoded = records::deserialize_session_transcript(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return decoded ? decoded->chunks.at(0).tracks.at(0).segments.at(0).text : std::string("?");
  };
  ASSERT_TRUE(call_command(dispatcher_, "dedup", R"({"req":["s1"]})").resolved);
  const CommandAnswer polished =
      call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1"}})");
  ASSERT_TRUE(polished.resolved) << polished.text;
  // The polish differs from the recorded "hello there" only in its capital and full stop, so from
  // here on the text tells which version is on disk.
  ASSERT_EQ(text(), "Hello there.");

  const CommandAnswer rerun = call_command(dispatcher_, "dedup", R"({"req":["s1"]})");
  ASSERT_TRUE(rerun.resolved) << rerun.text;
  // Counts are the same as for a first run, although the text kept is the polished one.
  EXPECT_EQ(rerun.text, R"({"dropped":0,"kept":1})");
  EXPECT_EQ(text(), "Hello there.");
  EXPECT_NE(markdown("s1").find("Hello there."), std::string::npos) << markdown("s1");

  // A new text and a new transcription time, 1700000000 in place of 0, make this another
  // transcription, to which the old polish does not belong.
  write_transcript("s1", "hello again", 1700000000);
  ASSERT_TRUE(call_command(dispatcher_, "dedup", R"({"req":["s1"]})").resolved);
  EXPECT_EQ(text(), "hello again");
  // The readable transcript must drop the old polish too, not only the JSON file.
  EXPECT_EQ(markdown("s1").find("Hello there."), std::string::npos) << markdown("s1");
}

TEST_F(PolishRow, ARejectedKeyForEveryChunkIsAFailureWithItsReason) {
  FakeProviderServer fake;
  // Each chat request is answered with status 401, so 3 of 3 batches fail and the pass as a whole
  // is an error.
  fake.server().serve(std::string(kChatPath), {.status = 401});
  choose(ProviderKind::Openai, {.api_key = "sk-wrong",
                                .model = "gpt",
                                .base_url = fake.base_url(),
                                .context_tokens = std::nullopt});
  write_dedup("s1", 3);
  const CommandAnswer answer =
      call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1"}})");
  ASSERT_FALSE(answer.resolved) << answer.text;
  EXPECT_NE(answer.text.find("The transcript could not be polished: "), std::string::npos)
      << answer.text;
  EXPECT_NE(answer.text.find("the API key was rejected"), std::string::npos) << answer.text;
  // One request for each chunk: a rejected key is not tried again.
  EXPECT_EQ(fake.server().requests_for(kChatPath).size(), 3u);
}

TEST_F(PolishRow, TheBuiltInModelIsAskedOneChunkAfterAnotherWhenTheRequestNamesIt) {
  FakeProviderServer fake;
  // A cloud provider is the chosen one, so the request's "provider":"local" has to override the
  // setting; the last check shows that this server was not asked.
  choose(ProviderKind::Openai, {.api_key = "sk-unused",
                                .model = "gpt",
                                .base_url = fake.base_url(),
                                .context_tokens = std::nullopt});
  tamsu::testing::TempDir logs("tamsu-polish-llm");
  const std::string log = (logs.path() / "fake.log").string();
  // Set before the polish starts the worker, which learns from its environment where to log and
  // what to answer.
  tamsu::testing::ScopedEnv log_env(fake_llm::kLogEnv, log.c_str());
  tamsu::testing::ScopedEnv text_env(fake_llm::kTextEnv, R"({"cleaned":["Polished."]})");
  tamsu::testing::ScopedEnv delay_env(fake_llm::kDelayEnv, "20");
  builtin_ = providers_http::new_local_model(fake_llm::kProgram, "/models/llm/m.gguf",
                                             providers_http::kBuiltinContextTokens);
  write_dedup("s1", 3);
  const CommandAnswer answer =
      call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1","provider":"local"}})");
  ASSERT_TRUE(answer.resolved) << answer.text;
  EXPECT_EQ(answer.text,
            R"({"batches":3,"segments_polished":3,"segments_unchanged":0,"failed_batches":0})");
  std::vector<std::string> requests;
  // The log has other lines as well; only those for requests are counted.
  for (const auto& line : fake_llm::log_lines(log))
    if (line.starts_with("request ")) requests.push_back(line);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find(R"("id":"q1")"), std::string::npos) << requests[0];
  // Chunks go out in order when asked one after another, so the third request carries the third
  // text, "part 2".
  EXPECT_NE(requests[2].find("part 2"), std::string::npos) << requests[2];
  EXPECT_TRUE(fake.server().requests_for(kChatPath).empty());
}

// The built-in model stopped under a polish (its files deleted, the vault
// locked): the answer names the stop, not how the worker's pipes saw it go.
TEST_F(PolishRow, ABuiltInModelStoppedUnderThePolishIsToldAsStopped) {
  tamsu::testing::TempDir logs("tamsu-polish-llm");
  const std::string log = (logs.path() / "fake.log").string();
  tamsu::testing::ScopedEnv log_env(fake_llm::kLogEnv, log.c_str());
  // The worker takes the request and gives no answer, so the polish is still waiting when the
  // model is stopped.
  tamsu::testing::ScopedEnv reply_env(fake_llm::kReplyEnv,
                                      std::string(fake_llm::kReplySilent).c_str());
  builtin_ = providers_http::new_local_model(fake_llm::kProgram, "/models/llm/m.gguf",
                                             providers_http::kBuiltinContextTokens);
  write_dedup("s1", 1);
  CommandAnswer answer;
  // The command blocks until the polish ends, so it needs its own thread while this one stops the
  // model. The answer is read only after join().
  std::thread polish([&] {
    answer =
        call_command(dispatcher_, "polish", R"({"req":{"session_id":"s1","provider":"local"}})");
  });
  // Waits for the logged request, so that the stop falls in the middle of a polish and not before
  // it. The result is only stored here: an ASSERT that failed now would return with the thread
  // unjoined, and destroying it would end the whole program.
  const bool asked = tamsu::testing::wait_until(
      [&] {
        for (const auto& line : fake_llm::log_lines(log))
          if (line.starts_with("request ")) return true;
        return false;
      },
      std::chrono::seconds(10));
  providers_http::stop_local_model(*builtin_);
  polish.join();
  ASSERT_TRUE(asked);
  ASSERT_FALSE(answer.resolved) << answer.text;
  // The one batch failed, so the pass reports total failure with that batch's reason, which must
  // name the stop.
  EXPECT_NE(answer.text.find("The transcript could not be polished: Built-in model failed: the "
                             "built-in model was stopped"),
            std::string::npos)
      << answer.text;
}

}  // namespace
}  // namespace tamsu::app
