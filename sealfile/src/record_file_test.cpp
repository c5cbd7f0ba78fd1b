#include "tamsu/sealfile/record_file.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/secret_text.hpp"
#include "tamsu/syncsafe/write_faults.hpp"

namespace tamsu::sealfile {
namespace {

using testing::secret_text;

using testing::SessionFixture;
constexpr std::string_view kRel = "live_transcript.jsonl";

std::vector<std::string> texts(const SealedRecords& records) {
  std::vector<std::string> out;
  for (const auto& r : records.records) out.push_back(secret_text(r));
  return out;
}

class RecordFormatTest : public ::testing::Test {
 protected:
  std::string line(std::string_view record, const SessionKey& key) const {
    return seal_record_line(key, kRel, bytes_of(record));
  }
  SealedRecords read(std::string_view text) const { return read_sealed_records(keys_, kRel, text); }
  static std::vector<SessionKey> one(const SessionKey& key) {
    std::vector<SessionKey> keys;
    keys.push_back(key.clone());
    return keys;
  }

  SessionKey a_ = random_key();
  SessionKey b_ = random_key();
  std::vector<SessionKey> keys_ = one(a_);
};

TEST_F(RecordFormatTest, ReadingTable) {
  const std::string r1 = line("{\"a\":1}", a_);
  const std::string r2 = line("{\"b\":2}", a_);
  const std::string foreign = line("{\"c\":3}", b_);
  const std::string cut = r2.substr(0, 40);  // canonical Base64 of 30 bytes
  std::vector<std::uint8_t> short_bytes(27, 1);
  const std::string short27 = common::base64_encode(short_bytes);
  std::string unpadded = r1;
  while (unpadded.back() == '=') unpadded.pop_back();

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
    std::size_t unopened;
    std::size_t malformed = 0;
    std::size_t torn = 0;
  };
  const Case cases[] = {
      {"empty", "", {}, 0},
      {"no header, no line feed", "hello", {}, 0},
      {"header alone", "TSR1 1", {}, 0},
      {"header and line feed", "TSR1 1\n", {}, 0},
      {"CRLF header", "TSR1 1\r\n" + r1 + "\n", {"{\"a\":1}"}, 0},
      {"version 2", "TSR1 2\n" + r1 + "\n", {}, 0},
      {"header with a space", "TSR1 1 \n" + r1 + "\n", {}, 0},
      {"blank and CR lines",
       "TSR1 1\n\n" + r1 + "\n\r\n\n" + r2 + "\r\n",
       {"{\"a\":1}", "{\"b\":2}"},
       0},
      {"plain JSON dropped", "TSR1 1\n{\"x\":1}\n" + r1 + "\n", {"{\"a\":1}"}, 0, 1},
      {"unpadded dropped", "TSR1 1\n" + unpadded + "\n", {}, 0, 1},
      {"27 bytes dropped", "TSR1 1\n" + short27 + "\n", {}, 0, 1},
      {"another key counted", "TSR1 1\n" + r1 + "\n" + foreign + "\n", {"{\"a\":1}"}, 1},
      // A crash in mid-append: the fragment is torn, not a wrong key's line.
      {"cut last line counted as torn", "TSR1 1\n" + r1 + "\n" + cut, {"{\"a\":1}"}, 0, 0, 1},
      {"cut line alone", "TSR1 1\n" + cut, {}, 0, 0, 1},
      {"cut mid-group torn", "TSR1 1\n" + r1 + "\n" + r2.substr(0, 41), {"{\"a\":1}"}, 0, 0, 1},
      {"whole last line without its line feed",
       "TSR1 1\n" + r1 + "\n" + r2,
       {"{\"a\":1}", "{\"b\":2}"},
       0},
      // One rule for CR: only before its LF is it part of the line end.
      {"CR on the cut line", "TSR1 1\n" + r1 + "\r", {}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const SealedRecords got = read(c.text);
    EXPECT_EQ(texts(got), c.records) << c.name;
    EXPECT_EQ(got.unopened, c.unopened) << c.name;
    EXPECT_EQ(got.malformed, c.malformed) << c.name;
    EXPECT_EQ(got.torn, c.torn) << c.name;
  }
}

TEST_F(RecordFormatTest, LinesAndKeys) {
  const std::string empty = line("", a_);
  EXPECT_EQ(empty.size(), 40u);
  auto opened = open_record_line(a_, kRel, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_NE(line("same", a_), line("same", a_));
  EXPECT_FALSE(open_record_line(a_, "other.jsonl", line("x", a_)));

  // Lines alternating between two keys all open.
  std::vector<SessionKey> both;
  both.push_back(a_.clone());
  both.push_back(b_.clone());
  std::string text = "TSR1 1\n";
  for (int i = 0; i < 6; ++i) text += line(std::to_string(i), i % 2 ? a_ : b_) + "\n";
  const SealedRecords got = read_sealed_records(both, kRel, text);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(got.unopened, 0u);
  EXPECT_EQ(first_record_opens_with(both, kRel, text), 1u);

  // Judged by the first record alone.
  std::string first = line("x", a_);
  first[20] = first[20] == 'A' ? 'B' : 'A';
  const std::string damaged = "TSR1 1\n" + first + "\n" + line("y", a_) + "\n";
  EXPECT_EQ(first_record_opens_with(both, kRel, damaged), std::nullopt);
  EXPECT_EQ(first_record_opens_with(both, kRel, "TSR1 1\n"), std::nullopt);
}

class RecordAppendTest : public SessionFixture {
 protected:
  static std::string whole(const std::filesystem::path& path) { return read_text(path); }
  std::vector<std::string> lines(const std::filesystem::path& path) {
    auto got = read_record_lines(path);
    EXPECT_TRUE(got) << got.error().display();
    return got ? got->lines : std::vector<std::string>{};
  }
  // Reading the lines, reading the file whole and opening it to append all
  // fail with InvalidData, and the file stays as it was.
  static void expect_refused(const std::filesystem::path& path) {
    const std::string before = read_text(path);
    auto read = read_record_lines(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), syncsafe::IoErrorKind::InvalidData);
    auto whole_file = read_session_file(path);
    ASSERT_FALSE(whole_file);
    EXPECT_EQ(whole_file.error().kind(), syncsafe::IoErrorKind::InvalidData);
    auto appender = open_record_file_append(path);
    ASSERT_FALSE(appender);
    EXPECT_EQ(appender.error().kind(), syncsafe::IoErrorKind::InvalidData);
    EXPECT_EQ(read_text(path), before);
  }
};

TEST_F(RecordAppendTest, NewFileInSessionIsSealed) {
  const auto folder = session("s1");
  const auto path = folder / "live_transcript.jsonl";
  auto appender = open_record_file_append(path);
  ASSERT_TRUE(appender) << appender.error().display();
  EXPECT_TRUE(appender->is_sealed());
  EXPECT_EQ(whole(path), "TSR1 1\n");
  EXPECT_TRUE(std::filesystem::exists(folder / "key.json"));
  ASSERT_TRUE(append_record_line(*appender, std::string_view("{\"text\":\"hello\"}")));
  ASSERT_TRUE(append_record_line(*appender, std::string_view("{\"text\":\"again\"}")));
  EXPECT_EQ(whole(path).find("hello"), std::string::npos);
  EXPECT_EQ(lines(path),
            (std::vector<std::string>{"{\"text\":\"hello\"}", "{\"text\":\"again\"}"}));
  auto joined = read_session_file(path);
  ASSERT_TRUE(joined);
  EXPECT_EQ(text(*joined), "{\"text\":\"hello\"}\n{\"text\":\"again\"}\n");
}

TEST_F(RecordAppendTest, ExistingFilesTable) {
  const auto sealed_folder = session("sealed");
  const auto legacy_folder = session("legacy");  // no key.json: not sealed yet
  ASSERT_TRUE(sealing_state().ensure_session_key(sealed_folder));

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string before;
    bool sealed;
    bool held;
    std::vector<std::string> after;  // lines once "{}" is appended
  };
  const Case cases[] = {
      {"plain lines in a session not sealed yet",
       legacy_folder / "d.jsonl",
       "{}",
       false,
       true,
       {"{}", "{}"}},
      {"cut header of 4 bytes", sealed_folder / "a.jsonl", "TSR1", true, true, {"{}"}},
      {"cut header of 2 bytes", sealed_folder / "b.jsonl", "TS", true, true, {"{}"}},
      {"header without line feed", sealed_folder / "c.jsonl", "TSR1 1", true, true, {"{}"}},
      {"plain lines in a sealed session",
       sealed_folder / "e.jsonl",
       "{\"x\":1}\n\n{\"y\":2}",
       true,
       true,
       {"{\"x\":1}", "{\"y\":2}", "{}"}},
      {"key.json appends plain", session("keyonly") / "key.json", "x", false, false, {"x", "{}"}},
      {"outside every session",
       outside() / "f.jsonl",
       "{\"z\":0}",
       false,
       false,
       {"{\"z\":0}", "{}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(c.path, c.before);
    {
      auto appender = open_record_file_append(c.path);
      ASSERT_TRUE(appender) << appender.error().display();
      EXPECT_EQ(appender->is_sealed(), c.sealed);
      EXPECT_EQ(appender->held().has_value(), c.held);
      EXPECT_EQ(folder_is_referenced(c.path), c.held);
      ASSERT_TRUE(append_record_line(*appender, std::string_view("{}")));
    }
    EXPECT_FALSE(folder_is_referenced(c.path));
    EXPECT_EQ(lines(c.path), c.after);
    EXPECT_EQ(whole(c.path).starts_with("TSR1 1\n"), c.sealed);
    if (!c.sealed) {
      EXPECT_EQ(whole(c.path).back(), '\n');
    }
  }
}

TEST_F(RecordAppendTest, SealedStreamBecomesRecordFile) {
  const auto folder = session("s2");
  const auto path = folder / "metrics.jsonl";
  ASSERT_TRUE(write_session_bytes(path, bytes("{\"m\":1}\n\n  \n{\"m\":2}\n")));
  ASSERT_TRUE(read_text(path).starts_with("TSS1"));
  auto appender = open_record_file_append(path);
  ASSERT_TRUE(appender) << appender.error().display();
  EXPECT_TRUE(appender->is_sealed());
  ASSERT_TRUE(append_record_line(*appender, std::string_view("{\"m\":3}")));
  EXPECT_TRUE(read_text(path).starts_with("TSR1 1\n"));
  EXPECT_EQ(lines(path), (std::vector<std::string>{"{\"m\":1}", "{\"m\":2}", "{\"m\":3}"}));
}

TEST_F(RecordAppendTest, ReadingPlainLines) {
  const auto path = session("s3") / "plain.jsonl";
  write_text(path, "{\"a\":1}\r\n\n  \n{\"b\":2}\n{\"c\"");
  // The last line has no line feed yet: still being written, or cut short.
  EXPECT_EQ(lines(path), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  auto counted = read_record_lines(path);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->torn, 1u);
  write_text(path, "");
  EXPECT_TRUE(lines(path).empty());
  // Outside every session a record file is just text.
  const auto raw = outside() / "r.jsonl";
  write_text(raw, "TSR1 1\nAAAA\n");
  EXPECT_EQ(lines(raw), (std::vector<std::string>{"TSR1 1", "AAAA"}));
}

TEST_F(RecordAppendTest, Rewriting) {
  const auto folder = session("s4");
  const auto path = folder / "telemetry.jsonl";
  ASSERT_TRUE(rewrite_record_file(path, {}));
  EXPECT_EQ(read_text(path), "TSR1 1\n");
  const std::vector<std::string> two = {"{\"t\":1}", "{\"t\":2}"};
  ASSERT_TRUE(rewrite_record_file(path, two));
  EXPECT_EQ(lines(path), two);

  const auto out = outside() / "telemetry.jsonl";
  ASSERT_TRUE(rewrite_record_file(out, {}));
  EXPECT_EQ(read_text(out), "");
  ASSERT_TRUE(rewrite_record_file(out, two));
  EXPECT_EQ(read_text(out), "{\"t\":1}\n{\"t\":2}\n");
}

// A cut's rewrite is on the disk when it returns: neither its bytes nor its
// rename are left for a power loss to take back, sealed or plain.
TEST_F(RecordAppendTest, ARewriteReachesTheDiskBeforeItReturns) {
  const std::vector<std::string> kept = {"{\"t\":1}"};
  for (const fs::path& path :
       {session("s8") / "live_transcript.jsonl", outside() / "live_transcript.jsonl"}) {
    SCOPED_TRACE(path.string());
    syncsafe::testing::WriteFaults watch(path.parent_path(), SIZE_MAX);
    ASSERT_TRUE(rewrite_record_file(path, kept));
    EXPECT_EQ(watch.unsynced_writes(), std::vector<fs::path>{});
    EXPECT_EQ(watch.unflushed_renames(), std::vector<fs::path>{});
    EXPECT_EQ(lines(path), kept);
  }
}

TEST_F(RecordAppendTest, RewriteKeepsLinesNoKeyOpens) {
  const auto folder = session("s5");
  const auto path = folder / "telemetry.jsonl";
  ASSERT_TRUE(rewrite_record_file(path, std::vector<std::string>{"{\"t\":1}"}));
  // A line sealed with a key this machine does not hold (another device's
  // copy of the session, say).
  const SessionKey foreign = random_key();
  std::ofstream(path, std::ios::app)
      << seal_record_line(foreign, "telemetry.jsonl", bytes_of("{\"t\":9}")) << "\n";
  auto read = lines(path);
  EXPECT_EQ(read, (std::vector<std::string>{"{\"t\":1}"}));
  const std::string before = read_text(path);
  auto refused = rewrite_record_file(path, read);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), syncsafe::IoErrorKind::InvalidData);
  EXPECT_EQ(read_text(path), before);
}

TEST_F(RecordAppendTest, RewriteDropsALastLineACrashCutShort) {
  const auto folder = session("s6");
  const auto path = folder / "telemetry.jsonl";
  ASSERT_TRUE(rewrite_record_file(path, std::vector<std::string>{"{\"t\":1}"}));
  // The first 64 characters of a sealed line, without its line feed: they
  // decode, but no key can open them.
  const std::string sealed =
      seal_record_line(random_key(), "telemetry.jsonl", bytes_of(std::string(80, 'x')));
  std::ofstream(path, std::ios::app) << sealed.substr(0, 64);
  ASSERT_TRUE(rewrite_record_file(path, std::vector<std::string>{"{\"t\":2}"}));
  EXPECT_EQ(lines(path), (std::vector<std::string>{"{\"t\":2}"}));
}

// Another session's key.json put in place: the file's sealed lines open
// under no key held. Reading must not pass that off as an empty file, and
// appending must not add lines under the wrong key (a later rewrite would
// drop the old ones once the right key.json came back).
TEST_F(RecordAppendTest, LinesNoKeyOpensFailReadingAndAppending) {
  const auto folder = session("s7");
  const auto path = folder / "live_transcript.jsonl";
  // Made while locked, the key is random, so no held secret derives it.
  sealing_state().clear_sealing_keys();
  {
    auto appender = open_record_file_append(path);
    ASSERT_TRUE(appender) << appender.error().display();
    ASSERT_TRUE(append_record_line(*appender, std::string_view("{\"n\":1}")));
  }
  sealing_state().hold_content_key(content_.secret.clone());
  const std::string own_key_file = read_text(folder / "key.json");

  const auto other = session("other");
  ASSERT_TRUE(sealing_state().ensure_session_key(other));
  write_text(folder / "key.json", read_text(other / "key.json"));
  sealing_state().forget_session_key(folder);

  expect_refused(path);

  // With its own key.json back, the file reads and grows as before.
  write_text(folder / "key.json", own_key_file);
  sealing_state().forget_session_key(folder);
  {
    auto again = open_record_file_append(path);
    ASSERT_TRUE(again) << again.error().display();
    ASSERT_TRUE(append_record_line(*again, std::string_view("{\"n\":2}")));
  }
  EXPECT_EQ(lines(path), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
}

// A record file whose first line is not the one this build reads (another
// version's, or damaged): its lines cannot be told apart, so reading must
// not pass it off as empty, appending must not add lines no reader would
// find, and a rewrite must not replace it with what it read.
TEST_F(RecordAppendTest, AnotherHeaderFailsReadingAppendingAndRewriting) {
  const auto folder = session("s8");
  ASSERT_TRUE(sealing_state().ensure_session_key(folder));
  auto key = sealing_state().session_key_for_folder(folder);
  ASSERT_TRUE(key);
  const std::string record = seal_record_line(*key, "telemetry.jsonl", bytes_of("{\"t\":1}"));
  for (const std::string header : {"TSR1 2", "TSR1 1 ", "TSR1"}) {
    SCOPED_TRACE(header);
    const auto path = folder / "telemetry.jsonl";
    write_text(path, header + "\n" + record + "\n");
    const std::string before = read_text(path);
    expect_refused(path);
    auto rewritten = rewrite_record_file(path, std::vector<std::string>{"{\"t\":2}"});
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().kind(), syncsafe::IoErrorKind::InvalidData);
    EXPECT_EQ(read_text(path), before);
  }
  // A header cut short with nothing after it holds no records.
  const auto cut = folder / "cut.jsonl";
  write_text(cut, "TSR1 ");
  EXPECT_TRUE(lines(cut).empty());
  ASSERT_TRUE(rewrite_record_file(cut, std::vector<std::string>{"{\"t\":3}"}));
  EXPECT_EQ(lines(cut), (std::vector<std::string>{"{\"t\":3}"}));
}

// What a crash in mid-append leaves, and lines damaged after they were
// written: the file stays readable (the loss counted) and takes appends.
// Only complete lines of which none opens are a wrong key.
TEST_F(RecordAppendTest, TornAndDamagedLines) {
  const auto sealed_folder = session("torn");
  const auto legacy_folder = session("torn-legacy");  // no key.json: plain lines
  ASSERT_TRUE(sealing_state().ensure_session_key(sealed_folder));
  const std::string record = R"({"track":"mic","start_ms":0,"end_ms":900,"text":"hello there"})";

  // The file's text after `records` appends of `record` (none: the case
  // writes the file whole); sealed texts are kept to cut and damage below.
  auto make = [&](const std::filesystem::path& path, int records) {
    std::filesystem::remove(path);
    if (records == 0) return std::string();  // the case writes the file whole
    auto appender = open_record_file_append(path);
    EXPECT_TRUE(appender) << appender.error().display();
    for (int i = 0; appender && i < records; ++i)
      EXPECT_TRUE(append_record_line(*appender, std::string_view(record)));
    return read_text(path);
  };
  // The Base64 text with one letter in the middle changed: still canonical,
  // no longer authentic.
  auto damage = [](std::string line) {
    char& c = line[line.size() / 2];
    c = c == 'A' ? 'B' : 'A';
    return line;
  };

  struct Case {
    const char* name;
    std::filesystem::path path;
    int records;  // appended before the file is changed
    std::function<std::string(const std::string&)> change;
    std::size_t lines;  // read back before the next append
    std::size_t torn;
    std::size_t damaged;
  };
  const auto header = std::string(RECORD_FILE_HEADER) + "\n";
  auto sealed_line = [&](const std::string& whole, int index) {
    std::vector<std::string> all;
    std::size_t at = header.size();
    while (at < whole.size()) {
      const std::size_t end = whole.find('\n', at);
      all.push_back(whole.substr(at, end - at));
      at = end + 1;
    }
    return all.at(static_cast<std::size_t>(index));
  };
  const std::vector<Case> cases = {
      {"sealed: the only record cut to 40 characters", sealed_folder / "a.jsonl", 1,
       [&](const std::string& whole) { return header + sealed_line(whole, 0).substr(0, 40); }, 0, 1,
       0},
      {"sealed: the second record cut", sealed_folder / "b.jsonl", 2,
       [&](const std::string& whole) {
         return header + sealed_line(whole, 0) + "\n" + sealed_line(whole, 1).substr(0, 40);
       },
       1, 1, 0},
      {"sealed: a damaged line beside one that opens", sealed_folder / "c.jsonl", 2,
       [&](const std::string& whole) {
         return header + damage(sealed_line(whole, 0)) + "\n" + sealed_line(whole, 1) + "\n";
       },
       1, 0, 1},
      {"sealed: a line that is no Base64", sealed_folder / "d.jsonl", 1,
       [&](const std::string& whole) { return header + "%%%%\n" + sealed_line(whole, 0) + "\n"; },
       1, 0, 1},
      {"sealed: a line that is no Base64, alone", sealed_folder / "e.jsonl", 0,
       [&](const std::string&) { return header + "%%%%\n"; }, 0, 0, 1},
      // A plain last line without its line feed is skipped by readers; the
      // appender ends it (nothing tells it from a whole record that only
      // lacks the feed), so it reads back as a line of its own.
      {"plain: the second record cut", legacy_folder / "f.jsonl", 0,
       [&](const std::string&) { return record + "\n" + record.substr(0, 40); }, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = make(c.path, c.records);
    write_text(c.path, c.change(before));
    auto read = read_record_lines(c.path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->lines.size(), c.lines);
    EXPECT_EQ(read->torn, c.torn);
    EXPECT_EQ(read->damaged, c.damaged);
    {
      auto appender = open_record_file_append(c.path);
      ASSERT_TRUE(appender) << appender.error().display();
      ASSERT_TRUE(append_record_line(*appender, std::string_view("{}")));
    }
    auto after = read_record_lines(c.path);
    ASSERT_TRUE(after) << after.error().display();
    // A sealed fragment is cut off; a plain one ended and kept as a line.
    const bool plain = !read_text(c.path).starts_with("TSR1");
    EXPECT_EQ(after->lines.size(), c.lines + (plain ? c.torn : 0) + 1);
    EXPECT_EQ(after->lines.back(), "{}");
    // No new record is glued to a fragment.
    EXPECT_EQ(after->torn, 0u);
  }

  // One complete line that opens under no key is what a wrong key.json
  // looks like; a single line gives nothing to tell damage from it, so the
  // refusal stays.
  const auto alone = sealed_folder / "g.jsonl";
  const std::string one = make(alone, 1);
  write_text(alone, header + damage(sealed_line(one, 0)) + "\n");
  auto refused = read_record_lines(alone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), syncsafe::IoErrorKind::InvalidData);
  auto no_append = open_record_file_append(alone);
  ASSERT_FALSE(no_append);
  EXPECT_EQ(no_append.error().kind(), syncsafe::IoErrorKind::InvalidData);
}

// The disk fills while a writer holds the file open: the append that meets
// the end of the room writes part of its line and fails, later ones fail
// whole, and once there is room again the next record reads back on its
// own, not glued to the part that went in. A file-size limit (SIGXFSZ
// ignored) cuts the writes as a full disk does, in a child, since the
// limit is the process's.
TEST_F(RecordAppendTest, ALineAFullDiskCutShortLeavesTheNextRecordWhole) {
  const auto sealed_folder = session("full");
  const auto legacy_folder = session("full-legacy");  // no key.json: plain lines
  ASSERT_TRUE(sealing_state().ensure_session_key(sealed_folder));
  const std::string record = R"({"track":"mic","start_ms":0,"end_ms":900,"text":"hello there"})";
  for (const std::filesystem::path& path :
       {sealed_folder / "live_transcript.jsonl", legacy_folder / "live_transcript.jsonl"}) {
    SCOPED_TRACE(path.string());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      auto appender = open_record_file_append(path);
      if (!appender || !append_record_line(*appender, std::string_view(record))) ::_exit(2);
      // Room for a few bytes of the next line, none for the one after.
      const rlimit low{std::filesystem::file_size(path) + 10, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(3);
      if (append_record_line(*appender, std::string_view(record))) ::_exit(4);
      if (append_record_line(*appender, std::string_view(record))) ::_exit(5);
      const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &lifted) != 0) ::_exit(6);
      ::_exit(append_record_line(*appender, std::string_view("{\"after\":true}")) ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto read = read_record_lines(path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->lines, (std::vector<std::string>{record, "{\"after\":true}"}));
    EXPECT_EQ(read->damaged, 0U);
    EXPECT_EQ(read->torn, 0U);
  }
}

TEST_F(RecordAppendTest, FourThreadsAppendingToOneFile) {
  const auto path = session("s6") / "live_transcript.jsonl";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto appender = open_record_file_append(path);
      if (!appender || !appender->is_sealed()) {
        ++failures;
        return;
      }
      for (int i = 0; i < 1000; ++i) {
        const std::string record = fmt::format("{{\"thread\":{},\"i\":{}}}", t, i);
        if (!append_record_line(*appender, std::string_view(record))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 4000u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 4000u);
  std::vector<SessionKey> keys;
  keys.push_back(*sealing_state().session_key_for_folder(path.parent_path()));
  EXPECT_EQ(read_sealed_records(keys, kRel, read_text(path)).unopened, 0u);
}

// A plain file a first appender holds open, in a session that gets its
// key.json meanwhile (the vault unlocked during the recording): a second
// appender must not replace the file under the first, whose later lines
// would go to a file no longer in the folder.
TEST_F(RecordAppendTest, APlainFileAnotherAppenderHoldsIsNotReplaced) {
  const auto folder = session("s9");
  const auto path = folder / "telemetry.jsonl";
  write_text(path, "{\"n\":0}\n");
  auto first = open_record_file_append(path);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_FALSE(first->is_sealed());
  ASSERT_TRUE(sealing_state().ensure_session_key(folder));
  {
    auto second = open_record_file_append(path);
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_TRUE(append_record_line(*second, std::string_view("{\"n\":1}")));
  }
  ASSERT_TRUE(append_record_line(*first, std::string_view("{\"n\":2}")));
  EXPECT_EQ(lines(path), (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}"}));

  // Once nobody holds it, the next appender seals it with every line.
  first = open_record_file_append(folder / "other.jsonl");
  ASSERT_TRUE(first);
  auto sealed = open_record_file_append(path);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_TRUE(sealed->is_sealed());
  ASSERT_TRUE(append_record_line(*sealed, std::string_view("{\"n\":3}")));
  EXPECT_EQ(lines(path),
            (std::vector<std::string>{"{\"n\":0}", "{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
}

}  // namespace
}  // namespace tamsu::sealfile
