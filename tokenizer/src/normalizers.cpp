// Normalizers: rewrite a piece of text before it is cut into words.
#include <fmt/format.h>

#include "components.hpp"
#include "text.hpp"

namespace tamsu::tokenizer::detail {
namespace {

// Keeps the characters whose code point the predicate accepts and copies their bytes as they
// stand, without encoding them again. The result is built apart and moved in at the end, because
// the loop still reads from the old text.
template <typename Keep>
void filter_chars(std::string& text, Keep keep) {
  // The output can't grow past the input here, so one reservation is enough.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Char c = char_at(text, at);
    if (keep(c.code)) out.append(text, at, c.length);
    at += c.length;
  }
  text = std::move(out);
}

// The one error that both users of normalize_form return, so a failed form reads the same
// whichever normalizer met it.
Status form_failed() { return std::unexpected(encode_error("Unicode normalization failed")); }

// Up to four rewrites behind four switches. Which path runs depends on the text as well as the
// switches: ASCII text takes the single pass even when accents are to be stripped, since it holds
// no marks and NFD leaves it unchanged.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        chinese_chars_(chinese_chars),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  Status normalize(std::string& text) const override {
    // Text without accents to strip (all of it ASCII, or none wanted) is
    // rewritten in one pass: lower-casing goes character by character.
    if (!strip_accents_ || is_ascii(text)) {
      text = rewrite(text, lowercase_);
      return {};
    }
    // Lower-casing is held back here (the false) because the whole text is lower-cased after the
    // marks are gone. With neither switch set, rewrite would only copy the text, so it is skipped.
    if (clean_text_ || chinese_chars_) text = rewrite(text, false);
    // Decomposition has to come before the filter: a precomposed letter is one code point and not
    // a mark. For example U+00C9 becomes E and U+0301, the filter drops U+0301, and lower-casing
    // the E leaves "e".
    if (!normalize_form(NormalForm::Nfd, text)) return form_failed();
    filter_chars(text, [](char32_t c) { return !is_nonspacing_mark(c); });
    if (lowercase_) text = lowercase(text);
    return {};
  }

 private:
  static bool is_ascii(std::string_view text) {
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }

  // Control characters dropped and white space made spaces (clean text),
  // CJK ideographs set apart by spaces, and each character lower-cased.
  std::string rewrite(std::string_view text, bool lower) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      const Char c = char_at(text, at);
      // Taken before `at` moves on, since the branches below need the bytes of the current
      // character and several of them leave the loop body early.
      const std::string_view bytes = text.substr(at, c.length);
      at += c.length;
      if (clean_text_) {
        // This test comes before the one for white space, so a character that both would accept is
        // dropped, not turned into a space.
        if (c.code == 0 || c.code == 0xFFFD || is_control(c.code)) continue;
        if (is_whitespace(c.code)) {
          // Runs are not collapsed: two white space characters that get here give two spaces.
          out.push_back(' ');
          continue;
        }
      }
      if (chinese_chars_ && is_chinese_char(c.code)) {
        // Spaces go on both sides without a look at the neighbours, so two ideographs in a row end
        // up with two spaces between them, and one at the very start gets a leading space.
        out.push_back(' ');
        out += bytes;
        out.push_back(' ');
        continue;
      }
      if (!lower) {
        out += bytes;
      } else if (c.code < 0x80) {
        // Below 0x80 a character is a single byte, so bytes[0] is all of it and plain arithmetic
        // does: 'Q' is 81, 81 - 65 + 97 = 113, which is 'q'. Other characters go through the
        // Unicode lowercase function one at a time.
        const char ascii = bytes[0];
        out.push_back(ascii >= 'A' && ascii <= 'Z' ? static_cast<char>(ascii - 'A' + 'a') : ascii);
      } else {
        out += lowercase(bytes);
      }
    }
    return out;
  }

  bool clean_text_;
  bool chinese_chars_;
  bool strip_accents_;
  bool lowercase_;
};

// Applies one Unicode normalization form, fixed when the object is made; the four forms share this
// class and differ in form_ alone.
class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  Status normalize(std::string& text) const override {
    if (!normalize_form(form_, text)) return form_failed();
    return {};
  }

 private:
  NormalForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  Status normalize(std::string& text) const override {
    text = lowercase(text);
    return {};
  }
};

