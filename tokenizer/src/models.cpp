// The models: WordPiece (greedy longest match with a continuation prefix),
// BPE (ranked merges, optional byte fallback), Unigram (the best-scoring
// segmentation over a vocabulary of pieces) and WordLevel (whole words).
#include <algorithm>
#include <mutex>
#include <queue>
#include <unordered_map>

#include <fmt/format.h>

#include "components.hpp"
#include "text.hpp"

namespace tamsu::tokenizer::detail {
namespace {

// Builds a vocabulary model from parsed JSON and turns one word at a time into token ids.
// make_model picks the kind from the type field, or from the other members when there is none, and
// the matching make function checks the config before constructing the model. After that, tokenize
// appends ids to the caller's vector, and text missing from the vocabulary follows each model's
// own rules, such as an unknown token, byte tokens or an error. The models stay fixed once built,
// except that Bpe fills a cache of finished words behind a mutex from its const tokenize.
struct StringHash {
  using is_transparent = void;
  // Hashing through string_view gives a stored string and a view of the same bytes the same hash,
  // which transparent lookup depends on.
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The view is looked up directly, so the many substring probes in the models build no temporary
// strings.
std::optional<std::uint32_t> find_id(const Vocab& vocab, std::string_view token) {
  auto found = vocab.find(token);
  if (found == vocab.end()) return std::nullopt;
  return found->second;
}

Result<Vocab> read_vocab_object(const json::JsonValue& config, std::string_view context) {
  const json::JsonValue* value = member(config, "vocab");
  if (value == nullptr || value->as_object() == nullptr) {
    return std::unexpected(
        parse_error(fmt::format("{}: field `vocab` must be an object", context)));
  }
  Vocab vocab;
  vocab.reserve(value->as_object()->size());
  for (const auto& [token, id] : *value->as_object()) {
    // Ids must fit in 32 bits, since Bpe packs two of them into one 64-bit merge key. Without the
    // check, 4294967296 would be cut to 0 by the cast below.
    auto number = id.as_u64();
    if (!number || *number > UINT32_MAX) {
      return std::unexpected(parse_error(fmt::format("{}: vocabulary id of {} is not a 32-bit id",
                                                     context, json::quote_for_message(token))));
    }
    vocab.emplace(token, static_cast<std::uint32_t>(*number));
  }
  return vocab;
}

// "<0x41>": the byte fallback tokens of BPE and Unigram.
std::array<std::optional<std::uint32_t>, 256> byte_tokens(const Vocab& vocab) {
  // A byte without a token leaves an empty slot and is no error here; append_bytes refuses text
  // that needs it. Byte 10 is looked up as 0A, two uppercase hex digits.
  std::array<std::optional<std::uint32_t>, 256> ids;
  for (unsigned byte = 0; byte < 256; ++byte) {
    ids[byte] = find_id(vocab, fmt::format("<0x{:02X}>", byte));
  }
  return ids;
}

// Appends the byte tokens of `text`, or does nothing and answers false when
// one of them is missing.
bool append_bytes(const std::array<std::optional<std::uint32_t>, 256>& table, std::string_view text,
                  std::vector<std::uint32_t>& ids) {
  // All bytes are checked before the first push, so a refusal leaves ids untouched and the caller
  // can still use the unknown token.
  for (char byte : text) {
    // char may be signed, and without the cast a byte such as 0xC3 could become a negative index.
    if (!table[static_cast<unsigned char>(byte)]) return false;
  }
  for (char byte : text) ids.push_back(*table[static_cast<unsigned char>(byte)]);
  return true;
}

// ------------------------------------------------------------ WordPiece

class WordPiece final : public Model {
 public:
  WordPiece(Vocab vocab, std::string unk_token, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)), max_chars_(max_chars) {
    // Reads the member, as the parameter has been moved from. With prefix ##, the token ##ing is
    // stored in continuing_ as ing, so tokenize can probe plain slices of the word. An empty
    // prefix puts every token there.
    for (const auto& [token, id] : vocab_) {
      if (token.starts_with(prefix)) continuing_.emplace(token.substr(prefix.size()), id);
    }
    // A missing unknown token is not an error yet; it is reported when a word first needs it.
    unk_id_ = find_id(vocab_, unk_token_);
  }

