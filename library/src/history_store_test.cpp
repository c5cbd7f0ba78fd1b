#include "tamsu/library/history_store.hpp"

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::library {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string id;
  std::int64_t at = 0;
  bool operator==(const Entry&) const = default;
};

constexpr json::Field kEntryFields[] = {{"id"}, {"at"}};
constexpr json::RecordSpec kEntrySpec{"Entry", kEntryFields};

json::Result<std::string> encode(const Entry& entry) {
  return json::write_json_compact(entry, [](json::Writer& w, const Entry& e) {
    w.begin_object();
    w.member("id", e.id);
    w.member("at", e.at);
    w.end_object();
  });
}

json::Result<Entry> decode(std::string_view line) {
  return json::read_json_record<Entry>(line, [](json::Reader& r, Entry& e) {
    r.read_record(kEntrySpec, [&](std::size_t field) {
      if (field == 0) e.id = r.read_string();
      if (field == 1) e.at = r.read_i64();
    });
  });
}

std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.id);
  return out;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  fs::path store() const { return dir_.path() / "workflow_history"; }
  fs::path current() const { return store() / "current.jsonl"; }
  void append(const std::string& id) {
    auto done = jsonl_store_append(store(), Entry{id, 1}, encode);
    ASSERT_TRUE(done) << done.error().text;
  }
  void append_raw(std::string_view line) {
    auto done = jsonl_store_append_line(store(), line);
    ASSERT_TRUE(done) << done.error().text;
  }
  std::vector<Entry> read(std::size_t limit, std::size_t skip = 0) {
    return jsonl_store_read<Entry>(store(), limit, skip, decode);
  }
  tamsu::testing::TempDir dir_{"tamsu-history"};
};

TEST_F(HistoryStoreTest, RollsAtExactlyFourHundredKibAndKeepsFour) {
  // A line of n bytes and its line feed.
  auto line_of = [](std::size_t bytes) { return std::string(bytes - 1, 'x'); };
  append_raw(line_of(409599));
  EXPECT_TRUE(fs::exists(current())) << "409,599 bytes stay";
  EXPECT_TRUE(jsonl_store_rolled_files(store()).empty());
  append_raw("");
  EXPECT_FALSE(fs::exists(current())) << "409,600 bytes roll";
  EXPECT_EQ(names(jsonl_store_rolled_files(store())), std::vector<std::string>{"0001.jsonl"});
  for (int roll = 2; roll <= 9; ++roll) append_raw(line_of(409600));
  EXPECT_EQ(names(jsonl_store_rolled_files(store())),
            (std::vector<std::string>{"0009.jsonl", "0008.jsonl", "0007.jsonl", "0006.jsonl"}));
}

TEST_F(HistoryStoreTest, ReadsNewestFirstAcrossFiles) {
  append("A");
  append("B");
  ASSERT_TRUE(jsonl_store_roll(store()));
  append("C");
  EXPECT_EQ(ids(read(10)), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(ids(read(1, 1)), std::vector<std::string>{"B"});
  EXPECT_TRUE(read(0).empty());
  EXPECT_TRUE(read(5, 3).empty());
}

// A roll that cannot list the folder cannot know the next number: it fails
// rather than put the current file over a rolled one.
TEST_F(HistoryStoreTest, ARollThatCannotListTheFolderLosesNothing) {
  append("A");
  ASSERT_TRUE(jsonl_store_roll(store()));
  append("B");
  {
    tamsu::testing::DirReadFault fault(store(), 0);
    EXPECT_FALSE(jsonl_store_roll(store()));
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(ids(read(10)), (std::vector<std::string>{"B", "A"}));
}

TEST_F(HistoryStoreTest, ATornLineIsEndedAndSkipped) {
  append("A");
  std::ofstream(current(), std::ios::app) << R"({"id":"torn","a)";
  append("B");
  std::ifstream in(current());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"id\":\"A\",\"at\":1}\n{\"id\":\"torn\",\"a\n{\"id\":\"B\",\"at\":1}\n");
  EXPECT_EQ(ids(read(10)), (std::vector<std::string>{"B", "A"}));
}