// Removes combining marks but does not decompose first. A precomposed accented letter is one code
// point and passes through unchanged, so in a Sequence a step such as NFD has to run earlier for
// its accent to go.
class StripAccentsNormalizer final : public Normalizer {
 public:
  Status normalize(std::string& text) const override {
    filter_chars(text, [](char32_t c) { return !is_combining_mark(c); });
    return {};
  }
};

// Trims white space from the chosen ends by narrowing a byte range, then cuts once. begin never
// passes end, so text that is all white space ends as an empty string and not as a bad range.
class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(std::string& text) const override {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left_) {
      while (begin < end) {
        const Char c = char_at(text, begin);
        if (!is_whitespace(c.code)) break;
        begin += c.length;
      }
    }
    if (right_) {
      while (end > begin) {
        // Going backwards needs the length of the character that ends at `end`, since white space
        // can take several bytes: U+3000 takes three, and stepping back one byte would land in its
        // middle.
        const std::size_t length = char_length_before(text, end);
        if (!is_whitespace(char_at(text, end - length).code)) break;
        end -= length;
      }
    }
    text = text.substr(begin, end - begin);
    return {};
  }

 private:
  bool left_;
  bool right_;
};

// Puts the fixed content in place of each match. With " " replaced by "_", "a b c" has matches
// (1,2) and (3,4): "a" and "_" are written, then "b" and "_", then the tail "c", giving "a_b_c".
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Status normalize(std::string& text) const override {
    std::string out;
    // End of the previous match, and so the start of the text not yet copied.
    std::size_t last = 0;
    bool replaced = false;
    auto done = pattern_.for_each_match(text, [&](std::size_t begin, std::size_t end) -> Status {
      // Memory is set aside at the first match, so text without a match costs no allocation for
      // the output.
      if (!replaced) out.reserve(text.size());
      replaced = true;
      out.append(text, last, begin - last);
      out += content_;
      last = end;
      return {};
    });
    // Returned before text is assigned, so a search that fails halfway leaves the text as it was.
    if (!done) return done;
    if (!replaced) return {};
    // The text after the last match; when a match ends the text, last equals its size and nothing
    // is added.
    out.append(text, last, std::string::npos);
    text = std::move(out);
    return {};
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  Status normalize(std::string& text) const override {
    // Empty text stays empty instead of turning into a lone prefix. There is no check for a prefix
    // already present, so text that begins with it gets a second one.
    if (!text.empty()) text.insert(0, prefix_);
    return {};
  }

 private:
  std::string prefix_;
};

// Sentencepiece's "nmt" rules: control characters dropped, the other
// separators made spaces.
class NmtNormalizer final : public Normalizer {
 public:
  Status normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      const Char c = char_at(text, at);
      at += c.length;
      const char32_t code = c.code;
      // The gaps in these ranges matter: 0x09, 0x0A, 0x0C and 0x0D are left out here because the
      // next test turns them into spaces. U+0000 is in neither list and is kept.
      if ((code >= 0x0001 && code <= 0x0008) || code == 0x000B ||
          (code >= 0x000E && code <= 0x001F) || code == 0x007F || code == 0x008F ||
          code == 0x009F) {
        continue;
      }
      // One space for each of these characters, with no collapsing. U+2581 is among them, so a
      // word mark already in the input turns into a plain space.
      if (code == 0x0009 || code == 0x000A || code == 0x000C || code == 0x000D || code == 0x1680 ||
          (code >= 0x200B && code <= 0x200F) || code == 0x2028 || code == 0x2029 ||
          code == 0x2581 || code == 0xFEFF || code == 0xFFFD) {
        out.push_back(' ');
        continue;
      }
      append_char(out, code);
    }
    text = std::move(out);
    return {};
  }
};

