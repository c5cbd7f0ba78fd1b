/*
 * Checks the tokenizer from outside, through from_json, encode, encode_batch, set_truncation and
 * token_to_id. Tests read a document from the test data, often change one member of it in memory,
 * and load the result, so a case needs no file of its own. The expected ids come from a golden
 * file, from values written in the tests, or from a second tokenizer that must agree with the
 * first.
 */
#include "tamsu/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/tokenizer/testing/vocab_vectors.hpp"

namespace tamsu::tokenizer {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::uint32_t>;

const fs::path kTestdata = TAMSU_TOKENIZER_TESTDATA;

// Uses EXPECT, since ASSERT returns without a value and cannot stand in a function that returns
// one. After a failure the caller gets an empty value.
json::JsonValue read_document(const fs::path& path) {
  auto document = json::parse_json(testing::read_whole(path));
  EXPECT_TRUE(document) << path << ": " << document.error().to_string();
  return document ? std::move(*document) : json::JsonValue();
}

// Writes the document back to text, so that changes made in memory pass through the same parsing
// as a real file.
Tokenizer load(const json::JsonValue& document) {
  auto tokenizer = Tokenizer::from_json(json::write_json_compact(document));
  EXPECT_TRUE(tokenizer) << tokenizer.error().message;
  return std::move(*tokenizer);
}

Tokenizer load_file(const std::string& name) { return load(read_document(kTestdata / name)); }

using testing::ids_of;

// The hand-written files, with the ids the format's JavaScript reference
// gave (testing/make_goldens.sh): Unigram with Metaspace and added tokens
// that strip white space or match after normalization, a Precompiled
// character map, BPE with byte fallback, WordPiece padded left and right.
TEST(TokenizerGoldens, EveryFileGivesTheReferenceIds) {
  const json::JsonValue goldens = read_document(kTestdata / "goldens.json");
  ASSERT_NE(goldens.as_object(), nullptr);
  // Fixes the number of files, so that one missing from the goldens fails here and is not quietly
  // left out.
  ASSERT_EQ(goldens.as_object()->size(), 4u);
  for (const auto& [file, expected] : *goldens.as_object()) {
    SCOPED_TRACE(file);
    // Not const, because the batches below put their own padding into it.
    json::JsonValue document = read_document(kTestdata / file);
    const Tokenizer tokenizer = load(document);
    std::vector<std::string> texts;
    for (const json::JsonValue& golden : *expected.find("texts")->as_list()) {
      const std::string& text = *golden.find("text")->as_string();
      // Kept in golden order: the batches encode this same list, and their results are compared by
      // index.
      texts.push_back(text);
      auto with = tokenizer.encode(text, true);
      // Encoded both ways, so that a wrong id can be traced to the model or to the post-processor.
      auto without = tokenizer.encode(text, false);
      ASSERT_TRUE(with && without) << json::quote_for_message(text);
      EXPECT_EQ(with->ids, ids_of(*golden.find("ids"))) << json::quote_for_message(text);
      EXPECT_EQ(with->type_ids, ids_of(*golden.find("type_ids"))) << json::quote_for_message(text);
      EXPECT_EQ(without->ids, ids_of(*golden.find("ids_without_special_tokens")))
          << json::quote_for_message(text);
    }
    // Each batch overwrites the padding member of the one before and loads a new tokenizer, as
    // there is no setter for padding used here; the rest of the document stays the same.
    for (const json::JsonValue& batch : *expected.find("batches")->as_list()) {
      (*document.as_object())["padding"] = *batch.find("padding");
      const Tokenizer padded = load(document);
      auto encodings = padded.encode_batch(texts, true);
      ASSERT_TRUE(encodings) << encodings.error().message;
      const json::JsonValue::List& wanted = *batch.find("encodings")->as_list();
      // Must hold before the loop, which indexes both lists with the same i.
      ASSERT_EQ(encodings->size(), wanted.size());
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        SCOPED_TRACE(json::write_json_compact(*batch.find("padding")) + " " + texts[i]);
        EXPECT_EQ((*encodings)[i].ids, ids_of(*wanted[i].find("ids")));
        EXPECT_EQ((*encodings)[i].type_ids, ids_of(*wanted[i].find("type_ids")));
        EXPECT_EQ((*encodings)[i].attention_mask, ids_of(*wanted[i].find("attention_mask")));
      }
    }
  }
}

