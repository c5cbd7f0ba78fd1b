// The Precompiled normalizer: sentencepiece's character map, a double-array
// trie (darts-clone units) over the byte strings to replace and a blob of
// NUL-ended replacements, stored in the file as Base64 of
//   u32 little-endian: the trie's size in bytes
//   the trie's 32-bit little-endian units
//   the replacements
// Text is taken one extended grapheme cluster at a time: a cluster shorter
// than six bytes is replaced whole when the trie knows a prefix of it,
// otherwise each of its characters is looked up by itself. The replacement
// is the one of the shortest key found, as the format's reference does.
#include <fmt/format.h>

#include "components.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/utf8.hpp"
#include "text.hpp"

namespace tamsu::tokenizer::detail {
namespace {

class Precompiled final : public Normalizer {
 public:
  Precompiled(std::vector<std::uint32_t> units, std::string replacements)
      : units_(std::move(units)), replacements_(std::move(replacements)) {}

  Status normalize(std::string& text) const override {
    if (text.empty()) return {};
    std::string out;
    out.reserve(text.size());
    const std::vector<std::size_t> bounds = grapheme_bounds(text);
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
      const std::string_view cluster =
          std::string_view(text).substr(bounds[g], bounds[g + 1] - bounds[g]);
      if (cluster.size() < 6) {
        if (auto replaced = transform(cluster)) {
          out += *replaced;
          continue;
        }
      }
      for (std::size_t at = 0; at < cluster.size();) {
        const std::size_t length = char_at(cluster, at).length;
        const std::string_view one = cluster.substr(at, length);
        if (auto replaced = transform(one)) {
          out += *replaced;
        } else {
          out += one;
        }
        at += length;
      }
    }
    text = std::move(out);
    return {};
  }

 private:
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1U) == 1U; }
  static std::uint32_t value(std::uint32_t unit) { return unit & ((1U << 31) - 1U); }
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1U << 31) | 0xFFU); }
  static std::uint32_t offset(std::uint32_t unit) {
    return (unit >> 10) << ((unit & (1U << 9)) >> 6);
  }

  // The replacement of the shortest key that begins `chunk`.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (units_.empty()) return std::nullopt;
    std::size_t position = offset(units_[0]);
    for (char byte : chunk) {
      const auto c = static_cast<unsigned char>(byte);
      if (c == 0) break;
      position ^= c;
      if (position >= units_.size()) return std::nullopt;
      const std::uint32_t unit = units_[position];
      if (label(unit) != c) return std::nullopt;
      position ^= offset(unit);
      if (position >= units_.size()) return std::nullopt;
      if (has_leaf(unit)) {
        const std::size_t begin = value(units_[position]);
        if (begin >= replacements_.size()) return std::nullopt;
        const std::size_t end = replacements_.find('\0', begin);
        return std::string_view(replacements_)
            .substr(begin, (end == std::string::npos ? replacements_.size() : end) - begin);
      }
    }
    return std::nullopt;
  }

  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_precompiled(std::string_view charsmap) {
  auto bytes = common::base64_decode(charsmap);
  if (!bytes) {
    return std::unexpected(
        parse_error("normalizer Precompiled: `precompiled_charsmap` is not Base64"));
  }
  const std::vector<std::uint8_t>& data = *bytes;
  auto read_u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
           (static_cast<std::uint32_t>(data[at + 2]) << 16) |
           (static_cast<std::uint32_t>(data[at + 3]) << 24);
  };
  if (data.size() < 4) {
    return std::unexpected(parse_error("normalizer Precompiled: character map too short"));
  }
  const std::size_t trie_bytes = read_u32(0);
  if (trie_bytes % 4 != 0 || trie_bytes > data.size() - 4) {
    return std::unexpected(parse_error(fmt::format(
        "normalizer Precompiled: trie of {} bytes in a map of {} bytes", trie_bytes, data.size())));
  }
  std::vector<std::uint32_t> units(trie_bytes / 4);
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = read_u32(4 + 4 * i);
  std::string replacements(data.begin() + static_cast<std::ptrdiff_t>(4 + trie_bytes), data.end());
  if (!common::is_valid_utf8(replacements)) {
    return std::unexpected(parse_error("normalizer Precompiled: replacements are not UTF-8"));
  }
  std::unique_ptr<Normalizer> made =
      std::make_unique<Precompiled>(std::move(units), std::move(replacements));
  return made;
}

}  // namespace tamsu::tokenizer::detail