  // Takes the longest token at each position and never returns to a shorter one. With un, ##aff
  // and ##able in the vocabulary, unaffable gives un at 0, aff at 2 and able at 5. An empty word
  // adds nothing.
  Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    // The limit counts characters, not bytes, and a word of exactly max_chars_ characters is still
    // split.
    if (char_count(word) > max_chars_) return unknown(ids);
    const std::size_t first = ids.size();
    std::size_t start = 0;
    while (start < word.size()) {
      // Only the start of the word may match a token as written; later positions need one that
      // carries the prefix.
      const Vocab& table = start == 0 ? vocab_ : continuing_;
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        found = find_id(table, word.substr(start, end - start));
        if (found) break;
        // Drops a whole character at a time, so that no probe ends inside a multi-byte one.
        end -= char_length_before(word, end);
      }
      if (!found) {
        // One position without a match makes the whole word unknown. The ids pushed for it are
        // removed, while those of earlier words, below first, stay.
        ids.resize(first);
        return unknown(ids);
      }
      ids.push_back(*found);
      start = end;
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return find_id(vocab_, token);
  }

 private:
  Status unknown(std::vector<std::uint32_t>& ids) const {
    if (!unk_id_) {
      return std::unexpected(encode_error(
          fmt::format("WordPiece: unknown token `{}` is not in the vocabulary", unk_token_)));
    }
    ids.push_back(*unk_id_);
    return {};
  }

  Vocab vocab_;
  // The tokens that carry the continuation prefix, keyed without it.
  Vocab continuing_;
  std::string unk_token_;
  std::optional<std::uint32_t> unk_id_;
  std::size_t max_chars_;
};

Result<std::unique_ptr<Model>> make_word_piece(const json::JsonValue& config) {
  constexpr std::string_view kContext = "model WordPiece";
  auto vocab = read_vocab_object(config, kContext);
  if (!vocab) return std::unexpected(std::move(vocab.error()));
  auto unk = optional_string_member(config, "unk_token", kContext);
  auto prefix = optional_string_member(config, "continuing_subword_prefix", kContext);
  auto max_chars = optional_u64_member(config, "max_input_chars_per_word", kContext);
  if (!unk) return std::unexpected(std::move(unk.error()));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (!max_chars) return std::unexpected(std::move(max_chars.error()));
  // Absent or null members take the defaults given here. A prefix written as an empty string is
  // kept, since value_or replaces only a missing value.
  std::unique_ptr<Model> made = std::make_unique<WordPiece>(
      std::move(*vocab), unk->value_or("[UNK]"), prefix->value_or("##"), max_chars->value_or(100));
  return made;
}

// ------------------------------------------------------------ BPE

class Bpe final : public Model {
 public:
  // fuse_unk joins a run of unknown characters into one id, byte_fallback tries byte tokens before
  // the unknown token, and ignore_merges accepts a word that is itself a token without running the
  // merges.
  struct Options {
    std::optional<std::string> unk_token;
    std::string prefix;
    std::string suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  Bpe(Vocab vocab,
      std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges,
      Options options)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), options_(std::move(options)) {
    // Uses the members, since the parameters have been moved from. An unknown token missing from
    // the vocabulary is reported only when merge_word needs it.
    if (options_.unk_token) unk_id_ = find_id(vocab_, *options_.unk_token);
    if (options_.byte_fallback) bytes_ = byte_tokens(vocab_);
  }

  Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    if (word.empty()) return {};
    // Comes before the cache, so words that are tokens themselves take no lock and use no cache
    // space.
    if (options_.ignore_merges) {
      if (auto whole = find_id(vocab_, word)) {
        ids.push_back(*whole);
        return {};
      }
    }
    {
      std::lock_guard lock(cache_mutex_);
      auto hit = cache_.find(word);
      if (hit != cache_.end()) {
        // The iterator is used only under the lock, because an insert by another thread can rehash
        // the map and invalidate it.
        ids.insert(ids.end(), hit->second.begin(), hit->second.end());
        return {};
      }
    }
    // Merging runs outside the lock, so a long word does not hold up other threads. Two threads
    // may compute the same word; emplace then keeps the first result. A failure returns before ids
    // or the cache is changed.
    std::vector<std::uint32_t> merged;
    if (auto done = merge_word(word, merged); !done) return done;
    // Must come before the cache insert, which moves merged away.
    ids.insert(ids.end(), merged.begin(), merged.end());
    // The size is in bytes, so 255 is the longest word cached. A full cache takes no more words
    // and drops none.
    if (word.size() < kLongestCachedWord) {
      std::lock_guard lock(cache_mutex_);
      if (cache_.size() < kCacheCapacity) cache_.emplace(std::string(word), std::move(merged));
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return find_id(vocab_, token);
  }

