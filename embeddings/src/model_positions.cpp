#include "model_positions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsu/syncsafe/files.hpp"

namespace tamsu::embeddings::detail {
namespace {

// The protocol-buffer fields read: ModelProto.graph; GraphProto.node and
// .initializer; NodeProto.input, .output, .op_type and .attribute;
// AttributeProto.name, .i and .t; TensorProto.dims, .data_type,
// .int32_data, .int64_data, .name and .raw_data.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kGraphNode = 1;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kNodeInput = 1;
constexpr std::uint32_t kNodeOutput = 2;
constexpr std::uint32_t kNodeOpType = 4;
constexpr std::uint32_t kNodeAttribute = 5;
constexpr std::uint32_t kAttributeName = 1;
constexpr std::uint32_t kAttributeInt = 3;
constexpr std::uint32_t kAttributeTensor = 5;
constexpr std::uint32_t kTensorDims = 1;
constexpr std::uint32_t kTensorDataType = 2;
constexpr std::uint32_t kTensorInt32Data = 5;
constexpr std::uint32_t kTensorInt64Data = 7;
constexpr std::uint32_t kTensorName = 8;
constexpr std::uint32_t kTensorRawData = 9;
constexpr std::uint64_t kInt32 = 6;
constexpr std::uint64_t kInt64 = 7;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

// The longest name of a table or a node's value that is read; longer ones
// are not. Nor are more dims than a table has, more than a few inputs and
// outputs of a node, or more nodes than a real encoder holds: a damaged
// file's run of them is not kept in memory.
constexpr std::size_t kLongestName = 256;
constexpr std::size_t kMostDims = 8;
constexpr std::size_t kMostNodeValues = 8;
constexpr std::size_t kMostNodes = 1 << 18;
// How many nodes back from a position table's lookup its positions are
// followed.
constexpr int kDeepestTrace = 16;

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

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint64_t data_type = 0;
  // The one value of a small integer tensor (a scalar or one element).
  std::optional<std::int64_t> scalar;
};

struct Node {
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // A Constant node's value when it is one integer.
  std::optional<std::int64_t> scalar;
};

// The bytes of a length-delimited field, or none past kLongestName.
std::optional<std::string> read_text(Reader& reader, const Field& field) {
  if (field.end - field.value > kLongestName) return std::nullopt;
  std::string text;
  for (std::uint64_t c = field.value; c < field.end; ++c) {
    auto byte = reader.byte_at(c);
    if (!byte) return std::nullopt;
    text.push_back(static_cast<char>(*byte));
  }
  return text;
}

std::int64_t signed_of(std::uint64_t bits, std::uint64_t data_type) {
  // An int32 is written as a varint of its sign extension, or as four raw
  // bytes.
  if (data_type == kInt32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  return static_cast<std::int64_t>(bits);
}

std::optional<Tensor> read_tensor(Reader& reader, std::uint64_t at, std::uint64_t end) {
  Tensor tensor;
  std::vector<std::uint64_t> values;
  std::optional<Field> raw;
  bool many_values = false;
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
    } else if (field->number == kTensorDataType && field->wire == kVarint) {
      tensor.data_type = field->value;
    } else if ((field->number == kTensorInt32Data || field->number == kTensorInt64Data) &&
               field->wire == kVarint) {
      values.push_back(field->value);
    } else if ((field->number == kTensorInt32Data || field->number == kTensorInt64Data) &&
               field->wire == kLengthDelimited) {
      // Packed: only the first two are read, enough to tell one from many.
      for (std::uint64_t in = field->value; in < field->end && values.size() < 2;) {
        auto value = reader.varint(in);
        if (!value) return std::nullopt;
        values.push_back(*value);
      }
      many_values = many_values || values.size() > 1;
    } else if (field->number == kTensorRawData && field->wire == kLengthDelimited) {
      raw = field;
    } else if (field->number == kTensorName && field->wire == kLengthDelimited) {
      if (auto name = read_text(reader, *field)) tensor.name = std::move(*name);
    }
  }
  std::uint64_t count = 1;
  for (std::uint64_t dim : tensor.dims) count = dim == 1 ? count : 0;
  if (count != 1 || (tensor.data_type != kInt32 && tensor.data_type != kInt64)) return tensor;
  if (values.size() == 1 && !many_values) {
    tensor.scalar = signed_of(values.front(), tensor.data_type);
  } else if (values.empty() && raw &&
             raw->end - raw->value == (tensor.data_type == kInt64 ? 8U : 4U)) {
    std::uint64_t bits = 0;
    for (std::uint64_t i = 0; i < raw->end - raw->value; ++i) {
      auto byte = reader.byte_at(raw->value + i);
      if (!byte) return std::nullopt;
      bits |= static_cast<std::uint64_t>(*byte) << (8 * i);
    }
    tensor.scalar = signed_of(bits, tensor.data_type);
  }
  return tensor;
}

