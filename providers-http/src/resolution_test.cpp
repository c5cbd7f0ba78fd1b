/*
 * Tests the path from a chosen AI provider kind to a working client: resolution picks and checks
 * the kind, readiness puts the same situation into words for the user, and the builders make a
 * summary backend or a bare chat transport. The resolution tests draw on one adjustable set of
 * surroundings, whose callbacks read its fields at call time, so a test changes a field and
 * resolves again. The readiness and builder tests pass their inputs directly, mostly from tables
 * with one row per situation. Requests are sent only in the rate limit test, and there to a fake
 * provider server.
 */
#include "tamsu/providers-http/resolution.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"

namespace tamsu::providers_http {
namespace {

using records::ProviderConfig;
using records::ProviderKind;

// The surroundings of a resolution: a key set (none: the vault is locked),
// the selected kind, the verdict and the installation's id.
struct Surroundings {
  // An engaged but empty set is an unlocked vault with nothing stored; resetting the optional
  // locks it. store() and signing_key() dereference it unchecked, so a test must call them before
  // any reset.
  std::optional<records::DecryptedKeys> keys = records::DecryptedKeys();
  std::optional<ProviderKind> selected;
  // Tests compare this shared pointer with what a resolution or transport returns, which shows
  // that the very same model object was handed on rather than an equal one.
  std::expected<std::shared_ptr<LocalModel>, AiError> verdict =
      new_local_model("/nowhere/tamsu-llm", "/nowhere/model.gguf", kBuiltinContextTokens);
  std::optional<std::string> install_id = "install-1";
  std::string gateway_base = "https://gateway.test/api/gateway/v1";
  std::map<std::string, std::string> environment;
  // Counts every call of read_keys, also those that find the vault locked, because it is raised
  // before the check.
  int key_reads = 0;

  // The callbacks capture this object, so the inputs must not be used after it is gone, and they
  // see fields changed after the call. The gateway address is the exception: it is copied here, so
  // a test must clear it before asking for inputs.
  ResolutionInputs inputs() {
    ResolutionInputs in;
    in.selected_kind = [this] { return selected; };
    // The answer tells whether the reader ran: false stands for a locked vault, and the reader is
    // then never called. The reader sees the keys by reference, so whatever it wants to keep it
    // has to copy.
    in.read_keys = [this](const std::function<void(const records::DecryptedKeys&)>& read) {
      ++key_reads;
      if (!keys) return false;
      read(*keys);
      return true;
    };
    in.builtin_verdict = [this]() -> std::expected<std::shared_ptr<LocalModel>, AiError> {
      if (!verdict) return std::unexpected(verdict.error());
      return *verdict;
    };
    in.install_id = [this] { return install_id; };
    in.gateway_base_url = gateway_base;
    in.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto found = environment.find(std::string(name));
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    return in;
  }
  // Replaces the whole entry of that kind; the rest of the key set stays.
  void store(ProviderKind kind, ProviderConfig config) {
    keys->providers[kind] = std::move(config);
  }
  // Makes a key of the given length with every byte 7, so a test can vary the length to have it
  // refused and recognise the bytes when it is accepted.
  void signing_key(std::size_t bytes) {
    std::vector<std::uint8_t> key(bytes, 7);
    keys->other_members["install_privkey"] = common::base64_encode(key);
  }
};

// One text answers every way the gateway can be incomplete, in resolution as well as in the
// builders, so the tests below share it.
const std::string kNotSetUp =
    "Tamsu Cloud isn't set up \u2014 select it in Settings \u2192 Recordings.";

TEST(ResolveAiBackend, ChoosesTheKindAndCopiesWhatItNeeds) {
  Surroundings s;
  // With neither a requested nor a selected kind the call succeeds and holds an empty choice. Only
  // require_ai_provider turns that emptiness into an error, which is why both are checked on the
  // same surroundings.
  auto none = resolve_ai_backend(s.inputs(), std::nullopt, "summary");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(require_ai_provider(s.inputs(), std::nullopt, "summary").error(),
            AiError::config("No AI provider configured. Set one up in Settings \u2192 Providers."));

  // Selected and requested kinds differ on purpose: the result must be OpenAI, since a requested
  // kind goes before the selected one.
  s.selected = ProviderKind::Ollama;
  s.store(ProviderKind::Openai, {.api_key = "sk-1",
                                 .model = "gpt",
                                 .base_url = std::nullopt,
                                 .context_tokens = std::nullopt});
  auto asked = require_ai_provider(s.inputs(), ProviderKind::Openai, "ask");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, ProviderKind::Openai);
  EXPECT_EQ(asked->config->api_key, "sk-1");
  // The registration belongs to the gateway kind; other kinds leave it empty.
  EXPECT_FALSE(asked->registration);
  // The copy is the choice's own.
  s.keys->providers.clear();
  EXPECT_EQ(asked->config->model, "gpt");

