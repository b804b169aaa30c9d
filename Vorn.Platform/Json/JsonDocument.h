#pragma once

// The JSON reader. `JsonDocument::Parse` accepts strict JSON only (one value, no comments,
// no trailing commas, UTF-8 without byte-order mark, no lone surrogates, at most 64 levels
// of nesting) and turns it at once into a read-only tree of our own, so that nothing above
// this layer sees the parser underneath.
//
// Binders read that tree through `ValueReader` and `ObjectReader`, which apply one
// document's `BindingRules` and fail with JsonException naming the member by its path
// ("$.files[2].size"). Callers catch JsonException and throw their own document message.
//
// Every node, reader and span handed out points into the document's tree: keep the
// `JsonDocument` alive while they are in use. Keep an optional list or map in a local before
// iterating it: `for (auto& e : *reader.Array())` would walk a destroyed temporary.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Vorn::Platform::Json {

enum class JsonKind { Null, Bool, Integer, Floating, String, Array, Object };

struct JsonMember;

// One value of a parsed document. Numbers keep the form of their token: "1", "-0" and
// "18446744073709551615" are integers; "1.0", "1e3" and "-0.0" are floating, never integers.
class JsonNode {
 public:
  JsonNode() noexcept = default;  // null

  JsonKind Kind() const noexcept;
  bool IsNull() const noexcept { return Kind() == JsonKind::Null; }
  bool IsBool() const noexcept { return Kind() == JsonKind::Bool; }
  bool IsInteger() const noexcept { return Kind() == JsonKind::Integer; }
  bool IsNumber() const noexcept { return IsInteger() || Kind() == JsonKind::Floating; }
  bool IsString() const noexcept { return Kind() == JsonKind::String; }
  bool IsArray() const noexcept { return Kind() == JsonKind::Array; }
  bool IsObject() const noexcept { return Kind() == JsonKind::Object; }

  // An integer token within the width; absent for every other value (1.0, 1e3, "1", null).
  std::optional<std::int64_t> TryGetInt64() const noexcept;
  std::optional<std::int32_t> TryGetInt32() const noexcept;

  // These throw JsonException when the node is of another kind.
  bool GetBool() const;
  double GetDouble() const;                     // any number
  const std::string& GetString() const;         // unescaped UTF-8; may hold NUL characters
  std::span<const JsonNode> Elements() const;   // an array's elements
  std::span<const JsonMember> Members() const;  // an object's members, in document order,
                                                // repeated names included
  // Free-form lookup in an object: the LAST member of that name (names compared exactly,
  // after unescaping), so that a repeated name reads as its last value; nullptr when the
  // object has none.
  const JsonNode* Find(std::string_view name) const;

 private:
  friend struct JsonTreeBuilder;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::vector<JsonNode>, std::vector<JsonMember>>
      value_;
};

struct JsonMember {
  std::string name;  // unescaped
  JsonNode value;
};

class JsonDocument {
 public:
  static constexpr int MaxDepth = 64;

  // Throws JsonException when the bytes are not one strict JSON value.
  static JsonDocument Parse(std::string_view bytes);
  static JsonDocument Parse(std::span<const std::uint8_t> bytes);

  const JsonNode& Root() const noexcept { return *root_; }

 private:
  friend struct JsonTreeBuilder;
  explicit JsonDocument(std::unique_ptr<JsonNode> root) noexcept : root_(std::move(root)) {}
  // Held by pointer so that nodes keep their addresses when the document moves.
  std::unique_ptr<JsonNode> root_;
};

// The path of the first member, in document order at any depth, whose name repeats an
// earlier member of the same object (compared exactly, after unescaping); absent when no
// object of the tree repeats a name. Data maps count as objects like any other.
std::optional<std::string> FindDuplicateMember(const JsonNode& root);

// How one document binds to its records.
enum class DuplicateMembers { Refuse, LastWins };
enum class UnknownMembers { Refuse, Ignore };
enum class MissingMembers { Refuse, Default };  // Default: absent, 0 or false

struct BindingRules {
  DuplicateMembers duplicates = DuplicateMembers::LastWins;
  UnknownMembers unknownMembers = UnknownMembers::Ignore;
  MissingMembers missingMembers = MissingMembers::Default;

