/*
 * Checks the order in which the hotkey's microphone is chosen, against a small made-up audio
 * graph. Each case passes a stored choice and a system default and expects the id of one node, and
 * a second graph without a real input must give no choice.
 */
#include "tamsu/app/hotkey_start.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tamsu::app {
namespace {

// `key` and `node_name` get the same text, the copy taken before the move empties `name`.
audio::AudioSource node(std::uint32_t id, std::string name, audio::DeviceKind kind,
                        bool is_virtual = false) {
  audio::AudioSource source;
  source.id = id;
  source.key = name;
  source.node_name = std::move(name);
  source.kind = kind;
  source.is_virtual = is_virtual;
  return source;
}

TEST(HotkeyMicrophone, RulesInOrder) {
  using audio::DeviceKind;
  // The two nodes that may not be picked by default come first, so a fallback to the first real
  // input has to pass over both to reach id 3. The laptop microphone stands behind the USB one, so
  // an answer of 4 can only come from matching its name.
  const std::vector<audio::AudioSource> graph = {
      node(1, "virt_in", DeviceKind::Mic, true), node(2, "speakers.monitor", DeviceKind::Monitor),
      node(3, "usb_mic", DeviceKind::Mic), node(4, "laptop_mic", DeviceKind::Mic)};
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> system_default;
    std::optional<std::uint32_t> chosen;
  };
  const Case cases[] = {
      {"stored input, even virtual", "virt_in", "laptop_mic", 1},
      {"stored input unplugged: the default", "gone_mic", "laptop_mic", 4},
      {"stored monitor is not an input", "speakers.monitor", std::nullopt, 3},
      {"virtual default skipped", std::nullopt, "virt_in", 3},
      {"no default: first real input", std::nullopt, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_hotkey_microphone(graph, c.stored, c.system_default);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->id, *c.chosen);
    }
  }
  const std::vector<audio::AudioSource> no_real = {
      node(1, "virt_in", DeviceKind::Mic, true), node(2, "speakers.monitor", DeviceKind::Monitor)};
  // The virtual input is named as the default and still refused; only a stored choice may name
  // one.
  EXPECT_EQ(choose_hotkey_microphone(no_real, std::nullopt, "virt_in"), std::nullopt);
}

}  // namespace
}  // namespace tamsu::app