 private:
  static constexpr std::size_t kCacheCapacity = 10000;
  static constexpr std::size_t kLongestCachedWord = 256;

  // An element of a doubly linked list laid over a vector, with -1 marking either end. A merge
  // relinks indices and erases nothing, so positions held by queued candidates remain valid.
  struct Symbol {
    std::uint32_t id;
    int prev;
    int next;
    bool live;
  };
  // A merge that was possible when queued: pos is the index of its left symbol, and new_id lets
  // merge_word notice that the pair there has changed.
  struct Candidate {
    std::uint32_t rank;
    int pos;
    std::uint32_t new_id;
  };
  struct Later {
    // Lowest rank first, then the leftmost pair.
    bool operator()(const Candidate& a, const Candidate& b) const {
      // priority_queue keeps the greatest element on top, so the comparison is reversed to bring
      // the lowest rank there.
      if (a.rank != b.rank) return a.rank > b.rank;
      return a.pos > b.pos;
    }
  };

  // The left id takes the high half, so the order of the pair counts: (1, 2) gives 4294967298 and
  // (2, 1) gives 8589934593. make_bpe builds its keys in the same layout, and the two must agree.
  static std::uint64_t pair_key(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
  }

  // Dereferences unk_token, so it may be called only when that is set.
  Status unknown_token_missing() const {
    return std::unexpected(encode_error(
        fmt::format("BPE: unknown token `{}` is not in the vocabulary", *options_.unk_token)));
  }

  // Turns characters into symbols, then applies the lowest-ranked merge until none is left. For
  // abc with merges "a b" at rank 0 and "ab c" at rank 1, the symbols go from a, b, c to ab, c and
  // then to abc.
  Status merge_word(std::string_view word, std::vector<std::uint32_t>& out) const {
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    std::optional<std::uint32_t> pending_unk;
    auto push = [&](std::uint32_t id) {
      const int index = static_cast<int>(symbols.size());
      symbols.push_back({id, index - 1, -1, true});
      if (index > 0) symbols[static_cast<std::size_t>(index) - 1].next = index;
    };
    std::string piece;
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t length = char_at(word, at).length;
      const bool last = at + length == word.size();
      piece.clear();
      // With prefix ## and suffix @, ab is looked up as a and ##b@. A word of one character is
      // both first and last and gets only the suffix.
      if (at > 0) piece += options_.prefix;
      piece.append(word.substr(at, length));
      if (last) piece += options_.suffix;
      at += length;
      if (auto id = find_id(vocab_, piece)) {
        // The held unknown goes in first to keep text order, and the exchange clears it so that it
        // is not pushed twice.
        if (pending_unk) push(*std::exchange(pending_unk, std::nullopt));
        push(*id);
        continue;
      }
      if (options_.byte_fallback) {
        std::vector<std::uint32_t> bytes;
        // The piece is spelled out with its prefix and suffix, and either every byte has a token
        // or none is used.
        if (append_bytes(bytes_, piece, bytes)) {
          if (pending_unk) push(*std::exchange(pending_unk, std::nullopt));
          for (std::uint32_t id : bytes) push(id);
          continue;
        }
      }
      // With no unknown token configured, such a character adds no symbol.
      if (!options_.unk_token) continue;
      if (!unk_id_) return unknown_token_missing();
      if (pending_unk && !options_.fuse_unk) push(*pending_unk);
      pending_unk = *unk_id_;
    }
    if (pending_unk) push(*pending_unk);

