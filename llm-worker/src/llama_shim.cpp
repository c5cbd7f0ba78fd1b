// The three string helpers llama.cpp's JSON schema converter takes from the
// rest of its `common` library, which the worker does not build.
#include <cstddef>
#include <string>
#include <vector>

std::string string_join(const std::vector<std::string>& values, const std::string& separator) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += separator;
    joined += values[i];
  }
  return joined;
}

std::vector<std::string> string_split(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (auto end = text.find(delimiter); end != std::string::npos;
       end = text.find(delimiter, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + delimiter.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string string_repeat(const std::string& text, std::size_t n) {
  std::string repeated;
  repeated.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) repeated += text;
  return repeated;
}
