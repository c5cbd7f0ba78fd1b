// The local assistant endpoint in the real program, under Xvfb and driven
// by WebKitWebDriver as a user clicks and types: Settings → MCP on a free
// port, the connect command copied to the X clipboard, and the official
// SDK client connecting with its token to list the tools and read a note.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/lines.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "window_driving.hpp"

namespace tamsu::shell {
namespace {

using testing::click_button;
using testing::click_css;
using testing::click_element;
using testing::css_present;
using testing::DesktopSession;
using testing::fill_field;
using testing::js_string;
using testing::page_invoke;
using testing::press_key;
using testing::Rendering;
using testing::text_present;
using testing::WebDriver;

using testing::kStep;
constexpr const char* kEnter = "\xEE\x80\x87";

// A port nothing listens on now: the system's pick for a socket closed at
// once.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A program of the test with the desktop's display, run to its end; what
// it printed on standard output.
std::string run_in_desktop(const DesktopSession& desktop, std::vector<std::string> argv) {
  common::ChildCommand command{.program = argv.front(),
                               .args = std::vector<std::string>(argv.begin() + 1, argv.end())};
  for (const auto& [name, value] : desktop.environment()) command.env.emplace_back(name, value);
  auto ran = common::run_child(command, std::chrono::seconds(60));
  EXPECT_TRUE(ran && ran->status.success())
      << argv.front() << ": " << (ran ? ran->stderr_bytes : std::string("did not run"));
  return ran ? ran->stdout_bytes : std::string();
}

class McpWindows : public testing::OwnDesktopTest {
 protected:
  void SetUp() override {
    start_program(TAMSU_AUTOMATION_PROGRAM);
    if (HasFatalFailure()) return;
    testing::enter_fresh_profile(*driver_, profile_.path(), kStep);
    if (HasFatalFailure()) return;
    testing::settle(*driver_);
    testing::save_screenshot(*driver_, testing::shots_folder("mcp-windows"), "frame");
  }

  void open_section(const std::string& name) {
    testing::open_settings_section(*driver_, name, kStep);
  }

  // Waits for `script`, then keeps the screen as `name` (or what came
  // instead).
  [[nodiscard]] bool reach(const std::string& script, const std::string& name) {
    const bool reached = testing::keep_screen_when(*driver_, testing::shots_folder("mcp-windows"),
                                                   script, name, kStep);
    return reached;
  }

  // The official SDK client's lines, one a step after the connection's.
  std::vector<json::JsonValue> sdk_client(const std::string& endpoint, const std::string& token,
                                          const std::string& steps) {
    const std::string output =
        run_in_desktop(*desktop_, {"node", TAMSU_MCP_SDK_CLIENT, endpoint, token, steps});
    std::vector<json::JsonValue> lines;
    for (const auto& line : common::split_lines(output)) {
      if (auto value = json::parse_json(line)) lines.push_back(std::move(*value));
    }
    return lines;
  }
};

TEST_F(McpWindows, TheServerTurnedOnInSettingsServesTheSdkClientWithTheCopiedToken) {
  if (!std::filesystem::exists(std::filesystem::path(TAMSU_MCP_SDK_CLIENT).parent_path() /
                               "node_modules")) {
    GTEST_SKIP() << "the SDK client is not installed (scripts/setup.sh)";
  }
  WebDriver& driver = *driver_;
  // A note with a transcript, as a transcription leaves it.
  const std::string created =
      page_invoke(driver, "create_note_session", R"({"req":{"title":"Plan","notes_md":""}})");
  ASSERT_TRUE(created.starts_with("\"tamsu-note-")) << created;
  const std::string session = created.substr(1, created.size() - 2);
  std::ofstream(profile_.path() / "sessions" / session / "transcript.md") << "We ship on Friday.";

  // The section is offered in Nerd Mode.
  ASSERT_NO_FATAL_FAILURE(testing::switch_on_nerd_mode(driver, kStep));
  ASSERT_TRUE(driver.wait_until(
      "return [...document.querySelectorAll('.settings-tab')].some((e) => e.textContent === 'MCP')",
      kStep));
  open_section("MCP");
  ASSERT_TRUE(
      reach(css_present("button[role=\"switch\"][aria-label=\"Enable the local MCP server\"]"),
            "mcp-off"));

  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  fill_field(driver, "input[aria-label=\"Port\"]", std::to_string(port));
  press_key(driver, kEnter);
  // The port is probed, then saved; the switch is held while that runs.
  const auto deadline = std::chrono::steady_clock::now() + kStep;
  while (page_invoke(driver, "machine_settings").find(fmt::format("\"mcp_port\":{}", port)) ==
         std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the port was not saved";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(driver.wait_until(
      "return !document.querySelector('button[aria-label=\"Enable the local MCP server\"]')"
      ".disabled",
      kStep));
  click_css(driver, "button[role=\"switch\"][aria-label=\"Enable the local MCP server\"]");
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/mcp", port);
  ASSERT_TRUE(reach(text_present("Running at " + endpoint), "mcp-running"));
  // The command's two buttons stand apart on their line.
  EXPECT_EQ(testing::answer_text(driver.execute(
                "const [copy, regenerate] = ['Copy command', 'Regenerate token'].map((name) => "
                "[...document.querySelectorAll('button')].find((e) => e.textContent === name)"
                ".getBoundingClientRect());"
                "return regenerate.top === copy.top && regenerate.left - copy.right >= 6")),
            "true");

