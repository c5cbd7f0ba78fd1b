/*
 * Checks the provider commands on two levels: the merge and key rules as tables of plain values,
 * and the command rows through a dispatcher, with a vault in a temporary folder and fake provider
 * servers. ProviderRows builds profile, vault, services and shell afresh for a test. The test then
 * sends JSON arguments and compares the reply text, the stored configuration or the requests a
 * server received. Locking the vault and opening it again shows what was really written, and what
 * still works without keys.
 */
#include "tamsu/app/providers/provider_commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::app {
namespace {

using providers_http::testing::FakeProviderServer;
using providers_http::testing::kChatPath;
using providers_http::testing::kLmStudioModelsPath;
using providers_http::testing::kModelsPath;
using records::ProviderConfig;
using records::ProviderKind;

// Shared by create_vault and unlock_vault, so unlock() can reopen what the constructor made.
constexpr std::string_view kProviderVaultPassphrase = "Vq7-plinth-Marrow-9zebra-quill";
// The answer before anything is stored: just the gateway, offered because the fixture sets its
// address.
constexpr std::string_view kFreshList =
    R"([{"name":"tamsu_gateway","has_key":false,"model":null,"base_url":null,)"
    R"("context_tokens":null}])";

// A profile with an open vault, the provider rows in front of it, and the
// fake provider on 127.0.0.1.
struct ProviderRows {
  // Declared first, so it is in place before the constructor body creates the vault and goes away
  // after all other members.
  sealfile::testing::CheapKdf cheap;
  tamsu::testing::TempDir dir{"tamsu-provider-rows"};
  std::shared_ptr<profile::AppState> state = profile::app_state_new(dir.path());
  std::shared_ptr<vault::VaultState> vault_state = std::make_shared<vault::VaultState>();
  std::shared_ptr<ProviderServices> services = std::make_shared<ProviderServices>();
  InMemoryShell shell;
  // Holds the shell's address, so the shell must be declared before it.
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, provider_command_rows()}};
  FakeProviderServer fake;

  ProviderRows() {
    // list_providers reads this address on each call, so a test may still change it after setup.
    services->gateway_base_url = "https://gateway.test/api/gateway/v1";
    shell.states().manage(state);
    shell.states().manage(vault_state);
    shell.states().manage(services);
    shell.add_window("main");
    // The lifecycle lock is a local that ends with the constructor, which lets lock() and unlock()
    // take it again later.
    auto lifecycle = vault_state->lock_lifecycle();
    // EXPECT, because GoogleTest's ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(vault::create_vault(lifecycle, dir.path(), *vault_state, kProviderVaultPassphrase));
  }

  CommandAnswer call(std::string_view name, const std::string& args) {
    return call_command(dispatcher, name, args);
  }
  std::string providers() { return call("list_providers", "{}").text; }
  void lock() {
    auto lifecycle = vault_state->lock_lifecycle();
    vault::close_vault(lifecycle, *vault_state);
  }
  // Must return void for ASSERT_TRUE to compile. A failure here leaves only this helper; the
  // calling test goes on.
  void unlock() {
    auto lifecycle = vault_state->lock_lifecycle();
    ASSERT_TRUE(vault::unlock_vault(lifecycle, dir.path(), *vault_state, kProviderVaultPassphrase));
  }
  // Reads a configuration past the command layer, key included. Nothing comes back both when the
  // kind isn't stored and when the vault can't be read.
  std::optional<ProviderConfig> stored(ProviderKind kind) {
    auto got = vault_state->read_keys([&](const records::DecryptedKeys& keys) {
      auto found = keys.providers.find(kind);
      return found == keys.providers.end() ? std::optional<ProviderConfig>() : found->second;
    });
    return got ? *got : std::nullopt;
  }
};

using Text = std::optional<std::string>;
using Count = std::optional<std::uint32_t>;