  // The entries were cleared above, so Ollama has no stored settings here. That is no failure: the
  // choice succeeds with an empty config.
  auto selected = require_ai_provider(s.inputs(), std::nullopt, "summary");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->kind, ProviderKind::Ollama);
  EXPECT_FALSE(selected->config);

  // The built-in model needs no vault of this layer: the verdict decides.
  const int reads = s.key_reads;
  // The count taken just before must be unchanged afterwards, which proves that this kind never
  // asked for the keys.
  auto local = require_ai_provider(s.inputs(), ProviderKind::Local, "summary");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->builtin, *s.verdict);
  EXPECT_EQ(s.key_reads, reads);
  // The refusal must come back unchanged, so that the user reads the actual reason the model can't
  // run.
  s.verdict = std::unexpected(AiError::config(
      "This computer can't run the built-in model. Needs a graphics card with 6 GB of memory or "
      "more."));
  EXPECT_EQ(require_ai_provider(s.inputs(), ProviderKind::Local, "summary").error(),
            s.verdict.error());

  // Ollama resolved above without any stored entry, yet a locked vault still stops it: not being
  // able to read the settings is different from having none.
  s.keys.reset();
  EXPECT_EQ(require_ai_provider(s.inputs(), ProviderKind::Ollama, "summary").error(),
            AiError::vault_locked());
}

TEST(ResolveAiBackend, ATaskTransportKeepsTheKindItRunsOn) {
  Surroundings s;
  ClientSetup setup;
  // Borrows the lookup of the surroundings, whose map is empty. A key set in the real environment
  // therefore can't satisfy the OpenAI case at the end. The lookup outlives the temporary inputs
  // because it captures the surroundings themselves.
  setup.environment = s.inputs().environment;
  auto none = resolve_task_transport(s.inputs(), std::nullopt, "polish", setup);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  s.selected = ProviderKind::Ollama;
  auto selected = resolve_task_transport(s.inputs(), std::nullopt, "polish", setup);
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->kind, ProviderKind::Ollama);
  // The pointer form of the cast gives null for another type, so a wrong transport fails this
  // expectation instead of throwing.
  EXPECT_NE(dynamic_cast<OpenAiCompatClient*>((*selected)->transport.get()), nullptr);
  auto local = resolve_task_transport(s.inputs(), ProviderKind::Local, "polish", setup);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->kind, ProviderKind::Local);
  // The kind alone would not show which model runs; the transport must hold the one from the
  // verdict.
  EXPECT_EQ(dynamic_cast<BuiltinTransport&>(*(*local)->transport).model(), *s.verdict);
  // A transport that cannot be built is the resolution's failure.
  EXPECT_EQ(resolve_task_transport(s.inputs(), ProviderKind::Openai, "polish", setup).error(),
            AiError::config("OPENAI_API_KEY not set and no vault entry"));
}

