#include "model_positions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/syncsafe/files.hpp"

namespace tamsu::embeddings::detail {
namespace {

// The protocol-buffer fields read: ModelProto.graph, GraphProto.initializer,
// TensorProto.dims and TensorProto.name.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kTensorDims = 1;
constexpr std::uint32_t kTensorName = 8;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

// The longest name of a table looked for; longer ones are not read. Nor
// are more dims than a table has: a damaged file's run of them is not
// kept in memory.
constexpr std::size_t kLongestName = 256;
constexpr std::size_t kMostDims = 8;

// The file read through a small window, so a model of hundreds of
// megabytes is walked by its field headers without reading its weights.
class Reader {
 public:
  explicit Reader(const syncsafe::File& file, std::uint64_t size) : file_(file), size_(size) {}

  std::uint64_t size() const { return size_; }

  std::optional<std::uint8_t> byte_at(std::uint64_t at) {
    if (at >= size_) return std::nullopt;
    if (at < start_ || at >= start_ + held_) {
      auto read = file_.read_at(at, buffer_);
      if (!read || *read == 0) return std::nullopt;
      start_ = at;
      held_ = *read;
    }
    return buffer_[at - start_];
  }

  std::optional<std::uint64_t> varint(std::uint64_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto byte = byte_at(at++);
      if (!byte) return std::nullopt;
      value |= static_cast<std::uint64_t>(*byte & 0x7F) << shift;
      if ((*byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

 private:
  const syncsafe::File& file_;
  std::uint64_t size_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::uint64_t start_ = 0;
  std::size_t held_ = 0;
};

struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  // A varint's value, or where a length-delimited body begins.
  std::uint64_t value = 0;
  std::uint64_t end = 0;
};

// The field at `at` of a message ending at `end`, `at` moved past it.
std::optional<Field> next_field(Reader& reader, std::uint64_t& at, std::uint64_t end) {
  auto key = reader.varint(at);
  if (!key || at > end) return std::nullopt;
  Field field{static_cast<std::uint32_t>(*key >> 3), static_cast<std::uint32_t>(*key & 7), 0, 0};
  switch (field.wire) {
    case kVarint: {
      auto value = reader.varint(at);
      if (!value) return std::nullopt;
      field.value = *value;
      break;
    }
    case kFixed64:
      at += 8;
      break;
    case kFixed32:
      at += 4;
      break;
    case kLengthDelimited: {
      auto length = reader.varint(at);
      if (!length || *length > end - std::min(at, end)) return std::nullopt;
      field.value = at;
      at += *length;
      field.end = at;
      break;
    }
    default:
      return std::nullopt;
  }
  if (at > end) return std::nullopt;
  return field;
}

struct Initializer {
  std::string name;
  std::vector<std::uint64_t> dims;
};

std::optional<Initializer> read_initializer(Reader& reader, std::uint64_t at, std::uint64_t end) {
  Initializer tensor;
  while (at < end) {
    auto field = next_field(reader, at, end);
    if (!field) return std::nullopt;
    if (field->number == kTensorDims && field->wire == kVarint) {
      if (tensor.dims.size() < kMostDims) tensor.dims.push_back(field->value);
    } else if (field->number == kTensorDims && field->wire == kLengthDelimited) {
      for (std::uint64_t dim = field->value; dim < field->end && tensor.dims.size() < kMostDims;) {
        auto value = reader.varint(dim);
        if (!value) return std::nullopt;
        tensor.dims.push_back(*value);
      }
    } else if (field->number == kTensorName && field->wire == kLengthDelimited &&
               field->end - field->value <= kLongestName) {
      tensor.name.clear();
      for (std::uint64_t c = field->value; c < field->end; ++c) {
        auto byte = reader.byte_at(c);
        if (!byte) return std::nullopt;
        tensor.name.push_back(static_cast<char>(*byte));
      }
    }
  }
  return tensor;
}

}  // namespace

std::optional<std::size_t> model_positions(const std::filesystem::path& model_file) {
  auto file = syncsafe::open_retrying(model_file);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  Reader reader(*file, *size);
  std::optional<std::uint64_t> table;
  std::optional<std::uint64_t> ids;
  std::uint64_t at = 0;
  while (at < reader.size()) {
    auto field = next_field(reader, at, reader.size());
    if (!field) return std::nullopt;
    if (field->number != kModelGraph || field->wire != kLengthDelimited) continue;
    for (std::uint64_t in = field->value; in < field->end;) {
      auto member = next_field(reader, in, field->end);
      if (!member) return std::nullopt;
      if (member->number != kGraphInitializer || member->wire != kLengthDelimited) continue;
      auto tensor = read_initializer(reader, member->value, member->end);
      if (!tensor) return std::nullopt;
      const std::string_view name = tensor->name;
      if ((name.ends_with("position_embeddings") || name.ends_with("position_embeddings.weight")) &&
          tensor->dims.size() == 2) {
        table = table ? std::min(*table, tensor->dims[0]) : tensor->dims[0];
      } else if (name.ends_with("position_ids") && !tensor->dims.empty()) {
        ids = ids ? std::min(*ids, tensor->dims.back()) : tensor->dims.back();
      }
    }
  }
  if (!table || *table == 0) return std::nullopt;
  return static_cast<std::size_t>(ids && *ids > 0 ? std::min(*table, *ids) : *table);
}

}  // namespace tamsu::embeddings::detail
