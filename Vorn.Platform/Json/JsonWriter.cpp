/*
 * Builds one JSON document in a string from a stream of calls. BeginObject and BeginArray push
 * frames onto open_, and End pops them. Every value first passes BeforeValue, which checks that
 * the value has a place (the single root, a pending member name, or an array slot) and writes the
 * separating comma and line break. Names go through WriteName, which writes the comma and line
 * break itself and sets namePending, so the next value consumes the name. Names and strings both
 * pass AppendQuoted, and Output is readable only after the root is written and every container is
 * closed.
 */
#include "Vorn.Platform/Json/JsonWriter.h"

#include <algorithm>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Platform::Json {

namespace {

void AppendUnicodeEscape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void AppendEscaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    // Characters that could end or change meaning inside HTML or a script when a document
    // is embedded there.
    case '"':
    case '\'':
    case '&':
    case '<':
    case '>':
    case '+':
    case '`':
      AppendUnicodeEscape(out, cp);
      return;
    default:
      break;
  }
  if (cp >= 0x20 && cp < 0x7F) {
    out += static_cast<char>(cp);
  } else if (cp <= 0xFFFF) {
    AppendUnicodeEscape(out, cp);
  } else {
    // Above U+FFFF the code point becomes a surrogate pair. For U+1F600, v = 0xF600, so the high
    // unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    const char32_t v = cp - 0x10000;
    AppendUnicodeEscape(out, 0xD800 + (v >> 10));
    AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF));
  }
}

// The one escaping routine for names and strings.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // A text made only of bytes below 0x80 is escaped byte by byte without decoding. A single byte
  // at 0x80 or above sends the whole text through the UTF-8 decoder.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : text) AppendEscaped(out, static_cast<char32_t>(c));
  } else {
    // The decoder turns every invalid sequence into U+FFFD, so none is passed through.
    for (char32_t cp : Text::DecodeUtf8(text)) AppendEscaped(out, cp);
  }
  out += '"';
}

}  // namespace

JsonWriter::JsonWriter(JsonWriterOptions options) : options_(options) {}

void JsonWriter::NewLine() {
  output_ += "\r\n";
  // Indents two spaces per open container. End pops the frame before calling this, so a closing
  // brace lines up with the line that opened it.
  output_.append(open_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  // Outside any container only the single root value may be written; a second one throws.
  if (open_.empty()) {
    if (rootStarted_) {
      throw InvalidOperationException("The JSON writer has already written its one value.");
    }
    rootStarted_ = true;
    return;
  }
  Frame& frame = open_.back();
  if (frame.container == Container::Object) {
    // Inside an object, WriteName has already written the comma and line break, so the value only
    // consumes the pending name.
    if (!frame.namePending) {
      throw InvalidOperationException("A JSON value inside an object needs a member name.");
    }
    frame.namePending = false;
    return;
  }
  // With the post-increment, the first element sees 0 and gets no comma. Indented, [1,2] becomes
  // "[", CR LF, two spaces, "1,", CR LF, two spaces, "2", CR LF, "]".
  if (frame.items++ > 0) output_ += ',';
  if (options_.indentation == Indentation::Indented) NewLine();
}

JsonWriter::Frame& JsonWriter::ObjectForName() {
  if (open_.empty() || open_.back().container != Container::Object) {
    throw InvalidOperationException("A JSON member name is written outside an object.");
  }
  Frame& frame = open_.back();
  // A name whose value has not been written would leave a dangling member, so a second name is
  // refused.
  if (frame.namePending) {
    throw InvalidOperationException("A JSON member name is written twice without a value.");
  }
  return frame;
}

void JsonWriter::WriteName(std::string_view name) {
  Frame& frame = ObjectForName();
  // The count lives on the frame, so members follow the same comma rule as array elements.
  if (frame.items++ > 0) output_ += ',';
  if (options_.indentation == Indentation::Indented) NewLine();
  AppendQuoted(output_, name);
  output_ += options_.indentation == Indentation::Indented ? ": " : ":";
  frame.namePending = true;
}

void JsonWriter::End(Container container) {
  if (open_.empty() || open_.back().container != container) {
    throw InvalidOperationException(container == Container::Object
                                        ? "The JSON writer has no open object to end."
                                        : "The JSON writer has no open array to end.");
  }
  // Copied because pop_back destroys the back frame, and its items count and kind are still needed
  // afterwards.
  const Frame frame = open_.back();
  if (frame.namePending) {
    throw InvalidOperationException("A JSON object ends after a member name without a value.");
  }
  open_.pop_back();
  // An empty container closes on the same line, giving {} and [].
  if (frame.items > 0 && options_.indentation == Indentation::Indented) NewLine();
  output_ += container == Container::Object ? '}' : ']';
}

void JsonWriter::BeginObject() {
  BeforeValue();
  output_ += '{';
  // Pushed only after BeforeValue, so the line break before the opening brace uses the parent's
  // depth.
  open_.push_back({Container::Object});
}

void JsonWriter::EndObject() { End(Container::Object); }

void JsonWriter::BeginArray() {
  BeforeValue();
  output_ += '[';
  open_.push_back({Container::Array});
}

void JsonWriter::EndArray() { End(Container::Array); }

void JsonWriter::Name(std::string_view declaredName) {
  // Lowers only the first byte, so "BytesCompleted" becomes "bytesCompleted". An empty name is
  // passed on unchanged.
  if (options_.naming == Naming::CamelCase && !declaredName.empty()) {
    std::string name(declaredName);
    name[0] = Text::AsciiToLower(name[0]);
    WriteName(name);
  } else {
    WriteName(declaredName);
  }
}

void JsonWriter::RawName(std::string_view name) { WriteName(name); }

void JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(output_, value);
}