// A crash part way through a character: the ended line must not take the
// rest of the file's records with it.
TEST_F(HistoryStoreTest, ALineTornInsideACharacterKeepsTheFileReadable) {
  const std::string torn[] = {"{\"id\":\"t\xC3", "{\"id\":\"t\xE4\xBC", "{\"id\":\"t\xF0\x9F\x98",
                              "\xF0\x9F"};
  for (const std::string& cut : torn) {
    fs::remove_all(store());
    append("A\xC3\xA9");
    std::ofstream(current(), std::ios::app) << cut;
    append("B");
    std::ifstream in(current());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(common::is_valid_utf8(text)) << text;
    EXPECT_EQ(ids(read(10)), (std::vector<std::string>{"B", "A\xC3\xA9"})) << text;
  }
}

// Read before any append ended it: the file ends inside a character, and
// its whole records still read (the file gave none until the next append).
TEST_F(HistoryStoreTest, ALineTornInsideACharacterIsSkippedBeforeTheNextAppend) {
  append("A");
  ASSERT_TRUE(jsonl_store_roll(store()));
  append("B\xC3\xA9");
  std::ofstream(current(), std::ios::app) << "{\"id\":\"t\xE4\xBC";
  EXPECT_EQ(ids(read(10)), (std::vector<std::string>{"B\xC3\xA9", "A"}));
}

// An append that rolls the store between a reader's listing of the rolled
// files and its read of `current.jsonl`: the records it moved are in a file
// the listing did not hold.
TEST_F(HistoryStoreTest, ARollWhileAReadStartsLosesNoRecordFromThePage) {
  append("A");
  ASSERT_TRUE(jsonl_store_roll(store()));
  append("B");
  append("C");
  syncsafe::testing::LateEntry roll(
      current(), [&] { ASSERT_TRUE(jsonl_store_roll(store())); },
      syncsafe::testing::LateEntry::At::FileRead);
  EXPECT_EQ(ids(read(10)), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_TRUE(roll.fired());
}

TEST_F(HistoryStoreTest, AFileThatIsNotUtf8GivesNothing) {
  append("A");
  ASSERT_TRUE(jsonl_store_roll(store()));
  append("B");
  std::ofstream(current(), std::ios::app) << "\xFF\n";
  EXPECT_EQ(ids(read(10)), std::vector<std::string>{"A"});
}

TEST_F(HistoryStoreTest, RolledNamesAreNumbers) {
  fs::create_directories(store());
  for (const char* name : {"current.jsonl", "1.jsonl", "0002.jsonl", "x.jsonl", "4294967296.jsonl",
                           ".jsonl", "-3.jsonl"}) {
    std::ofstream(store() / name) << "";
  }
  std::vector<std::uint32_t> numbers = jsonl_rolled_numbers(store());
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(names(jsonl_store_rolled_files(store())),
            (std::vector<std::string>{"0002.jsonl", "0001.jsonl"}));
  EXPECT_EQ(jsonl_rolled_number("+7.jsonl"), 7u);
  EXPECT_EQ(names(jsonl_store_rolled_files(dir_.path() / "missing")), std::vector<std::string>{});
  std::ofstream(store() / "7.jsonl") << "";
  EXPECT_EQ(names(jsonl_store_rolled_files(store())).front(), "0007.jsonl");
}

TEST_F(HistoryStoreTest, TwoAppendersLoseNothing) {
  constexpr int kEach = 1000;
  auto writer = [&](char side) {
    for (int i = 0; i < kEach; ++i) {
      auto done = jsonl_store_append(store(), Entry{side + std::to_string(i), i}, encode);
      ASSERT_TRUE(done);
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  std::ifstream in(current());
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    auto entry = decode(line);
    ASSERT_TRUE(entry) << line;
    seen.insert(entry->id);
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
}

}  // namespace
}  // namespace tamsu::library
