// Word error rate of a transcript against the text that was spoken, as the
// real-speech tests score the program and whisper.cpp's own tool.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace tamsu::testing {

// Lower-case words without punctuation.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// The edit distance between the word lists over the reference's length.
inline double word_error_rate(const std::vector<std::string>& reference,
                              const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[hypothesis.size()]) / static_cast<double>(reference.size());
}

// How many of the reference's words an alignment of least edits leaves out
// (deleted, neither matched nor replaced), preferring replacements: words a
// transcript lost rather than misheard.
inline std::size_t words_left_out(const std::vector<std::string>& reference,
                                  const std::vector<std::string>& hypothesis) {
  const std::size_t n = reference.size();
  const std::size_t m = hypothesis.size();
  std::vector<std::vector<std::size_t>> cost(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) cost[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) cost[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      cost[i][j] = std::min({cost[i - 1][j] + 1, cost[i][j - 1] + 1,
                             cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
    }
  }
  std::size_t left_out = 0;
  for (std::size_t i = n, j = m; i > 0;) {
    if (j > 0 &&
        cost[i][j] == cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)) {
      --i;
      --j;
    } else if (cost[i][j] == cost[i - 1][j] + 1) {
      --i;
      ++left_out;
    } else {
      --j;
    }
  }
  return left_out;
}

// Whether `heard` holds the sentence: at least half of its words appear in
// it. A sentence dropped or garbled beyond that counts as missing.
inline bool sentence_heard(const std::string& sentence, const std::vector<std::string>& heard) {
  const std::vector<std::string> said = words_of(sentence);
  std::size_t present = 0;
  for (const auto& word : said) {
    if (std::find(heard.begin(), heard.end(), word) != heard.end()) ++present;
  }
  return present * 2 >= said.size();
}

}  // namespace tamsu::testing
