#include "tamsu/transcript/filters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::transcript {
namespace {

struct FiltersCase {
  std::string input;
  std::string expected;
};

records::Segment segment_with(std::string text) {
  records::Segment segment;
  segment.text = std::move(text);
  return segment;
}

records::TrackTranscript track_of(records::TranscriptTrack kind,
                                  const std::vector<std::string>& texts) {
  records::TrackTranscript track;
  track.track = kind;
  for (const auto& text : texts) {
    track.segments.push_back(segment_with(text));
  }
  return track;
}

std::vector<std::string> texts_of(const records::TrackTranscript& track) {
  std::vector<std::string> texts;
  for (const auto& segment : track.segments) {
    texts.push_back(segment.text);
  }
  return texts;
}

// Each case of `leading` through the leading-filler clean-up, each of
// `inline_words` through the inline one.
void expect_cleaned(const std::vector<FiltersCase>& leading,
                    const std::vector<FiltersCase>& inline_words) {
  for (const auto& c : leading) {
    EXPECT_EQ(strip_leading_fillers(c.input), c.expected) << c.input;
  }
  for (const auto& c : inline_words) {
    EXPECT_EQ(strip_filler_words(c.input), c.expected) << c.input;
  }
}

TEST(NormalizeUtteranceText, TrimsQuotesCaseAndOuterPunctuation) {
  const std::vector<FiltersCase> cases = {
      {"  >> Thanks for watching!", "thanks for watching"},
      {"...and don't forget to subscribe.", "and don't forget to subscribe"},
      {"> > x", "x"},
      {"\u00A0\u00BFQU\u00C9?\u3000", "qu\u00E9"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_utterance_text(c.input), c.expected) << c.input;
  }
}

TEST(IsHallucinatedUtterance, TheSeventeenStockLines) {
  // Each phrase with the byte length of its normalised form.
  const std::vector<std::pair<std::string, std::size_t>> phrases = {
      {"Subscribe!", 9},
      {"Please subscribe.", 16},
      {"See you next time!", 17},
      {"Like and subscribe.", 18},
      {"Thanks for watching!", 19},
      {"Thank you for watching.", 22},
      {"See you in the next video.", 25},
      {"Don't forget to subscribe!", 25},
      {"Transcription by CastingWords", 29},
      {"Thanks for watching this video!", 30},
      {"Please subscribe to my channel.", 30},
      {"Share this video with your friends.", 34},
      {"Subtitles by the Amara.org community", 36},
      {"Thanks for watching and see you next time!", 41},
      {"Thanks for watching, and don't forget to subscribe!", 50},
      {"If you liked this video, please subscribe to my channel.", 55},
      {"Please subscribe and share this video with your friends.", 55},
  };
  ASSERT_EQ(phrases.size(), 17u);
  for (const auto& [phrase, length] : phrases) {
    EXPECT_TRUE(is_hallucinated_utterance(phrase)) << phrase;
    EXPECT_EQ(normalize_utterance_text(phrase).size(), length) << phrase;
  }
  for (const char* text : {"  >> THANKS FOR WATCHING.", "\u201CThank you for watching\u201D"}) {
    EXPECT_TRUE(is_hallucinated_utterance(text)) << text;
  }
  for (const char* text : {"Thanks for watching, everyone", "thanks for watching and",
                           "Thanks, for watching", "", "subscribed"}) {
    EXPECT_FALSE(is_hallucinated_utterance(text)) << text;
  }
}

TEST(DropHallucinatedSegments, StockLinesAndRunsOfFourOrMorePerTrack) {
  using records::TranscriptTrack;
  records::SessionTranscript transcript;
  records::ChunkTranscript chunk;
  // Five "Okay." leave one; a hallucinated line between equal lines joins
  // them into one run once it is gone.
  chunk.tracks.push_back(
      track_of(TranscriptTrack::Mic,
               {"Okay.", "okay", "Okay.", "Thanks for watching!", "OKAY!", "Okay.", "Next."}));
  // Three stay; runs of empty forms stay whole.
  chunk.tracks.push_back(
      track_of(TranscriptTrack::System, {"Right.", "Right.", "Right.", "...", "...", "-", "!!"}));
  transcript.chunks.push_back(chunk);
  // Four "Right." over two tracks are not a run.
  records::ChunkTranscript second;
  second.tracks.push_back(track_of(TranscriptTrack::Mic, {"Right.", "Right."}));
  second.tracks.push_back(track_of(TranscriptTrack::System, {"Right.", "Right."}));
  transcript.chunks.push_back(second);

  EXPECT_EQ(drop_hallucinated_segments(transcript), 5u);
  EXPECT_EQ(texts_of(transcript.chunks[0].tracks[0]), (std::vector<std::string>{"Okay.", "Next."}));
  EXPECT_EQ(texts_of(transcript.chunks[0].tracks[1]),
            (std::vector<std::string>{"Right.", "Right.", "Right.", "...", "...", "-", "!!"}));
  EXPECT_EQ(transcript.chunks[1].tracks[0].segments.size(), 2u);
  EXPECT_EQ(transcript.chunks[1].tracks[1].segments.size(), 2u);
  EXPECT_EQ(drop_hallucinated_segments(transcript), 0u);
}

TEST(IsBackchannelUtterance, TokensOnlyUpToSixWords) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"...", true},
      {"", true},
      {"Yeah, yeah, yeah.", true},
      {"Mm-hmm.", true},
      {"Uh-huh, OK!", true},
      {"okay okay okay okay okay okay", true},
      {"okay okay okay okay okay okay okay", false},
      {"Yeah, I think so", false},
      {"Cool.", true},
      {"Don't", false},
      {"---", false},
      // Speech in other scripts has word characters, so it is never empty
      // of words and never a token.
      {"\u0414\u0430.", false},
      {"\u041C\u044B \u0434\u043E\u0433\u043E\u0432\u043E\u0440\u0438\u043B\u0438\u0441\u044C "
       "\u043E \u0441\u0440\u043E\u043A\u0430\u0445.",
       false},
      {"\u306F\u3044\u3002", false},
      {"\u79C1\u305F\u3061\u306F\u6765\u9031\u51FA\u8377\u3057\u307E\u3059\u3002", false},
      {"\u00C9milie", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_backchannel_utterance(text), expected) << text;
  }
}

