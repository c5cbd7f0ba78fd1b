// Driving the real program's pages through WebDriver as a user would:
// real clicks and key presses, page checks, and screenshots kept as the
// test's artifacts.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/pipewire_harness.hpp"

namespace tamsu::shell::testing {

inline std::string answer_text(const std::expected<json::JsonValue, std::string>& value) {
  if (!value) return "error: " + value.error();
  return json::write_json_compact(*value);
}

// Calls a command from the current window's page; the answer, or the
// rejection as {"rejected": value}.
inline std::string page_invoke(WebDriver& driver, const std::string& command,
                               const std::string& args_json = "{}") {
  return answer_text(driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TAMSU__.invoke(" +
      js_string(command) + ", " + args_json + ").then(done, (e) => done({rejected: e}));"));
}

// The first element found `using` ("css selector", "xpath"), as WebDriver
// names it; empty when none.
inline std::string element_of(WebDriver& driver, const std::string& using_,
                              const std::string& value) {
  auto found =
      driver.command("POST", "/session/" + driver.session_id() + "/element",
                     json::JsonValue(json::JsonValue::Object{{"using", using_}, {"value", value}}));
  if (!found) return {};
  const json::JsonValue* id = found->find("element-6066-11e4-a52e-4f735466cecf");
  return id && id->as_string() ? *id->as_string() : std::string();
}

inline void click_element(WebDriver& driver, const std::string& using_, const std::string& value) {
  const std::string element = element_of(driver, using_, value);
  ASSERT_FALSE(element.empty()) << value;
  // The engine's driver scrolls only the page, not the section a screen
  // scrolls in: it would call an element out of sight not interactable.
  using Object = json::JsonValue::Object;
  auto shown = driver.command(
      "POST", "/session/" + driver.session_id() + "/execute/sync",
      json::JsonValue(
          Object{{"script", "arguments[0].scrollIntoView({block: 'center'}); return true;"},
                 {"args", json::JsonValue::List{json::JsonValue(
                              Object{{"element-6066-11e4-a52e-4f735466cecf", element}})}}}));
  ASSERT_TRUE(shown) << value << ": " << shown.error();
  auto clicked =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/click",
                     json::JsonValue(json::JsonValue::Object{}));
  ASSERT_TRUE(clicked) << value << ": " << clicked.error();
}

inline void click_css(WebDriver& driver, const std::string& css) {
  click_element(driver, "css selector", css);
}

// The enabled button whose whole text is `text`.
inline std::string button_xpath(const std::string& text) {
  return "//button[normalize-space()=" + js_string(text) + " and not(@disabled)]";
}

inline void click_button(WebDriver& driver, const std::string& text) {
  click_element(driver, "xpath", button_xpath(text));
}

// Types `text` into the element `css` finds after what it holds, as keys a
// user presses.
inline void append_text(WebDriver& driver, const std::string& css, const std::string& text) {
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  auto typed =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/value",
                     json::JsonValue(json::JsonValue::Object{{"text", text}}));
  ASSERT_TRUE(typed) << css << ": " << typed.error();
}

inline std::string css_present(const std::string& css) {
  return "return !!document.querySelector(" + js_string(css) + ")";
}

inline std::string button_present(const std::string& text) {
  return "return !!document.evaluate(" + js_string(button_xpath(text)) +
         ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue";
}

inline std::string text_present(const std::string& text) {
  return "return document.body.textContent.includes(" + js_string(text) + ")";
}

// WebDriver's names of the keys that are not characters.
inline constexpr const char* kControlKey = "\xEE\x80\x89";  // U+E009
inline constexpr const char* kShiftKey = "\xEE\x80\x88";    // U+E008
inline constexpr const char* kEscapeKey = "\xEE\x80\x8C";   // U+E00C

// Presses `keys` as one chord: each goes down in order, then all come up in
// the reverse order.
inline void press_chord(WebDriver& driver, const std::vector<std::string>& keys) {
  using Object = json::JsonValue::Object;
  using Array = json::JsonValue::List;
  auto action = [](const char* type, const std::string& value) {
    return json::JsonValue(Object{{"type", type}, {"value", value}});
  };
  Array actions;
  for (const std::string& key : keys) actions.push_back(action("keyDown", key));
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    actions.push_back(action("keyUp", *key));
  json::JsonValue keyboard(
      Object{{"type", "key"}, {"id", "keyboard"}, {"actions", std::move(actions)}});
  auto pressed = driver.command("POST", "/session/" + driver.session_id() + "/actions",
                                json::JsonValue(Object{{"actions", Array{keyboard}}}));
  ASSERT_TRUE(pressed) << pressed.error();
}

// Presses `key` with Control held, as one chord.
inline void press_control(WebDriver& driver, const std::string& key) {
  press_chord(driver, {kControlKey, key});
}

// Empties the field `css` finds.
inline void clear_field(WebDriver& driver, const std::string& css) {
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  auto cleared =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/clear",
                     json::JsonValue(json::JsonValue::Object{}));
  ASSERT_TRUE(cleared) << css << ": " << cleared.error();
}

// Puts `text` in place of what the field `css` finds holds.
inline void fill_field(WebDriver& driver, const std::string& css, const std::string& text) {
  clear_field(driver, css);
  append_text(driver, css, text);
}

// Saves the current window as `name`.png in `folder`.
inline void save_screenshot(WebDriver& driver, const std::filesystem::path& folder,
                            const std::string& name) {
  auto shot = driver.command("GET", "/session/" + driver.session_id() + "/screenshot");
  ASSERT_TRUE(shot && shot->as_string()) << name << ": " << answer_text(shot);
  auto png = common::base64_decode(*shot->as_string());
  ASSERT_TRUE(png.has_value()) << name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// A private sound server for the program under test, on the desktop's
// private bus: a fake microphone "t_mic" and speakers "t_out". The program
// finds it through XDG_RUNTIME_DIR in `env`.
inline std::unique_ptr<tamsu::testing::PipeWireHarness> start_test_sound_server(
    const DesktopSession& desktop, Environment& env) {
  // The server's session manager needs a bus; the desktop's is private.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.environment().at("DBUS_SESSION_BUS_ADDRESS").c_str(),
           1);
  auto server = tamsu::testing::PipeWireHarness::start();
  EXPECT_TRUE(server) << server.error();
  if (!server) return nullptr;
  EXPECT_TRUE((*server)->add_fake_microphone("t_mic"));
  EXPECT_TRUE((*server)->load_null_sink("t_out", "Speakers"));
  env["XDG_RUNTIME_DIR"] = (*server)->runtime_dir().string();
  return std::move(*server);
}

}  // namespace tamsu::shell::testing
