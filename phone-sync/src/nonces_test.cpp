/*
 * Exercises accept_request_nonce and the helpers around it against a real file in a temporary
 * directory. The fixture builds a profile state on a fake clock, and a test then sends nonces and
 * reads back the stored JSON, its .bak copy and the files set aside as corrupt. The tests share
 * one rule: a nonce passes once per phone, and when the store cannot be read or written the answer
 * is a refusal. Later tests put the same rule under threads and under a process killed in
 * mid-write.
 */
#include "tamsu/phone_sync/nonces.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "test_profile.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unix seconds at which the fake clock starts. The same number comes back as a first_seen value
// and in the names of files set aside, so the expected strings are built from it.
constexpr std::int64_t kStart = 1'700'000'000;

// The number is zero-padded to 16 digits, so nonce(1) is 22 characters long, inside the accepted
// range of 16 to 64. The padding also makes text order follow number order.
std::string nonce(int i) { return fmt::format("nonce-{:016}", i); }

// Members are built in the order they are declared: the state needs the directory and the clock,
// and path needs the state. Moving one up would read a member not yet built.
struct Nonces : ::testing::Test {
  testing::TempDir dir;
  common::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kStart)}};
  std::unique_ptr<profile::AppState> owned = test::state_in(dir.path(), clock);
  profile::AppState& state = *owned;
  fs::path path = nonce_set_path(state);
};

TEST_F(Nonces, EachPhoneMaySendANonceOnce) {
  EXPECT_EQ(path, dir / ("sync." + state.machine_slug() + ".nonces.json"));
  EXPECT_TRUE(accept_request_nonce(state, "d1", nonce(1)));
  const auto written = fs::last_write_time(path);
  // The file's time is set back to the epoch, so a rewrite would show as a newer time. The repeat
  // must be refused without touching the file.
  fs::last_write_time(path, fs::file_time_type{});
  EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(1)));
  EXPECT_EQ(fs::last_write_time(path), fs::file_time_type{});
  (void)written;
  // Nonces are kept per phone: d2 may use the text that d1 has already spent.
  EXPECT_TRUE(accept_request_nonce(state, "d2", nonce(1)));
  EXPECT_EQ(
      test::read_file(path),
      fmt::format(
          R"({{"seen":{{"d1":["{0}"],"d2":["{0}"]}},"first_seen":{{"d1":{{"{0}":{1}}},"d2":{{"{0}":{1}}}}}}})",
          nonce(1), kStart));
  // After an accept the copy holds the same bytes as the file, not the state before it.
  EXPECT_EQ(test::read_file(path.string() + ".bak"), test::read_file(path));
}

TEST_F(Nonces, MalformedNoncesAreRefusedBeforeTheFile) {
  fs::create_directory(path);  // any read would fail loudly
  // One case for each rule: 15 characters is too short, 65 too long, and a slash, a space and a
  // two-byte UTF-8 letter fall outside the allowed characters. The two checks after the loop pin
  // the limits themselves, 16 and 64.
  for (const std::string& bad :
       {std::string(15, 'a'), std::string(65, 'a'), std::string("abcdefgh/ijklmnop"),
        std::string("abcdefgh ijklmnop"), std::string("abcdefghijklmnop\xc3\xa9")})
    EXPECT_FALSE(is_valid_nonce(bad)) << bad;
  EXPECT_TRUE(is_valid_nonce(std::string(16, 'a')));
  EXPECT_TRUE(is_valid_nonce(std::string(64, '_')));
  EXPECT_FALSE(accept_request_nonce(state, "d1", std::string(15, 'a')));
}

TEST_F(Nonces, AFileThatCannotBeReadOrWrittenRefusesEveryRequest) {
  fs::create_directory(path);
  EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(1)));
  // The refusal must leave what stands at the path alone: the directory is neither replaced nor
  // set aside, and no copy appears.
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path.string() + ".bak"));
  fs::remove(path);

  syncsafe::testing::WriteFaults faults(dir.path(), 1);
  // A different nonce goes in each time, so the refusals come from the failed write and not from a
  // repeat.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(i)));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Nonces, AReadThatFailsRefusesTheRequestAndWritesNothing) {
  ASSERT_TRUE(accept_request_nonce(state, "d1", nonce(1)));
  const std::string before = test::read_file(path);
  {
    syncsafe::testing::ReadFaults faults(path, EACCES);
    EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(2)));
    // Shows that the accept did go to the file and met the fault, although the state had accepted
    // a nonce just before.
    EXPECT_GT(faults.reads_failed(), 0u);
  }
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_EQ(test::read_file(path.string() + ".bak"), before);
}

TEST_F(Nonces, AFileChangedBehindTheHeldSetIsReadAgain) {
  ASSERT_TRUE(accept_request_nonce(state, "d1", nonce(1)));
  // The replacement lists nonce(2) alone and has no first_seen part, which is still a readable
  // file. The answers that follow must come from it and not from what the state remembers.
  std::ofstream(path, std::ios::trunc) << fmt::format(R"({{"seen":{{"d1":["{}"]}}}})", nonce(2));
  EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(2)));
  EXPECT_TRUE(accept_request_nonce(state, "d1", nonce(1))) << "the file no longer holds it";
}

