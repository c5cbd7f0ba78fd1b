// The strict JSON layer: the value tree, the writer and the reader that every
// stored record of a session folder goes through. The bytes written, what the
// reader accepts and the texts of its errors are part of the file formats:
// other programs read the same folders and users see the messages.
//
// Writing and reading a record is a pair of short functions over `Writer`
// and `Reader`:
//
//   struct Link { std::string provider; std::optional<std::string> note; };
//
//   enum LinkField : size_t { kProvider, kNote };
//   constexpr json::Field kLinkFields[] = {{"provider"}, {"note", json::Presence::Optional}};
//   constexpr json::RecordSpec kLinkSpec{"Link", kLinkFields};
//
//   void write_link(json::Writer& w, const Link& link) {
//     w.begin_object();
//     w.member("provider", link.provider);
//     w.member("note", link.note);             // null when absent
//     w.end_object();
//   }
//
//   void read_link(json::Reader& r, Link& link) {
//     r.read_record(kLinkSpec, [&](size_t field) {
//       switch (field) {
//         case kProvider: link.provider = r.read_string(); break;
//         case kNote: link.note = r.read_optional([&] { return r.read_string(); }); break;
//       }
//     });
//   }
//
//   auto bytes = json::write_json_pretty(link, write_link);
//   auto back = json::read_json_record<Link>(*bytes, read_link);
//
// The reader keeps the first error and turns every later read into a no-op
// returning a default, so a record reader needs no error plumbing of its own;
// `read_json_record` hands the error back. A record that keeps the members it
// does not know passes its `other_members` map to `read_record` and splices
// it back with `Writer::write_other_members` at its fixed place.
// Reading and writing keep no shared state: any number may run on any threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tamsu::json {

// A reader or writer failure. `line` counts from 1; a line of 0 means the
// error has no position (errors of the writer, and of reading a value tree).
struct JsonError {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;

  // "message", or "message at line L column C".
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using Result = std::expected<T, JsonError>;

// A JSON value. Numbers keep the form they were read in: an unsigned integer,
// a negative integer, or a finite float. Objects keep their members in
// ascending byte order of the keys, one value per key.
class JsonValue {
 public:
  using List = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, List, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool value) : data_(value) {}
  // A non-negative signed integer is held as unsigned, as the reader would
  // read its text.
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T value) {
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) {
        data_ = static_cast<int64_t>(value);
        return;
      }
    }
    data_ = static_cast<uint64_t>(value);
  }
  // A float that is not finite cannot be held and becomes null.
  JsonValue(double value);
  // Held as its 64-bit widening.
  JsonValue(float value) : JsonValue(static_cast<double>(value)) {}
  JsonValue(std::string value) : data_(std::move(value)) {}
  JsonValue(std::string_view value) : data_(std::string(value)) {}
  JsonValue(const char* value) : data_(std::string(value)) {}
  JsonValue(List value) : data_(std::move(value)) {}
  JsonValue(Object value) : data_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  std::optional<bool> as_bool() const;
  // The integer when the value is an integer that fits.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  // Any number, integers converted to the nearest float.
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  std::string* as_string() { return std::get_if<std::string>(&data_); }
  const List* as_list() const { return std::get_if<List>(&data_); }
  List* as_list() { return std::get_if<List>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // The member of an object, or null when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue&) const = default;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, List, Object> data_;
};

// ---------------------------------------------------------------- writing

enum class Layout : uint8_t {
  // Two-space indent, one member or element per line, no final line feed.
  Pretty,
  // No white space at all, on one line.
  Compact,
};

struct WriterOptions {
  Layout layout = Layout::Pretty;
  // Value trees and event payloads hold a 32-bit float as its 64-bit widening
  // (0.7f is written 0.699999988079071); stored records write its own
  // shortest form (0.7).
  bool widen_f32 = false;
  // Bytes reserved up front. Large documents whose size is roughly known
  // (a transcript rewritten in place) save the copies of growing the buffer.
  size_t capacity_hint = 128;
  // For a writer of secrets: when the buffer must grow, its bytes move into
  // a block twice the size and the old block is overwritten before it goes
  // (a growing string lets go of a block that still holds what was written).
  // An error's document is overwritten as well.
  bool wipe_on_growth = false;
};