TEST(ResolveAiBackend, TheGatewayNeedsKeyIdAndAddress) {
  struct Case {
    const char* what;
    std::size_t key_bytes;  // 0: none stored
    bool id;
    bool address;
    bool resolves;
  };
  // The first row has everything and each later one spoils a single requirement, so a refusal can
  // be put down to that one. The lengths 31 and 33 sit on both sides of the accepted 32, so
  // neither padding nor cutting a key goes unnoticed.
  const std::vector<Case> cases = {
      {"everything", 32, true, true, true},
      {"a 31-byte key", 31, true, true, false},
      {"a 33-byte key", 33, true, true, false},
      {"no key", 0, true, true, false},
      {"no install id", 32, false, true, false},
      {"no address in this build", 32, true, false, false},
  };
  for (const auto& c : cases) {
    // Fresh surroundings for each row keep one row's missing parts out of the next.
    Surroundings s;
    if (c.key_bytes > 0) s.signing_key(c.key_bytes);
    if (!c.id) s.install_id.reset();
    if (!c.address) s.gateway_base.clear();
    // The last argument names the task; it ends up in the registration, where it is checked below.
    auto got = require_ai_provider(s.inputs(), ProviderKind::TamsuGateway, "chapters");
    EXPECT_EQ(got.has_value(), c.resolves) << c.what;
    if (!got) {
      EXPECT_EQ(got.error(), AiError::config(kNotSetUp)) << c.what;
      // A refused row has no value, so the checks of the registration must not be reached.
      continue;
    }
    ASSERT_TRUE(got->registration);
    EXPECT_EQ(got->registration->install_id, "install-1");
    EXPECT_EQ(got->registration->task, "chapters");
    // The byte 7 written by signing_key() has come through base64 and back, so the decoded key is
    // used, not its text.
    EXPECT_EQ(got->registration->signing_key.bytes()[0], 7);
  }
  Surroundings s;
  // The space and the exclamation mark are outside the base64 alphabet. A key that can't be
  // decoded counts like a missing one and gives the same text, not a decoding error.
  s.keys->other_members["install_privkey"] = "not base64!";
  EXPECT_EQ(require_ai_provider(s.inputs(), ProviderKind::TamsuGateway, "ask").error(),
            AiError::config(kNotSetUp));
}