// In the tables {} means "not given", while "" is a given but empty text; the merge treats the two
// differently.
ProviderConfig config_of(Text key, Text model, Text base, Count context) {
  return ProviderConfig{std::move(key), std::move(model), std::move(base), context};
}

TEST(ProviderPatch, MergeTable) {
  const ProviderConfig stored = config_of("sk-old", "m", "https://a.test/v1", 8192);
  struct Case {
    const char* what;
    ProviderConfig patch;
    ProviderConfig wanted;
  };
  // The address cases turn on the origin: a.test/v1 to a.test/v2 keeps "sk-old", while b.test or
  // the default address loses it unless the patch brings its own key.
  const std::vector<Case> cases = {
      {"nothing given", config_of({}, {}, {}, {}), stored},
      {"an empty key removes it", config_of("", {}, {}, {}),
       config_of({}, "m", "https://a.test/v1", 8192)},
      {"a key replaces it", config_of("sk-new", {}, {}, {}),
       config_of("sk-new", "m", "https://a.test/v1", 8192)},
      {"texts replace, empty ones too", config_of({}, "", "https://a.test/v2", {}),
       config_of("sk-old", "", "https://a.test/v2", 8192)},
      {"0 removes the context", config_of({}, {}, {}, 0),
       config_of("sk-old", "m", "https://a.test/v1", {})},
      {"another number sets it", config_of({}, {}, {}, 4096),
       config_of("sk-old", "m", "https://a.test/v1", 4096)},
      {"another origin drops the key", config_of({}, {}, "https://b.test/v1", {}),
       config_of({}, "m", "https://b.test/v1", 8192)},
      {"back to the default drops it too", config_of({}, {}, "", {}), config_of({}, "m", "", 8192)},
      {"another origin with its key", config_of("sk-b", {}, "https://b.test/v1", {}),
       config_of("sk-b", "m", "https://b.test/v1", 8192)},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, since the merge changes its argument and one case must not leak
    // into the next.
    ProviderConfig merged = stored;
    merge_provider_patch(ProviderKind::Openai, merged, c.patch);
    EXPECT_EQ(merged, c.wanted) << c.what;
  }
  // The default address counts as the stored one when none is stored.
  ProviderConfig keyed = config_of("sk", {}, {}, {});
  // Nothing is stored, so the old address is OpenAI's default. The patch spells that out with a
  // trailing slash; the origins match and the key stays.
  merge_provider_patch(ProviderKind::Openai, keyed,
                       config_of({}, {}, "https://api.openai.com/v1/", {}));
  EXPECT_EQ(keyed.api_key, "sk");
}

TEST(ProviderPatch, WhereAStoredKeyMayGo) {
  const ProviderConfig at_fake = config_of("k", {}, "http://127.0.0.1:9/v1", {});
  const ProviderConfig at_default = config_of("k", {}, {}, {});
  struct Case {
    ProviderKind kind;
    // Points at the two configurations above, which therefore have to outlive the table.
    const ProviderConfig* stored;
    Text base;
    bool allowed;
  };
  // A trailing slash is no difference, but port 10 instead of 9 is. With the fake address stored
  // and none asked, the request would go to OpenAI's default, so the key is refused. The gateway
  // row has an empty address on both sides, and two empty addresses don't count as a match.
  const std::vector<Case> cases = {
      {ProviderKind::Openai, &at_fake, "http://127.0.0.1:9/v1", true},
      {ProviderKind::Openai, &at_fake, "http://127.0.0.1:9/v1/", true},
      {ProviderKind::Openai, &at_fake, "http://127.0.0.1:10/v1", false},
      {ProviderKind::Openai, &at_fake, std::nullopt, false},
      {ProviderKind::Openai, &at_default, std::nullopt, true},
      {ProviderKind::Openai, &at_default, "https://api.openai.com/v1", true},
      {ProviderKind::Openai, &at_default, "https://evil.test/v1", false},
      {ProviderKind::Ollama, &at_default, "http://127.0.0.1:11434", true},
      {ProviderKind::TamsuGateway, &at_default, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_key_may_go_to(c.kind, *c.stored, c.base), c.allowed)
        << records::provider_kind_text(c.kind) << " " << c.base.value_or("(none)");
  }
}

