/*
 * Checks how sinks are classified, how one sink is picked out of a listing, and how the queries
 * treat empty and failing answers. Classification and listing tests work on fixed text alone,
 * while the query tests put canned `pactl` answers into `FakeSoundTools`. A canned answer stays in
 * force until it is replaced, so the order of the steps within a query test matters.
 */
#include "tamsu/audio/default_devices.hpp"

#include <gtest/gtest.h>

#include "fake_sound_tools.hpp"

namespace tamsu::audio {
namespace {

// `rule` only labels a failure; the order is tested by rows that fit several rules. The first row
// has a bluez name and a speaker form factor, and must still give Headphone.
TEST(ClassifyOutput, RulesInOrder) {
  struct Case {
    int rule;
    std::string name;
    std::string properties;
    OutputClass expected;
  };
  // Some rows mark the limits of a match: "Speaker" is found despite its capital, but the name
  // "headphone" is not, since the name rule looks for the plural "headphones".
  const std::vector<Case> cases = {
      {1, "bluez_output.12_34.1", "device.form_factor = \"speaker\"", OutputClass::Headphone},
      {1, "BlueZ_output.x", "", OutputClass::Headphone},
      {2, "usb_out", "\t\tdevice.bus = \"bluetooth\"\n", OutputClass::Headphone},
      {3, "usb_out", "device.form_factor = \"headphone\"", OutputClass::Headphone},
      {4, "usb_out", "device.form_factor = \"headset\"", OutputClass::Headphone},
      {5, "usb_out", "device.form_factor = \"hands-free\"", OutputClass::Headphone},
      {6, "alsa_output.Headphones", "device.api = \"alsa\"", OutputClass::Headphone},
      {7, "jabra_headset", "device.form_factor = \"speaker\"", OutputClass::Headphone},
      {8, "usb_out", "device.form_factor = \"Speaker\"", OutputClass::Speaker},
      {9, "my_speaker_box", "", OutputClass::Speaker},
      {10, "usb_out", "device.bus = \"usb\"\ndevice.api = \"alsa\"", OutputClass::Speaker},
      {11, "usb_out", "", OutputClass::Unknown},
      {11, "usb_out", "device.api=\"alsa\" device.form_factor = headphone", OutputClass::Unknown},
      {11, "headphone", "", OutputClass::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_output(c.name, c.properties), c.expected)
        << "rule " << c.rule << ": " << c.name << " / " << c.properties;
  }
}

// The middle sink has a description ahead of its name, which must be ignored, and a carriage
// return after the name, which must be trimmed. The sinks around it have headphone and headset
// form factors, so reading past either edge of its block would turn the expected Speaker into
// Headphone.
constexpr const char* kSinks =
    "Sink #40\n"
    "\tState: SUSPENDED\n"
    "\tName: alsa_output.other\n"
    "\tDescription: Other\n"
    "\tProperties:\n"
    "\t\tdevice.form_factor = \"headphone\"\n"
    "Sink #41\n"
    "\tDescription: Before the name line\n"
    "\tName: alsa_output.pci\r\n"
    "\tDescription: Built-in Audio\n"
    "\tProperties:\n"
    "\t\tdevice.api = \"alsa\"\n"
    "Sink #42\n"
    "\tName: alsa_output.next\n"
    "\t\tdevice.form_factor = \"headset\"\n";

TEST(DefaultSink, ReadsTheBlockAfterTheNameLine) {
  EXPECT_EQ(default_sink_from_listing("alsa_output.pci", kSinks),
            (DefaultSinkInfo{"alsa_output.pci", "Built-in Audio", OutputClass::Speaker}));
  EXPECT_EQ(default_sink_from_listing("alsa_output.other", kSinks),
            (DefaultSinkInfo{"alsa_output.other", "Other", OutputClass::Headphone}));
  // Missing from the listing: the name alone decides.
  EXPECT_EQ(default_sink_from_listing("bluez_output.gone", kSinks),
            (DefaultSinkInfo{"bluez_output.gone", "", OutputClass::Headphone}));
}

TEST(DefaultSink, QueriesThroughPactl) {
  testing::FakeSoundTools tools;
  tools.answer("pactl.get-default-sink", "alsa_output.pci\n");
  tools.answer("pactl.list", kSinks);
  EXPECT_EQ(query_default_sink(),
            (DefaultSinkInfo{"alsa_output.pci", "Built-in Audio", OutputClass::Speaker}));

  // No default sink: no listing is asked for.
  tools.answer("pactl.get-default-sink", "  \n");
  // Forgets the calls of the first query, so that the count below covers only the next one.
  tools.clear_calls();
  EXPECT_EQ(query_default_sink(), DefaultSinkInfo{});
  EXPECT_EQ(tools.calls().size(), 1U);

  tools.answer("pactl.get-default-sink", "", "Connection failure: Connection refused\n", 1);
  auto failed = query_default_sink();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "subprocess: pactl [\"get-default-sink\"]: Connection failure: Connection refused\n");
  // The name query has to work again, or the failure would come from it and the listing would
  // never be asked for.
  tools.answer("pactl.get-default-sink", "x\n");
  tools.answer("pactl.list", "", "gone\n", 1);
  EXPECT_EQ(query_default_sink().error().to_string(),
            "subprocess: pactl [\"list\", \"sinks\"]: gone\n");
}

TEST(DefaultSource, NameOrNothing) {
  testing::FakeSoundTools tools;
  tools.answer("pactl.get-default-source", " alsa_input.usb \n");
  EXPECT_EQ(query_default_source(), "alsa_input.usb");
  tools.answer("pactl.get-default-source", " \t\n");
  EXPECT_EQ(query_default_source(), std::nullopt);
  // A usable name is printed here, yet the failed status alone must discard it.
  tools.answer("pactl.get-default-source", "alsa_input.usb\n", "", 1);
  EXPECT_EQ(query_default_source(), std::nullopt);
}

}  // namespace
}  // namespace tamsu::audio