// Builds a document member by member into one growing buffer. Calls must
// nest properly (every begin has its end, a key precedes each member value).
class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  void begin_object();
  void end_object();
  void begin_list();
  void end_list();
  void key(std::string_view name);

  void write_null();
  void write_bool(bool value);
  void write_u32(uint32_t value) { write_u64(value); }
  void write_u64(uint64_t value);
  void write_i64(int64_t value);
  // Shortest digits of the 32-bit value; plain notation for decimal exponents
  // -6..12 (or the 64-bit form when `widen_f32` is set). Not finite: null.
  void write_f32(float value);
  // Shortest digits; plain notation for decimal exponents -5..15.
  void write_f64(double value);
  // Text that is not UTF-8 is written with U+FFFD for each ill-formed part
  // (keys too), so the document always reads back.
  void write_string(std::string_view text);
  // A path member: its bytes must be valid UTF-8, or the document fails with
  // "path contains invalid UTF-8 characters".
  void write_path(std::string_view path_bytes);
  // Objects in ascending key order at every depth.
  void write_value(const JsonValue& value);
  // A record's unknown members, written as its own members at this place.
  void write_other_members(const JsonValue::Object& members);
  // Ends one record of a JSON-lines buffer; the next record may follow.
  void end_line();

  // Typed shorthands, so record writers read like their member lists.
  void write(bool value) { write_bool(value); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void write(T value) {
    if constexpr (std::is_signed_v<T>) {
      write_i64(value);
    } else {
      write_u64(value);
    }
  }
  void write(float value) { write_f32(value); }
  void write(double value) { write_f64(value); }
  void write(std::string_view text) { write_string(text); }
  void write(const std::string& text) { write_string(text); }
  void write(const char* text) { write_string(text); }
  void write(const JsonValue& value) { write_value(value); }
  template <class T>
  void write(const std::optional<T>& value) {
    if (value) {
      write(*value);
    } else {
      write_null();
    }
  }
  template <class T>
  void member(std::string_view name, const T& value) {
    key(name);
    write(value);
  }
  // A list whose elements `write_item(writer, item)` writes.
  template <class Range, class Fn>
  void write_list(const Range& items, Fn&& write_item) {
    begin_list();
    for (const auto& item : items) write_item(*this, item);
    end_list();
  }

  // The document's bytes, or the first writer error.
  [[nodiscard]] Result<std::string> finish() &&;

 private:
  void before_value();
  void separate();
  // Makes room for `extra` more bytes, under `wipe_on_growth`'s rule.
  void room(size_t extra);

  WriterOptions options_;
  std::string out_;
  // One entry per open container: whether it has an element yet.
  std::vector<uint8_t> open_;
  bool after_key_ = false;
  std::optional<JsonError> error_;
};

// The shortest round-trip forms, for messages and tests.
std::string format_f32(float value);
std::string format_f64(double value);
// A text in double quotes with the escapes of a debugging display (\", \\,
// \n, \r, \t, \0, \u{1b} for other control characters).
std::string quote_for_message(std::string_view text);
// A value as messages name what they found: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"" (quoted as above),
// "sequence" or "map".
std::string describe_for_message(const JsonValue& value);

// Appends `text` as a JSON string with the writers' escapes.
void append_json_string(std::string& out, std::string_view text);

std::string write_json_pretty(const JsonValue& value);
std::string write_json_compact(const JsonValue& value);

// `write(writer, record)` writes the record.
template <class T, class Fn>
[[nodiscard]] Result<std::string> write_json(const T& record, Fn&& write, WriterOptions options) {
  Writer writer(options);
  write(writer, record);
  return std::move(writer).finish();
}
template <class T, class Fn>
[[nodiscard]] Result<std::string> write_json_pretty(const T& record, Fn&& write) {
  return write_json(record, write, WriterOptions{Layout::Pretty, false});
}
template <class T, class Fn>
[[nodiscard]] Result<std::string> write_json_compact(const T& record, Fn&& write) {
  return write_json(record, write, WriterOptions{Layout::Compact, false});
}

// ---------------------------------------------------------------- reading

// How a declared member may be left out.
enum class Presence : uint8_t {
  // Missing from an object: "missing field `x`".
  Required,
  // Missing from an object: absent. Still needs its place in the list form.
  Optional,
  // Missing from an object or from the end of the list form: the record
  // keeps the default it started with.
  Defaulted,
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// A record's name (for "struct Name" in messages) and its declared members in
// declaration order; at most 64, as the reader tracks them in one 64-bit
// mask. Specs are constants built from arrays, so the limit is checked while
// compiling.
struct RecordSpec {
  static constexpr size_t kMaxFields = 64;