TEST(TokenizerTruncation, KeepsTheFirstAndLastSpecialTokens) {
  Tokenizer tokenizer = load_file("wordpiece.json");
  std::string text;
  // Every "the" becomes the single id 5, so the ids can be counted: 3000 of them and the two
  // special tokens make 3002.
  for (int i = 0; i < 3000; ++i) text += "the ";
  auto whole = tokenizer.encode(text, true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->ids.size(), 3002u);

  ASSERT_TRUE(tokenizer.set_truncation({.max_length = 2048}));
  auto cut = tokenizer.encode(text, true);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->ids.size(), 2048u);
  EXPECT_EQ(cut->ids.front(), 2u);  // [CLS]
  EXPECT_EQ(cut->ids.back(), 3u);   // [SEP]
  // The cut leaves 2048 - 2 = 2046 places for the text, and the special tokens are put around what
  // remains.
  EXPECT_EQ(std::count(cut->ids.begin(), cut->ids.end(), 5u), 2046);
  EXPECT_EQ(cut->attention_mask.size(), 2048u);
  // Without special tokens the text has the whole length.
  auto plain = tokenizer.encode(text, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ids, Ids(2048, 5));
  // A short text is left alone.
  EXPECT_EQ(tokenizer.encode("the cat", true)->ids, (Ids{2, 5, 6, 3}));

  // Four places less two special tokens leave two. The text is 5, 6, 7, and Left drops the 5 at
  // its beginning.
  ASSERT_TRUE(tokenizer.set_truncation({.max_length = 4, .direction = Direction::Left}));
  EXPECT_EQ(tokenizer.encode("the cat sat", true)->ids, (Ids{2, 6, 7, 3}));

  // The two special tokens leave no room for a stride of one.
  auto refused = tokenizer.set_truncation({.max_length = 3, .stride = 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TokenizerErrorKind::Truncation);
  // One place cannot hold even the two special tokens, whatever the stride.
  EXPECT_FALSE(tokenizer.set_truncation({.max_length = 1}));
}

// Added tokens that stand only as whole words: the reference has no such
// rule, so these ids are worked out by hand.
TEST(TokenizerAddedTokens, SingleWordTokensMatchOnlyStandingAlone) {
  // The same text appears with and without the rule, so the difference in ids comes from
  // single_word alone.
  struct Case {
    bool single_word;
    const char* text;
    Ids ids;
  };
  // In "at the cat" the second "at" follows a "c", a word character, so the rule refuses it and
  // "cat" stays whole as 6. Without the rule it is cut into "c", 23, and the added token, 29. A
  // comma is not a word character, so the last "at" of "cat,at" counts as standing alone.
  const Case cases[] = {
      {true, "at the cat", {29, 5, 6}},
      {false, "at the cat", {29, 5, 23, 29}},
      {true, "cat,at", {6, 12, 29}},
  };
  for (const Case& c : cases) {
    json::JsonValue document = read_document(kTestdata / "wordpiece.json");
    json::JsonValue::Object token;
    token["id"] = 29;
    token["content"] = "at";
    token["single_word"] = c.single_word;
    token["lstrip"] = false;
    token["rstrip"] = false;
    // Has the token looked for in the text as written, before the normalizer runs.
    token["normalized"] = false;
    token["special"] = false;
    (*document.as_object())["added_tokens"].as_list()->push_back(json::JsonValue(std::move(token)));
    const Tokenizer tokenizer = load(document);
    // Without special tokens, so that the expected ids are those of the text alone.
    auto encoding = tokenizer.encode(c.text, false);
    ASSERT_TRUE(encoding);
    EXPECT_EQ(encoding->ids, c.ids) << c.text << " single_word " << c.single_word;
  }
}