TEST_F(Nonces, ACorruptFileIsSetAsideAndItsCopyRead) {
  ASSERT_TRUE(accept_request_nonce(state, "d1", nonce(1)));
  // The JSON stops inside the list, so it cannot be parsed. The nonce(1) refused next is known
  // from the .bak copy alone, because the damaged text shows only "x".
  std::ofstream(path) << R"({"seen":{"d1":["x")";
  EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(1)));
  EXPECT_EQ(test::read_file(fmt::format("{}.corrupt-{}", path.string(), kStart)),
            R"({"seen":{"d1":["x")");
  EXPECT_TRUE(accept_request_nonce(state, "d1", nonce(2)));
  EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(1)));

  // A member given twice keeps only one of its values in a parse: such a
  // file would forget the nonces of the other, so it is damaged too.
  clock.advance(1s);
  for (const std::string& repeated :
       {fmt::format(R"({{"seen":{{"d1":["{}"]}},"seen":{{}}}})", nonce(2)),
        fmt::format(R"({{"seen":{{"d1":["{}"],"d1":[]}}}})", nonce(2)),
        fmt::format(R"([{{"d1":["{}"],"d1":[]}}])", nonce(2))}) {
    std::ofstream(path, std::ios::trunc) << repeated;
    EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(2))) << repeated;
  }

  // Without a copy the set starts empty.
  std::ofstream(path) << "[]";
  // With the copy gone and no nonce visible in "[]", nothing is left that remembers nonce(1), so
  // it passes again.
  fs::remove(path.string() + ".bak");
  clock.advance(1s);
  EXPECT_TRUE(accept_request_nonce(state, "d1", nonce(1)));
}

// A damaged file and a damaged copy each keep their bytes under a name of
// their own, however many in one second, and the nonces they still show
// stay refused: damage reopens no replay.
TEST_F(Nonces, DamagedFilesAreKeptApartAndTheirNoncesStayRefused) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(accept_request_nonce(state, "d1", nonce(i)));
  ASSERT_TRUE(accept_request_nonce(state, "d2", nonce(4)));
  // Holds three nonces of d1 and one of d2, the base for the cut below. Adding 12 to the place of
  // nonce(4) keeps "nonce-000000" of its 22 characters, so that string never closes.
  const std::string whole = test::read_file(path);
  const std::string bak = path.string() + ".bak";
  const std::string aside = fmt::format("{}.corrupt-{}", path.string(), kStart);
  const std::string bak_aside = fmt::format("{}.corrupt-{}", bak, kStart);
  // The file cut short, the copy older (its write failed) and cut too.
  const std::string cut = whole.substr(0, whole.find(nonce(4)) + 12);
  std::ofstream(path, std::ios::trunc) << cut;
  std::ofstream(bak, std::ios::trunc) << "{\"seen\":{\"d1\":[\"" << nonce(1) << "\"";
  EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(2)));
  EXPECT_EQ(test::read_file(aside), cut);
  EXPECT_EQ(test::read_file(bak_aside), fmt::format(R"({{"seen":{{"d1":["{}")", nonce(1)));
  // The cut copy shows only nonce(1), so 2 and 3 can be known only from the whole strings left in
  // the cut file.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(i))) << i;
  EXPECT_TRUE(accept_request_nonce(state, "d2", nonce(4))) << "cut before it ended";

  // Damaged again in the same second, with a whole copy: the first kept
  // copies stay as they were.
  const std::string flipped = "\xff" + test::read_file(path).substr(1);
  std::ofstream(path, std::ios::trunc) << flipped;
  EXPECT_FALSE(accept_request_nonce(state, "d1", nonce(1)));
  EXPECT_EQ(test::read_file(aside), cut);
  // The name for this second is already taken, so the new damage goes under "-2" and the first
  // file keeps its bytes.
  EXPECT_EQ(test::read_file(aside + "-2"), flipped);
  EXPECT_EQ(test::read_file(bak_aside), fmt::format(R"({{"seen":{{"d1":["{}")", nonce(1)));
  EXPECT_TRUE(accept_request_nonce(state, "d1", nonce(5)));
  EXPECT_FALSE(accept_request_nonce(state, "d2", nonce(4)));
}

TEST_F(Nonces, ReadsBothFormsAndWritesInByteOrder) {
  const std::int64_t now = kStart;
  // The older shape is a list around the phone map and has no times, so its nonces count as first
  // seen now.
  auto listed = decode_nonce_set(R"([{"d1":["b","a"]}])", now);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->seen, (records::SeenMap{{"d1", {"a", "b"}}}));
  EXPECT_EQ(listed->first_seen.at("d1").at("a"), now);

  auto plain = decode_nonce_set(
      R"({"other":1,"seen":{"B":["z"],"a":["y"]},"first_seen":{"a":{"y":5}}})", now);
  ASSERT_TRUE(plain) << plain.error();
  // The unknown member "other" is dropped, z gets the current time because it had none, and y
  // keeps its 5. "B" comes before "a" because its byte is smaller.
  EXPECT_EQ(
      encode_nonce_set(*plain),
      fmt::format(
          R"({{"seen":{{"B":["z"],"a":["y"]}},"first_seen":{{"B":{{"z":{}}},"a":{{"y":5}}}}}})",
          now));
  for (const char* bad :
       {"{}", R"({"seen":[]})", R"({"seen":{"d":[1]}})", R"({"seen":{}} x)", "[]"})
    EXPECT_FALSE(decode_nonce_set(bad, now)) << bad;

  // No file exists yet, as the decoding above works on text alone. Pruning writes an empty set all
  // the same.
  prune_request_nonces(state, {});
  EXPECT_EQ(test::read_file(path), R"({"seen":{},"first_seen":{}})");
}

