/*
 * Holds the parser-independent half of the JSON reader: the kind queries and accessors of
 * JsonNode, and the ValueReader and ObjectReader binders that turn a parsed tree into typed
 * values. A ValueReader holds a pointer to a node, the BindingRules, and the path of that node,
 * which starts at "$" and grows by ".name" and "[i]". Every child reader extends that path, so
 * each error names the exact place. An ObjectReader matches an object's members against a declared
 * list of names once, in its constructor, applying the duplicate, unknown and missing rules; its
 * getters then look up declared names only. Readers keep pointers into the tree, so the tree must
 * outlive every reader made from it.
 */
#include "Vorn.Platform/Json/JsonDocument.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "Vorn.Platform/Errors.h"

// The parser-independent half of the reader: the tree's accessors and the binders. The
// parse itself lives beside the parser it uses.

namespace Vorn::Platform::Json {

namespace {

// Shared prefix of the type errors, e.g. "The JSON value at '$.size'".
std::string ValueAt(std::string_view path) {
  return "The JSON value at '" + std::string(path) + "'";
}

// Example: path "$.size" and "an integer" give "The JSON value at '$.size' is not an integer."
[[noreturn]] void ThrowNotA(std::string_view path, std::string_view what) {
  throw JsonException(ValueAt(path) + " is not " + std::string(what) + ".");
}

// Example: "$" and "size" give "$.size".
std::string MemberPath(std::string_view objectPath, std::string_view name) {
  std::string path(objectPath);
  path += '.';
  path += name;
  return path;
}

// Example: "$.files" and 2 give "$.files[2]".
std::string ElementPath(std::string_view arrayPath, std::size_t index) {
  return std::string(arrayPath) + "[" + std::to_string(index) + "]";
}

// Members in document order with their repeats resolved: refused, or kept at the first
// position with the last value. Hashing keeps a large object linear rather than quadratic.
std::vector<const JsonMember*> ResolveMembers(std::span<const JsonMember> members,
                                              DuplicateMembers duplicates, std::string_view path) {
  std::vector<const JsonMember*> result;
  result.reserve(members.size());
  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(members.size());
  for (const JsonMember& member : members) {
    // emplace inserts only a new name; either way it->second is the position where that name first
    // appeared. The keys view member.name inside `members`, which outlives the map.
    auto [it, added] = positions.emplace(member.name, result.size());
    if (added) {
      result.push_back(&member);
    } else if (duplicates == DuplicateMembers::Refuse) {
      throw JsonException("The JSON member '" + MemberPath(path, member.name) + "' is repeated.");
    } else {
      // Example: members a=1, b=2, a=3 resolve to [a=3, b=2].
      result[it->second] = &member;
    }
  }
  return result;
}

// Searches depth-first in document order and stops at the first repeat, writing its path into
// `found`. Within one object, a repeated name is reported before any later value is searched. The
// recursion is as deep as the tree's nesting.
bool FindDuplicate(const JsonNode& node, const std::string& path, std::string& found) {
  if (node.IsArray()) {
    const auto elements = node.Elements();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (FindDuplicate(elements[i], ElementPath(path, i), found)) return true;
    }
  } else if (node.IsObject()) {
    // A fresh set for each object, so the same name in sibling or nested objects is never a
    // repeat.
    std::unordered_set<std::string_view> names;
    for (const JsonMember& member : node.Members()) {
      if (!names.insert(member.name).second) {
        found = MemberPath(path, member.name);
        return true;
      }
      if (FindDuplicate(member.value, MemberPath(path, member.name), found)) return true;
    }
  }
  return false;
}

template <typename T>
T IntegerWithin(const JsonNode& node, std::string_view path, std::string_view width) {
  if (!node.IsInteger()) ThrowNotA(path, "an integer");
  // An integer node that does not fit 64 bits signed holds a value above INT64_MAX.
  const auto value = node.TryGetInt64();
  // A node kept as unsigned yields no int64 and so falls into the same "does not fit" error. So
  // does 3000000000 read as Int32, being above 2147483647.
  if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) {
    throw JsonException("The JSON integer at '" + std::string(path) + "' does not fit in " +
                        std::string(width) + ".");
  }
  return static_cast<T>(*value);
}

// The string form of every element of an array or member of an object; absent when the
// value itself is null.
template <typename Result, typename Items, typename Convert>
std::optional<Result> ConvertEach(std::optional<Items> items, Convert convert) {
  // A null value passes through as nullopt. Each item becomes whatever `convert` returns, so a
  // non-string element throws with its own path.
  if (!items) return std::nullopt;
  Result result;
  result.reserve(items->size());
  for (auto& item : *items) result.push_back(convert(item));
  return result;
}

}  // namespace

// --- JsonNode ---------------------------------------------------------------------------

JsonKind JsonNode::Kind() const noexcept {
  // The result follows the order of value_'s alternatives. Indices 2 and 3 both report Integer,
  // and every index past 6 reports Object.
  switch (value_.index()) {
    case 0:
      return JsonKind::Null;
    case 1:
      return JsonKind::Bool;
    case 2:
    case 3:
      return JsonKind::Integer;
    case 4:
      return JsonKind::Floating;
    case 5:
      return JsonKind::String;
    case 6:
      return JsonKind::Array;
    default:
      return JsonKind::Object;
  }
}

