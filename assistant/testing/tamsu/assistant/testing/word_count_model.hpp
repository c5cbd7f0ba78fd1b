// For tests that run the real transcript search: a search model that counts
// each word (split at white space) of a text into one component of its
// vector, so texts that share words score close and no model file is
// needed.
//
//   assistant::EmbeddingModelSlot slot(assistant::testing::word_count_model);
//   auto found = assistant::search_transcript_index(ctx, slot, "budget", 8);
#pragma once

#include <cmath>
#include <expected>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tamsu/assistant/questions.hpp"
#include "tamsu/embeddings/index.hpp"

namespace tamsu::assistant::testing {

inline std::expected<EmbedTexts, embeddings::EmbedError> word_count_model() {
  return [](std::span<const std::string> texts) {
    std::vector<std::vector<float>> out;
    for (const std::string& text : texts) {
      std::vector<float> v(embeddings::kEmbeddingDimensions, 0.0f);
      std::istringstream words(text);
      std::string word;
      while (words >> word) v[std::hash<std::string>{}(word) % v.size()] += 1.0f;
      float norm = 0;
      for (float x : v) norm += x * x;
      for (float& x : v) x = norm > 0 ? x / std::sqrt(norm) : 0.0f;
      out.push_back(std::move(v));
    }
    return std::expected<std::vector<std::vector<float>>, embeddings::EmbedError>(std::move(out));
  };
}

}  // namespace tamsu::assistant::testing