    std::priority_queue<Candidate, std::vector<Candidate>, Later> queue;
    // Queues the pair starting at pos if it has a merge; the last symbol has no right neighbour
    // and is passed over.
    auto consider = [&](int pos) {
      const Symbol& left = symbols[static_cast<std::size_t>(pos)];
      if (left.next < 0) return;
      auto merge = merges_.find(pair_key(left.id, symbols[static_cast<std::size_t>(left.next)].id));
      if (merge != merges_.end()) queue.push({merge->second.first, pos, merge->second.second});
    };
    for (int pos = 0; pos + 1 < static_cast<int>(symbols.size()); ++pos) consider(pos);
    while (!queue.empty()) {
      // Copied, because pop destroys the queue's own element.
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
      // Since it was queued, this symbol may have been absorbed by its left neighbour or have
      // become the last one.
      if (!left.live || left.next < 0) continue;
      Symbol& right = symbols[static_cast<std::size_t>(left.next)];
      // Entries are not removed when a neighbour merges, so the pair is looked up again by its
      // current ids.
      auto merge = merges_.find(pair_key(left.id, right.id));
      // A pair that changed since it was queued.
      if (merge == merges_.end() || merge->second.second != top.new_id) continue;
      // The merged token takes the left symbol's slot, which keeps the vector in text order for
      // the final pass.
      left.id = top.new_id;
      right.live = false;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
      // Only the pairs on either side of the merged symbol are new, so only these two are
      // considered.
      if (left.prev >= 0) consider(left.prev);
      consider(top.pos);
    }
    for (const Symbol& symbol : symbols) {
      if (symbol.live) out.push_back(symbol.id);
    }
    return {};
  }

  Vocab vocab_;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;
  Options options_;
  std::optional<std::uint32_t> unk_id_;
  std::array<std::optional<std::uint32_t>, 256> bytes_{};
  // Mutable so that the const tokenize can lock it; it guards cache_ alone, as the other members
  // do not change after construction.
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>>
      cache_;
};

Result<std::pair<std::string, std::string>> read_merge(const json::JsonValue& entry,
                                                       std::size_t index) {
  if (const std::string* line = entry.as_string()) {
    const std::size_t space = line->find(' ');
    // Exactly one space is allowed: "a b" gives a and b, while "ab" and "a b c" are errors. A
    // token that contains a space needs the pair form below.
    if (space == std::string::npos || line->find(' ', space + 1) != std::string::npos) {
      return std::unexpected(parse_error(fmt::format("model BPE: merge {} is not two tokens: {}",
                                                     index, json::quote_for_message(*line))));
    }
    return std::pair(line->substr(0, space), line->substr(space + 1));
  }
  const json::JsonValue::List* pair = entry.as_list();
  if (pair != nullptr && pair->size() == 2 && (*pair)[0].as_string() != nullptr &&
      (*pair)[1].as_string() != nullptr) {
    return std::pair(*(*pair)[0].as_string(), *(*pair)[1].as_string());
  }
  return std::unexpected(
      parse_error(fmt::format("model BPE: merge {} must be a string or a pair of strings", index)));
}

Result<std::unique_ptr<Model>> make_bpe(const json::JsonValue& config) {
  constexpr std::string_view kContext = "model BPE";
  auto vocab = read_vocab_object(config, kContext);
  if (!vocab) return std::unexpected(std::move(vocab.error()));
  // An absent, null or zero dropout passes. A value that is not a number counts as 1.0 and is
  // refused.
  if (const json::JsonValue* dropout = member(config, "dropout")) {
    // Dropout picks merges at random on every call.
    if (dropout->as_f64().value_or(1.0) != 0.0) {
      return std::unexpected(unsupported("model BPE: dropout is not supported"));
    }
  }
  Bpe::Options options;
  auto unk = optional_string_member(config, "unk_token", kContext);
  auto prefix = optional_string_member(config, "continuing_subword_prefix", kContext);
  auto suffix = optional_string_member(config, "end_of_word_suffix", kContext);
  auto fuse = bool_member(config, "fuse_unk", kContext, false);
  auto fallback = bool_member(config, "byte_fallback", kContext, false);
  auto ignore = bool_member(config, "ignore_merges", kContext, false);
  if (!unk) return std::unexpected(std::move(unk.error()));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  if (!fuse) return std::unexpected(std::move(fuse.error()));
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  if (!ignore) return std::unexpected(std::move(ignore.error()));
  options.unk_token = *unk;
  options.prefix = prefix->value_or("");
  options.suffix = suffix->value_or("");
  options.fuse_unk = *fuse;
  options.byte_fallback = *fallback;
  options.ignore_merges = *ignore;

  // Unlike the optional members above, merges must be present, though the list may be empty.
  const json::JsonValue* list = member(config, "merges");
  if (list == nullptr || list->as_list() == nullptr) {
    return std::unexpected(parse_error("model BPE: field `merges` must be a list"));
  }
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;
  merges.reserve(list->as_list()->size());
  std::uint32_t rank = 0;
  for (const json::JsonValue& entry : *list->as_list()) {
    auto merge = read_merge(entry, rank);
    if (!merge) return std::unexpected(std::move(merge.error()));
    const auto& [left, right] = *merge;
    auto left_id = find_id(*vocab, left);
    auto right_id = find_id(*vocab, right);
    // The right token loses its continuation prefix when joined: with prefix ##, the tokens ##a
    // and ##b give ##ab. With an empty prefix the right token is appended whole.
    std::string joined = left;
    joined += std::string_view(right).substr(
        right.starts_with(options.prefix) ? options.prefix.size() : 0);
    auto new_id = find_id(*vocab, joined);
    if (!left_id || !right_id || !new_id) {
      const std::string& missing = !left_id ? left : !right_id ? right : joined;
      return std::unexpected(
          parse_error(fmt::format("model BPE: merge {} names {}, which is not in the vocabulary",
                                  rank, json::quote_for_message(missing))));
    }
    // The first of two equal merges keeps its rank.
    merges.emplace((static_cast<std::uint64_t>(*left_id) << 32) | *right_id,
                   std::pair(rank, *new_id));
    // Also advances past a repeated pair, so a rank is always the entry's position in the list.
    ++rank;
  }
  // The vocabulary is moved only now, because the loop above looks up each merge in it.
  std::unique_ptr<Model> made =
      std::make_unique<Bpe>(std::move(*vocab), std::move(merges), std::move(options));
  return made;
}