  bool operator==(const BindingRules&) const = default;

  // Every declared member required, nothing undeclared, no name twice in any object.
  static constexpr BindingRules Strict() {
    return {DuplicateMembers::Refuse, UnknownMembers::Refuse, MissingMembers::Refuse};
  }
  // Undeclared members skipped, a missing member read as its default, the last of a
  // repeated name winning.
  static constexpr BindingRules Lenient() { return {}; }
};

class ValueReader;
class ObjectReader;

// A list of texts, and a map from text to text in document order; JSON null binds as an
// absent element or value.
using TextList = std::vector<std::optional<std::string>>;
using TextMap = std::vector<std::pair<std::string, std::optional<std::string>>>;
// A data map: member names are data (any name binds), values are read one by one.
using ValueMap = std::vector<std::pair<std::string, ValueReader>>;

// One value of a document under the document's binding rules.
//
// Text, lists, maps and objects bind from null as absent; numbers and booleans never bind
// from null (use the Nullable reads where the record holds an optional number). Integers bind
// only from JSON integer tokens within their width: "1.0", "1e3" and "1" in quotes fail.
// Maps apply the duplicate rule to their names: refused, or the first position with the last
// value.
class ValueReader {
 public:
  ValueReader(const JsonNode& node, BindingRules rules, std::string path = "$");

  const JsonNode& Node() const noexcept { return *node_; }
  const std::string& Path() const noexcept { return path_; }
  BindingRules Rules() const noexcept { return rules_; }
  bool IsNull() const noexcept { return node_->IsNull(); }

  std::optional<std::string> String() const;
  std::int32_t Int32() const;
  std::int64_t Int64() const;
  bool Bool() const;
  std::optional<std::int32_t> NullableInt32() const;
  std::optional<std::int64_t> NullableInt64() const;

  std::optional<std::vector<ValueReader>> Array() const;
  std::optional<TextList> StringArray() const;
  std::optional<ValueMap> Map() const;
  std::optional<TextMap> StringMap() const;
  // `declared` lists the record's member names (see ObjectReader).
  std::optional<ObjectReader> Object(std::initializer_list<std::string_view> declared) const;

 private:
  const JsonNode* node_;
  BindingRules rules_;
  std::string path_;
};

// An object bound to a record's declared member names. The constructor applies the rules
// at once, before any member is read: an undeclared member (when refused), a repeated name
// (when refused) or a missing declared member (when refused) fails there. Under LastWins a
// repeated declared member binds to its last occurrence.
class ObjectReader {
 public:
  // Throws JsonException when the value is not an object (null included).
  ObjectReader(const ValueReader& object, std::initializer_list<std::string_view> declared);

  const std::string& Path() const noexcept { return path_; }

  // The member's value; absent when the document leaves it out. Asking for a name that was
  // not declared is a binder fault: InvalidOperationException.
  std::optional<ValueReader> Member(std::string_view name) const;
  // The member's value; a missing member fails whatever the rules.
  ValueReader Required(std::string_view name) const;

  // Typed reads of one member (the ValueReader reads of the same names). A missing member
  // reads as its default: absent, 0 or false.
  std::optional<std::string> String(std::string_view name) const;
  std::int32_t Int32(std::string_view name) const;
  std::int64_t Int64(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::optional<std::int32_t> NullableInt32(std::string_view name) const;
  std::optional<std::int64_t> NullableInt64(std::string_view name) const;
  std::optional<std::vector<ValueReader>> Array(std::string_view name) const;
  std::optional<TextList> StringArray(std::string_view name) const;
  std::optional<ValueMap> Map(std::string_view name) const;
  std::optional<TextMap> StringMap(std::string_view name) const;
  std::optional<ObjectReader> Object(std::string_view name,
                                     std::initializer_list<std::string_view> declared) const;

 private:
  struct Bound {
    std::string name;
    const JsonNode* value;
  };
  const Bound& Find(std::string_view name) const;

  BindingRules rules_;
  std::string path_;
  std::vector<Bound> bound_;
};

}  // namespace Vorn::Platform::Json
