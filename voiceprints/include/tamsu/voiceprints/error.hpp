// The one error of the voice models and the session audio they read.
//
//   auto vector = encode_pcm(encoder, samples);
//   if (!vector) log(vector.error().display());  // "decode: encode_pcm: empty input"
#pragma once

#include <string>
#include <string_view>

namespace tamsu::voiceprints {

enum class VoiceprintErrorKind { ModelMissing, ModelUnreadable, Runtime, Io, Wav, Decode };

// "ModelMissing", "ModelUnreadable", ...
std::string_view kind_name(VoiceprintErrorKind kind);

struct VoiceprintError {
  VoiceprintErrorKind kind = VoiceprintErrorKind::Decode;
  // The cause without the kind's prefix: a model check's text, onnxruntime's
  // message, an I/O error's display, the WAV reader's text, a decode text.
  std::string detail;

  // "voiceprint model missing: {}", "voiceprint model unreadable: {}",
  // "onnxruntime: {}", "io: {}", "wav: {}", "decode: {}".
  std::string display() const;
  bool operator==(const VoiceprintError&) const = default;
};

}  // namespace tamsu::voiceprints
