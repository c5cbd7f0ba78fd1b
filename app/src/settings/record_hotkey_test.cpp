/*
 * Tests the hot-key parser against a JSON table in the test data, and registration against an
 * in-memory shell. The table supplies both the texts with their expected outcome and the list of
 * keys the settings page can produce, so a new key or message has to be entered there as well.
 */
#include "tamsu/app/settings/record_hotkey.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

// Writes the bits in a fixed order, Control, Alt, Shift, Super, so the result can be compared as
// text: Shift and Control together give "Control+Shift" whichever was typed first.
std::string modifier_text(std::uint8_t modifiers) {
  std::string out;
  const std::pair<std::uint8_t, const char*> names[] = {{kHotkeyControl, "Control"},
                                                        {kHotkeyAlt, "Alt"},
                                                        {kHotkeyShift, "Shift"},
                                                        {kHotkeySuper, "Super"}};
  for (const auto& [bit, name] : names) {
    if ((modifiers & bit) == 0) continue;
    if (!out.empty()) out += "+";
    out += name;
  }
  return out;
}

// A table that cannot be parsed marks the test as failed and yields an empty value.
json::JsonValue hotkey_table() {
  std::ifstream in(std::string(TAMSU_APP_TESTDATA) + "/record_hotkeys.json");
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto table = json::parse_json(bytes.str());
  EXPECT_TRUE(table.has_value());
  return table ? std::move(*table) : json::JsonValue();
}

TEST(RecordHotkey, ParserTable) {
  const json::JsonValue table = hotkey_table();
  const auto* cases = table.find("cases")->as_list();
  ASSERT_NE(cases, nullptr);
  // Guards against a table cut short, with which the loop would pass while checking little.
  ASSERT_GT(cases->size(), 20u);
  for (const auto& item : *cases) {
    const std::string text = *item.find("text")->as_string();
    SCOPED_TRACE(text);
    const auto parsed = parse_record_hotkey(text);
    // A row with an "error" field expects exactly that message; the other rows give the modifiers
    // and the key.
    if (const auto* error = item.find("error")) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *error->as_string());
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(modifier_text(parsed->modifiers), *item.find("modifiers")->as_string());
      EXPECT_EQ(parsed->key, *item.find("key")->as_string());
    }
  }
  // The grammar itself allows a bare key; only the record hot-key wants a modifier.
  EXPECT_EQ(parse_accelerator("r"), (Accelerator{0, "R"}));
}

// Whatever the settings page's field builds, the core reads back: each of
// its keys after any set of modifiers.
TEST(RecordHotkey, EveryCombinationTheFieldBuildsParses) {
  const json::JsonValue table = hotkey_table();
  const auto* keys = table.find("field_keys") ? table.find("field_keys")->as_list() : nullptr;
  ASSERT_NE(keys, nullptr);
  // The exact count makes a change to the list of keys show up here.
  ASSERT_EQ(keys->size(), 74u);
  for (const auto& pair : *keys) {
    // The second item of each pair is the key's name. It is expected back unchanged, so it must
    // already be the spelling the parser returns.
    const std::string name = *(*pair.as_list())[1].as_string();
    // 1 to 15 goes through each non-empty set of the four modifier bits; 0 is left out because the
    // record hot-key needs a modifier. With 74 keys that makes 1110 combinations.
    for (std::uint8_t modifiers = 1; modifiers < 16; ++modifiers) {
      const std::string text = modifier_text(modifiers) + "+" + name;
      const auto parsed = parse_record_hotkey(text);
      ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
      EXPECT_EQ(*parsed, (Accelerator{modifiers, name})) << text;
    }
  }
}

// The steps share one shell, so each starts from the registration the step before it left.
TEST(RecordHotkey, RegistrationOutcomes) {
  InMemoryShell shell;
  ASSERT_TRUE(register_record_hotkey(shell, std::string(kDefaultRecordHotkey)).has_value());
  EXPECT_EQ(shell.registered_hotkey(), "Control+Alt+R");

  // A bad combination is refused with the parser's words and leaves nothing registered.
  auto bad = register_record_hotkey(shell, std::string("R"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, AppErrorKind::Config);
  EXPECT_EQ(bad.error().text, "R needs a modifier (Control, Alt, Shift or Super)");
  // Control+Alt+R was registered a moment ago; it is gone because a failed parse clears the
  // registration before the error is returned.
  EXPECT_EQ(shell.registered_hotkey(), std::nullopt);

  // The refusal's reason, "BadAccess", must not appear in the message below.
  shell.refuse_hotkey("Control+Alt+K", "BadAccess");
  auto held = register_record_hotkey(shell, std::string("Control+Alt+K"));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text,
            "Another app already uses Control+Alt+K. Pick a different combination.");

  // A good combination is registered first, so that the empty result afterwards shows the clearing
  // at work.
  ASSERT_TRUE(register_record_hotkey(shell, std::string("Shift+R")).has_value());
  ASSERT_TRUE(register_record_hotkey(shell, std::nullopt).has_value());
  EXPECT_EQ(shell.registered_hotkey(), std::nullopt);

  // A page's huge combination is echoed as a short prefix with its size.
  auto huge = register_record_hotkey(shell, "Control+" + std::string(1 << 20, 'q'));
  ASSERT_FALSE(huge.has_value());
  // 1 << 20 is the 1048576 in the message. The echo holds only the token after the plus, cut to
  // 120 characters, so "Control+" is not part of it.
  EXPECT_EQ(huge.error().text, "Couldn't recognize \"" + std::string(120, 'q') +
                                   "… (1048576 bytes)\" as a valid key for hotkey, if you feel "
                                   "like it should be, please report this to the makers of the "
                                   "shortcut library");
}

}  // namespace
}  // namespace tamsu::app
