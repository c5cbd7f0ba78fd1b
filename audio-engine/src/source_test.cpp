/*
 * Pins down how media class strings and node property maps become the engine's types, using
 * literal input alone. The first test checks the exact spellings classify_media_class accepts. The
 * second runs a table of property maps through audio_source_from_properties and compares whole
 * results, so names, kind, rate, channels and the virtual flag are checked together.
 */
#include "tamsu/audio/source.hpp"

#include <gtest/gtest.h>

namespace tamsu::audio {
namespace {

TEST(MediaClass, ExactWholeText) {
  EXPECT_EQ(classify_media_class("Audio/Source"), MediaClass::Source);
  EXPECT_EQ(classify_media_class("Audio/Sink"), MediaClass::Sink);
  EXPECT_EQ(classify_media_class("Stream/Output/Audio"), MediaClass::PlaybackStream);
  EXPECT_EQ(classify_media_class("Stream/Input/Audio"), MediaClass::CaptureStream);
  // Near misses: wrong case, a longer class, a trailing blank and the empty text. They fail if the
  // match ever becomes a prefix test, ignores case or trims its input.
  for (const char* other : {"", "audio/source", "Audio/Source/Virtual", "Audio/Sink ",
                            "Video/Source", "Audio/Duplex"}) {
    EXPECT_EQ(classify_media_class(other), std::nullopt) << other;
  }
}

TEST(AudioSourceFromProperties, FieldsAndFallbacks) {
  struct Case {
    std::string name;
    NodeProperties properties;
    // Empty when the properties must not yield a source, as for streams, video nodes and nodes
    // without a class.
    std::optional<AudioSource> expected;
  };
  // Where a case leaves rate or channels out, or gives text that cannot be used, 48000 and 2 are
  // expected. A sink is expected as its monitor, with .monitor added to the node name, and as
  // virtual although no property says so.
  const std::vector<Case> cases = {
      {"monitor of a sink",
       {{"media.class", "Audio/Sink"},
        {"node.name", "alsa_output.x"},
        {"node.description", "Speakers"},
        {"node.nick", "Nick"},
        {"audio.rate", "44100"},
        {"audio.channels", "6"}},
       AudioSource{7, "alsa_output.x.monitor", "alsa_output.x.monitor", "Monitor of Speakers",
                   DeviceKind::Monitor, 44100, 6, true}},
      {"source falls back to the nick, then the name",
       {{"media.class", "Audio/Source"}, {"node.name", "mic"}, {"node.nick", "Nick"}},
       AudioSource{7, "mic", "mic", "Nick", DeviceKind::Mic, 48000, 2, false}},
      {"source with only a name",
       {{"media.class", "Audio/Source"}, {"node.name", "mic"}, {"node.virtual", "1"}},
       AudioSource{7, "mic", "mic", "mic", DeviceKind::Mic, 48000, 2, true}},
      {"nameless source and sink",
       {{"media.class", "Audio/Source"}, {"node.virtual", "true"}},
       AudioSource{7, "", "", "", DeviceKind::Mic, 48000, 2, true}},
      {"nameless sink",
       {{"media.class", "Audio/Sink"}},
       AudioSource{7, ".monitor", ".monitor", "Monitor of ", DeviceKind::Monitor, 48000, 2, true}},
      {"numbers: a plus is fine",
       {{"media.class", "Audio/Source"}, {"audio.rate", "+44100"}, {"audio.channels", "+1"}},
       AudioSource{7, "", "", "", DeviceKind::Mic, 44100, 1, false}},
      {"numbers: units, signs and overflow fall back",
       {{"media.class", "Audio/Source"}, {"audio.rate", "44100Hz"}, {"audio.channels", "70000"}},
       AudioSource{7, "", "", "", DeviceKind::Mic, 48000, 2, false}},
      {"numbers: negative",
       {{"media.class", "Audio/Source"}, {"audio.rate", "-1"}},
       AudioSource{7, "", "", "", DeviceKind::Mic, 48000, 2, false}},
      {"virtual only for 1 and true",
       {{"media.class", "Audio/Source"}, {"node.virtual", "True"}},
       AudioSource{7, "", "", "", DeviceKind::Mic, 48000, 2, false}},
      {"not virtual for yes",
       {{"media.class", "Audio/Source"}, {"node.virtual", "yes"}},
       AudioSource{7, "", "", "", DeviceKind::Mic, 48000, 2, false}},
      {"capture stream",
       {{"media.class", "Stream/Input/Audio"}, {"node.name", "rec"}},
       std::nullopt},
      {"playback stream", {{"media.class", "Stream/Output/Audio"}}, std::nullopt},
      {"video", {{"media.class", "Video/Source"}}, std::nullopt},
      {"no class", {{"node.name", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Two empty optionals compare equal, and an empty one never equals a filled one, so this
    // covers both outcomes. The id 7 is the one the expected sources carry.
    EXPECT_EQ(audio_source_from_properties(7, c.properties), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tamsu::audio
