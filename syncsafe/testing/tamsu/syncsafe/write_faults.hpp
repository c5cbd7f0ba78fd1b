// Fails the Nth file write or rename of the process (counted together, from
// 1) and every one after it while it is installed, as a crash at that step
// would stop them, so a test can stop a multi-file change at each of its
// steps and look at what a restart would find. Only steps on paths inside
// `under` are counted.
//
//   for (std::size_t n = 1;; ++n) {
//     syncsafe::testing::WriteFaults faults(dir, n);
//     auto done = change_something(dir);
//     if (!faults.fired()) { ASSERT_TRUE(done); break; }
//     check_what_a_restart_finds(dir);
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::syncsafe::testing {

class WriteFaults {
 public:
  // Fail: the Nth step and every one after it fail. Kill: the process is
  // killed (SIGKILL) at the Nth step, before it runs, as a power cut or
  // the out-of-memory killer ends it, so that nothing of the change's own
  // taking back runs; for a child process of the test.
  enum class Stop { Fail, Kill };
  WriteFaults(std::filesystem::path under, std::size_t fail_at, Stop stop = Stop::Fail);
  ~WriteFaults();
  WriteFaults(const WriteFaults&) = delete;
  WriteFaults& operator=(const WriteFaults&) = delete;

  // Whether the Nth step came and was failed.
  bool fired() const;
  // Steps counted so far.
  std::size_t steps() const;
  // The path of the Nth step.
  std::optional<std::filesystem::path> failed_path() const;
  // The files written (or tried) without being flushed to the disk, in
  // order: what a power loss could take back. An atomic write names its
  // temporary sibling.
  std::vector<std::filesystem::path> unsynced_writes() const;
  // The targets of renames whose folder has not been flushed since
  // (through syncsafe's folder flush): what a power loss could undo.
  std::vector<std::filesystem::path> unflushed_renames() const;
  // The folders whose entries were flushed (syncsafe's folder flush), in
  // order: where a new folder or file made its entry last.
  std::vector<std::filesystem::path> flushed_folders() const;

 private:
  class Injector;
  std::unique_ptr<Injector> injector_;
};

// Writes into files open under `under` (a recording's tracks as they grow)
// as on a disk that is full or stops answering: while a failure is set,
// each such write fails with it and writes nothing; while stalled, each
// waits until released (or the stall's limit passes) and then goes on.
// With `names`, only files of those names (say "mic.wav", "system.wav": a
// stalled writer of the tracks, the manifest's writes going on). Whole-file
// writes and renames are left alone unless `hold_whole_files` is on: then
// they fail or wait too (with `names`, those of the files so named and of
// their temporary siblings), as on a disk where nothing gets through.
//
//   syncsafe::testing::AppendFaults disk(session);
//   disk.stall_for(30s);                     // the writer hangs in its next write
//   disk.wait_for_stalled_write(2s);
//   ...                                      // what must still answer
//   disk.release();
class AppendFaults {
 public:
  explicit AppendFaults(std::filesystem::path under, std::vector<std::string> names = {});
  ~AppendFaults();
  AppendFaults(const AppendFaults&) = delete;
  AppendFaults& operator=(const AppendFaults&) = delete;

  // None clears it.
  void fail_with(std::optional<IoError> error);
  void stall_for(std::chrono::milliseconds limit);
  void release();
  void hold_whole_files(bool on);
  // Whether a write is held by the stall, waiting at most `limit` for one.
  bool wait_for_stalled_write(std::chrono::milliseconds limit);
  std::size_t writes_seen() const;
  std::size_t writes_failed() const;

 private:
  class Injector;
  std::unique_ptr<Injector> injector_;
};

// Flushes to the disk of files and folders under `under` (a file's fsync,
// a folder's) as on a disk whose flushes are slow: each takes `delay`
// longer, then runs. One injector at a time.
//
//   syncsafe::testing::SlowSyncs disk(session, 500ms);   // a chunk's close: 3 s
class SlowSyncs {
 public:
  SlowSyncs(std::filesystem::path under, std::chrono::milliseconds delay);
  ~SlowSyncs();
  SlowSyncs(const SlowSyncs&) = delete;
  SlowSyncs& operator=(const SlowSyncs&) = delete;

  // Flushes slowed so far.
  std::size_t syncs() const;

 private:
  class Injector;
  std::unique_ptr<Injector> injector_;
};

// Fails the flush of a folder's entries as a disk that takes a rename but
// cannot make it last would: once a file named in `names` is renamed into a
// folder under `under`, that folder's flushes fail (the renamed file stays
// in place, the write that renamed it reports the error), the first
// `times` of them. One injector at a time.
//
//   syncsafe::testing::FlushFaults disk(session, {"manifest.json"}, 1);
//   auto cut = truncate_session(...);   // the manifest is in place, its flush failed
class FlushFaults {
 public:
  FlushFaults(std::filesystem::path under, std::vector<std::string> names,
              std::size_t times = static_cast<std::size_t>(-1));
  ~FlushFaults();
  FlushFaults(const FlushFaults&) = delete;
  FlushFaults& operator=(const FlushFaults&) = delete;

  std::size_t flushes_failed() const;

 private:
  class Injector;
  std::unique_ptr<Injector> injector_;
};

// Fails every whole-file read of one path (syncsafe's reads) with an errno,
// EACCES or EIO say, while it is installed: the faults a root test run
// cannot make with permission bits. Writes are left alone. One injector at a
// time: not together with WriteFaults or AppendFaults.
//
//   syncsafe::testing::ReadFaults faults(dir / "sync.x.nonces.json", EIO);
class ReadFaults {
 public:
  ReadFaults(std::filesystem::path path, int error_number);
  ~ReadFaults();
  ReadFaults(const ReadFaults&) = delete;
  ReadFaults& operator=(const ReadFaults&) = delete;

  std::size_t reads_failed() const;

 private:
  class Injector;
  std::unique_ptr<Injector> injector_;
};

// Runs `create` once, at the moment a tree's removal has emptied `folder`
// and is about to remove the folder itself: what a writer that does not
// hold the remover's locks (a keep-alive rewriting its status file, an
// encoder opening its temporary file) does at the worst moment. One
// injector at a time.
//
//   syncsafe::testing::LateEntry late(session, [&] { write_status(session); });
//   auto removed = remove_session_dir(root, session);
//
// With `FileRead`, `create` runs instead as a whole-file read of the path
// `folder` names starts: what another writer does between a reader's look
// at a folder and its read of a file in it. `nth` waits for that many such
// steps and runs `create` at the last (a reader that reads the file more
// than once, stopped at each read in turn); `fired` stays false while
// fewer came. With `RenameOnto`, `create` runs as a rename onto the path
// `folder` names starts: another writer making that name in the moment
// between a mover's look at it and its rename.
class LateEntry {
 public:
  enum class At { FolderEmptied, FileRead, RenameOnto };
  LateEntry(std::filesystem::path folder, std::function<void()> create, At at = At::FolderEmptied,
            std::size_t nth = 1);
  ~LateEntry();
  LateEntry(const LateEntry&) = delete;
  LateEntry& operator=(const LateEntry&) = delete;

  bool fired() const;

 private:
  class Injector;
  std::unique_ptr<Injector> injector_;
};

}  // namespace tamsu::syncsafe::testing