// Swaps each byte of the UTF-8 text for its entry in the byte_level_chars table, so a two-byte
// character gives two entries. Later steps of a Sequence see the mapped text, not the original
// characters.
class ByteLevelNormalizer final : public Normalizer {
 public:
  Status normalize(std::string& text) const override {
    const auto& chars = byte_level_chars();
    std::string out;
    out.reserve(text.size() * 2);
    // The cast is needed because char may be signed: byte 0xC3 would otherwise become a negative
    // index.
    for (char byte : text) out += chars[static_cast<unsigned char>(byte)];
    text = std::move(out);
    return {};
  }
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps)
      : steps_(std::move(steps)) {}
  Status normalize(std::string& text) const override {
    // Steps run in the order of the configuration on the same string, each seeing what the one
    // before wrote. The first failure ends the run, and the text then keeps the changes of the
    // steps that succeeded.
    for (const auto& step : steps_) {
      if (auto done = step->normalize(text); !done) return done;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

// Builds the normalizer that the configuration names. A missing or null configuration is a success
// that holds a null pointer, so callers have to test the pointer as well as the result.
Result<std::unique_ptr<Normalizer>> make_normalizer(const json::JsonValue* config) {
  using Made = std::unique_ptr<Normalizer>;
  if (config == nullptr || config->is_null()) return Made();
  constexpr std::string_view kContext = "normalizer";
  auto type = type_of(*config, kContext);
  if (!type) return std::unexpected(std::move(type.error()));

  if (*type == "BertNormalizer") {
    auto clean = bool_member(*config, "clean_text", kContext, true);
    auto chinese = bool_member(*config, "handle_chinese_chars", kContext, true);
    auto lower = bool_member(*config, "lowercase", kContext, true);
    if (!clean) return std::unexpected(std::move(clean.error()));
    if (!chinese) return std::unexpected(std::move(chinese.error()));
    // Has to be settled before strip_accents is read, because *lower is the default there: with
    // lowercase false and strip_accents absent, accents are kept.
    if (!lower) return std::unexpected(std::move(lower.error()));
    // Left unset, accents go with lower-casing.
    auto strip = bool_member(*config, "strip_accents", kContext, *lower);
    if (!strip) return std::unexpected(std::move(strip.error()));
    return Made(std::make_unique<BertNormalizer>(*clean, *chinese, *strip, *lower));
  }
  if (*type == "NFC") return Made(std::make_unique<FormNormalizer>(NormalForm::Nfc));
  if (*type == "NFD") return Made(std::make_unique<FormNormalizer>(NormalForm::Nfd));
  if (*type == "NFKC") return Made(std::make_unique<FormNormalizer>(NormalForm::Nfkc));
  if (*type == "NFKD") return Made(std::make_unique<FormNormalizer>(NormalForm::Nfkd));
  if (*type == "Lowercase") return Made(std::make_unique<LowercaseNormalizer>());
  if (*type == "StripAccents") return Made(std::make_unique<StripAccentsNormalizer>());
  if (*type == "Nmt") return Made(std::make_unique<NmtNormalizer>());
  if (*type == "ByteLevel") return Made(std::make_unique<ByteLevelNormalizer>());
  if (*type == "Strip") {
    auto left = bool_member(*config, "strip_left", kContext, true);
    auto right = bool_member(*config, "strip_right", kContext, true);
    if (!left) return std::unexpected(std::move(left.error()));
    if (!right) return std::unexpected(std::move(right.error()));
    return Made(std::make_unique<StripNormalizer>(*left, *right));
  }
  if (*type == "Replace") {
    const json::JsonValue* pattern = member(*config, "pattern");
    if (pattern == nullptr) {
      return std::unexpected(parse_error("normalizer Replace: missing field `pattern`"));
    }
    // The pattern is built once, here, so one that can't be used is reported while the
    // configuration is read and not at the first text.
    auto compiled = Pattern::from_config(*pattern, "normalizer Replace");
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    auto content = string_member(*config, "content", "normalizer Replace");
    if (!content) return std::unexpected(std::move(content.error()));
    return Made(std::make_unique<ReplaceNormalizer>(std::move(*compiled), std::move(*content)));
  }
  if (*type == "Prepend") {
    auto prefix = string_member(*config, "prepend", "normalizer Prepend");
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    return Made(std::make_unique<PrependNormalizer>(std::move(*prefix)));
  }
  if (*type == "Precompiled") {
    auto charsmap = string_member(*config, "precompiled_charsmap", "normalizer Precompiled");
    if (!charsmap) return std::unexpected(std::move(charsmap.error()));
    return make_precompiled(*charsmap);
  }
  if (*type == "Sequence") {
    // make_normalizer hands itself over as the maker of the steps, so a Sequence may hold any type
    // known here, another Sequence included.
    auto steps =
        make_steps<Normalizer>(*config, "normalizers", "normalizer Sequence", make_normalizer);
    if (!steps) return std::unexpected(std::move(steps.error()));
    return Made(std::make_unique<SequenceNormalizer>(std::move(*steps)));
  }
  // An unknown type name gives the "unsupported" error, kept apart from the parse error used for a
  // field that is missing.
  return std::unexpected(unsupported(fmt::format("unsupported normalizer type `{}`", *type)));
}

}  // namespace tamsu::tokenizer::detail