// Only the signed alternative answers, so an integer stored as unsigned gives nullopt.
std::optional<std::int64_t> JsonNode::TryGetInt64() const noexcept {
  if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
  // The parser stores only values above INT64_MAX as unsigned.
  return std::nullopt;
}

// Out-of-range values give nullopt instead of wrapping. Example: 2147483648 gives nullopt.
std::optional<std::int32_t> JsonNode::TryGetInt32() const noexcept {
  const auto value = TryGetInt64();
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

bool JsonNode::GetBool() const {
  if (const auto* value = std::get_if<bool>(&value_)) return *value;
  throw JsonException("The JSON value is not a boolean.");
}

double JsonNode::GetDouble() const {
  if (const auto* value = std::get_if<double>(&value_)) return *value;
  // Both integer alternatives convert, so an integer node reads as a double. Magnitudes above 2^53
  // may be rounded.
  if (const auto* value = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*value);
  if (const auto* value = std::get_if<std::uint64_t>(&value_)) return static_cast<double>(*value);
  throw JsonException("The JSON value is not a number.");
}

const std::string& JsonNode::GetString() const {
  if (const auto* value = std::get_if<std::string>(&value_)) return *value;
  throw JsonException("The JSON value is not a string.");
}

// The span views the node's own vector, so it is valid only while the node lives.
std::span<const JsonNode> JsonNode::Elements() const {
  if (const auto* value = std::get_if<std::vector<JsonNode>>(&value_)) return *value;
  throw JsonException("The JSON value is not an array.");
}

std::span<const JsonMember> JsonNode::Members() const {
  if (const auto* value = std::get_if<std::vector<JsonMember>>(&value_)) return *value;
  throw JsonException("The JSON value is not an object.");
}

// Scans backwards, so among repeated names the last one wins, the same choice as ResolveMembers
// and ObjectReader. A non-object throws through Members; an absent name gives nullptr.
const JsonNode* JsonNode::Find(std::string_view name) const {
  const auto members = Members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

JsonDocument JsonDocument::Parse(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed as chars without a copy, and the string_view overload does the parse.
  return Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> FindDuplicateMember(const JsonNode& root) {
  std::string found;
  // Returns the path of the first repeat found, e.g. "$.a[0].b", or nullopt when no object repeats
  // a name.
  if (FindDuplicate(root, "$", found)) return found;
  return std::nullopt;
}

// --- ValueReader ------------------------------------------------------------------------

ValueReader::ValueReader(const JsonNode& node, BindingRules rules, std::string path)
    : node_(&node), rules_(rules), path_(std::move(path)) {}

std::optional<std::string> ValueReader::String() const {
  // Null and a missing string are both nullopt here. Any other non-string kind throws with the
  // path.
  if (node_->IsNull()) return std::nullopt;
  if (!node_->IsString()) ThrowNotA(path_, "a string");
  return node_->GetString();
}

std::int32_t ValueReader::Int32() const {
  // Has no null case: a null node throws "is not an integer"; NullableInt32 is the form that
  // accepts null.
  return IntegerWithin<std::int32_t>(*node_, path_, "32 bits");
}

std::int64_t ValueReader::Int64() const {
  return IntegerWithin<std::int64_t>(*node_, path_, "64 bits");
}

bool ValueReader::Bool() const {
  // A null node throws here as well.
  if (!node_->IsBool()) ThrowNotA(path_, "a boolean");
  return node_->GetBool();
}

std::optional<std::int32_t> ValueReader::NullableInt32() const {
  if (node_->IsNull()) return std::nullopt;
  return Int32();
}

std::optional<std::int64_t> ValueReader::NullableInt64() const {
  if (node_->IsNull()) return std::nullopt;
  return Int64();
}

std::optional<std::vector<ValueReader>> ValueReader::Array() const {
  if (node_->IsNull()) return std::nullopt;
  if (!node_->IsArray()) ThrowNotA(path_, "an array");
  const auto elements = node_->Elements();
  std::vector<ValueReader> result;
  result.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // Each element reader gets the same rules and the path extended by "[i]".
    result.emplace_back(elements[i], rules_, ElementPath(path_, i));
  }
  return result;
}

std::optional<TextList> ValueReader::StringArray() const {
  return ConvertEach<TextList>(Array(), [](ValueReader& element) { return element.String(); });
}

std::optional<ValueMap> ValueReader::Map() const {
  if (node_->IsNull()) return std::nullopt;
  if (!node_->IsObject()) ThrowNotA(path_, "an object");
  ValueMap result;
  // Repeats are resolved by the rules first: under Refuse a repeated name throws, otherwise it
  // keeps its first position with the last value. The unknown and missing rules do not apply,
  // since a map declares no names.
  for (const JsonMember* member : ResolveMembers(node_->Members(), rules_.duplicates, path_)) {
    result.emplace_back(member->name,
                        ValueReader(member->value, rules_, MemberPath(path_, member->name)));
  }
  return result;
}

std::optional<TextMap> ValueReader::StringMap() const {
  return ConvertEach<TextMap>(Map(), [](std::pair<std::string, ValueReader>& entry) {
    return std::pair(std::move(entry.first), entry.second.String());
  });
}

std::optional<ObjectReader> ValueReader::Object(
    std::initializer_list<std::string_view> declared) const {
  if (node_->IsNull()) return std::nullopt;
  // Any kind other than null and object throws from ObjectReader's constructor.
  return ObjectReader(*this, declared);
}

// --- ObjectReader -----------------------------------------------------------------------

ObjectReader::ObjectReader(const ValueReader& object,
                           std::initializer_list<std::string_view> declared)
    : rules_(object.Rules()), path_(object.Path()) {
  // Checked before Members, so the error carries the path instead of Members' generic message.
  if (!object.Node().IsObject()) ThrowNotA(path_, "an object");
  bound_.reserve(declared.size());
  for (std::string_view name : declared) bound_.push_back({std::string(name), nullptr});

  const auto members = object.Node().Members();
  if (rules_.duplicates == DuplicateMembers::Refuse) {
    // Called only for its throw, and the result is discarded. Under the other rule the loop below
    // settles repeats itself.
    ResolveMembers(members, DuplicateMembers::Refuse, path_);
  }
  for (const JsonMember& member : members) {
    // Each member is looked up linearly among the declared names, so the cost is members times
    // declared names.
    const auto it = std::find_if(bound_.begin(), bound_.end(),
                                 [&](const Bound& b) { return b.name == member.name; });
    if (it != bound_.end()) {
      it->value = &member.value;  // a later repeat replaces an earlier one: the last wins
    } else if (rules_.unknownMembers == UnknownMembers::Refuse) {
      throw JsonException("The JSON member '" + MemberPath(path_, member.name) +
                          "' is not declared.");
    }
  }
  // Runs after every member is bound. A member present as null counts as present, because its
  // pointer names the null node.
  if (rules_.missingMembers == MissingMembers::Refuse) {
    for (const Bound& b : bound_) {
      if (b.value == nullptr) {
        throw JsonException("The JSON member '" + MemberPath(path_, b.name) + "' is missing.");
      }
    }
  }
}

const ObjectReader::Bound& ObjectReader::Find(std::string_view name) const {
  const auto it =
      std::find_if(bound_.begin(), bound_.end(), [&](const Bound& b) { return b.name == name; });
  // Reading a name that was never declared is an error of the calling code, hence
  // InvalidOperationException instead of JsonException.
  if (it == bound_.end()) {
    throw InvalidOperationException("The JSON member '" + MemberPath(path_, name) +
                                    "' is read but not declared.");
  }
  return *it;
}

std::optional<ValueReader> ObjectReader::Member(std::string_view name) const {
  const Bound& b = Find(name);
  // nullopt means the member was absent from the document. A null value still gives a reader over
  // the null node.
  if (b.value == nullptr) return std::nullopt;
  return ValueReader(*b.value, rules_, MemberPath(path_, name));
}

ValueReader ObjectReader::Required(std::string_view name) const {
  auto value = Member(name);
  // An absent member throws here even when missingMembers does not refuse.
  if (!value) {
    throw JsonException("The JSON member '" + MemberPath(path_, name) + "' is missing.");
  }
  return std::move(*value);
}

std::optional<std::string> ObjectReader::String(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->String() : std::nullopt;
}

std::int32_t ObjectReader::Int32(std::string_view name) const {
  const auto value = Member(name);
  // An absent member reads as 0 (Int64 too, and Bool as false), but a present null throws through
  // ValueReader.
  return value ? value->Int32() : 0;
}

std::int64_t ObjectReader::Int64(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->Int64() : 0;
}

bool ObjectReader::Bool(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->Bool() : false;
}

std::optional<std::int32_t> ObjectReader::NullableInt32(std::string_view name) const {
  const auto value = Member(name);
  // An absent member and a null value both give nullopt.
  return value ? value->NullableInt32() : std::nullopt;
}

std::optional<std::int64_t> ObjectReader::NullableInt64(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->NullableInt64() : std::nullopt;
}

std::optional<std::vector<ValueReader>> ObjectReader::Array(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->Array() : std::nullopt;
}

std::optional<TextList> ObjectReader::StringArray(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->StringArray() : std::nullopt;
}

std::optional<ValueMap> ObjectReader::Map(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->Map() : std::nullopt;
}

std::optional<TextMap> ObjectReader::StringMap(std::string_view name) const {
  const auto value = Member(name);
  return value ? value->StringMap() : std::nullopt;
}

std::optional<ObjectReader> ObjectReader::Object(
    std::string_view name, std::initializer_list<std::string_view> declared) const {
  const auto value = Member(name);
  // Absent or null give nullopt; any other non-object throws.
  return value ? value->Object(declared) : std::nullopt;
}

}  // namespace Vorn::Platform::Json