TEST_F(Nonces, OldAndExcessNoncesGo) {
  NonceSet set;
  for (int i = 0; i < static_cast<int>(kNoncesPerPhone); ++i)
    record_nonce(set, "d1", nonce(i), kStart + i);
  // 91 days before the start is past the age limit, so this entry must go, while the one recorded
  // at kStart stays.
  record_nonce(set, "d2", nonce(0), kStart - 91 * 24 * 3600);
  record_nonce(set, "d2", nonce(1), kStart);
  ASSERT_TRUE(save_nonce_set(set, path));

  // One second after the last recorded nonce. d1 is full by now, so accepting one more must push
  // out its oldest, nonce(0).
  const std::int64_t later = kStart + static_cast<std::int64_t>(kNoncesPerPhone);
  clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(later)});
  // A tie in time with every other nonce still keeps the accepted one.
  ASSERT_TRUE(accept_request_nonce(state, "d1", "aaaaaaaaaaaaaaaa"));
  auto stored = load_nonce_set(path, later);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seen.at("d1").size(), kNoncesPerPhone);
  EXPECT_FALSE(stored->seen.at("d1").contains(nonce(0)));
  EXPECT_TRUE(stored->seen.at("d1").contains(nonce(1)));
  EXPECT_TRUE(stored->seen.at("d1").contains("aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(stored->seen.at("d2"), (std::set<std::string, std::less<>>{nonce(1)}));
  EXPECT_FALSE(accept_request_nonce(state, "d1", "aaaaaaaaaaaaaaaa"));
}

TEST_F(Nonces, ConcurrentRequestsAreSerialised) {
  std::atomic<int> accepted{0};
  {
    // The threads join when the vector goes out of scope, so the count is read only after they
    // have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back(
          [&] { accepted += accept_request_nonce(state, "d1", nonce(7)) ? 1 : 0; });
  }
  EXPECT_EQ(accepted.load(), 1);

  accepted = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i)
          accepted += accept_request_nonce(state, fmt::format("p{}", t), nonce(i)) ? 1 : 0;
      });
  }
  // Two phones send the same 500 texts at once. A lost update would still count as accepted but be
  // missing from the file, so both totals must be 1000.
  EXPECT_EQ(accepted.load(), 1000);
  auto stored = load_nonce_set(path, kStart);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seen.at("p0").size() + stored->seen.at("p1").size(), 1000u);
}

// A process killed at any step of an accept leaves the file and its copy
// whole, and every nonce it had reported accepted is in the file.
TEST_F(Nonces, AKilledWriterLosesNoNonceItAccepted) {
  for (int round = 0; round < 12; ++round) {
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reports[0]);
      // Each round starts at its own multiple of 100,000, because a nonce kept from an earlier
      // round would be refused and end the child with status 3.
      for (int i = round * 100'000;; ++i) {
        if (!accept_request_nonce(state, "d1", nonce(i))) _exit(3);
        // The number is reported only after the accept returned, so whatever the parent reads was
        // promised. A write this small to a pipe is never split.
        if (::write(reports[1], &i, sizeof(i)) != sizeof(i)) _exit(4);
      }
    }
    ::close(reports[1]);
    // The delay grows from 3 to 36 ms, so the kills land at different points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 3));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that had already exited can still be sent the signal, so the wait status tells a
    // real kill from a writer that gave up.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::vector<int> accepted;
    // Reading ends at end of file, which comes because the parent closed its own write end and the
    // child is dead.
    for (int i = 0; ::read(reports[0], &i, sizeof(i)) == sizeof(i);) accepted.push_back(i);
    ::close(reports[0]);

    // A kill before the first write leaves no file, which is fine only if nothing was reported.
    if (!fs::exists(path)) {
      ASSERT_TRUE(accepted.empty()) << "round " << round;
      continue;
    }
    auto stored = decode_nonce_set(test::read_file(path), kStart);
    ASSERT_TRUE(stored) << "round " << round << ": " << stored.error();
    // The copy, once there, is whole too (it may trail the file by the
    // accept the kill cut).
    if (fs::exists(path.string() + ".bak")) {
      ASSERT_TRUE(decode_nonce_set(test::read_file(path.string() + ".bak"), kStart));
    }
    for (int i : accepted) {
      ASSERT_TRUE(stored->seen["d1"].contains(nonce(i))) << "round " << round << ": " << i;
    }
  }
}

}  // namespace
}  // namespace tamsu::phone_sync