  template <size_t N>
  consteval RecordSpec(std::string_view record_name, const Field (&record_fields)[N],
                       std::string_view record_kind = "struct")
      : name(record_name), fields(record_fields), kind(record_kind) {
    static_assert(N <= kMaxFields, "a record spec holds at most 64 members");
  }
  // A record without members of its own (a variant that is its tag alone).
  consteval RecordSpec(std::string_view record_name, std::string_view record_kind)
      : name(record_name), kind(record_kind) {}

  std::string_view name;
  std::span<const Field> fields;
  // "struct", or "struct variant" for the members of a tagged record's variant.
  std::string_view kind = "struct";
};

// One variant of a tagged record: its name on the wire and its members, whose
// spec is named "Record::Variant" with the kind "struct variant".
struct Variant {
  std::string_view wire_name;
  RecordSpec fields;
};

// A record with variants: one object holding the tag member, whose value
// names the variant, beside that variant's members. Variants in declaration
// order, which a nested record's variant index counts.
struct TaggedSpec {
  std::string_view name;
  std::span<const Variant> variants;
  std::string_view tag = "type";
};

struct ReaderOptions {
  // The value of a member that a record skips may nest to any depth: it is
  // checked without recursion and not counted against the nesting limit.
  // Readers of network input turn it on, so `[[[[…` can neither overflow
  // the stack nor be refused for a member nobody reads.
  bool uncounted_skips = false;
  // Reads every tagged record in two passes, as if its tag came last. A
  // record whose tag comes first (as our writers put it) is otherwise read
  // straight from the input, with the same results and messages; tests
  // compare the two.
  bool tagged_in_two_passes = false;
};

// Which declared members a record read found.
struct FieldsSeen {
  uint64_t bits = 0;
  bool has(size_t field) const { return (bits >> field) & 1u; }
};

// Reads one JSON document straight from its bytes. The first error sticks:
// every later read returns a default without looking at the input, and
// `finish` reports the error with its position.
class Reader {
 public:
  explicit Reader(std::string_view bytes, ReaderOptions options = {});
  // Reads a value tree with the rules of command arguments: no positions,
  // enumerations and over-long lists told as a value deserializer tells them.
  static Reader over_value(const JsonValue& value);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool read_bool();
  uint8_t read_u8();
  uint16_t read_u16();
  uint32_t read_u32();
  uint64_t read_u64();
  int64_t read_i64();
  // Any number; integers and wider floats go to the nearest 32-bit float.
  float read_f32();
  double read_f64();
  std::string read_string();
  // A path member: a string, told as "path string" when it is not one.
  std::string read_path();
  // Any well-formed value, for members kept without being known.
  JsonValue read_value();
  // For a reader of secrets: strings are read through a buffer of this
  // size from the start, which then never grows (a grown buffer lets go of
  // a block still holding what it read), and `wipe_copies` overwrites the
  // reader's own copies (that buffer, the text it owns): its last call.
  void reserve_strings(size_t size);
  void wipe_copies();
  // Reads a well-formed value and drops it.
  void skip_value();

  // Absent for null, else what `read()` gives.
  template <class Fn>
  auto read_optional(Fn&& read) -> std::optional<std::invoke_result_t<Fn&>> {
    if (take_null()) return std::nullopt;
    return read();
  }

  // A list: `read_element()` reads each element in turn.
  template <class Fn>
  void read_list(Fn&& read_element) {
    bool first = true;
    if (!begin_list("a sequence")) return;
    while (next_element(first)) read_element();
    end_list();
  }

  // A list of exactly `size` elements; `read_element(i)` reads element i.
  template <class Fn>
  void read_tuple(size_t size, Fn&& read_element) {
    bool first = true;
    std::string expected = tuple_expectation(size);
    if (!begin_list(expected)) return;
    for (size_t i = 0; i < size; ++i) {
      if (!next_element(first)) {
        if (ok()) fail_invalid_length(i, expected);
        break;
      }
      read_element(i);
    }
    end_list(size);
  }

  // An object read as a map: `read_member(key)` reads the member's value.
  template <class Fn>
  void read_object(Fn&& read_member) {
    bool first = true;
    if (!begin_map("a map")) return;
    std::string_view key;
    while (next_key(first, key)) {
      std::string owned(key);
      if (!take_colon()) break;
      read_member(std::string_view(owned));
    }
    end_map();
  }

