/*
 * Checks how IoError maps system numbers to kinds, which text it shows with and without a path,
 * and how a wrapped cause takes over that text.
 */
#include "tamsu/syncsafe/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tamsu::syncsafe {
namespace {

TEST(IoError, MapsOsNumbersToKinds) {
  struct Case {
    int code;
    IoErrorKind kind;
  };
  // EIO stands for the numbers without a case of their own: the kind is Other, yet the raw number
  // must survive.
  const Case cases[] = {
      {EPERM, IoErrorKind::PermissionDenied},   {EACCES, IoErrorKind::PermissionDenied},
      {EINTR, IoErrorKind::Interrupted},        {ENOENT, IoErrorKind::NotFound},
      {EEXIST, IoErrorKind::AlreadyExists},     {ENOSPC, IoErrorKind::StorageFull},
      {EROFS, IoErrorKind::ReadOnlyFilesystem}, {EIO, IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    const IoError error = IoError::from_errno(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.raw_os_error(), c.code);
  }
}

TEST(IoError, DisplaysTheSystemTextAndKeepsThePathApart) {
  const IoError error = IoError::from_errno(ENOENT, "/p/x.json");
  EXPECT_EQ(error.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(error.display_with_path(), "No such file or directory (os error 2): /p/x.json");

  // Made without a path or a system number, so both display forms agree and debug leaves out the
  // code and path parts.
  const IoError made = IoError::with_message(IoErrorKind::InvalidData, "bad bytes");
  EXPECT_EQ(made.display(), "bad bytes");
  EXPECT_EQ(made.display_with_path(), "bad bytes");
  EXPECT_FALSE(made.raw_os_error().has_value());
  EXPECT_EQ(made.debug(), "IoError { kind: InvalidData, message: \"bad bytes\" }");
}

TEST(IoError, WrappedCauseGivesTheText) {
  struct Cause final : ErrorCause {
    std::string display() const override { return "inner text"; }
    std::string debug() const override { return "Inner"; }
  };
  const IoError error = IoError::wrapping(IoErrorKind::InvalidData, std::make_shared<Cause>());
  EXPECT_EQ(error.display(), "inner text");
  ASSERT_NE(error.inner(), nullptr);
  // The cause keeps its concrete type behind the base pointer, so a caller can cast back to it.
  EXPECT_NE(dynamic_cast<const Cause*>(error.inner()), nullptr);
}

}  // namespace
}  // namespace tamsu::syncsafe