// A Constant node's integer, given as its "value" tensor or "value_int".
std::optional<std::optional<std::int64_t>> read_constant_attribute(Reader& reader, std::uint64_t at,
                                                                   std::uint64_t end) {
  std::string name;
  std::optional<std::int64_t> integer;
  std::optional<std::int64_t> tensor;
  while (at < end) {
    auto field = next_field(reader, at, end);
    if (!field) return std::nullopt;
    if (field->number == kAttributeName && field->wire == kLengthDelimited) {
      name = read_text(reader, *field).value_or("");
    } else if (field->number == kAttributeInt && field->wire == kVarint) {
      integer = static_cast<std::int64_t>(field->value);
    } else if (field->number == kAttributeTensor && field->wire == kLengthDelimited) {
      auto read = read_tensor(reader, field->value, field->end);
      if (!read) return std::nullopt;
      tensor = read->scalar;
    }
  }
  if (name == "value") return tensor;
  if (name == "value_int") return integer;
  return std::optional<std::int64_t>();
}

std::optional<Node> read_node(Reader& reader, std::uint64_t at, std::uint64_t end) {
  Node node;
  while (at < end) {
    auto field = next_field(reader, at, end);
    if (!field) return std::nullopt;
    if (field->wire != kLengthDelimited) continue;
    if (field->number == kNodeInput || field->number == kNodeOutput) {
      auto& values = field->number == kNodeInput ? node.inputs : node.outputs;
      // A name too long to read stays in its place as an empty one, which
      // nothing matches.
      if (values.size() < kMostNodeValues) values.push_back(read_text(reader, *field).value_or(""));
    } else if (field->number == kNodeOpType) {
      node.op_type = read_text(reader, *field).value_or("");
    } else if (field->number == kNodeAttribute) {
      auto value = read_constant_attribute(reader, field->value, field->end);
      if (!value) return std::nullopt;
      if (*value) node.scalar = *value;
    }
  }
  if (node.op_type != "Constant") node.scalar.reset();
  return node;
}

// The graph's nodes by the values they give, and its integer constants.
class Graph {
 public:
  void add_node(Node node) {
    if (nodes_.size() >= kMostNodes) return;
    for (const std::string& output : node.outputs) {
      if (!output.empty()) producers_.try_emplace(output, nodes_.size());
    }
    if (node.scalar && node.outputs.size() == 1) constants_[node.outputs.front()] = *node.scalar;
    nodes_.push_back(std::move(node));
  }
  void add_constant(const std::string& name, std::int64_t value) { constants_[name] = value; }

  // How many tokens a table of `rows` positions takes: all of them when
  // the lookup's row is the token's place in the text (from 0, as BERT's
  // exports count), fewer when it is RoBERTa's count of the tokens that
  // are not padding (from 1) plus padding_idx, as the exports of that
  // family (roberta, xlm-roberta, camembert, mpnet) compute it: with its
  // 514 rows, padding_idx 1 leaves 512.
  std::uint64_t tokens_fitting(const std::string& table, std::uint64_t rows) const {
    std::uint64_t fitting = rows;
    for (const Node& node : nodes_) {
      if (node.op_type != "Gather" || node.inputs.size() < 2 || node.inputs[0] != table) continue;
      auto added = added_to_count(node.inputs[1], 0);
      // The last of n tokens looks up row n + added; a count taken down
      // (added below 0) still fits every row.
      if (!added || *added < 0 || static_cast<std::uint64_t>(*added) + 1 >= rows) continue;
      fitting = std::min(fitting, rows - 1 - static_cast<std::uint64_t>(*added));
    }
    return fitting;
  }