// ------------------------------------------------------------ Unigram

class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id,
          bool byte_fallback)
      : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    ids_.reserve(pieces_.size());
    sorted_.reserve(pieces_.size());
    // Starts from a real score, as starting from 0 would give the wrong minimum when all scores
    // are positive.
    min_score_ = pieces_.empty() ? 0.0 : pieces_[0].second;
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
      // A piece listed twice answers with its last id, as in the reference.
      ids_.insert_or_assign(pieces_[id].first, static_cast<std::uint32_t>(id));
      min_score_ = std::min(min_score_, pieces_[id].second);
    }
    // Goes through ids_ and not pieces_, so a repeated text appears once; for_each_prefix relies
    // on the sorted texts being distinct.
    for (const auto& [piece, id] : ids_) sorted_.push_back(id);
    std::sort(sorted_.begin(), sorted_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return pieces_[a].first < pieces_[b].first;
    });
    if (byte_fallback_) bytes_ = byte_tokens(ids_);
  }

  // A forward pass finds the best-scoring way to reach each character boundary, then a walk back
  // from the end recovers the pieces. With a at -1, b at -2 and ab at -2.5, the word ab stays
  // whole, since a and b together score -3.
  Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    if (word.empty()) return {};
    // The best path found to a byte offset: its total score, and the start and id of its last
    // piece. An empty starts_at means the offset has not been reached.
    struct Node {
      double score = 0.0;
      std::optional<std::size_t> starts_at;
      std::uint32_t id = 0;
    };
    // Lies below the lowest piece score, so that an unknown character costs more than any single
    // piece.
    const double unk_score = min_score_ - kUnknownPenalty;
    std::vector<Node> best(word.size() + 1);
    for (std::size_t start = 0; start < word.size();) {
      const double here = best[start].score;
      const std::size_t char_length = char_at(word, start).length;
      bool single_char = false;
      for_each_prefix(word.substr(start), [&](std::uint32_t id, std::size_t length) {
        Node& target = best[start + length];
        const double score = pieces_[id].second + here;
        // The comparison is strict, so on a tie the path found first stays, the one whose last
        // piece starts earlier.
        if (!target.starts_at || score > target.score) {
          target = Node{score, start, id};
        }
        if (length == char_length) single_char = true;
      });
      // Without a one-character piece here, an unknown step is offered beside any longer pieces.
      // This makes every next character boundary reachable, which the walk back needs when it
      // dereferences starts_at.
      if (!single_char) {
        if (!unk_id_) {
          return std::unexpected(
              encode_error("Unigram: a character has no piece and the model has no unknown id"));
        }
        Node& target = best[start + char_length];
        const double score = unk_score + here;
        if (!target.starts_at || score > target.score) target = Node{score, start, *unk_id_};
      }
      start += char_length;
    }
    // Back from the end; runs of unknown pieces become one.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // The right end of the unknown run being crossed, empty outside a run.
    std::optional<std::size_t> unknown_end;
    for (std::size_t end = word.size(); end > 0;) {
      const Node& node = best[end];
      const std::size_t start = *node.starts_at;
      if (unk_id_ && node.id == *unk_id_) {
        if (!unknown_end) unknown_end = end;
      } else {
        if (unknown_end) spans.emplace_back(end, *std::exchange(unknown_end, std::nullopt));
        spans.emplace_back(start, end);
      }
      end = start;
    }
    // A run that reaches the start of the word has no known piece before it to close it.
    if (unknown_end) spans.emplace_back(0, *unknown_end);
    std::reverse(spans.begin(), spans.end());
    for (const auto& [begin, end] : spans) {
      const std::string_view text = word.substr(begin, end - begin);
      // Looked up by text, not by node id, because a joined run has no node of its own.
      if (auto id = find_id(ids_, text)) {
        ids.push_back(*id);
        continue;
      }
      if (byte_fallback_ && append_bytes(bytes_, text, ids)) continue;
      // Known pieces were found by the lookup above, so only an unknown run gets here, and such a
      // run exists only if unk_id_ is set.
      ids.push_back(*unk_id_);
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return find_id(ids_, token);
  }

 private:
  static constexpr double kUnknownPenalty = 10.0;

  // Calls `found(id, length)` for each piece that begins `text`, shortest
  // first, walking the pieces in byte order.
  template <typename Found>
  void for_each_prefix(std::string_view text, Found found) const {
    // The range low to high holds the pieces that share the first depth bytes of text. With a, ab,
    // abc and b and the text abd, it narrows to a, ab, abc and reports a, then to ab, abc and
    // reports ab, then becomes empty at d.
    std::size_t low = 0;
    std::size_t high = sorted_.size();
    for (std::size_t depth = 0; depth < text.size() && low < high; ++depth) {
      // The piece equal to the prefix so far sorts first; the rest are longer.
      if (pieces_[sorted_[low]].first.size() == depth) ++low;
      // Every piece left in the range is longer than depth, so byte_at stays within its text.
      if (low >= high) break;
      const char c = text[depth];
      auto byte_at = [&](std::uint32_t id) { return pieces_[id].first[depth]; };
      // Compares as unsigned because std::string sorts bytes that way; signed char would order
      // bytes from 0x80 up differently and break the binary search.
      auto first = std::partition_point(
          sorted_.begin() + static_cast<std::ptrdiff_t>(low),
          sorted_.begin() + static_cast<std::ptrdiff_t>(high), [&](std::uint32_t id) {
            return static_cast<unsigned char>(byte_at(id)) < static_cast<unsigned char>(c);
          });
      auto last = std::partition_point(first, sorted_.begin() + static_cast<std::ptrdiff_t>(high),
                                       [&](std::uint32_t id) { return byte_at(id) == c; });
      low = static_cast<std::size_t>(first - sorted_.begin());
      high = static_cast<std::size_t>(last - sorted_.begin());
      // The range now shares depth + 1 bytes, so a piece of exactly that length can only be its
      // first element.
      if (low < high && pieces_[sorted_[low]].first.size() == depth + 1) {
        found(sorted_[low], depth + 1);
      }
    }
  }

  std::vector<std::pair<std::string, double>> pieces_;
  Vocab ids_;
  // The ids of the distinct pieces, in byte order of their text.
  std::vector<std::uint32_t> sorted_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  double min_score_ = 0.0;
  std::array<std::optional<std::uint32_t>, 256> bytes_{};
};

