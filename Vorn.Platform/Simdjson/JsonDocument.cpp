// JsonDocument::Parse over simdjson's DOM parser. The parsed DOM is converted into our own
// tree at once and released, so no header of the system depends on simdjson.

#include "Vorn.Platform/Json/JsonDocument.h"

#include <simdjson.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Platform::Json {

namespace {

[[noreturn]] void ThrowTooDeep() {
  throw JsonException("The JSON document is nested deeper than 64 levels.");
}

struct ParseErrorText {
  simdjson::error_code Error;
  std::string_view Message;
};

constexpr ParseErrorText ParseErrorTexts[] = {
    {simdjson::CAPACITY, "The JSON document is too large."},
    {simdjson::EMPTY, "The JSON document is empty."},
    {simdjson::UTF8_ERROR, "The JSON document is not valid UTF-8."},
    // Lone surrogates ("\uD800") end up among the string errors as well.
    {simdjson::STRING_ERROR, "The JSON document holds a malformed string."},
    {simdjson::UNESCAPED_CHARS, "The JSON document holds a malformed string."},
    {simdjson::UNCLOSED_STRING, "The JSON document holds a malformed string."},
    {simdjson::NUMBER_ERROR, "The JSON document holds a malformed number."},
    {simdjson::T_ATOM_ERROR, "The JSON document holds a malformed literal."},
    {simdjson::F_ATOM_ERROR, "The JSON document holds a malformed literal."},
    {simdjson::N_ATOM_ERROR, "The JSON document holds a malformed literal."},
};

[[noreturn]] void ThrowParseError(simdjson::error_code error) {
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  if (error == simdjson::DEPTH_ERROR) ThrowTooDeep();
  for (const ParseErrorText& text : ParseErrorTexts) {
    if (text.Error == error) throw JsonException(std::string(text.Message));
  }
  // Structure errors: a comment, a trailing comma, a second value after the first.
  throw JsonException("The JSON document is malformed.");
}

}  // namespace

struct JsonTreeBuilder {
  // `depth` counts the containers that enclose `element`.
  static JsonNode Convert(simdjson::dom::element element, int depth) {
    const simdjson::dom::element_type type = element.type();
    const bool container =
        type == simdjson::dom::element_type::ARRAY || type == simdjson::dom::element_type::OBJECT;
    if (container && depth >= JsonDocument::MaxDepth) ThrowTooDeep();
    JsonNode node;
    switch (type) {
      case simdjson::dom::element_type::ARRAY: {
        simdjson::dom::array array;
        Check(element.get_array().get(array));
        std::vector<JsonNode> elements;
        elements.reserve(array.size());
        for (simdjson::dom::element child : array) elements.push_back(Convert(child, depth + 1));
        node.value_ = std::move(elements);
        break;
      }
      case simdjson::dom::element_type::OBJECT: {
        simdjson::dom::object object;
        Check(element.get_object().get(object));
        // Every member is kept, repeats included and in document order: simdjson's own key
        // lookup would return the first of a repeated name, and binders need all of them.
        std::vector<JsonMember> members;
        members.reserve(object.size());
        for (simdjson::dom::key_value_pair member : object) {
          members.push_back({std::string(member.key), Convert(member.value, depth + 1)});
        }
        node.value_ = std::move(members);
        break;
      }
      case simdjson::dom::element_type::INT64: {
        std::int64_t value = 0;
        Check(element.get_int64().get(value));
        node.value_ = value;
        break;
      }
      case simdjson::dom::element_type::UINT64: {
        // Only integer tokens above INT64_MAX come out as unsigned.
        std::uint64_t value = 0;
        Check(element.get_uint64().get(value));
        node.value_ = value;
        break;
      }
      case simdjson::dom::element_type::DOUBLE: {
        double value = 0;
        Check(element.get_double().get(value));
        node.value_ = value;
        break;
      }
      case simdjson::dom::element_type::STRING: {
        std::string_view value;
        Check(element.get_string().get(value));
        node.value_ = std::string(value);
        break;
      }
      case simdjson::dom::element_type::BOOL: {
        bool value = false;
        Check(element.get_bool().get(value));
        node.value_ = value;
        break;
      }
      case simdjson::dom::element_type::NULL_VALUE:
        break;
    }
    return node;
  }

  static void Check(simdjson::error_code error) {
    if (error != simdjson::SUCCESS) ThrowParseError(error);
  }

  static JsonDocument Make(JsonNode root) {
    return JsonDocument(std::make_unique<JsonNode>(std::move(root)));
  }
};

JsonDocument JsonDocument::Parse(std::string_view bytes) {
  // simdjson refuses a byte-order mark too, but only as a structure error; say what it is.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    throw JsonException("The JSON document begins with a byte-order mark.");
  }
  // simdjson counts a value inside the innermost container as one more level, so at 64 it
  // would refuse 64 arrays around a number. It gets one level more, and the conversion
  // enforces exactly 64 containers.
  simdjson::dom::parser parser;
  JsonTreeBuilder::Check(parser.allocate(std::max<std::size_t>(bytes.size(), 1), MaxDepth + 1));
  const simdjson::padded_string padded(bytes);
  simdjson::dom::element root;
  JsonTreeBuilder::Check(parser.parse(padded).get(root));
  return JsonTreeBuilder::Make(JsonTreeBuilder::Convert(root, 0));
}

}  // namespace Vorn::Platform::Json
