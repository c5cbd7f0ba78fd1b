/*
 * Checks the texts of seal errors and their passage into I/O errors and back. Tables pair each
 * constructed error with its expected texts or I/O kind, and further tests cover errors that began
 * as I/O failures and errors wrapped by hand.
 */
#include "tamsu/sealfile/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tamsu::sealfile {
namespace {

using syncsafe::IoError;
using syncsafe::IoErrorKind;

TEST(SealError, DisplaysTheTextsOfBothCatalogues) {
  struct Case {
    SealError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {SealError::auth(), "sealed data did not authenticate", "Auth"},
      {SealError::locked(), "the content key is locked", "Locked"},
      {SealError::other_content_key(), "sealed to another content key", "OtherContentKey"},
      {SealError::no_content_key(), "this profile has no content key", "NoContentKey"},
      {SealError::format("stream version 2"), "not a sealed file: stream version 2",
       "Format(\"stream version 2\")"},
      {SealError::format("shorter than a stream header"),
       "not a sealed file: shorter than a stream header",
       "Format(\"shorter than a stream header\")"},
      {SealError::format("content_pub_b64: not 32 bytes"),
       "not a sealed file: content_pub_b64: not 32 bytes",
       "Format(\"content_pub_b64: not 32 bytes\")"},
      // A text that already carries the prefix is not prefixed again.
      {SealError::format("not a sealed file"), "not a sealed file",
       "Format(\"not a sealed file\")"},
      {SealError::format("not a sealed file: no stream magic"),
       "not a sealed file: no stream magic", "Format(\"not a sealed file: no stream magic\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // None of these carries an I/O error, so there is no deeper cause to return.
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

TEST(SealError, IoIsTransparent) {
  const IoError missing = IoError::from_errno(ENOENT, "/p/sessions/a/key.json");
  const SealError error = SealError::io(missing);
  EXPECT_EQ(error.kind(), SealErrorKind::Io);
  EXPECT_EQ(error.display(), missing.display());
  EXPECT_EQ(error.debug(), "Io(" + missing.debug() + ")");

  const IoError back = io_error_from_seal_error(error);
  EXPECT_EQ(back.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(back.raw_os_error(), ENOENT);
  EXPECT_EQ(back.path(), missing.path());
  // The I/O error came back as it was, with no wrapper around it, so there is no seal error to
  // find inside.
  EXPECT_EQ(seal_error_in(back), nullptr);

  // The cause of an Io seal error is the carried error's own cause.
  const SealError nested = SealError::io(io_error_from_seal_error(SealError::locked()));
  ASSERT_NE(nested.source(), nullptr);
  // Locked was first wrapped as the cause of a PermissionDenied error, and that error was then
  // carried as Io. source passes over the carried error and returns its cause, so the text is that
  // of Locked.
  EXPECT_EQ(nested.source()->display(), "the content key is locked");
}

TEST(SealError, BecomesAnIoErrorOfTheMatchingKind) {
  struct Case {
    SealError error;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {SealError::auth(), IoErrorKind::InvalidData},
      {SealError::format("no stream magic"), IoErrorKind::InvalidData},
      {SealError::locked(), IoErrorKind::PermissionDenied},
      {SealError::other_content_key(), IoErrorKind::PermissionDenied},
      {SealError::no_content_key(), IoErrorKind::PermissionDenied},
  };
  for (const Case& c : cases) {
    const IoError io = io_error_from_seal_error(c.error);
    EXPECT_EQ(io.kind(), c.kind) << c.error.debug();
    EXPECT_EQ(io.display(), c.error.display());
    // The error is made from a kind and a cause, not from a failed system call, so there is no
    // errno.
    EXPECT_FALSE(io.raw_os_error().has_value());
    // The original kind has to come from the cause, as InvalidData and PermissionDenied each stand
    // for several seal errors.
    const SealError* carried = seal_error_in(io);
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->kind(), c.error.kind());

    // Back again it is an I/O failure, no longer the original kind.
    EXPECT_EQ(SealError::io(io).kind(), SealErrorKind::Io);
  }
}

TEST(SealError, WrappingAndMessageErrors) {
  // Here the caller picks the kind: Other is kept, though io_error_from_seal_error would give
  // InvalidData for this error.
  const IoError wrapped = io_error_wrapping(IoErrorKind::Other, SealError::auth());
  EXPECT_EQ(wrapped.kind(), IoErrorKind::Other);
  EXPECT_EQ(wrapped.display(), "sealed data did not authenticate");

  const IoError message = io_error_with_message(IoErrorKind::InvalidData, "sealed file outside");
  EXPECT_EQ(message.display(), "sealed file outside");
  // An error built from a message has no SealErrorCause, so the lookup gives null whatever the
  // text says.
  EXPECT_EQ(seal_error_in(message), nullptr);
}

}  // namespace
}  // namespace tamsu::sealfile