TEST(AiReadiness, StatesAndTheirTexts) {
  using State = ReadinessState;
  // Shared by the rows that end with nothing selected, whatever led there.
  const std::string no_provider =
      "No AI provider selected. Set one up in Settings \u2192 Providers \u2014 or use the Copy "
      "buttons to paste into an LLM yourself.";
  // Rows are filled by position, and four booleans follow each other: locked, downloaded,
  // unsupported, installing. Swapping two of them still compiles.
  struct Case {
    const char* what;
    std::optional<ProviderKind> selected;
    bool locked;
    bool downloaded, unsupported, installing;
    // Absent means that no entry is stored at all, while an empty string stores an entry with an
    // empty key. Both must read as missing, so both have a row.
    std::optional<std::string> stored_key;   // openai's, anthropic's
    std::optional<std::string> environment;  // OPENAI_API_KEY
    AiReadiness wanted;
  };
  // Several rows set more than one flag to pin down which wins. For the built-in model a locked
  // vault goes before a finished download, unsupported hardware before both download flags, and a
  // finished download before one still running. With nothing selected, a running download is
  // reported for the built-in model, but only while the vault is unlocked.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, false, false, false, false, {}, {}, {State::None, no_provider, {}}},
      {"nothing, locked, installing",
       std::nullopt,
       true,
       false,
       false,
       true,
       {},
       {},
       {State::None, no_provider, {}}},
      {"nothing, the model coming",
       std::nullopt,
       false,
       false,
       false,
       true,
       {},
       {},
       {State::Installing, "Tamsu's model is still downloading.", ProviderKind::Local}},
      {"built-in, locked",
       ProviderKind::Local,
       true,
       true,
       false,
       false,
       {},
       {},
       {State::VaultLocked, "Unlock the vault to use AI.", ProviderKind::Local}},
      {"built-in, unsupported",
       ProviderKind::Local,
       false,
       true,
       true,
       true,
       {},
       {},
       {State::Unsupported, "Needs a graphics card with 6 GB of memory or more.",
        ProviderKind::Local}},
      {"built-in, downloaded",
       ProviderKind::Local,
       false,
       true,
       false,
       true,
       {},
       {},
       {State::Configured, {}, ProviderKind::Local}},
      {"built-in, coming",
       ProviderKind::Local,
       false,
       false,
       false,
       true,
       {},
       {},
       {State::Installing, "Tamsu's model is still downloading.", ProviderKind::Local}},
      {"built-in, missing",
       ProviderKind::Local,
       false,
       false,
       false,
       false,
       {},
       {},
       {State::Missing, "Download the built-in model in Settings \u2192 Providers.",
        ProviderKind::Local}},
      {"ollama",
       ProviderKind::Ollama,
       false,
       false,
       false,
       false,
       {},
       {},
       {State::Configured, {}, ProviderKind::Ollama}},
      {"gateway",
       ProviderKind::TamsuGateway,
       false,
       false,
       false,
       false,
       {},
       {},
       {State::Configured, {}, ProviderKind::TamsuGateway}},
      {"openai, locked",
       ProviderKind::Openai,
       true,
       false,
       false,
       false,
       {},
       {},
       {State::VaultLocked, "Unlock the vault to use AI.", ProviderKind::Openai}},
      {"openai, a stored key",
       ProviderKind::Openai,
       false,
       false,
       false,
       false,
       "sk",
       {},
       {State::Configured, {}, ProviderKind::Openai}},
      {"openai, no key",
       ProviderKind::Openai,
       false,
       false,
       false,
       false,
       {},
       {},
       {State::Missing, "Add an API key for openai in Settings \u2192 Providers.",
        ProviderKind::Openai}},
      {"openai, an empty stored key",
       ProviderKind::Openai,
       false,
       false,
       false,
       false,
       "",
       {},
       {State::Missing, "Add an API key for openai in Settings \u2192 Providers.",
        ProviderKind::Openai}},
      // A task would find this key, so AI is ready.
      {"openai, a key only in the environment",
       ProviderKind::Openai,
       false,
       false,
       false,
       false,
       {},
       "sk-env",
       {State::Configured, {}, ProviderKind::Openai}},
      {"anthropic, OpenAI's variable",
       ProviderKind::Anthropic,
       false,
       false,
       false,
       false,
       {},
       "sk-env",
       {State::Missing, "Add an API key for anthropic in Settings \u2192 Providers.",
        ProviderKind::Anthropic}},
  };
  for (const auto& c : cases) {
    records::DecryptedKeys keys;
    if (c.stored_key) {
      // The same key goes to both services, since a row selects at most one of them.
      for (auto kind : {ProviderKind::Openai, ProviderKind::Anthropic}) {
        keys.providers[kind].api_key = c.stored_key;
      }
    }
    // Answers for OpenAI's variable alone. The Anthropic row sets it too and must still be missing
    // its key, which shows that each service looks up its own variable.
    const EnvironmentLookup environment =
        [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "OPENAI_API_KEY") return c.environment;
      return std::nullopt;
    };
    // A null key set stands for the locked vault, as opposed to an unlocked one that is empty.
    const auto got =
        ai_readiness(c.selected, c.locked ? nullptr : &keys, c.downloaded, c.unsupported,
                     c.installing, environment, "https://gateway.test/api/gateway/v1");
    EXPECT_EQ(got, c.wanted) << c.what << ": " << readiness_state_text(got.state) << " "
                             << got.reason.value_or("-");
  }
  // A build without the gateway's address has no gateway to be ready: a
  // stored choice of it reads as no choice, not as one that every task
  // then refuses.
  records::DecryptedKeys keys;
  // The reference answer for no choice at all; the gateway cases below must equal it in state,
  // reason and kind.
  const auto none = ai_readiness(std::nullopt, &keys, false, false, false);
  EXPECT_EQ(
      ai_readiness(ProviderKind::TamsuGateway, &keys, false, false, false, process_environment, ""),
      none);
  EXPECT_EQ(none.state, State::None);
  // This call leaves the address to its default, so the outcome depends on the build. With an
  // address configured the gateway can be ready, as its row in the table is, so the check runs
  // only without one.
  if (configured_gateway_base_url().empty()) {
    EXPECT_EQ(ai_readiness(ProviderKind::TamsuGateway, &keys, false, false, false), none);
  }
}