  // An enumeration given as one of `spellings`, or as an object whose only
  // member is the spelling with the value null. The index of the spelling.
  // An unknown text is told as "expected `a` or `b`" for two spellings;
  // `EnumListing::OneOf` lists them as "expected one of `a`, `b`", as
  // records whose stored message says so need.
  enum class EnumListing : uint8_t { Natural, OneOf };
  size_t read_enum(std::span<const std::string_view> spellings,
                   EnumListing listing = EnumListing::Natural);

  // A record: an object whose declared members `read_field(index)` reads, in
  // whatever order they come. Members the record does not declare go into
  // `other_members` when given, else are skipped. A record without other
  // members may also be given as the list of its member values in
  // declaration order.
  template <class Fn>
  FieldsSeen read_record(const RecordSpec& spec, Fn&& read_field,
                         JsonValue::Object* other_members = nullptr) {
    RecordCursor cursor;
    if (!begin_record(spec, other_members != nullptr, cursor)) return {};
    size_t field = 0;
    while (next_field(spec, cursor, other_members, field)) read_field(field);
    end_record(spec, cursor);
    return FieldsSeen{cursor.seen};
  }

  // A tagged record, in two passes: the object (or the list form, tag
  // first) is read whole, its tag chosen and its other members buffered;
  // then `read_variant(index, fields)` reads the variant's members from the
  // buffer, usually with `read_record(fields, ...)`. A failure of that second
  // pass is placed just past the record's closing bracket. Only a record
  // nested inside another's buffered members may name its variant by index.
  // An object whose first member is the tag is read in one pass when
  // `read_variant` begins with `read_record`: its members are read where
  // they stand, as the buffer would give them, and a fault met on the way
  // is weighed as the two passes would (the record is checked again as the
  // first pass checks it, whose faults come first). `read_variant` may then
  // run for a record that turns out to fail.
  template <class Fn>
  void read_tagged(const TaggedSpec& spec, Fn&& read_variant) {
    TaggedPass pass;
    if (!begin_tagged(spec, pass)) return;
    read_variant(pass.variant, spec.variants[pass.variant].fields);
    end_tagged(pass);
  }

  bool ok() const { return !failed_; }
  // Refuses the document with a message of the record's own (it gets the
  // position where the reader stands when the enclosing value ends).
  void fail(std::string message);
  // Checks that only white space follows, then gives the first error.
  [[nodiscard]] Result<void> finish();

  // Messages for record code that checks more than the reader does.
  static std::string invalid_type_message(std::string_view found, std::string_view expected);
  static std::string invalid_value_message(std::string_view found, std::string_view expected);
  static std::string unknown_variant_message(std::string_view text,
                                             std::span<const std::string_view> spellings,
                                             EnumListing listing = EnumListing::Natural);
  // For records that refuse members they do not declare.
  static std::string unknown_field_message(std::string_view name, std::span<const Field> fields);

 private:
  struct RecordCursor {
    bool list_form = false;
    bool first = true;
    size_t position = 0;
    uint64_t seen = 0;
    // The tag of the tagged record whose members this reads straight from
    // the input: a second tag member is a duplicate.
    std::string_view tag;
  };
  struct Number;
  // The state of a tagged record between its two passes.
  struct TaggedPass {
    const TaggedSpec* spec = nullptr;
    size_t variant = 0;
    // Where the record opens and the nesting left before it.
    const char* start = nullptr;
    int depth = 0;
    // Read straight from the input (the tag came first).
    bool direct = false;
    // The first pass failed after the variant's reader began.
    bool first_pass_failed = false;
    const char* saved_begin = nullptr;
    const char* saved_cur = nullptr;
    const char* saved_end = nullptr;
    bool saved_value_mode = false;
    bool saved_buffered = false;
    bool saved_in_tagged = false;
  };

  Reader(std::string owned, bool value_mode);

  bool begin_tagged(const TaggedSpec& spec, TaggedPass& pass);
  bool first_pass(const TaggedSpec& spec, TaggedPass& pass, bool may_read_directly);
  void buffer_members(const TaggedSpec& spec, TaggedPass& pass, std::string& buffer, bool first,
                      bool tagged, const std::string_view* read_key);
  void switch_to_buffer(TaggedPass& pass, std::string& buffer);
  bool halted();
  void resume_in_two_passes();
  bool read_tag(const TaggedSpec& spec, size_t& variant);
  bool buffer_value(std::string& buffer);
  void end_tagged(TaggedPass& pass);
  void end_direct(TaggedPass& pass);
  bool skip_uncounted();
  void skip_member_value();

