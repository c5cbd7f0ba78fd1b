#include "tamsu/sealfile/secret.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::sealfile {
namespace {

bool all_zero(const std::uint8_t* data, std::size_t size) {
  return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

// Checks, as memory is handed back, that every byte of it was wiped.
struct WipeRecord {
  static inline std::size_t released = 0;
  static inline bool all_wiped = true;
};

template <typename T>
struct WipeCheckingAllocator {
  using value_type = T;

  WipeCheckingAllocator() = default;
  template <typename U>
  WipeCheckingAllocator(const WipeCheckingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(std::malloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    WipeRecord::released += n * sizeof(T);
    WipeRecord::all_wiped =
        WipeRecord::all_wiped && all_zero(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T));
    std::free(p);
  }
  template <typename U>
  bool operator==(const WipeCheckingAllocator<U>&) const {
    return true;
  }
};

TEST(WipeSecretMap, OverwritesTheWholeCapacityBeforeReleasingIt) {
  std::vector<std::uint8_t, WipeCheckingAllocator<std::uint8_t>> buffer;
  buffer.reserve(16384);
  buffer.assign(16384, 0xAB);
  buffer.resize(10);  // bytes past the length still hold the secret
  WipeRecord::released = 0;
  WipeRecord::all_wiped = true;
  wipe_secret_map(buffer);
  EXPECT_EQ(WipeRecord::released, 16384u);
  EXPECT_TRUE(WipeRecord::all_wiped);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(SecretKey32, MovedFromKeyIsWipedAndCopiesAreExplicit) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x5A);
  SecretKey32 key(raw);
  SecretKey32 copy = key.clone();
  EXPECT_TRUE(copy.equals(key));
  SecretKey32 moved = std::move(key);
  EXPECT_TRUE(moved.equals(copy));
  EXPECT_TRUE(all_zero(key.bytes().data(), 32));  // NOLINT(bugprone-use-after-move)

  EXPECT_FALSE(SecretKey32::from_bytes(std::vector<std::uint8_t>(31)).has_value());
  EXPECT_TRUE(SecretKey32::from_bytes(std::vector<std::uint8_t>(32)).has_value());
  EXPECT_FALSE(SecretKey32::random().equals(SecretKey32::random()));

  wipe_key32(moved.mutable_bytes());
  EXPECT_TRUE(all_zero(moved.bytes().data(), 32));
}

TEST(SecretBytes, GrowsShrinksAndClearsWithoutLeavingBytes) {
  SecretBytes bytes;
  const std::vector<std::uint8_t> chunk(1000, 0xCD);
  for (int i = 0; i < 20; ++i) bytes.append(chunk);
  EXPECT_EQ(bytes.size(), 20000u);
  EXPECT_TRUE(std::all_of(bytes.span().begin(), bytes.span().end(),
                          [](std::uint8_t b) { return b == 0xCD; }));

  bytes.resize(10);
  EXPECT_TRUE(all_zero(bytes.data() + 10, bytes.capacity() - 10));
  bytes.resize(20);
  EXPECT_TRUE(all_zero(bytes.data() + 10, 10));

  bytes.clear();
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(all_zero(bytes.data(), bytes.capacity()));

  SecretBytes source = SecretBytes::copy_of(chunk);
  SecretBytes target = std::move(source);
  EXPECT_EQ(target.size(), 1000u);
  EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.data(), nullptr);
}

// The kernel's count of this process's locked memory, in KiB.
long locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmLck:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Whether this process may lock `bytes` more and the kernel's count shows it.
bool locking_is_observable(std::size_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2 * bytes) return false;
#if defined(__SANITIZE_ADDRESS__)
  return false;  // AddressSanitizer turns mlock into a no-op
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  return true;
}

// Each case on a thread of its own, so that the blocks its thread keeps go
// when it ends.
template <typename Case>
void on_own_thread(Case run) {
  std::thread thread(run);
  thread.join();
}

TEST(SecretBytes, BuffersAreWholeLockedPagesWhereTheSystemAllows) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (!locking_is_observable(16 * page)) GTEST_SKIP() << "locked pages do not show here";
  const bool large_observable = locking_is_observable(std::size_t{1} << 20);
  const long before = locked_kib();
  on_own_thread([&] {
    {
      SecretBytes bytes(10);
      EXPECT_EQ(bytes.capacity() % page, 0u);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % page, 0u);
      EXPECT_GT(locked_kib(), before);
    }
    // A large buffer is unlocked as it goes; a small one stays locked,
    // kept by its thread, until the thread ends.
    const long small_kept = locked_kib();
    {
      SecretBytes large(std::size_t{1} << 20);
      if (large_observable) {
        EXPECT_GE(locked_kib(), small_kept + 1024);
      }
    }
    EXPECT_EQ(locked_kib(), small_kept);
  });
  EXPECT_EQ(locked_kib(), before);
}

TEST(SecretBytes, AReleasedSmallBlockComesBackWipedWithoutLockingAgain) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const bool observable = locking_is_observable(16 * page);
  on_own_thread([&] {
    const std::uint8_t* first = nullptr;
    {
      SecretBytes bytes = SecretBytes::copy_of(std::vector<std::uint8_t>(3000, 0xAB));
      first = bytes.data();
    }
    const long kept = locked_kib();
    // Reused by the next buffer of that size on the thread, wiped; none of
    // the many buffers of a reader locks pages of its own.
    for (int round = 0; round < 100; ++round) {
      SecretBytes again(page);
      ASSERT_EQ(again.data(), first);
      ASSERT_TRUE(all_zero(again.data(), again.capacity()));
      std::fill(again.mutable_span().begin(), again.mutable_span().end(), 0xCD);
      // The block stayed locked while kept: the buffer adds no locked page.
      if (observable) {
        ASSERT_EQ(locked_kib(), kept);
      }
    }
    // Another size takes a block of its own.
    SecretBytes other(3 * page);
    EXPECT_NE(other.data(), first);
    EXPECT_TRUE(all_zero(other.data(), other.capacity()));
  });
}

// A buffer made on one thread and released on another (the pool's readers
// hand their plaintext back to the caller) is kept by the one that
// releases it.
TEST(SecretBytes, ABufferReleasedOnAnotherThreadIsKeptThere) {
  std::optional<SecretBytes> made;
  const std::uint8_t* block = nullptr;
  on_own_thread([&] {
    made.emplace(SecretBytes::copy_of(std::vector<std::uint8_t>(100, 0x77)));
    block = made->data();
  });
  on_own_thread([&] {
    made.reset();
    SecretBytes next(10);
    EXPECT_EQ(next.data(), block);
    EXPECT_TRUE(all_zero(next.data(), next.capacity()));
  });
}

}  // namespace
}  // namespace tamsu::sealfile