TEST(StripLeadingFillers, DropsUpToFourWholeWords) {
  const std::vector<FiltersCase> cases = {
      {"Um, so, like, we should ship it", "We should ship it"},
      {"Um um um um um okay", "Um okay"},
      {"Uh.", ""},
      {"Hello there  ", "Hello there"},
      {"  well\u2014 \u00FCber alles  ", "\u00DCber alles  "},
      {"Ah, \u00C9mile agreed", "\u00C9mile agreed"},
      {"oh \u00DFo", "SSo"},
      // A filler is only ever a whole word.
      {"Ah\u00ED est\u00E1", "Ah\u00ED est\u00E1"},
      {"Umbrella stand", "Umbrella stand"},
      {"So2 levels", "So2 levels"},
      // A hyphen joins a filler to the rest of its word: the word stays,
      // unless each of its parts is a filler.
      {"Well-known facts", "Well-known facts"},
      {"Right-hand side", "Right-hand side"},
      {"Mm-hmm, we agree", "We agree"},
      {"Yeah-yeah-yeah, fine", "Fine"},
      // A hyphen that ends a cut-off filler joins nothing.
      {"Um- we should", "We should"},
      // Symbols after a filler are not punctuation and stay.
      {"Um \u266A la la", "\u266A la la"},
      // "so", "well", "like" and "right" run on into the sentence unless a
      // pause mark follows them.
      {"Well done, everyone.", "Well done, everyone."},
      {"So far the launch is on time, like I said.", "So far the launch is on time, like I said."},
      {"Right now we need more testers.", "Right now we need more testers."},
      {"Like this one", "Like this one"},
      {"Um, so far so good", "So far so good"},
      {"So, what next?", "What next?"},
      {"Right.", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_leading_fillers(c.input), c.expected) << c.input;
  }
}