  click_button(driver, "Copy command");
  ASSERT_TRUE(reach(text_present("Copied ✓"), "mcp-copied"));
  const std::string command = run_in_desktop(*desktop_, {"xclip", "-o", "-selection", "clipboard"});
  std::smatch found;
  const std::regex shape("^claude mcp add --transport http tamsu " + endpoint +
                         R"re( --header "Authorization: Bearer ([A-Za-z0-9_-]{43})"$)re");
  ASSERT_TRUE(std::regex_match(command, found, shape)) << command;
  const std::string token = found[1];
  // The page shows the command masked: no token in its text.
  EXPECT_EQ(testing::answer_text(driver.execute("return document.body.textContent.includes(" +
                                                js_string(token) + ")")),
            "false");
  std::string bullets;
  for (int i = 0; i < 43; ++i) bullets += "•";
  EXPECT_TRUE(driver.wait_until(text_present("Authorization: Bearer " + bullets + "\""), kStep));

  auto lines = sdk_client(endpoint, token,
                          fmt::format(R"([{{"op":"listTools"}},
      {{"op":"call","name":"list_sessions","arguments":{{}}}},
      {{"op":"call","name":"get_transcript","arguments":{{"session_id":"{}"}}}},
      {{"op":"call","name":"search_meetings","arguments":{{"query":"ship"}}}}])",
                                      session));
  std::string printed;
  for (const auto& line : lines) printed += json::write_json_compact(line) + "\n";
  ASSERT_EQ(lines.size(), 5u) << printed;
  EXPECT_EQ(json::write_json_compact(lines[0]), R"({"ok":true,"op":"connect"})");
  EXPECT_EQ(json::write_json_compact(*lines[1].find("names")),
            R"(["list_sessions","list_tags","get_transcript","get_summary","search_meetings"])");
  ASSERT_NE(lines[2].find("text"), nullptr) << json::write_json_compact(lines[2]);
  EXPECT_NE(lines[2].find("text")->as_string()->find("\"session_id\": \"" + session + "\""),
            std::string::npos)
      << json::write_json_compact(lines[2]);
  ASSERT_NE(lines[3].find("text"), nullptr) << json::write_json_compact(lines[3]);
  EXPECT_EQ(*lines[3].find("text")->as_string(), "We ship on Friday.");
  // No search model is installed: the search says so as its failure.
  EXPECT_EQ(lines[4].find("isError")->as_bool(), true) << printed;
  EXPECT_TRUE(
      lines[4].find("text")->as_string()->starts_with("config: embedding model not available: "))
      << printed;

  // A new token from the screen: the command copied now holds it, the
  // client configured with the old one is refused at once, the new one
  // is served.
  click_button(driver, "Regenerate token");
  ASSERT_TRUE(reach(text_present("Copy command"), "mcp-regenerated"));
  std::string renewed;
  const auto copied_by = std::chrono::steady_clock::now() + kStep;
  while (std::chrono::steady_clock::now() < copied_by) {
    click_button(driver, "Copy command");
    renewed = run_in_desktop(*desktop_, {"xclip", "-o", "-selection", "clipboard"});
    if (renewed != command) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(std::regex_match(renewed, found, shape)) << renewed;
  const std::string fresh = found[1];
  ASSERT_NE(fresh, token);
  EXPECT_EQ(testing::answer_text(driver.execute("return document.body.textContent.includes(" +
                                                js_string(fresh) + ")")),
            "false");
  lines = sdk_client(endpoint, token, "[]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("ok")->as_bool(), false) << json::write_json_compact(lines[0]);
  lines = sdk_client(endpoint, fresh, R"([{"op":"listTools"}])");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find("ok")->as_bool(), true) << json::write_json_compact(lines[1]);

  // Switched off, the endpoint refuses the client.
  click_css(driver, "button[role=\"switch\"][aria-label=\"Enable the local MCP server\"]");
  // The switch is held until the server has stopped.
  ASSERT_TRUE(reach(
      "const s = document.querySelector('button[aria-label=\"Enable the local MCP server\"]');"
      "return s.getAttribute('aria-checked') === 'false' && !s.disabled && "
      "!document.querySelector('[data-testid=\"mcp-status\"]')",
      "mcp-switched-off"));
  lines = sdk_client(endpoint, token, "[]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("ok")->as_bool(), false) << json::write_json_compact(lines[0]);
}

}  // namespace
}  // namespace tamsu::shell