Result<std::unique_ptr<Model>> make_unigram(const json::JsonValue& config) {
  constexpr std::string_view kContext = "model Unigram";
  const json::JsonValue* list = member(config, "vocab");
  if (list == nullptr || list->as_list() == nullptr) {
    return std::unexpected(parse_error("model Unigram: field `vocab` must be a list"));
  }
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve(list->as_list()->size());
  for (const json::JsonValue& entry : *list->as_list()) {
    const json::JsonValue::List* pair = entry.as_list();
    // Both parts are checked here, so the dereferences in emplace_back below are valid.
    if (pair == nullptr || pair->size() != 2 || (*pair)[0].as_string() == nullptr ||
        !(*pair)[1].as_f64()) {
      return std::unexpected(parse_error(fmt::format(
          "model Unigram: vocabulary entry {} must be a piece and its score", pieces.size())));
    }
    pieces.emplace_back(*(*pair)[0].as_string(), *(*pair)[1].as_f64());
  }
  // A piece's id is its position in the list, so the positions must fit the 32-bit ids.
  if (pieces.size() > UINT32_MAX) {
    return std::unexpected(parse_error("model Unigram: vocabulary too large"));
  }
  auto unk_id = optional_u64_member(config, "unk_id", kContext);
  auto fallback = bool_member(config, "byte_fallback", kContext, false);
  if (!unk_id) return std::unexpected(std::move(unk_id.error()));
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  // Checked at full 64-bit width before the narrowing below, so a huge unk_id is rejected and not
  // wrapped to a valid one.
  if (*unk_id && **unk_id >= pieces.size()) {
    return std::unexpected(
        parse_error(fmt::format("model Unigram: unk_id {} is not in the vocabulary", **unk_id)));
  }
  std::optional<std::uint32_t> unk;
  if (*unk_id) unk = static_cast<std::uint32_t>(**unk_id);
  std::unique_ptr<Model> made = std::make_unique<Unigram>(std::move(pieces), unk, *fallback);
  return made;
}