  int skip_ws();
  void error_at(const char* at, std::string message);
  void error_here(std::string message) { error_at(cur_, std::move(message)); }
  void error_peek(std::string message);
  void place_here();
  bool enter();
  void leave() { ++remaining_depth_; }

  bool take_null();
  bool take_colon();
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  bool parse_string(std::string& out);
  bool parse_key(std::string_view& out);
  bool parse_escape(std::string& out);
  bool decode_hex(uint16_t& out);
  bool parse_any(JsonValue* out);
  void invalid_type_here(std::string_view expected);
  // A JSON string; anything else is refused as not being `expected`.
  std::string read_text(std::string_view expected);
  void invalid_number(const Number& number, std::string_view expected);
  bool read_number(Number& out, std::string_view expected);

  bool begin_list(std::string_view expected);
  bool next_element(bool& first);
  void end_list(size_t consumed = 0);
  bool begin_map(std::string_view expected);
  bool next_key(bool& first, std::string_view& key);
  void end_map();
  void fail_invalid_length(size_t length, std::string_view expected);
  static std::string tuple_expectation(size_t size);

  bool begin_record(const RecordSpec& spec, bool keeps_others, RecordCursor& cursor);
  bool next_field(const RecordSpec& spec, RecordCursor& cursor, JsonValue::Object* others,
                  size_t& field);
  void end_record(const RecordSpec& spec, RecordCursor& cursor);
  size_t read_enum_from_value(std::span<const std::string_view> spellings, EnumListing listing);

  std::string owned_;
  const char* begin_;
  const char* cur_;
  const char* end_;
  bool value_mode_ = false;
  // Reading a tagged record's buffered members, whose text was checked.
  bool buffered_ = false;
  // Reading a tagged record's members (buffered or straight from the
  // input): over-long lists are told by the count read, and nested tagged
  // records may name a variant by index.
  bool in_tagged_ = false;
  // A tagged record read straight from the input whose members are not
  // read yet, and how many such records are open: their skipped members
  // count against the nesting limit, as the first pass counts them.
  TaggedPass* pending_ = nullptr;
  size_t direct_depth_ = 0;
  // One buffer per level of tagged records being read, kept for the next
  // record of that level; a deque, so that a new level never moves the
  // bytes an outer level is reading.
  std::deque<std::string> tagged_buffers_;
  size_t tagged_depth_ = 0;
  ReaderOptions options_;
  int remaining_depth_ = 128;
  bool failed_ = false;
  bool placed_ = false;
  const char* error_pos_ = nullptr;
  std::string error_message_;
  std::string scratch_;
};

// One optional free-form value: `null` is absent, anything else is read whole.
std::optional<JsonValue> json_read_optional_value(Reader& reader);

// Parses a whole document into a value tree.
[[nodiscard]] Result<JsonValue> parse_json(std::string_view bytes);

// Reads a whole document as one record: `read(reader, record)` fills it.
template <class T, class Fn>
[[nodiscard]] Result<T> read_json_record(std::string_view bytes, Fn&& read) {
  Reader reader(bytes);
  T record{};
  read(reader, record);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return record;
}

// The same with reader options (network input turns on uncounted skips).
template <class T, class Fn>
[[nodiscard]] Result<T> read_json_record(std::string_view bytes, ReaderOptions options, Fn&& read) {
  Reader reader(bytes, options);
  T record{};
  read(reader, record);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return record;
}

// Reads a record out of a value tree (a command's arguments).
template <class T, class Fn>
[[nodiscard]] Result<T> read_value_record(const JsonValue& value, Fn&& read) {
  Reader reader = Reader::over_value(value);
  T record{};
  read(reader, record);
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return record;
}

// A record as a value tree: its members in ascending key order, unknown
// members among them, 32-bit floats widened.
template <class T, class Fn>
[[nodiscard]] Result<JsonValue> write_json_value(const T& record, Fn&& write) {
  auto bytes = write_json(record, write, WriterOptions{Layout::Compact, true});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_json(*bytes);
}

}  // namespace tamsu::json