TEST(BuildClients, LocalServersCapTheirOutputByTheirContext) {
  struct Case {
    ProviderKind kind;
    std::optional<std::uint32_t> context;
    std::uint32_t summary_context;
    // The summary backend and the bare transport are built along different calls, so each has its
    // own expected cap; here they agree.
    std::uint32_t cap;
    std::uint32_t transport_cap;
  };
  // A context of 0 counts as unset and gives 4096. The cap follows a quarter of the context only
  // in the middle: 16384 gives 4096, but 65536 gives 8192 rather than 16384, and 4096 gives 1536
  // rather than 1024.
  const std::vector<Case> cases = {
      {ProviderKind::Ollama, 0, 4096, 1536, 1536},
      {ProviderKind::Ollama, std::nullopt, 4096, 1536, 1536},
      {ProviderKind::Ollama, 16384, 16384, 4096, 4096},
      {ProviderKind::Ollama, 65536, 65536, 8192, 8192},
      {ProviderKind::LmStudio, std::nullopt, 4096, 1536, 1536},
  };
  for (const auto& c : cases) {
    // No key and no address are given: local servers must be buildable without either.
    ProviderConfig config{.api_key = std::nullopt,
                          .model = "m",
                          .base_url = std::nullopt,
                          .context_tokens = c.context};
    auto backend =
        build_summary_backend(c.kind, std::nullopt, std::nullopt, &config, nullptr, nullptr);
    ASSERT_TRUE(backend) << backend.error().message;
    // The reference form of the cast throws on another type, which fails the test. The backend
    // holds the context size, and the client inside it holds the output cap.
    auto& chat = dynamic_cast<ChatCompletionsBackend&>(**backend);
    EXPECT_EQ(chat.context_tokens(), c.summary_context);
    auto& client = dynamic_cast<OpenAiCompatClient&>(chat.transport());
    EXPECT_EQ(client.max_tokens, c.cap);
    EXPECT_EQ(client.is_lm_studio, c.kind == ProviderKind::LmStudio);
    EXPECT_EQ(chat.provider(), records::provider_kind_text(c.kind));

    auto transport = build_chat_transport(c.kind, &config, nullptr, nullptr);
    ASSERT_TRUE(transport);
    EXPECT_EQ(dynamic_cast<OpenAiCompatClient&>(**transport).max_tokens, c.transport_cap);
  }

  auto model = new_local_model("/nowhere/tamsu-llm", "/nowhere/m.gguf", kBuiltinContextTokens);
  // The built-in kind takes its model as the last argument and needs no config, so the null config
  // must be accepted.
  auto local = build_summary_backend(ProviderKind::Local, std::nullopt, std::nullopt, nullptr,
                                     nullptr, model);
  ASSERT_TRUE(local);
  auto& chat = dynamic_cast<ChatCompletionsBackend&>(**local);
  EXPECT_EQ(chat.model(), "gemma-4-e4b-it-q4");
  EXPECT_EQ(chat.provider(), "local");
  EXPECT_EQ(chat.context_tokens(), 20480u);
  // A quarter of the 20480 tokens of context.
  EXPECT_EQ(dynamic_cast<BuiltinTransport&>(chat.transport()).output_cap(), 5120u);
  // Without a model there is nothing to run, and the error tells the user where to download it.
  EXPECT_EQ(build_chat_transport(ProviderKind::Local, nullptr, nullptr, nullptr).error(),
            AiError::config("Built-in model isn't downloaded. Download the built-in model in "
                            "Settings \u2192 Providers."));
}

// The job's stop reaches the clients built for it: a summary or a task
// rate limited for 30 s ends as soon as the job is stopped.
TEST(BuildClients, TheirRateLimitWaitsEndWithTheJob) {
  for (const bool summary : {true, false}) {
    SCOPED_TRACE(summary ? "summary" : "task");
    testing::FakeProviderServer fake;
    // A single reply is queued, asking for a wait of 30 s. The test passes only if the client
    // leaves that wait early.
    fake.server().enqueue(std::string(testing::kChatPath),
                          {.status = 429, .headers = {{"Retry-After", "30"}}});
    // Written by the stopper thread while the client reads it through the callback, hence atomic.
    std::atomic<bool> stopped{false};
    ClientSetup setup;
    setup.cancelled = [&] { return stopped.load(); };
    ProviderConfig config{.api_key = std::nullopt,
                          .model = "m",
                          .base_url = fake.base_url(),
                          .context_tokens = std::nullopt};
    // Both owners are declared outside the branches because the raw pointer below must stay valid
    // until the request is over. Only the one for the current round is filled.
    std::unique_ptr<summarize::SummaryBackend> backend;
    std::unique_ptr<summarize::ChatTransport> built;
    summarize::ChatTransport* transport = nullptr;
    if (summary) {
      auto made = build_summary_backend(ProviderKind::Ollama, std::nullopt, std::nullopt, &config,
                                        nullptr, nullptr, setup);
      ASSERT_TRUE(made) << made.error().message;
      backend = std::move(*made);
      transport = &dynamic_cast<ChatCompletionsBackend&>(*backend).transport();
    } else {
      auto made = build_chat_transport(ProviderKind::Ollama, &config, nullptr, nullptr, setup);
      ASSERT_TRUE(made) << made.error().message;
      built = std::move(*made);
      transport = built.get();
    }
    // Started after the last assertion that could leave the round early: destroying a thread that
    // was not joined ends the whole process. The 300 ms let the request get its 429 first, so the
    // stop falls into the wait.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stopped = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = transport->complete("system", "user", "emit_summary",
                                      json::JsonValue(json::JsonValue::Object{}));
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the next assertion for the same reason.
    stopper.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), summarize::ProviderError::Kind::Http);
    // The stop comes after 0.3 s and the server asked for 30 s, so 3 s leaves room for a slow
    // machine and still tells the two apart.
    EXPECT_LT(took, std::chrono::seconds(3));
    // Exactly one request: the stop must end the call, not merely cut the wait short and send
    // again.
    EXPECT_EQ(fake.server().requests_for(testing::kChatPath).size(), 1u);
  }
}