// A build without the gateway's address does not offer it, even when a
// configuration of it is stored.
TEST(ProviderRowsTest, NoGatewayAddressNoGatewayRow) {
  ProviderRows rows;
  // Cleared after setup, in time for the first listing.
  rows.services->gateway_base_url.clear();
  EXPECT_EQ(rows.providers(), "[]");
  // Saving a gateway configuration is still accepted; only the listing leaves it out, as the groq
  // row standing alone shows.
  EXPECT_TRUE(rows.call("set_provider",
                        R"({"provider":"tamsu_gateway","config":{"base_url":"https://gw.test"}})")
                  .resolved);
  EXPECT_TRUE(rows.call("set_provider", R"({"provider":"groq","config":{"model":"g"}})").resolved);
  EXPECT_EQ(
      rows.providers(),
      R"([{"name":"groq","has_key":false,"model":"g","base_url":null,"context_tokens":null}])");
}

TEST(ProviderRowsTest, SetProviderAndListProvidersKeepTheKeyInside) {
  ProviderRows rows;
  EXPECT_EQ(rows.providers(), kFreshList);
  // Counts the calls of provider_changed, which should match the number of successful saves.
  int changed = 0;
  rows.services->provider_changed = [&] { ++changed; };

  EXPECT_TRUE(
      rows.call("set_provider", R"({"provider":"openai","config":{"model":"gpt"}})").resolved);
  // A null model counts as not given, so "gpt" from the call before must survive this patch.
  EXPECT_EQ(rows.call("set_provider",
                      R"({"provider":"openai","config":{"api_key":"sk-secret","model":null,)"
                      R"("context_tokens":16384}})")
                .text,
            "null");
  EXPECT_EQ(rows.call("set_provider",
                      R"({"provider":"tamsu_gateway","config":{"base_url":"https://gw.test"}})")
                .text,
            "null");
  // One call for each of the three saves so far.
  EXPECT_EQ(changed, 3);
  const std::string listed = rows.providers();
  // The key shows only as has_key true. The gateway is stored by now and appears once, with its
  // own address instead of the blank row.
  EXPECT_EQ(listed,
            R"([{"name":"openai","has_key":true,"model":"gpt","base_url":null,)"
            R"("context_tokens":16384},{"name":"tamsu_gateway","has_key":false,"model":null,)"
            R"("base_url":"https://gw.test","context_tokens":null}])");
  EXPECT_EQ(listed.find("sk-secret"), std::string::npos);

  // Written sealed: it comes back with the next unlock.
  rows.lock();
  EXPECT_EQ(message_of(rows.call("list_providers", "{}")), "vault is locked");
  // Even an empty patch needs an open vault.
  EXPECT_EQ(message_of(rows.call("set_provider", R"({"provider":"groq","config":{}})")),
            "vault is locked");
  rows.unlock();
  // The same text as before locking, so the key's presence, the model, the address and the length
  // all survived.
  EXPECT_EQ(rows.providers(), listed);

  EXPECT_TRUE(
      rows.call("set_provider", R"({"provider":"openai","config":{"api_key":""}})").resolved);
  // Looks into the vault, because the listing would tell only that has_key is false. The model
  // must stay when just the key is removed.
  EXPECT_EQ(rows.stored(ProviderKind::Openai)->api_key, std::nullopt);
  EXPECT_EQ(rows.stored(ProviderKind::Openai)->model, "gpt");

  // Arguments the reader refuses never reach the vault.
  for (const char* bad : {R"({"provider":"gpt","config":{}})",
                          R"({"provider":"openai","config":{"context_tokens":-1}})",
                          R"({"provider":"openai","config":{"context_tokens":4294967296}})"}) {
    // "gpt" is not a kind; -1 and 4294967296 lie just outside a 32-bit unsigned count, whose
    // largest value is 4294967295.
    auto refused = rows.call("set_provider", bad);
    EXPECT_FALSE(refused.resolved) << bad;
    EXPECT_TRUE(refused.text.find("invalid args") != std::string::npos) << refused.text;
  }
  // Three saves before the lock and the key removal after it make four; the locked and the refused
  // calls add none.
  EXPECT_EQ(changed, 4);
}

// A save that fails must leave both the open vault and the file as they were.
TEST(ProviderRowsTest, AFailedSaveChangesNothing) {
  ProviderRows rows;
  ASSERT_TRUE(
      rows.call("set_provider", R"({"provider":"ollama","config":{"model":"a"}})").resolved);
  const std::string before = rows.providers();
  {
    // The fault lives only inside this block, so the reopening below runs without it.
    syncsafe::testing::WriteFaults faults(rows.dir.path(), 1);
    auto failed = rows.call("set_provider", R"({"provider":"ollama","config":{"model":"b"}})");
    // Shows that the injected fault was hit, so the refusal isn't owed to something else.
    EXPECT_TRUE(faults.fired());
    EXPECT_FALSE(failed.resolved);
  }
  // First the state in memory, then, after locking and unlocking, the state read back from disk.
  EXPECT_EQ(rows.providers(), before);
  rows.lock();
  rows.unlock();
  EXPECT_EQ(rows.providers(), before);
}

TEST(ProviderRowsTest, ListModelsSendsTheStoredKeyOnlyWhereItWasStored) {
  ProviderRows rows;
  FakeProviderServer other;
  // The repeated "b" and the wrong order are deliberate: the reply must come back sorted and
  // without duplicates, as ["a","b"].
  rows.fake.set_models({"b", "a", "b"});
  other.set_models({"z"});
  ASSERT_TRUE(rows.call("set_provider",
                        fmt::format(R"({{"provider":"openai","config":{{"api_key":"sk-stored",)"
                                    R"("base_url":"{}"}}}})",
                                    rows.fake.base_url()))
                  .resolved);

  // An empty key and a null address both count as not typed, so the stored pair is used for this
  // request.
  auto listed =
      rows.call("list_provider_models", R"({"provider":"openai","apiKey":"","baseUrl":null})");
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_EQ(listed.text, R"(["a","b"])");
  auto seen = rows.fake.server().requests_for(kModelsPath);
  // Exactly one request, so the header checked next belongs to this call.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer sk-stored");

  // Another address gets no stored key, whatever the kind.
  ASSERT_TRUE(rows.call("list_provider_models",
                        fmt::format(R"({{"provider":"openai","baseUrl":"{}"}})", other.base_url()))
                  .resolved);
  // A null header means the request carried none at all. back() picks the latest request, as this
  // server gets more than one.
  EXPECT_EQ(other.server().requests_for(kModelsPath).back().header("authorization"), nullptr);
  // A typed key goes where the user typed it.
  ASSERT_TRUE(rows.call("list_provider_models",
                        fmt::format(R"({{"provider":"openai","apiKey":"sk-typed","baseUrl":"{}"}})",
                                    other.base_url()))
                  .resolved);
  EXPECT_EQ(*other.server().requests_for(kModelsPath).back().header("authorization"),
            "Bearer sk-typed");

  // Locked: only the typed values.
  rows.lock();
  // The typed address is the very one the key was stored for, yet a locked vault can't supply the
  // key, so the request goes out without it.
  ASSERT_TRUE(
      rows.call("list_provider_models",
                fmt::format(R"({{"provider":"openai","baseUrl":"{}"}})", rows.fake.base_url()))
          .resolved);
  EXPECT_EQ(rows.fake.server().requests_for(kModelsPath).back().header("authorization"), nullptr);
  // This kind has no default address and none is typed or readable, so the answer is an error.
  auto nowhere = rows.call("list_provider_models", R"({"provider":"local"})");
  EXPECT_EQ(message_of(nowhere), "provider: no default base URL for provider local; supply one");
}

// For this kind, listing the models is followed by one small chat request, which proves that the
// address can also answer chats.
TEST(ProviderRowsTest, ALocalServerIsListedThenPinged) {
  ProviderRows rows;
  rows.fake.set_models({"llama3.1", "gemma"});
  auto listed =
      rows.call("list_provider_models",
                fmt::format(R"({{"provider":"ollama","baseUrl":"{}"}})", rows.fake.origin()));
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_EQ(listed.text, R"(["gemma","llama3.1"])");
  const auto ping = rows.fake.server().requests_for(kChatPath);
  ASSERT_EQ(ping.size(), 1u);
  // Pins the length of the ping's body, so a change to what is sent shows up here.
  EXPECT_EQ(ping[0].body.size(), 62u);

  // Only the chat path gets the bad status. The model list still answers, so the refusal must come
  // from the ping.
  rows.fake.server().enqueue(std::string(kChatPath), {.status = 405});
  auto refused =
      rows.call("list_provider_models",
                fmt::format(R"({{"provider":"ollama","baseUrl":"{}"}})", rows.fake.origin()));
  // Only the start of the message is compared, so the wording after the status is left open.
  EXPECT_TRUE(message_of(refused).starts_with(
      "provider: this URL has no /chat/completions endpoint (HTTP 405)"))
      << message_of(refused);
}

TEST(ProviderRowsTest, ProbeContextLengthAsksOnlyLmStudio) {
  ProviderRows rows;
  // The server knows one model, "m", loaded with 8192; asking for "n" further down therefore gives
  // null, not an error.
  rows.fake.set_lm_studio_models(R"({"data":[{"id":"m","loaded_context_length":8192}]})");
  ASSERT_TRUE(rows.call("set_provider",
                        fmt::format(R"({{"provider":"lm_studio","config":{{"base_url":"{}"}}}})",
                                    rows.fake.base_url()))
                  .resolved);
  // No address is passed, so the probe has to take the one just stored in the vault.
  EXPECT_EQ(rows.call("probe_context_length", R"({"provider":"lm_studio","model":"m"})").text,
            "8192");
  EXPECT_EQ(rows.call("probe_context_length", R"({"provider":"lm_studio","model":"n"})").text,
            "null");
  // Other kinds: null at once, no request, the vault not needed.
  rows.lock();
  // Taken before the loop and compared after it, so the two earlier probes don't matter. The calls
  // pass the fake server's address, where a request sent by mistake would be counted.
  const auto asked = rows.fake.server().requests_for(kLmStudioModelsPath).size();
  for (const char* kind : {"openai", "ollama", "local"}) {
    EXPECT_EQ(rows.call("probe_context_length",
                        fmt::format(R"({{"provider":"{}","baseUrl":"{}","model":"m"}})", kind,
                                    rows.fake.origin()))
                  .text,
              "null");
  }
  EXPECT_EQ(rows.fake.server().requests_for(kLmStudioModelsPath).size(), asked);
  // The vault is still locked here: with a typed address the probe needs none, and the server's
  // 503 comes through as a provider error with its body.
  rows.fake.server().enqueue(std::string(kLmStudioModelsPath), {.status = 503, .body = "busy"});
  EXPECT_EQ(message_of(rows.call("probe_context_length",
                                 fmt::format(R"({{"provider":"lm_studio","baseUrl":"{}",)"
                                             R"("model":"m"}})",
                                             rows.fake.origin()))),
            "provider: provider returned non-success status 503: busy");
}

TEST(ProviderRowsTest, SetAiProviderChoosesForThisMachine) {
  ProviderRows rows;
  // Built before any choice is made and used to the end of the test, which shows that the
  // callbacks read the current state and not a snapshot.
  const auto inputs = resolution_inputs(rows.shell.states());
  int changed = 0;
  rows.services->provider_changed = [&] { ++changed; };
  EXPECT_EQ(rows.call("set_ai_provider", R"({"provider":"ollama"})").text, "null");
  EXPECT_EQ(profile::machine_or_profile_setting(*rows.state), ProviderKind::Ollama);
  // The built-in model's status shows the chosen provider's readiness.
  EXPECT_EQ(changed, 1);
  // Choosing a provider only saves the choice; nothing is sent to a server.
  EXPECT_TRUE(rows.fake.server().requests().empty());
  auto chosen = providers_http::require_ai_provider(inputs, std::nullopt, "polish");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->kind, ProviderKind::Ollama);
  auto transport = task_transport(rows.shell.states(), std::nullopt, "polish");
  // The first test rules out an error, the second an empty result; both are needed before reading
  // the kind.
  ASSERT_TRUE(transport && *transport);
  EXPECT_EQ((*transport)->kind, ProviderKind::Ollama);

  // The built-in model without the models subsystem behind it: refused,
  // nothing saved; resolving it gives the same refusal.
  const std::string refusal =
      "config: This computer can't run the built-in model. Needs a graphics card with 6 GB of "
      "memory or more.";
  // The fixture's services have no select_builtin, so the choice is refused, and the earlier one,
  // Ollama, must still be in place afterwards.
  EXPECT_EQ(message_of(rows.call("set_ai_provider", R"({"provider":"local"})")), refusal);
  EXPECT_EQ(profile::machine_or_profile_setting(*rows.state), ProviderKind::Ollama);
  // substr(8) cuts off "config: ", six letters, a colon and a space, which leaves the bare message
  // that AppError::config takes.
  EXPECT_EQ(app_error_from_ai(
                providers_http::require_ai_provider(inputs, ProviderKind::Local, "ask").error()),
            AppError::config(refusal.substr(8)));
  int selected = 0;
  rows.services->select_builtin = [&](profile::AppState&) -> std::expected<void, AppError> {
    ++selected;
    return {};
  };
  // An object with the kind as its key and null as its value is read as the same kind as the plain
  // text "local".
  EXPECT_EQ(rows.call("set_ai_provider", R"({"provider":{"local":null}})").text, "null");
  EXPECT_EQ(selected, 1);

  EXPECT_EQ(rows.call("set_ai_provider", R"({"provider":null})").text, "null");
  // After null, neither the machine nor the profile names a provider.
  EXPECT_EQ(profile::machine_or_profile_setting(*rows.state), std::nullopt);
  // With nothing chosen, resolving succeeds but holds no backend. value() would throw if it were
  // an error, so the two can't be confused.
  EXPECT_FALSE(providers_http::resolve_ai_backend(inputs, std::nullopt, "ask").value());
  auto bad = rows.call("set_ai_provider", R"({"provider":"gpt"})");
  EXPECT_FALSE(bad.resolved);
  // The leading quote belongs to the expected text: this refusal is a bare JSON string.
  EXPECT_TRUE(bad.text.starts_with(R"("invalid args `provider` for command `set_ai_provider`)"))
      << bad.text;

  rows.lock();
  // OpenAI is asked for explicitly, so the missing choice plays no part and the locked vault is
  // the reason for the error.
  EXPECT_EQ(providers_http::require_ai_provider(inputs, ProviderKind::Openai, "ask").error(),
            providers_http::AiError::vault_locked());
  // The same lock seen through task_transport, where the library's error has become the app's own.
  EXPECT_EQ(task_transport(rows.shell.states(), ProviderKind::Openai, "polish").error(),
            AppError::vault_locked());
}

}  // namespace
}  // namespace tamsu::app
