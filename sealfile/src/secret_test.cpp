#include "tamsu/sealfile/secret.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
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

TEST(SecretBytes, BuffersAreWholeLockedPagesWhereTheSystemAllows) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const long before = locked_kib();
  {
    SecretBytes bytes(10);
    EXPECT_EQ(bytes.capacity() % page, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % page, 0u);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2 * page) {
      GTEST_SKIP() << "no memory may be locked here; the buffer works unlocked";
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
#endif
#endif
    EXPECT_GT(locked_kib(), before);
  }
  EXPECT_EQ(locked_kib(), before);
}

}  // namespace
}  // namespace tamsu::sealfile