// A component this reader does not know must stop the load with its name:
// a model fed ids from a half-understood file gives wrong answers quietly.
TEST(TokenizerLoading, RefusesWhatItCannotReadNamingIt) {
  // `value` is JSON text that replaces `member` in a document that otherwise loads; `kind` and
  // `message` are what the error must hold.
  struct Case {
    const char* member;
    const char* value;
    TokenizerErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"normalizer", R"({"type": "Nfkc2"})", TokenizerErrorKind::Unsupported,
       "unsupported normalizer type `Nfkc2`"},
      {"normalizer",
       R"({"type": "Sequence", "normalizers": [{"type": "Lowercase"}, {"type": "Odd"}]})",
       TokenizerErrorKind::Unsupported, "unsupported normalizer type `Odd`"},
      {"pre_tokenizer", R"({"type": "UnicodeScripts"})", TokenizerErrorKind::Unsupported,
       "unsupported pre_tokenizer type `UnicodeScripts`"},
      {"pre_tokenizer", R"({"type": "Split", "pattern": {"Regex": "a"}, "behavior": "Sideways"})",
       TokenizerErrorKind::Unsupported, "pre_tokenizer Split: unsupported behavior `Sideways`"},
      {"pre_tokenizer", R"({"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Removed"})",
       TokenizerErrorKind::Unsupported,
       "pre_tokenizer Split: invalid pattern: end pattern with unmatched parenthesis"},
      {"post_processor", R"({"type": "Wrapper"})", TokenizerErrorKind::Unsupported,
       "unsupported post_processor type `Wrapper`"},
      {"model", R"({"type": "CharLevel", "vocab": {}})", TokenizerErrorKind::Unsupported,
       "unsupported model type `CharLevel`"},
      {"model", R"({"type": "BPE", "dropout": 0.1, "vocab": {}, "merges": []})",
       TokenizerErrorKind::Unsupported, "model BPE: dropout is not supported"},
      {"model", R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]})",
       TokenizerErrorKind::Parse, "model BPE: merge 0 names \"b\", which is not in the vocabulary"},
      {"model", R"({"type": "WordPiece"})", TokenizerErrorKind::Parse,
       "model WordPiece: field `vocab` must be an object"},
      // Without a type, members that fit no model.
      {"model", R"({"vocab": {"a": 0}})", TokenizerErrorKind::Parse, "model: missing field `type`"},
      {"padding", R"({"strategy": "Longest"})", TokenizerErrorKind::Unsupported,
       "padding: unsupported strategy `Longest`"},
  };
  for (const Case& c : cases) {
    // Read afresh for each case, so that the one replaced member is the only thing wrong with the
    // document.
    json::JsonValue document = read_document(kTestdata / "wordpiece.json");
    auto value = json::parse_json(c.value);
    // Catches a slip in the case's own JSON, which would otherwise look like a refusal by the
    // tokenizer.
    ASSERT_TRUE(value) << c.value;
    (*document.as_object())[c.member] = std::move(*value);
    auto tokenizer = Tokenizer::from_json(json::write_json_compact(document));
    ASSERT_FALSE(tokenizer) << c.value;
    EXPECT_EQ(tokenizer.error().kind, c.kind) << c.value;
    EXPECT_EQ(tokenizer.error().message, c.message);
  }

  auto not_json = Tokenizer::from_json("{\"model\": ");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, TokenizerErrorKind::Parse);
  // Compares only the prefix, since the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(not_json.error().message.starts_with("tokenizer.json: ")) << not_json.error().message;
  // The normalizer and pre-tokenizer are read before the model, so this message also shows that a
  // document may leave them out.
  auto no_model = Tokenizer::from_json("{}");
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message, "tokenizer.json: missing field `model`");
}

// Older files (XLM-RoBERTa's) give their model no type: it is the first
// of BPE, WordPiece, WordLevel and Unigram whose members the file holds,
// as the format's own reader takes it. WordPiece needs all of its
// members; with a vocabulary object and an unknown token alone the model
// is WordLevel.
TEST(TokenizerLoading, ModelsWithoutATypeAreKnownByTheirMembers) {
  struct Case {
    const char* file;
    const char* drop;     // a member taken out with the type, or none
    const char* read_as;  // the type the untyped model encodes as
  };
  const Case cases[] = {
      {"wordpiece.json", nullptr, "WordPiece"},
      {"bpe_byte_fallback.json", nullptr, "BPE"},
      {"unigram.json", nullptr, "Unigram"},
      {"precompiled.json", nullptr, "Unigram"},
      {"wordpiece.json", "continuing_subword_prefix", "WordLevel"},
  };
  const std::vector<std::string> texts = {"the cat sat", "unbelievable cats", "Héllo wörld 123",
                                          "tokenization of ünknown words", "a  b\tc"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.read_as);
    json::JsonValue typed = read_document(kTestdata / c.file);
    json::JsonValue::Object& model = *(*typed.as_object())["model"].as_object();
    if (c.drop != nullptr) model.erase(c.drop);
    // Copied after the member is dropped, so both documents lack it and differ only in the type.
    json::JsonValue untyped = typed;
    // Names the expected type outright; for the last case this turns the WordPiece file into a
    // WordLevel one.
    model["type"] = std::string(c.read_as);
    untyped.as_object()->find("model")->second.as_object()->erase("type");
    auto want = Tokenizer::from_json(json::write_json_compact(typed));
    auto got = Tokenizer::from_json(json::write_json_compact(untyped));
    ASSERT_TRUE(want) << want.error().message;
    ASSERT_TRUE(got) << got.error().message;
    // The type that was chosen is not visible from outside, so equal ids over varied texts stand
    // in for it: known and unknown words, accents, digits and uneven white space.
    for (const std::string& text : texts) {
      auto a = want->encode(text, true);
      auto b = got->encode(text, true);
      ASSERT_TRUE(a && b) << text;
      EXPECT_EQ(b->ids, a->ids) << text;
    }
  }
}

TEST(TokenizerEncoding, RefusesTextThatIsNotUtf8) {
  const Tokenizer tokenizer = load_file("wordpiece.json");
  // 0xC3 opens a two-byte character, and the string ends before its second byte.
  auto encoding = tokenizer.encode("caf\xC3", true);
  ASSERT_FALSE(encoding);
  EXPECT_EQ(encoding.error().kind, TokenizerErrorKind::Encode);
  EXPECT_EQ(tokenizer.token_to_id("[CLS]"), 2u);
  EXPECT_EQ(tokenizer.token_to_id("##believ"), 14u);
  // A token that neither the added tokens nor the vocabulary holds gives an empty optional, not an
  // unknown-token id.
  EXPECT_FALSE(tokenizer.token_to_id("dog"));
}

}  // namespace
}  // namespace tamsu::tokenizer
