#pragma once

// The JSON writer of every document the system writes. Three independent options choose the
// layout, what an absent optional value becomes, and how declared member names are spelled.
//
// Text is escaped for safe embedding, one rule for names and strings alike: characters
// outside printable ASCII and the HTML-sensitive characters " ' & < > + ` become \u escapes
// with four upper-case hex digits (a surrogate pair above U+FFFF); backslash, line feed,
// carriage return and tab use their two-character escapes. Invalid UTF-8 is written as
// U+FFFD, never passed through.
//
// Misuse (a value without a name inside an object, a name outside one, unbalanced ends, a
// second value after the first) throws InvalidOperationException.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Platform::Json {

// Indented: two spaces per level, CR LF line ends, ": " after names, no line end after the
// last brace, {} and [] when empty.
enum class Indentation { None, Indented };
// Absent optional values: left out, or written as null.
enum class NullMembers { Omit, Write };
// Declared names are PascalCase ("BytesCompleted"): CamelCase lowers the first letter,
// AsDeclared keeps it.
enum class Naming { CamelCase, AsDeclared };

struct JsonWriterOptions {
  Indentation indentation = Indentation::None;
  NullMembers nullMembers = NullMembers::Omit;
  Naming naming = Naming::CamelCase;

  bool operator==(const JsonWriterOptions&) const = default;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriterOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  void Name(std::string_view declaredName);  // converted by the naming option
  void RawName(std::string_view name);  // written exactly: map keys are data, not declared names

  void String(std::string_view value);
  void Int64(std::int64_t value);
  void Bool(bool value);
  void Null();

  // A member with its value; an absent optional is written as null or left out, per the option.
  void Member(std::string_view declaredName, std::string_view value);
  void Member(std::string_view declaredName, const std::string& value);
  void Member(std::string_view declaredName, const char* value);  // so a literal never binds to
                                                                  // bool; nullptr is absent
  void Member(std::string_view declaredName, const std::optional<std::string>& value);
  void Member(std::string_view declaredName, std::int32_t value);
  void Member(std::string_view declaredName, std::int64_t value);
  void Member(std::string_view declaredName, const std::optional<std::int64_t>& value);
  void Member(std::string_view declaredName, bool value);
  void Member(std::string_view declaredName, std::nullopt_t);  // an absent value

  // A member whose value is an object of the map's entries in its iteration order: each key
  // written exactly (keys are data), each value a string.
  template <typename StringMap>
  void StringMapMember(std::string_view declaredName, const StringMap& map) {
    Name(declaredName);
    BeginObject();
    for (const auto& [key, value] : map) {
      RawName(key);
      String(value);
    }
    EndObject();
  }

  // A member whose value is an array of one object per item; `writeMembers(item)` writes
  // the members of each.
  template <typename Items, typename WriteMembers>
  void ObjectArrayMember(std::string_view declaredName, const Items& items,
                         WriteMembers&& writeMembers) {
    Name(declaredName);
    BeginArray();
    for (const auto& item : items) {
      BeginObject();
      writeMembers(item);
      EndObject();
    }
    EndArray();
  }

  // The document written so far; throws InvalidOperationException while an object or array
  // is still open or before any value was written.
  const std::string& Output() const;

 private:
  enum class Container { Object, Array };
  struct Frame {
    Container container;
    std::size_t items = 0;
    bool namePending = false;
  };

  void BeforeValue();
  Frame& ObjectForName();
  void WriteName(std::string_view name);
  void End(Container container);
  void NewLine();
  void AbsentMember(std::string_view declaredName);

  JsonWriterOptions options_;
  std::string output_;
  std::vector<Frame> open_;
  bool rootStarted_ = false;
};

}  // namespace Vorn::Platform::Json