// ------------------------------------------------------------ WordLevel

class WordLevel final : public Model {
 public:
  WordLevel(Vocab vocab, std::string unk_token)
      : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)) {
    // Looks up the member, since the parameter has been moved from.
    unk_id_ = find_id(vocab_, unk_token_);
  }

  // Matches the word whole or not at all, with one id either way. A missing unknown token matters
  // only when a word is not found.
  Status tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    if (auto id = find_id(vocab_, word)) {
      ids.push_back(*id);
      return {};
    }
    if (!unk_id_) {
      return std::unexpected(encode_error(
          fmt::format("WordLevel: unknown token `{}` is not in the vocabulary", unk_token_)));
    }
    ids.push_back(*unk_id_);
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return find_id(vocab_, token);
  }

 private:
  Vocab vocab_;
  std::string unk_token_;
  std::optional<std::uint32_t> unk_id_;
};

// Shares the vocabulary reader with WordPiece and BPE, so the same 32-bit id check applies.
Result<std::unique_ptr<Model>> make_word_level(const json::JsonValue& config) {
  auto vocab = read_vocab_object(config, "model WordLevel");
  if (!vocab) return std::unexpected(std::move(vocab.error()));
  auto unk = optional_string_member(config, "unk_token", "model WordLevel");
  if (!unk) return std::unexpected(std::move(unk.error()));
  std::unique_ptr<Model> made =
      std::make_unique<WordLevel>(std::move(*vocab), unk->value_or("<unk>"));
  return made;
}

}  // namespace

// Files written before models carried their type (XLM-RoBERTa's, for
// one) name none: the type is the first, in the order BPE, WordPiece,
// WordLevel, Unigram, whose members the file holds, as the format's own
// reader takes it.
std::optional<std::string_view> untyped_model(const json::JsonValue& config) {
  const json::JsonValue* vocab = member(config, "vocab");
  if (vocab == nullptr) return std::nullopt;
  // The shape of vocab decides first: a list of scored pieces can only be Unigram, while the other
  // three use an object.
  if (vocab->as_list() != nullptr) return "Unigram";
  if (vocab->as_object() == nullptr) return std::nullopt;
  if (member(config, "merges") != nullptr) return "BPE";
  // WordPiece must be tested before WordLevel, because its configs have unk_token as well and
  // would otherwise be taken for whole words.
  const bool unk = member(config, "unk_token") != nullptr;
  if (unk && member(config, "continuing_subword_prefix") != nullptr &&
      member(config, "max_input_chars_per_word") != nullptr)
    return "WordPiece";
  if (unk) return "WordLevel";
  return std::nullopt;
}

Result<std::unique_ptr<Model>> make_model(const json::JsonValue& config) {
  // A null type counts as missing. When the members do not settle the kind either, type_of runs
  // and its error about the type field is the one returned.
  const auto untyped = member(config, "type") == nullptr ? untyped_model(config) : std::nullopt;
  auto type = untyped ? Result<std::string>(std::string(*untyped)) : type_of(config, "model");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "WordPiece") return make_word_piece(config);
  if (*type == "BPE") return make_bpe(config);
  if (*type == "Unigram") return make_unigram(config);
  if (*type == "WordLevel") return make_word_level(config);
  return std::unexpected(unsupported(fmt::format("unsupported model type `{}`", *type)));
}

}  // namespace tamsu::tokenizer::detail
