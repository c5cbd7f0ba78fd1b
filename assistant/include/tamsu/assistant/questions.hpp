// Questions over the whole library: every session's embedding index
// brought up to date, the passages nearest the question found, and the
// question answered from them by the user's language model, piece by piece.
//
//   assistant::EmbeddingModelSlot slot(load_model);     // one per process
//   auto found = assistant::search_transcript_index(ctx, slot, "when do we ship", 8);
//   auto answer = assistant::ask_question(ctx, slot, request, on_piece);
//
// The slot's lock is held for a whole search, indexing included, so
// questions and the meeting-search tool run one at a time; it runs on the
// caller's thread (a blocking-pool thread, never a runtime worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/assistant/context.hpp"
#include "tamsu/embeddings/error.hpp"
#include "tamsu/embeddings/index.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/providers-http/chat_stream.hpp"

namespace tamsu::assistant {

inline constexpr std::string_view kNoTranscriptsAnswer =
    "No transcripts indexed yet. Record + transcribe a meeting first.";
// Every session with a transcript failed to read this time.
inline constexpr std::string_view kUnreadTranscriptsAnswer =
    "None of your meetings' transcripts could be read just now. Make sure the vault is unlocked "
    "and their keys are on this computer, then ask again.";
inline constexpr std::size_t kQaTopK = 8;

// One model run over a list of texts: a unit vector each.
using EmbedTexts =
    std::function<std::expected<std::vector<std::vector<float>>, embeddings::EmbedError>(
        std::span<const std::string>)>;

// Where a file stood when it was read: device, inode, size, change time.
// A missing file is all zeros. A file replaced within one tick of the file
// system's clock, by a file of its size on its freed inode, shows the
// same identity: one looked at that soon after its change is not trusted
// by its identity alone.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The loaded embedding model, loaded by the first search and kept, and
// each session's decoded index with its content hash, kept while the files
// they came from stand unchanged and the session is in the library.
class EmbeddingModelSlot {
 public:
  static constexpr std::string_view state_name = "EmbeddingModelSlot";

  using Loader = std::function<std::expected<EmbedTexts, embeddings::EmbedError>()>;
  explicit EmbeddingModelSlot(Loader loader);

  // The vault closed: what was decoded from sealed files goes. A question
  // running meanwhile gives the lock up at its next session.
  void clear_cache();
  // The program ends: the model goes too.
  void release();
  // Whether `clear_cache` or `release` waits for the lock.
  bool lock_wanted() const;
  // How many sessions' indexes are held.
  std::size_t cached_sessions();

  // What a citation shows of a session's manifest, none when it did not
  // read.
  struct CitedAs {
    std::optional<std::string> title;
    std::optional<std::int64_t> created_at_unix_seconds;
  };
  struct Cached {
    std::vector<FileIdentity> files;
    // Every one of `files` had stood unchanged for a while when it was
    // looked at: a later replacement then always shows another identity.
    // Otherwise the next question reads the texts again.
    bool settled = false;
    std::string hash;
    embeddings::StoredIndex stored;
    // The manifest as it stood at `manifest_file`, and whether it had
    // settled then (as `settled` says of `files`).
    FileIdentity manifest_file;
    bool manifest_settled = false;
    std::optional<CitedAs> cited_as;
  };

 private:
  friend struct SlotAccess;
  class Waiting;
  std::atomic<int> waiting_{0};
  std::mutex mutex_;
  Loader loader_;
  std::optional<EmbedTexts> model_;
  std::map<std::string, Cached> cache_;
};

struct QaCitation {
  std::string session_id;
  std::optional<std::string> session_title;
  std::optional<std::int64_t> created_at_unix_seconds;
  std::uint32_t chunk_index = 0;
  std::optional<std::uint32_t> start_ms;
  std::string excerpt;
  float score = 0;
  bool operator==(const QaCitation&) const = default;
};

struct TranscriptSearchResult {
  std::vector<QaCitation> citations;
  // Sessions whose index holds a chunk; the chunks of all indexes read.
  std::uint32_t indexed_sessions = 0;
  std::uint32_t total_chunks = 0;
  // Sessions left out because their text did not read this time (their
  // indexes kept).
  std::uint32_t unreadable_sessions = 0;
};

struct QaAnswer {
  std::string query;
  std::string answer;
  TranscriptSearchResult found;
};

// "fnv64:{16 hex digits}:{bytes}" of 64-bit FNV-1a over the transcript
// text followed by the notes.json bytes.
std::string transcript_hash(std::string_view text, std::string_view notes_json);

// & < > and the double quote as entities, in that order.
std::string escape_xml_attribute(std::string_view text);

// "Jul 3, 2026" in UTC, English month names whatever the locale; empty when
// out of range.
std::string citation_date(std::int64_t unix_seconds);
// "hh:mm:ss", hours not wrapped at 24.
std::string citation_timestamp(std::uint32_t ms);

// The user message: the question fenced, then one <excerpt> per citation.
std::string build_qa_prompt(std::string_view query, std::span<const QaCitation> citations);

// The fixed system prompt of every question.
std::string_view qa_system_prompt();

// One citation's seven members in their order; the score through the
// 32-bit writer, so 0.1f reads "0.1".
void write_citation(json::Writer& w, const QaCitation& citation);

// Brings every session's index up to date and returns the `top_k` passages
// nearest the query, best first (ties in folder, then chunk order).
// VaultLocked without a content key; Config "embedding model not available:
// {}" (also when the loaded model's vectors, a session's or the query's,
// are not of the index's 384 components: the model is let go and loaded
// again by the next search), "embed query: {}"; Io when the sessions
// folder cannot be listed; VaultLocked too when, between two sessions or
// two batches of one session's passages (nothing of that index written),
// the content keys are gone or the vault's closing step waits for the
// slot's lock. A session whose indexing fails is logged and left out; one
// whose text does not read is left out and counted, its index kept.
// Citations name the session by its folder.
[[nodiscard]] Result<TranscriptSearchResult> search_transcript_index(const AssistantContext& ctx,
                                                                     EmbeddingModelSlot& slot,
                                                                     std::string_view query,
                                                                     std::size_t top_k);

// The question answered: Config "query is empty"; VaultLocked; the
// provider's resolution failure before any search; an empty library
// answers `kNoTranscriptsAnswer` without asking the provider, and one whose
// every transcript failed to read `kUnreadTranscriptsAnswer`. Each piece
// reaches `sink` as it arrives (one piece for Anthropic and the built-in
// model).
[[nodiscard]] Result<QaAnswer> ask_question(const AssistantContext& ctx, EmbeddingModelSlot& slot,
                                            std::string_view query,
                                            std::optional<records::ProviderKind> provider,
                                            const providers_http::StreamSink& sink);

// The answer to one conversation for the resolved provider: streamed for
// the OpenAI-compatible kinds and the gateway, in one piece otherwise.
[[nodiscard]] Result<std::string> answer_conversation(
    const AssistantContext& ctx, const providers_http::ResolvedChatProvider& provider,
    std::string_view system, const std::vector<providers_http::ChatMessage>& messages,
    std::string_view label, std::uint32_t max_tokens, const providers_http::StreamSink& sink);

}  // namespace tamsu::assistant
