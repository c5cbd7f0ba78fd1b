/*
 * Turns 16-bit audio into unit-length voice vectors with an ONNX model. The samples become mel
 * features through compute_fbank, the session maps these to one or more groups of kVoiceDimensions
 * values, and the groups are averaged and normalised. Longer audio can be cut into pieces that are
 * encoded one by one. Failures travel back as VoiceprintError values, except in embed_in_pieces,
 * which leaves failed pieces out.
 */
#include "tamsu/voiceprints/encoder.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/voiceprints/fbank.hpp"
#include "tamsu/voiceprints/models.hpp"
#include "voice_session.hpp"

namespace tamsu::voiceprints {
namespace {

// Three seconds at 16 kHz. This is a lower bound for a cut, not a fixed size: 95999 samples still
// make a single piece.
constexpr std::size_t kPieceSamples = 48000;
constexpr std::size_t kShortestPiece = 16000;

VoiceprintError decode_error(std::string text) {
  return VoiceprintError{VoiceprintErrorKind::Decode, std::move(text)};
}

}  // namespace

VoiceprintError runtime_error(const onnx::Error& error) {
  return VoiceprintError{VoiceprintErrorKind::Runtime,
                         error.ort_message.empty() ? error.message : error.ort_message};
}

std::expected<VoiceEncoder, VoiceprintError> load_voice_encoder(bool pooled) {
  VoiceSessionSettings settings;
  settings.level = onnx::GraphOptimization::Layout;
  if (pooled) {
    // The count is capped at INT_MAX before the cast, so it cannot turn negative.
    settings.worker_threads =
        static_cast<int>(std::min<std::size_t>(runtime::finalize_thread_count(), INT_MAX));
  }
  auto session = open_voice_session(voiceprint_model_dir() / kEncoderModelFile, settings);
  if (!session) return std::unexpected(session.error());
  return VoiceEncoder{std::move(*session)};
}

std::expected<VoiceVector, VoiceprintError> encode_pcm(const VoiceEncoder& encoder,
                                                       std::span<const std::int16_t> samples) {
  if (samples.empty()) return std::unexpected(decode_error("encode_pcm: empty input"));
  // The samples keep their 16-bit scale; they are converted to float but not divided down to -1 …
  // 1.
  const std::vector<float> pcm(samples.begin(), samples.end());
  const FbankMatrix features = compute_fbank(pcm);
  if (features.frames == 0) {
    return std::unexpected(decode_error("encode_pcm: too little audio to form a frame"));
  }
  const auto& inputs = encoder.session.inputs();
  // The model's own name for its first input wins; "feats" is used when it lists none.
  const std::string name = inputs.empty() ? "feats" : inputs.front().name;
  const std::vector<onnx::Input> feed = {onnx::Input::f32(
      name, features.values,
      {1, static_cast<std::int64_t>(features.frames), static_cast<std::int64_t>(kMelBins)})};
  auto outputs = encoder.session.run(feed);
  if (!outputs) return std::unexpected(runtime_error(outputs.error()));
  if (outputs->empty()) return std::unexpected(decode_error("no output tensor"));
  auto values = outputs->front().f32();
  if (!values) return std::unexpected(runtime_error(values.error()));

  const std::size_t n = values->size();
  // 512 values pass as two groups of 256, while 300 would leave a partial group and are refused.
  if (n == 0 || n % kVoiceDimensions != 0) {
    return std::unexpected(decode_error(
        fmt::format("unexpected output len {} (expected multiple of {})", n, kVoiceDimensions)));
  }
  // A model that scales its own output gives 0 / 0 for features with
  // nothing in them; such a vector is no voice, and would turn every
  // centroid or voiceprint it joined into NaN.
  if (!std::all_of(values->begin(), values->end(), [](float x) { return std::isfinite(x); })) {
    return std::unexpected(decode_error("the voice model gave a value that is not a number"));
  }
  // The sum starts with group 0, which is why the loop below begins at group 1.
  VoiceVector vector(values->begin(), values->begin() + kVoiceDimensions);
  const std::size_t groups = n / kVoiceDimensions;
  if (groups > 1) {
    for (std::size_t g = 1; g < groups; ++g) {
      for (std::size_t i = 0; i < kVoiceDimensions; ++i)
        vector[i] += (*values)[g * kVoiceDimensions + i];
    }
    for (float& x : vector) x /= static_cast<float>(groups);
  }
  // This has to follow the averaging, because the mean of unit vectors is generally shorter than
  // 1.
  l2_normalize(vector);
  return vector;
}

// Gives half-open ranges that cover the input without gaps. For 100001 samples there are two
// pieces of 50000, and the last also takes the remainder: 0 to 50000 and 50000 to 100001.
std::vector<std::pair<std::size_t, std::size_t>> voice_pieces(std::size_t length) {
  const std::size_t pieces = std::max<std::size_t>(1, length / kPieceSamples);
  const std::size_t piece = length / pieces;
  if (piece < kShortestPiece) return {{0, length}};
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = i * piece;
    bounds.emplace_back(from, i + 1 == pieces ? length : from + piece);
  }
  return bounds;
}

// The result can be shorter than the list of pieces, or empty, so a position in it does not tell
// which piece a vector came from.
std::vector<VoiceVector> embed_in_pieces(std::span<const std::int16_t> samples,
                                         const VoiceEncoder& encoder) {
  std::vector<VoiceVector> vectors;
  for (const auto& [from, to] : voice_pieces(samples.size())) {
    if (auto vector = encode_pcm(encoder, samples.subspan(from, to - from))) {
      vectors.push_back(std::move(*vector));
    }
  }
  return vectors;
}

}  // namespace tamsu::voiceprints
