// The search's memory of each session's folded file texts (transcript,
// summary, action items, notes), so that a repeated search reads and folds
// no file whose stamp is unchanged. An entry is stored under the stamps of
// every file it was read from, each taken before its read (by a session
// with no entry, of the opened file, which costs no path walk), and served only
// while a stat of each still gives the same stamp; every writer of those
// files replaces them by a rename, so an edit, a re-transcription, a
// deletion or an import is seen by the next search whichever code path made
// it, and nothing has to be told. The replacement may take the inode the
// version before the last freed, and two replacements within one tick of
// the file system's clock at the same size (a speaker renamed to a name as
// long) then repeat a stamp: an entry is kept only when each of its files'
// times lay 100 ms (3 s for whole seconds) behind the clock as the search
// began (`common::file_time_settled`).
//
// A sealed session's texts are kept sealed in memory (AES-256-GCM under a
// key drawn for the cache in locked, unswapped pages) and opened per search
// into the caller's locked buffer, so neither the swap area nor a core dump
// can hold them in the clear. Everything goes when the vault locks (`drop`)
// or the sealing state's keys were cleared since the entry was made. The
// bytes held are bounded; once full, new sessions are searched from their
// files without being kept (a full pass over a library larger than the
// bound keeps what it holds instead of turning it all over).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsu/library/file_cache.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::library::detail {

// The folded texts in the order transcript, summary, action items, notes,
// kept one after the other.
inline constexpr std::size_t kFoldedFileSources = 4;
using FoldedViews = std::array<std::string_view, kFoldedFileSources>;
using FoldedLengths = std::array<std::size_t, kFoldedFileSources>;
// The texts of `lengths` one after the other from `at`.
FoldedViews folded_views(const char* at, const FoldedLengths& lengths);

class SessionDir;

// The files a session's folded texts come from, and its key.json, which
// says whether a session whose notes.json was read (by the notes' own
// reader) is sealed; the other files tell it by their own first bytes.
struct SessionFileStamps {
  // In this order; absent files have no identity.
  enum Index : std::size_t { kTranscript, kSummaryJson, kSummaryMd, kNotesMd, kNotesJson, kKey };
  static constexpr std::size_t kCount = 6;
  // The files stamped, a bit each. All but summary.md and key.json at
  // first: summary.md is read, and stamped first, only where summary.json
  // does not read; key.json is stamped where notes.json is present.
  using Taken = std::uint8_t;
  static constexpr Taken kFirstTaken = 0x3F & ~(Taken{1} << kSummaryMd) & ~(Taken{1} << kKey);
  // Of those, the ones a session with no entry stamps before its reads: the
  // files it reads (the transcript, summary.json) are stamped as they are
  // opened.
  static constexpr Taken kBeforeFirstRead =
      kFirstTaken & ~(Taken{1} << kTranscript) & ~(Taken{1} << kSummaryJson);
  bool present(Index file) const { return stamps[file].file.has_value(); }
  bool has(Index file) const { return (taken >> file) & 1U; }
  // Stamps one more file, by its path or with the stamp of the file opened.
  void take(SessionDir& dir, Index file);
  void set(Index file, const FileStamp& stamp);
  // Forgets every stamp but those of `files`.
  void keep_only(Taken files);
  std::array<FileStamp, kCount> stamps;
  Taken taken = 0;
  // What the folded texts of these files take, about: their sizes, the
  // key's aside.
  std::size_t folded_size_estimate() const;
  // Whether every file present had settled at `looked_at_ns`.
  bool settled(std::int64_t looked_at_ns) const;
  bool operator==(const SessionFileStamps&) const = default;
};
// A folder that fails (-1, or a name not in it) leaves every file absent.
SessionFileStamps session_file_stamps(
    SessionDir& dir, SessionFileStamps::Taken files = SessionFileStamps::kFirstTaken);

// A session's folder as its files are looked up: a folder the caller holds
// open and what stands before a file's name in it, which is the session's
// name and a slash where that folder is the sessions folder (so that the
// session's own folder is not opened for its few files), nothing where it
// is the session's own.
class SessionDir {
 public:
  static constexpr std::size_t kMostPrefix = 256;
  SessionDir() = default;
  // `prefix` (at most kMostPrefix bytes) is copied; `fd` stays the caller's.
  SessionDir(int fd, std::string_view prefix);
  int fd() const { return fd_; }
  // The file's name under the folder, NUL-ended, until the next call.
  const char* name(SessionFileStamps::Index file);