void JsonWriter::Int64(std::int64_t value) {
  BeforeValue();
  output_ += Text::ToDecimal(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  output_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  output_ += "null";
}

void JsonWriter::AbsentMember(std::string_view declaredName) {
  if (options_.nullMembers == NullMembers::Omit) {
    // Misuse stays misuse even when nothing would be written.
    ObjectForName();
    return;
  }
  // Under Write, an absent value becomes a name followed by null, with the same checks as any
  // other member.
  Name(declaredName);
  Null();
}

void JsonWriter::Member(std::string_view declaredName, std::string_view value) {
  Name(declaredName);
  String(value);
}

void JsonWriter::Member(std::string_view declaredName, const std::string& value) {
  Member(declaredName, std::string_view(value));
}

void JsonWriter::Member(std::string_view declaredName, const char* value) {
  // A null pointer counts as absent rather than being read as a string.
  if (value == nullptr) {
    AbsentMember(declaredName);
  } else {
    Member(declaredName, std::string_view(value));
  }
}

void JsonWriter::Member(std::string_view declaredName, const std::optional<std::string>& value) {
  if (value) {
    Member(declaredName, std::string_view(*value));
  } else {
    AbsentMember(declaredName);
  }
}

void JsonWriter::Member(std::string_view declaredName, std::int32_t value) {
  // Widened so that both integer widths share the one Int64 path.
  Member(declaredName, static_cast<std::int64_t>(value));
}

void JsonWriter::Member(std::string_view declaredName, std::int64_t value) {
  Name(declaredName);
  Int64(value);
}

void JsonWriter::Member(std::string_view declaredName, const std::optional<std::int64_t>& value) {
  if (value) {
    Member(declaredName, *value);
  } else {
    AbsentMember(declaredName);
  }
}

void JsonWriter::Member(std::string_view declaredName, bool value) {
  Name(declaredName);
  Bool(value);
}

void JsonWriter::Member(std::string_view declaredName, std::nullopt_t) {
  AbsentMember(declaredName);
}

const std::string& JsonWriter::Output() const {
  // Throws until every container is closed and the root is written, so a partial document is never
  // returned.
  if (!open_.empty()) {
    throw InvalidOperationException("The JSON writer still has an open object or array.");
  }
  if (!rootStarted_) throw InvalidOperationException("The JSON writer has written no value.");
  return output_;
}

}  // namespace Vorn::Platform::Json