TEST(BuildClients, CloudServicesNeedTheirKey) {
  // An entry with an empty key must be treated as no key, so that the environment is consulted.
  const ProviderConfig empty_key{.api_key = "",
                                 .model = std::nullopt,
                                 .base_url = std::nullopt,
                                 .context_tokens = std::nullopt};
  std::map<std::string, std::string> environment;
  ClientSetup setup;
  // Looks into the map by reference, so a variable added during the loop is found without building
  // the setup again.
  setup.environment = [&](std::string_view name) -> std::optional<std::string> {
    auto found = environment.find(std::string(name));
    return found == environment.end() ? std::nullopt : std::optional(found->second);
  };
  // Variables set in earlier rounds stay in the map. OpenAI is therefore refused while Groq's
  // variable is present, which shows that one service's key doesn't serve another.
  for (const auto& [kind, variable] : std::vector<std::pair<ProviderKind, std::string>>{
           {ProviderKind::Groq, "GROQ_API_KEY"},
           {ProviderKind::Openai, "OPENAI_API_KEY"},
           {ProviderKind::Anthropic, "ANTHROPIC_API_KEY"}}) {
    const auto missing = AiError::config(variable + " not set and no vault entry");
    EXPECT_EQ(
        build_summary_backend(kind, std::nullopt, std::nullopt, &empty_key, nullptr, nullptr, setup)
            .error(),
        missing);
    EXPECT_EQ(build_chat_transport(kind, &empty_key, nullptr, nullptr, setup).error(), missing);
    // Nothing but the environment changes between the refusal above and the success below.
    environment[variable] = "sk-env";
    auto backend =
        build_summary_backend(kind, "override", std::nullopt, &empty_key, nullptr, nullptr, setup);
    ASSERT_TRUE(backend) << backend.error().message;
    // The config names no model, so this can only be the override passed to the builder.
    EXPECT_EQ((*backend)->model(), "override");
    EXPECT_TRUE(build_chat_transport(kind, &empty_key, nullptr, nullptr, setup));
  }
  // The lower-level builder words its error differently: it speaks of the variable alone and knows
  // nothing of a vault entry.
  EXPECT_EQ(
      new_http_chat_transport(false, std::nullopt, "https://a.test/v1", "m", false, std::nullopt)
          .error()
          .to_string(),
      "missing env var ANTHROPIC_API_KEY");
}

TEST(BuildClients, TheGatewayNeedsARegistrationAndAnAddress) {
  EXPECT_EQ(build_chat_transport(ProviderKind::TamsuGateway, nullptr, nullptr, nullptr).error(),
            AiError::config(kNotSetUp));
  // Complete, so that the refusal that follows can only be due to the address.
  const GatewayRegistration registration{"install-1", "summary",
                                         sealfile::SecretKey32(testing::gateway_test_seed())};
  // This build has no gateway address.
  ClientSetup none;
  // Cleared explicitly, so the result doesn't depend on an address the build may carry.
  none.gateway.base_url.clear();
  EXPECT_EQ(build_summary_backend(ProviderKind::TamsuGateway, std::nullopt, std::nullopt, nullptr,
                                  &registration, nullptr, none)
                .error(),
            AiError::config(kNotSetUp));
  ClientSetup setup;
  setup.gateway.base_url = "https://gateway.test/api/gateway/v1";
  auto backend = build_summary_backend(ProviderKind::TamsuGateway, std::nullopt, std::nullopt,
                                       nullptr, &registration, nullptr, setup);
  ASSERT_TRUE(backend) << backend.error().message;
  // Neither an override nor a config is given, so the model name is the gateway's own default.
  EXPECT_EQ((*backend)->model(), "tamsu");
  EXPECT_EQ((*backend)->provider(), "tamsu_gateway");
}

}  // namespace
}  // namespace tamsu::providers_http