 private:
  int fd_ = -1;
  std::size_t prefix_ = 0;
  std::array<char, kMostPrefix + 16> name_{};
};

class FoldedTextCache {
 public:
  struct Entry {
    SessionFileStamps stamps;
    bool sealed = false;
    sealfile::Nonce nonce{};
    FoldedLengths lengths{};
    // A plain session's texts.
    std::string text;
    // A sealed session's, sealed, followed by the tag.
    std::vector<std::uint8_t> bytes;
    std::size_t held() const { return sealed ? bytes.size() : text.size(); }
  };

  static FoldedTextCache& instance();

  // What a search holds from its start: the sealing state's clear count it
  // began under (an entry made under another is never stored) and the key
  // sealed entries are made and opened with.
  struct Generation {
    std::uint64_t clears = 0;
    std::shared_ptr<const sealfile::SecretBytes> key;
    // Nothing was kept when the search began (its first in the program, or
    // the first since a drop): it finds no entry to look up. An entry
    // another search stores meanwhile is replaced by this one's, made from
    // the files as well.
    bool started_empty = false;
    // The clock as the search began, before any stamp.
    std::int64_t looked_at_ns = 0;
  };
  // Drops everything first when the sealing state's keys were cleared
  // since the cache was last used.
  Generation begin(std::uint64_t clears, std::int64_t looked_at_ns);

  // The folder's entry, if any; the caller checks its stamps.
  std::shared_ptr<const Entry> find(const std::string& key);
  // Room for `bytes` more held for an entry the caller is about to make,
  // without the lock: false when the bytes kept and those held so would
  // pass the bound. The entries made are stored together (`store_all`),
  // which gives the room back.
  bool reserve(std::size_t bytes);
  // An entry made during a search, not kept yet: the room reserved for it.
  struct Pending {
    std::string key;
    std::shared_ptr<const Entry> entry;
    std::size_t reserved = 0;
  };
  // A plain session's entry is its texts folded in place by the caller; a
  // sealed session's, `plain` (its texts one after the other) sealed under
  // the generation's key.
  static std::shared_ptr<const Entry> sealed_entry(const Generation& generation,
                                                   const std::string& key,
                                                   const SessionFileStamps& stamps,
                                                   sealfile::ByteView plain,
                                                   const FoldedLengths& lengths);
  // The entries a search made, under one hold of the lock rather than one
  // a session (a worker that lost its processor while holding it would
  // stall the others); each kept unless the bound is reached or the
  // generation is gone. Every reservation is given back, entry or not.
  void store_all(const Generation& generation, std::vector<Pending>& made);
  // The texts of an entry: views into the entry itself for a plain
  // session, into `buffer` for a sealed one; false when a sealed entry does
  // not open (under a key since dropped), which the caller reads again.
  static bool open(const Generation& generation, const std::string& key, const Entry& entry,
                   sealfile::SecretBytes& buffer, FoldedViews& out);

  // Entries of folders no longer listed.
  void keep_only(const std::unordered_set<std::string>& keys);
  void drop();
  void set_limit(std::size_t bytes);
  std::size_t bytes_held() const;
  std::size_t entries() const;
  // The stored bytes of a folder's entry, for the tests that check what
  // lies in memory.
  std::vector<std::uint8_t> stored_bytes(const std::string& key) const;

 private:
  FoldedTextCache();
  void drop_locked();
  void store_locked(const Generation& generation, std::string key,
                    std::shared_ptr<const Entry> entry);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  // Written under the mutex; `reserve` reads them without.
  std::atomic<std::size_t> bytes_ = 0;
  std::atomic<std::size_t> limit_;
  // Reserved for entries being made.
  std::atomic<std::size_t> reserved_ = 0;
  std::uint64_t clears_ = 0;
  std::shared_ptr<const sealfile::SecretBytes> key_;
};

}  // namespace tamsu::library::detail
