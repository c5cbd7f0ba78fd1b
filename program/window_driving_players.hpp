// The page's audio players as a user starts them and as a test follows
// them, and the private sound server they play on.
#pragma once
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/shell/testing/desktop.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "window_driving_files.hpp"
#include "window_driving_webdriver.hpp"

namespace tamsu::shell::testing {

// Keeps, in window.mediaSeen, what the page's players went through: each
// <audio> added or removed and each media event, numbered by element and
// timed from now, the user's clicks, and the page's warnings and errors; so
// a player that does not play says why (player_report).
constexpr const char* kFollowPlayers =
    "window.mediaSeen = [];"
    "const t0 = performance.now(), ids = new WeakMap();"
    "let count = 0;"
    "const idOf = (a) => ids.get(a) ?? (ids.set(a, ++count), count);"
    "const note = (what, a) => window.mediaSeen.push(`${Math.round(performance.now() - t0)}ms ` +"
    "    (a ? `#${idOf(a)} ${what} t=${a.currentTime.toFixed(2)} ready=${a.readyState} ` +"
    "         `net=${a.networkState}` : what));"
    "for (const type of ['loadstart', 'loadedmetadata', 'canplay', 'play', 'playing', 'pause',"
    "                    'waiting', 'stalled', 'emptied', 'abort', 'error', 'ended'])"
    "  document.addEventListener(type, (e) => {"
    "    const a = e.target;"
    "    if (a instanceof HTMLMediaElement)"
    "      note(type + (a.error ? ` ${a.error.code} ${a.error.message}` : ''), a);"
    "  }, true);"
    "const each = (nodes, what) => {"
    "  for (const n of nodes)"
    "    if (n instanceof Element)"
    "      for (const a of [n, ...n.querySelectorAll('audio')])"
    "        if (a.tagName === 'AUDIO') note(what, a);"
    "};"
    "new MutationObserver((rs) => rs.forEach((r) => {"
    "  each(r.addedNodes, 'added'); each(r.removedNodes, 'removed');"
    "})).observe(document.body, {subtree: true, childList: true});"
    "document.addEventListener('click', (e) => e.isTrusted &&"
    "    note(`click on ${e.target.className || e.target.tagName}`), true);"
    "for (const level of ['warn', 'error']) {"
    "  const was = console[level];"
    "  console[level] = (...args) => {"
    "    note(level + ' ' + args.join(' '));"
    "    was.apply(console, args);"
    "  };"
    "}"
    "return true;";

// The page's players as they are now, and what kFollowPlayers kept.
constexpr const char* kPlayersNow =
    "return JSON.stringify({players: [...document.querySelectorAll('audio')].map((a) => ({"
    "  ready: a.readyState, network: a.networkState, error: a.error && [a.error.code,"
    "  a.error.message], time: a.currentTime, duration: a.duration, paused: a.paused,"
    "  ended: a.ended, muted: a.muted, src: a.currentSrc.slice(0, 80)})),"
    "  media: window.mediaSeen ?? null}, null, 1)";

// The test of the player `css` finds playing (or played to its end), past
// `seconds` into its audio.
inline std::string playing_past(const std::string& css, double seconds) {
  return "const a = document.querySelector(" + js_string(css) +
         "); return !!a && (!a.paused || a.ended) && a.currentTime > " + std::to_string(seconds);
}

// Why a player does not play: kPlayersNow, the sound server's streams
// (when there is one) and the program's log lines under `roots` about
// playback.
inline std::string player_report(WebDriver& driver, tamsu::testing::PipeWireHarness* server,
                                 const std::vector<std::filesystem::path>& roots) {
  std::string report = answer_text(driver.execute(kPlayersNow));
  for (const char* what : {"sinks", "sink-inputs"}) {
    if (server == nullptr) break;
    auto listed = server->pactl({"list", "short", what});
    report += std::string("\npactl ") + what + ": " + (listed ? *listed : listed.error());
  }
  std::istringstream logged(program_log_text(roots));
  report += "\nthe program's lines on playback:";
  for (std::string line; std::getline(logged, line);)
    for (const char* part : {"playback", "sync:", "media", "gst", "GStreamer", "audio"})
      if (line.find(part) != std::string::npos) {
        report += "\n" + line;
        break;
      }
  return report;
}

// Clicks the play button of the native controls of the player `css`
// finds, as a user starts it. The controls are drawn inside the element's
// own (closed) shadow tree, out of a selector's reach; on a bar as wide as
// the session's player the play button is the second from the left, after
// the 15 s back one. The page's own play() is no click of the user's: the
// engine's autoplay policy (sound only at the user's gesture) may refuse
// it.
// How far the middle of that button lies from the controls' left edge.
inline constexpr double kPlayButtonFromLeft = 56;
inline void click_play_control(WebDriver& driver, const std::string& css) {
  using Object = json::JsonValue::Object;
  using Array = json::JsonValue::List;
  const std::string element = element_of(driver, "css selector", css);
  ASSERT_FALSE(element.empty()) << css;
  const json::JsonValue origin(Object{{"element-6066-11e4-a52e-4f735466cecf", element}});
  auto box =
      driver.command("POST", "/session/" + driver.session_id() + "/execute/sync",
                     json::JsonValue(Object{{"script",
                                             "arguments[0].scrollIntoView({block: 'center'});"
                                             "return arguments[0].getBoundingClientRect().width;"},
                                            {"args", Array{origin}}}));
  ASSERT_TRUE(box && box->as_f64()) << css << ": " << answer_text(box);
  // A pointer move's offset counts from the element's middle.
  const double x = std::round(-*box->as_f64() / 2 + kPlayButtonFromLeft);
  press_pointer_on(driver, element, x, 0.0);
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