 private:
  // When `value` is a running count along the text (CumSum), masked, cast
  // or reshaped, with constants added: the sum of those constants.
  std::optional<std::int64_t> added_to_count(const std::string& value, int depth) const {
    if (depth > kDeepestTrace) return std::nullopt;
    auto producer = producers_.find(value);
    if (producer == producers_.end()) return std::nullopt;
    const Node& node = nodes_[producer->second];
    if (node.inputs.empty()) return std::nullopt;
    const std::string& op = node.op_type;
    if (op == "CumSum") return 0;
    if (op == "Cast" || op == "Identity" || op == "Unsqueeze" || op == "Squeeze" ||
        op == "Reshape" || op == "Expand") {
      return added_to_count(node.inputs[0], depth + 1);
    }
    if (node.inputs.size() != 2) return std::nullopt;
    if (op == "Add") {
      for (std::size_t side = 0; side < 2; ++side) {
        auto constant = constants_.find(node.inputs[1 - side]);
        if (constant == constants_.end()) continue;
        auto added = added_to_count(node.inputs[side], depth + 1);
        std::int64_t sum = 0;
        if (added && !__builtin_add_overflow(*added, constant->second, &sum)) return sum;
      }
      return std::nullopt;
    }
    // The count times the mask of the tokens counted, which is 0 or 1.
    if (op == "Mul") {
      for (std::size_t side = 0; side < 2; ++side) {
        if (constants_.contains(node.inputs[1 - side])) continue;
        if (auto added = added_to_count(node.inputs[side], depth + 1)) return added;
      }
    }
    return std::nullopt;
  }

  std::vector<Node> nodes_;
  std::unordered_map<std::string, std::size_t> producers_;
  std::unordered_map<std::string, std::int64_t> constants_;
};

// BERT-style exports' names of the table, and the same with "_quantized"
// after them, as onnxruntime's dynamic quantization stores it as bytes.
bool is_position_table(std::string_view name) {
  if (name.ends_with("_quantized")) name.remove_suffix(std::string_view("_quantized").size());
  return name.ends_with("position_embeddings") || name.ends_with("position_embeddings.weight");
}

}  // namespace

std::optional<std::size_t> model_positions(const std::filesystem::path& model_file) {
  auto file = syncsafe::open_retrying(model_file);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  Reader reader(*file, *size);
  Graph graph;
  std::vector<std::pair<std::string, std::uint64_t>> tables;
  std::optional<std::uint64_t> ids;
  std::uint64_t at = 0;
  while (at < reader.size()) {
    auto field = next_field(reader, at, reader.size());
    if (!field) return std::nullopt;
    if (field->number != kModelGraph || field->wire != kLengthDelimited) continue;
    for (std::uint64_t in = field->value; in < field->end;) {
      auto member = next_field(reader, in, field->end);
      if (!member) return std::nullopt;
      if (member->wire != kLengthDelimited) continue;
      if (member->number == kGraphNode) {
        // A node that does not read only leaves its values untraced.
        if (auto node = read_node(reader, member->value, member->end)) {
          graph.add_node(std::move(*node));
        }
        continue;
      }
      if (member->number != kGraphInitializer) continue;
      auto tensor = read_tensor(reader, member->value, member->end);
      if (!tensor) return std::nullopt;
      const std::string_view name = tensor->name;
      if (tensor->scalar) graph.add_constant(tensor->name, *tensor->scalar);
      if (is_position_table(name) && tensor->dims.size() == 2) {
        tables.emplace_back(tensor->name, tensor->dims[0]);
      } else if (name.ends_with("position_ids") && !tensor->dims.empty()) {
        ids = ids ? std::min(*ids, tensor->dims.back()) : tensor->dims.back();
      }
    }
  }
  std::optional<std::uint64_t> table;
  for (const auto& [name, rows] : tables) {
    const std::uint64_t fitting = graph.tokens_fitting(name, rows);
    table = table ? std::min(*table, fitting) : fitting;
  }
  if (!table || *table == 0) return std::nullopt;
  return static_cast<std::size_t>(ids && *ids > 0 ? std::min(*table, *ids) : *table);
}

}  // namespace tamsu::embeddings::detail