TEST(StripFillerWords, DropsInlineFillersAndTidies) {
  const std::vector<FiltersCase> cases = {
      {"I think, um, we should, uh, go", "I think, we should, go"},
      {"umbrella stand", "Umbrella stand"},
      {"so we agreed", "So we agreed"},
      {"Um, uh, er.", "."},
      {"We  , er  ship it  ?", "We, ship it?"},
      {"UHM what ; ah : ERM !", "What;:!"},
      {"caf\u00E9 um \u00E9t\u00E9", "Caf\u00E9 \u00E9t\u00E9"},
      // Fillers glued to other letters are parts of words.
      {"\u00E9uh uh\u00E9", "\u00C9uh uh\u00E9"},
      // So are fillers joined to a word by a hyphen.
      {"an ah-ha moment", "An ah-ha moment"},
      {"it was uh-oh time", "It was uh-oh time"},
      {"huh-uh, not now", "Huh-uh, not now"},
      {"we, uh-um, agreed", "We, agreed"},
      {"", ""},
      {"um", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_filler_words(c.input), c.expected) << c.input;
  }
}

// Text in decomposed form carries its accents as combining marks after the
// letters: a mark belongs to its word, so "s\u00F3lo" and "cr\u00E9er" written
// that way are words of their own, never a filler and its remains.
TEST(Filters, CombiningMarksStayInTheirWords) {
  const std::vector<FiltersCase> leading = {
      {"So\u0301lo tengo dos", "So\u0301lo tengo dos"},
      {"Um, so\u0301lo dos", "So\u0301lo dos"},
      {"Um\u0301 yes", "Um\u0301 yes"},
  };
  const std::vector<FiltersCase> inline_words = {
      {"Il faut cre\u0301er un compte", "Il faut cre\u0301er un compte"},
      {"agre\u0301er, um, cre\u0301er", "Agre\u0301er, cre\u0301er"},
      {"um\u0301 yes", "Um\u0301 yes"},
  };
  expect_cleaned(leading, inline_words);
}

// A web address, a mail address or a file name is one word, whatever its
// parts: a part that reads like a filler ("um.edu.mt", "www.um.es") stays.
TEST(Filters, AddressesAndFileNamesStayWhole) {
  const std::vector<FiltersCase> leading = {
      {"um.edu.mt is the site", "um.edu.mt is the site"},
      {"er@example.com wrote", "er@example.com wrote"},
      // A filler before its full stop is still one.
      {"Um. So we start", "So we start"},
  };
  const std::vector<FiltersCase> inline_words = {
      {"see www.um.es or um.edu.mt", "See www.um.es or um.edu.mt"},
      {"mail er@example.com today", "Mail er@example.com today"},
      {"open notes/uh/ah_um.txt", "Open notes/uh/ah_um.txt"},
      {"we stopped um. Then", "We stopped. Then"},
  };
  expect_cleaned(leading, inline_words);
}

TEST(Filters, RussianAndJapaneseSpeechSurvivesUnchanged) {
  const std::vector<std::string> sentences = {
      "\u041C\u044B \u0434\u043E\u0433\u043E\u0432\u043E\u0440\u0438\u043B\u0438\u0441\u044C "
      "\u043E \u0441\u0440\u043E\u043A\u0430\u0445.",
      "\u79C1\u305F\u3061\u306F\u6765\u9031\u51FA\u8377\u3057\u307E\u3059\u3002",
  };
  for (const auto& sentence : sentences) {
    EXPECT_FALSE(is_backchannel_utterance(sentence)) << sentence;
    EXPECT_EQ(strip_leading_fillers(sentence), sentence);
    EXPECT_EQ(strip_filler_words(strip_leading_fillers(sentence)), sentence);
    EXPECT_FALSE(is_hallucinated_utterance(sentence));
  }
}

}  // namespace
}  // namespace tamsu::transcript
