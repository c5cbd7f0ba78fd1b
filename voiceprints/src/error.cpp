/*
 * Puts voiceprint errors into words, either as the bare name of the kind or as a line that joins a
 * prefix for the kind to the detail.
 */
#include "tamsu/voiceprints/error.hpp"

namespace tamsu::voiceprints {

std::string_view kind_name(VoiceprintErrorKind kind) {
  switch (kind) {
    case VoiceprintErrorKind::ModelMissing:
      return "ModelMissing";
    case VoiceprintErrorKind::ModelUnreadable:
      return "ModelUnreadable";
    case VoiceprintErrorKind::Runtime:
      return "Runtime";
    case VoiceprintErrorKind::Io:
      return "Io";
    case VoiceprintErrorKind::Wav:
      return "Wav";
    case VoiceprintErrorKind::Decode:
      return "Decode";
  }
  // Reached only when kind holds a value outside the enumerators. Without a default case,
  // compilers can warn when a new kind is not handled above.
  return "Decode";
}

// A Decode error with the detail "no output tensor" reads "decode: no output tensor".
std::string VoiceprintError::display() const {
  switch (kind) {
    case VoiceprintErrorKind::ModelMissing:
      return "voiceprint model missing: " + detail;
    case VoiceprintErrorKind::ModelUnreadable:
      return "voiceprint model unreadable: " + detail;
    case VoiceprintErrorKind::Runtime:
      return "onnxruntime: " + detail;
    case VoiceprintErrorKind::Io:
      return "io: " + detail;
    case VoiceprintErrorKind::Wav:
      return "wav: " + detail;
    case VoiceprintErrorKind::Decode:
      return "decode: " + detail;
  }
  return detail;
}

}  // namespace tamsu::voiceprints
