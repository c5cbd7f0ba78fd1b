#include "tamsu/app/desktop/update_check.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

TEST(UpdateCheck, ComparesVersions) {
  struct Case {
    std::optional<std::int64_t> released_at;
    const char* latest;
    bool newer;
  };
  const Case cases[] = {
      {std::nullopt, "1.4.0", true},
      {std::nullopt, "1.3.10", true},
      {std::nullopt, "2", true},
      {std::nullopt, "1.3", false},
      {std::nullopt, "1.3.7", false},
      {std::nullopt, "1.3.7-rc1", false},
      {std::nullopt, "1.3.7.1", false},
      {std::nullopt, "+1.+4.0", true},
      {std::nullopt, "v9.0.0", false},
      {std::nullopt, "99999999999.0.0", false},
      // A stated release time: the text must differ and the triple be
      // greater, so an older release published late is no update.
      {kUpdateReleaseThreshold, "1.3.6", false},
      {kUpdateReleaseThreshold, "1.3.7.1", false},
      {kUpdateReleaseThreshold, "1.3.8", true},
      {kUpdateReleaseThreshold + 1000, "1.4.0", true},
      {kUpdateReleaseThreshold - 1, "9.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_update_newer(c.released_at, c.latest, "1.3.7"), c.newer)
        << c.latest << " released " << c.released_at.value_or(-1);
  }
}

TEST(UpdateCheck, ReadsTheManifest) {
  struct Case {
    const char* body;
    std::optional<UpdateInfo> info;
    const char* error = "";
  };
  const Case cases[] = {
      {R"({"version":" 1.4.0 ","notes":"Faster.","url":"https://example.org/r"})",
       UpdateInfo{"1.3.7", "1.4.0", true, "Faster.", "https://example.org/r"}, ""},
      {R"({"version":"1.4.0","platforms":{"windows":{"url":"https://w"},"linux":{"url":"https://l"}}})",
       UpdateInfo{"1.3.7", "1.4.0", true, "", "https://l"}, ""},
      {R"({"version":"1.4.0","url":"http://example.org/r","notes":7})",
       UpdateInfo{"1.3.7", "1.4.0", true, "", std::nullopt}, ""},
      {R"j({"version":"1.4.0","url":"javascript:alert(1)"})j",
       UpdateInfo{"1.3.7", "1.4.0", true, "", std::nullopt}, ""},
      {R"({"version":"   "})", UpdateInfo{"1.3.7", "", false, "", std::nullopt}, ""},
      // A floating-point release time reads as none.
      {R"({"version":"1.3.8","released_at_unix":1795475875.0})",
       UpdateInfo{"1.3.7", "1.3.8", true, "", std::nullopt}, ""},
      {R"({"version":"9.0.0","released_at_unix":1000})",
       UpdateInfo{"1.3.7", "9.0.0", false, "", std::nullopt}, ""},
      {R"(["1.4.0"])", std::nullopt, "update manifest missing `version`"},
      {R"({"version":140})", std::nullopt, "update manifest missing `version`"},
  };
  for (const Case& c : cases) {
    auto info = parse_update_manifest(c.body);
    if (c.info) {
      ASSERT_TRUE(info) << c.body << ": " << info.error().text;
      EXPECT_EQ(*info, *c.info) << c.body;
    } else {
      ASSERT_FALSE(info) << c.body;
      EXPECT_EQ(info.error().kind, AppErrorKind::Provider);
      EXPECT_EQ(info.error().text, c.error);
    }
  }
  auto broken = parse_update_manifest("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("update manifest parse: ")) << broken.error().text;
}

TEST(UpdateCheck, JsonFormKeepsTheKeyOrder) {
  EXPECT_EQ(
      update_info_json(UpdateInfo{"1.3.7", "1.4.0", true, "n", std::nullopt}).text,
      R"({"current":"1.3.7","latest":"1.4.0","update_available":true,"notes":"n","url":null})");
}

struct UpdateServer {
  http::testing::TestServer server;
  UpdateCheckOptions options;
  UpdateServer() { options.client.ca_file = server.ca_file(); }
  std::expected<UpdateInfo, AppError> fetch(std::string_view path) {
    return fetch_update_manifest(server.url(path), options);
  }
};

TEST(UpdateCheck, FetchesOverHttpWithItsRules) {
  UpdateServer s;
  s.server.serve("/latest.json", {.body = R"({"version":"1.4.0","notes":"n"})"});
  s.server.serve("/array.json", {.body = "[1,2]"});
  s.server.serve("/busy.json", {.status = 503});
  s.server.serve("/huge.json", {.body = std::string(2 << 20, ' ')});
  s.server.serve("/huge-unstated.json", {.body = std::string(2 << 20, ' '), .no_length = true});
  s.server.serve("/moved.json", {.redirect_to = s.server.url("/target.json")});
  s.server.serve("/target.json", {.body = R"({"version":"9.9.9"})"});

  auto info = s.fetch("/latest.json");
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->latest, "1.4.0");
  EXPECT_TRUE(info->update_available);
  auto seen = s.server.requests_for("/latest.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_agent, "tamsu/1.3.7");

  struct Failure {
    const char* path;
    const char* text;
  };
  const Failure failures[] = {
      {"/array.json", "update manifest missing `version`"},
      {"/busy.json", "update check: HTTP 503"},
      {"/huge.json", "update manifest exceeds 1 MB"},
      {"/huge-unstated.json", "update manifest exceeds 1 MB"},
      {"/moved.json", "update check: HTTP 302"},
  };
  for (const Failure& f : failures) {
    auto failed = s.fetch(f.path);
    ASSERT_FALSE(failed) << f.path;
    EXPECT_EQ(failed.error().kind, AppErrorKind::Provider) << f.path;
    EXPECT_EQ(failed.error().text, f.text) << f.path;
  }
  EXPECT_TRUE(s.server.requests_for("/target.json").empty());
}

TEST(UpdateCheck, AGivenTimeLimitEndsAStalledAnswer) {
  UpdateServer s;
  s.options.total = std::chrono::milliseconds(300);
  s.server.serve("/slow.json", {.body = std::string(1000, ' '), .stall_after = 10});
  auto failed = s.fetch("/slow.json");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "update check: timed out");
}

struct UpdateProfile {
  tamsu::testing::TempDir dir;
  std::shared_ptr<profile::AppState> state;
  UpdateProfile() {
    profile::AppState::Options options;
    options.profile_dir = dir.path();
    options.host_name = "studio";
    state = std::make_shared<profile::AppState>(std::move(options));
  }
  // Stored as the settings page stores it.
  void set_address(std::optional<std::string> url) {
    auto lock = state->lock_profile_settings();
    records::Settings settings =
        profile::load_settings_file(state->settings_path(), state->clock()).settings;
    settings.update_check_url = std::move(url);
    auto text = records::serialize_settings(settings);
    ASSERT_TRUE(text);
    ASSERT_TRUE(syncsafe::write_atomic(state->settings_path(), syncsafe::as_bytes(*text)));
  }
};

TEST(UpdateCheck, AsksOnlyTheAddressTheUserSet) {
  UpdateProfile profile;
  http::testing::TestServer server;
  server.serve("/latest.json", {.body = R"({"version":"1.4.0"})"});

  auto none = check_for_update(*profile.state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AppErrorKind::Config);
  EXPECT_EQ(none.error().text, "update check: no update address is set");
  EXPECT_TRUE(server.requests().empty());

  UpdateCheckOptions options;
  options.client.ca_file = server.ca_file();
  profile.set_address(server.url("/latest.json"));
  auto info = check_for_update(*profile.state, options);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->latest, "1.4.0");
  EXPECT_EQ(server.requests().size(), 1u);

  profile.set_address(std::nullopt);
  EXPECT_FALSE(profile::read_settings(*profile.state).update_check_url);
}

}  // namespace
}  // namespace tamsu::app
