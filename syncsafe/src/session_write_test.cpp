#include "tamsu/syncsafe/session_write.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_dir.hpp"

namespace tamsu::syncsafe {
namespace {

// Records what the write asks of the sealing layer, in order.
class ScriptedSealing final : public SessionSealing {
 public:
  class Recorded final : public Hold {
   public:
    explicit Recorded(std::vector<std::string>& log) : log_(log) { log_.push_back("lock"); }
    ~Recorded() override { log_.push_back("unlock"); }

   private:
    std::vector<std::string>& log_;
  };

  std::unique_ptr<Hold> lock_for_path(const std::filesystem::path& path) override {
    if (path.filename() == "outside") return nullptr;
    return std::make_unique<Recorded>(log);
  }
  [[nodiscard]] std::expected<std::optional<Bytes>, IoError> seal_for_path(
      const std::filesystem::path&, ByteView plain) override {
    log.push_back("seal");
    if (fail)
      return std::unexpected(IoError::with_message(IoErrorKind::PermissionDenied, "locked"));
    if (!seal) return std::nullopt;
    Bytes sealed(plain.begin(), plain.end());
    sealed.insert(sealed.begin(), {'S', ':'});
    return sealed;
  }

  std::vector<std::string> log;
  bool fail = false;
  bool seal = true;
};

TEST(SessionWriteTest, SealsUnderTheLockOrWritesNothing) {
  TestDir dir;
  ScriptedSealing sealing;
  ASSERT_TRUE(write_session_file_synced(dir / "meta.json", as_bytes("{}"), sealing));
  EXPECT_EQ(file_text(dir / "meta.json"), "S:{}");
  EXPECT_EQ(sealing.log, (std::vector<std::string>{"lock", "seal", "unlock"}));

  sealing.log.clear();
  sealing.seal = false;
  ASSERT_TRUE(write_session_file_synced(dir / "outside", as_bytes("plain"), sealing));
  EXPECT_EQ(file_text(dir / "outside"), "plain");
  EXPECT_EQ(sealing.log, (std::vector<std::string>{"seal"}));

  sealing.log.clear();
  sealing.fail = true;
  auto failed = write_session_file_synced(dir / "meta.json", as_bytes("new"), sealing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(file_text(dir / "meta.json"), "S:{}");
  EXPECT_EQ(sealing.log, (std::vector<std::string>{"lock", "seal", "unlock"}));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"meta.json", "outside"}));
}

}  // namespace
}  // namespace tamsu::syncsafe
