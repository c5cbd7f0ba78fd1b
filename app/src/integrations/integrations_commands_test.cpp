/*
 * Runs the history command through a real dispatcher over a sealed test profile and looks at the
 * titles in its reply. One history line belongs to a session with a manifest, the other to a
 * session that does not exist. The same call is made twice, before and after the sealing keys are
 * cleared, so the only difference between the two replies is whether the library can be read.
 */
#include "tamsu/app/integrations/integrations_commands.hpp"

#include <gtest/gtest.h>

#include "tamsu/integrations/push.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

// The history file holds no titles; the reply names each meeting from the
// library while it is open, and none for a session that is gone or while
// the library is locked.
TEST(IntegrationHistoryRow, TitlesComeFromTheLibraryOnlyWhileItCanBeRead) {
  sealfile::testing::SealedProfile profile;
  auto state = profile::app_state_new(profile.root());
  InMemoryShell shell;
  shell.states().manage(state);
  auto services = std::make_shared<IntegrationServices>();
  // Captures by reference, which holds because `profile` is declared first and so outlives the
  // services and the dispatcher.
  services->library_context = [&] {
    library::LibraryContext context;
    context.profile_dir = profile.root();
    return context;
  };
  shell.states().manage(services);
  Dispatcher dispatcher{DispatcherConfig{&shell, {}, integration_command_rows()}};

  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1";
  manifest.schema_version = 4;
  manifest.title = "Vendor sync";
  const std::string text = records::encode_session_manifest_pretty(manifest).value();
  ASSERT_TRUE(sealfile::write_session_bytes(profile.session("tamsu-1") / "manifest.json",
                                            std::vector<std::uint8_t>(text.begin(), text.end())));
  // Makes the next load read the manifest just written instead of an index built before it.
  library::invalidate_library_index();
  // No manifest is ever written for "tamsu-gone", so its line can find no title.
  for (const char* session : {"tamsu-1", "tamsu-gone"}) {
    records::IntegrationHistoryEntry entry;
    entry.session_id = session;
    entry.status = "ok";
    ASSERT_TRUE(integrations::append_integration_history(profile.root(), entry));
  }

  // Gives one string per entry in reply order, with "null" for a title that is absent or not a
  // string. A reply that cannot be parsed gives an empty list, which then fails the comparison.
  const auto titles = [&] {
    const CommandAnswer answer =
        call_command(dispatcher, "integration_history", R"({"limit":10,"skip":0})");
    EXPECT_TRUE(answer.resolved) << answer.text;
    std::vector<std::string> out;
    auto value = json::parse_json(answer.text);
    if (!value || !value->as_list()) return out;
    for (const auto& entry : *value->as_list()) {
      const json::JsonValue* title = entry.find("meeting_title");
      out.push_back(title && title->as_string() ? *title->as_string() : "null");
    }
    return out;
  };
  // The newest line comes first: "tamsu-gone" was appended last and so leads the reply.
  EXPECT_EQ(titles(), (std::vector<std::string>{"null", "Vendor sync"}));
  // Without keys the library cannot be read, yet the command still resolves with both lines: only
  // the titles go.
  sealfile::sealing_state().clear_sealing_keys();
  EXPECT_EQ(titles(), (std::vector<std::string>{"null", "null"}));
}

}  // namespace
}  // namespace tamsu::app
