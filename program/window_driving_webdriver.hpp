// WebDriver calls on the driven page: commands invoked from it, elements
// found and clicked, keys pressed and typed, and the scripts that test what
// the page shows.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/shell/testing/desktop.hpp"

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

// Scrolls a found element into view and clicks it; the driver's answer to
// the click, or why no click was sent. `value` names it in the error.
inline std::expected<json::JsonValue, std::string> send_click(WebDriver& driver,
                                                              const std::string& element,
                                                              const std::string& value) {
  // The engine's driver scrolls only the page, not the section a screen
  // scrolls in: it would call an element out of sight not interactable.
  using Object = json::JsonValue::Object;
  auto shown = driver.command(
      "POST", "/session/" + driver.session_id() + "/execute/sync",
      json::JsonValue(
          Object{{"script", "arguments[0].scrollIntoView({block: 'center'}); return true;"},
                 {"args", json::JsonValue::List{json::JsonValue(
                              Object{{"element-6066-11e4-a52e-4f735466cecf", element}})}}}));
  if (!shown) return std::unexpected(value + ": " + shown.error());
  auto clicked =
      driver.command("POST", "/session/" + driver.session_id() + "/element/" + element + "/click",
                     json::JsonValue(json::JsonValue::Object{}));
  if (!clicked) return std::unexpected(value + ": " + clicked.error());
  return clicked;
}

inline void click_element(WebDriver& driver, const std::string& using_, const std::string& value) {
  const std::string element = element_of(driver, using_, value);
  ASSERT_FALSE(element.empty()) << value;
  auto clicked = send_click(driver, element, value);
  ASSERT_TRUE(clicked) << clicked.error();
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

// Clicks a button that ends the program ("Quit"): the page can go before
// the driver answers the click, so a failed answer is no failure once the
// button was found. The caller checks that the program ended.
inline void click_button_that_ends_the_program(WebDriver& driver, const std::string& text) {
  const std::string element = element_of(driver, "xpath", button_xpath(text));
  ASSERT_FALSE(element.empty()) << text;
  (void)send_click(driver, element, text);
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

// Runs one mouse's `actions`, then releases the actions' input state, so
// that none of it reaches the keys typed next.
inline void run_pointer_actions(WebDriver& driver, json::JsonValue::List actions) {
  using Object = json::JsonValue::Object;
  json::JsonValue pointer(Object{{"type", "pointer"},
                                 {"id", "mouse"},
                                 {"parameters", json::JsonValue(Object{{"pointerType", "mouse"}})},
                                 {"actions", std::move(actions)}});
  auto pressed =
      driver.command("POST", "/session/" + driver.session_id() + "/actions",
                     json::JsonValue(Object{{"actions", json::JsonValue::List{pointer}}}));
  ASSERT_TRUE(pressed) << pressed.error();
  auto released = driver.command("DELETE", "/session/" + driver.session_id() + "/actions");
  ASSERT_TRUE(released) << released.error();
}

// A move of the mouse to `x` pixels right of the middle of the found
// element `element`, taking `ms` milliseconds.
inline json::JsonValue pointer_move_to(const std::string& element, double x, double ms = 0) {
  using Object = json::JsonValue::Object;
  const json::JsonValue origin(Object{{"element-6066-11e4-a52e-4f735466cecf", element}});
  return json::JsonValue(
      Object{{"type", "pointerMove"}, {"origin", origin}, {"x", x}, {"y", 0.0}, {"duration", ms}});
}

// Presses and lets go mouse button `button` (0 the primary, 2 the
// secondary) at `x` pixels right of the middle of the found element
// `element`.
inline void press_pointer_on(WebDriver& driver, const std::string& element, double x,
                             double button) {
  using Object = json::JsonValue::Object;
  run_pointer_actions(driver, {pointer_move_to(element, x),
                               json::JsonValue(Object{{"type", "pointerDown"}, {"button", button}}),
                               json::JsonValue(Object{{"type", "pointerUp"}, {"button", button}})});
}

// Presses and lets go the primary button at the point `x`, `y` of the
// page's viewport, whatever is drawn there now, as a user clicks where they
// saw something.
inline void click_at(WebDriver& driver, double x, double y) {
  using Object = json::JsonValue::Object;
  run_pointer_actions(driver,
                      {json::JsonValue(Object{{"type", "pointerMove"},
                                              {"origin", "viewport"},
                                              {"x", static_cast<double>(static_cast<long>(x))},
                                              {"y", static_cast<double>(static_cast<long>(y))},
                                              {"duration", 0.0}}),
                       json::JsonValue(Object{{"type", "pointerDown"}, {"button", 0.0}}),
                       json::JsonValue(Object{{"type", "pointerUp"}, {"button", 0.0}})});
}

// Drags the primary button across the element `css` finds, from `from_x`
// to `to_x` pixels right of its middle, as a user selects its text.
inline void drag_across(WebDriver& driver, const std::string& css, double from_x, double to_x) {
  using Object = json::JsonValue::Object;
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  run_pointer_actions(driver, {pointer_move_to(element, from_x),
                               json::JsonValue(Object{{"type", "pointerDown"}, {"button", 0.0}}),
                               pointer_move_to(element, to_x, 200),
                               json::JsonValue(Object{{"type", "pointerUp"}, {"button", 0.0}})});
}

// Presses the secondary mouse button on the element `css` finds, as a
// user opens a context menu.
inline void context_click(WebDriver& driver, const std::string& css) {
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  press_pointer_on(driver, element, 0.0, 2.0);
}

// Presses one key (a WebDriver key code such as kEscapeKey).
inline void press_key(WebDriver& driver, const std::string& key) { press_chord(driver, {key}); }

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

// Waits until the page has its fonts and has drawn what it holds now, so
// a screenshot shows the screen the last check found.
inline void settle(WebDriver& driver) {
  (void)driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "document.fonts.ready.then(() => requestAnimationFrame(() => "
      "requestAnimationFrame(() => done(true))));");
}

}  // namespace tamsu::shell::testing
