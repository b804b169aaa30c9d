/*
 * Checks JsonWriter, which builds one JSON text from a sequence of calls: Begin and End calls
 * bracket containers, Name or RawName sets the next member's name, and value calls or Member (a
 * name plus a value) fill it in. Three options decide the output: indentation, whether absent
 * member values are written as null or omitted, and whether Name converts names to camel case.
 * RawName writes its text unconverted. Text is escaped so that only printable ASCII appears. Calls
 * made in the wrong order throw InvalidOperationException, and the last test reads the output back
 * through JsonDocument.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Json/JsonWriter.h"

using namespace Vorn::Platform;
using namespace Vorn::Platform::Json;

namespace {

// With one string as the whole document, Output is just that string quoted and escaped.
std::string Quoted(std::string_view text) {
  JsonWriter writer;
  writer.String(text);
  return writer.Output();
}

}  // namespace

TEST(JsonWriter, WritesAnEventLineCompactInCamelCaseWithoutAbsentMembers) {
  // Default options give compact output, omit absent members, and camel-case names:
  // "BytesCompleted" becomes "bytesCompleted".
  JsonWriter writer;
  writer.BeginObject();
  writer.Member("Event", "error");
  writer.Member("Version", std::optional<std::string>());
  writer.Member("BytesCompleted", std::optional<std::int64_t>());
  writer.Member("Code", std::string("invalid-arguments"));
  writer.Member("Message", "Unknown launcher command 'frobnicate'. (Parameter 'arguments')");
  writer.EndObject();
  EXPECT_EQ(writer.Output(),
            R"j({"event":"error","code":"invalid-arguments","message":"Unknown launcher command )j"
            R"j(\u0027frobnicate\u0027. (Parameter \u0027arguments\u0027)"})j");

  JsonWriter progress;
  progress.BeginObject();
  progress.Member("Event", "progress");
  progress.Member("Version", std::optional<std::string>("1.4.0"));
  progress.Member("Component", "app/main");
  // nullptr and std::nullopt count as absent and are left out, while an optional holding 0 is
  // written, since only absence is omitted.
  progress.Member("Path", nullptr);
  progress.Member("BytesCompleted", std::optional<std::int64_t>(0));
  progress.Member("BytesTotal", std::int64_t{8589934592});
  progress.Member("Code", std::nullopt);
  progress.EndObject();
  EXPECT_EQ(progress.Output(), R"({"event":"progress","version":"1.4.0","component":"app/main",)"
                               R"("bytesCompleted":0,"bytesTotal":8589934592})");
}

TEST(JsonWriter, WritesAPointerDocumentIndentedWithNullMembers) {
  // Indented output puts two spaces per level, CRLF between lines, and one space after each colon.
  JsonWriter writer({Indentation::Indented, NullMembers::Write, Naming::CamelCase});
  writer.BeginObject();
  writer.Member("TransactionId", "0123abcd");
  writer.Name("Previous");
  writer.BeginObject();
  writer.Member("InstallRoot", "C:\\Vorn");
  writer.Name("Components");
  writer.BeginObject();
  // RawName keeps the key exactly as given, which the mixed-case key on the next call shows.
  writer.RawName("app/main");
  writer.String("app/main/1.4.0");
  writer.RawName("Runtime/Electron");  // map keys are data: never renamed
  writer.String("runtime/electron/33.2.1");
  writer.EndObject();
  writer.EndObject();
  writer.Name("Next");
  writer.BeginObject();
  writer.Name("Components");
  writer.BeginObject();
  // An empty container stays "{}" or "[]" on one line even when indented.
  writer.EndObject();
  writer.EndObject();
  writer.Name("ReusedComponentRoots");
  writer.BeginArray();
  writer.EndArray();
  // With NullMembers::Write an absent optional is written as null instead of being dropped.
  writer.Member("Comment", std::optional<std::string>());
  writer.Name("Nested");
  writer.BeginArray();
  writer.String("a");
  writer.BeginArray();
  writer.Int64(1);
  writer.EndArray();
  writer.Bool(false);
  writer.EndArray();
  writer.EndObject();
  EXPECT_EQ(writer.Output(),
            "{\r\n"
            "  \"transactionId\": \"0123abcd\",\r\n"
            "  \"previous\": {\r\n"
            "    \"installRoot\": \"C:\\\\Vorn\",\r\n"
            "    \"components\": {\r\n"
            "      \"app/main\": \"app/main/1.4.0\",\r\n"
            "      \"Runtime/Electron\": \"runtime/electron/33.2.1\"\r\n"
            "    }\r\n"
            "  },\r\n"
            "  \"next\": {\r\n"
            "    \"components\": {}\r\n"
            "  },\r\n"
            "  \"reusedComponentRoots\": [],\r\n"
            "  \"comment\": null,\r\n"
            "  \"nested\": [\r\n"
            "    \"a\",\r\n"
            "    [\r\n"
            "      1\r\n"
            "    ],\r\n"
            "    false\r\n"
            "  ]\r\n"
            "}");
}

TEST(JsonWriter, WritesARestoreManifestCompactWithDeclaredNamesAndNullMembers) {
  // AsDeclared writes names exactly as passed to Name, with no case change.
  JsonWriter writer({Indentation::None, NullMembers::Write, Naming::AsDeclared});
  writer.BeginObject();
  writer.Name("Entries");
  writer.BeginArray();
  writer.BeginObject();
  writer.Member("FileName", "vorn.env");
  writer.Member("Existed", true);
  writer.Member("Size", 12);
  writer.Member("Sha256", std::optional<std::string>("ab12"));
  writer.EndObject();
  writer.BeginObject();
  writer.Member("FileName", "visual-watch.json");
  writer.Member("Existed", false);
  writer.Member("Size", 0);
  writer.Member("Sha256", std::optional<std::string>());
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  EXPECT_EQ(writer.Output(),
            R"({"Entries":[{"FileName":"vorn.env","Existed":true,"Size":12,"Sha256":"ab12"},)"
            R"({"FileName":"visual-watch.json","Existed":false,"Size":0,"Sha256":null}]})");
}

// The eight option combinations each change only their own part of the text; the same calls in
// every case make each difference attributable to one option.
TEST(JsonWriter, KeepsItsThreeOptionsIndependent) {
  struct Case {
    JsonWriterOptions options;
    std::string expected;
  } cases[] = {
      {{Indentation::None, NullMembers::Omit, Naming::CamelCase},
       R"({"fileName":"a","empty":{},"list":[1]})"},
      {{Indentation::None, NullMembers::Write, Naming::CamelCase},
       R"({"fileName":"a","missing":null,"empty":{},"list":[1]})"},
      {{Indentation::None, NullMembers::Omit, Naming::AsDeclared},
       R"({"FileName":"a","Empty":{},"List":[1]})"},
      {{Indentation::None, NullMembers::Write, Naming::AsDeclared},
       R"({"FileName":"a","Missing":null,"Empty":{},"List":[1]})"},
      {{Indentation::Indented, NullMembers::Omit, Naming::CamelCase},
       "{\r\n  \"fileName\": \"a\",\r\n  \"empty\": {},\r\n  \"list\": [\r\n    1\r\n  ]\r\n}"},
      {{Indentation::Indented, NullMembers::Write, Naming::CamelCase},
       "{\r\n  \"fileName\": \"a\",\r\n  \"missing\": null,\r\n  \"empty\": {},\r\n"
       "  \"list\": [\r\n    1\r\n  ]\r\n}"},
      {{Indentation::Indented, NullMembers::Omit, Naming::AsDeclared},
       "{\r\n  \"FileName\": \"a\",\r\n  \"Empty\": {},\r\n  \"List\": [\r\n    1\r\n  ]\r\n}"},
      {{Indentation::Indented, NullMembers::Write, Naming::AsDeclared},
       "{\r\n  \"FileName\": \"a\",\r\n  \"Missing\": null,\r\n  \"Empty\": {},\r\n"
       "  \"List\": [\r\n    1\r\n  ]\r\n}"},
  };
  for (const auto& c : cases) {
    JsonWriter writer(c.options);
    writer.BeginObject();
    writer.Member("FileName", "a");
    writer.Member("Missing", std::optional<std::string>());
    writer.Name("Empty");
    writer.BeginObject();
    writer.EndObject();
    writer.Name("List");
    writer.BeginArray();
    writer.Int64(1);
    writer.EndArray();
    writer.EndObject();
    EXPECT_EQ(writer.Output(), c.expected) << c.expected;
  }

  // Options not named take their defaults; an empty top-level array stays "[]" with no line
  // breaks.
  JsonWriter empty({Indentation::Indented});
  empty.BeginArray();
  empty.EndArray();
  EXPECT_EQ(empty.Output(), "[]");
}

TEST(JsonWriter, EscapesTextForSafeEmbedding) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"app/main 1.4.0", "app/main 1.4.0"},
      {"it's", "it\\u0027s"},
      {"<>&+`\"", "\\u003C\\u003E\\u0026\\u002B\\u0060\\u0022"},
      {"C:\\Vorn", "C:\\\\Vorn"},
      {"\n\r\t", "\\n\\r\\t"},
      {"\b\f\x01\x1F", "\\u0008\\u000C\\u0001\\u001F"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x7F", "\\u007F"},
      {"K\xC3\xA4se", "K\\u00E4se"},
      {"\xE2\x82\xAC", "\\u20AC"},
      {"\xEF\xBF\xBF", "\\uFFFF"},
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},
      {"x\xFFy", "x\\uFFFDy"},
      {"\x80", "\\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.text), "\"" + c.escaped + "\"") << c.escaped;
  }
  // Invalid UTF-8 never passes through, whatever sequence it is.
  for (std::string bad : {"\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    const std::string out = Quoted(bad);
    EXPECT_EQ(out.find("\\uD"), std::string::npos) << out;
    EXPECT_NE(out.find("\\uFFFD"), std::string::npos) << out;
  }
  // Names go through the same escaping.
  JsonWriter writer;
  writer.BeginObject();
  writer.RawName("a'\xC3\xA4");
  writer.Null();
  writer.Name("It's");
  writer.Bool(true);
  writer.EndObject();
  EXPECT_EQ(writer.Output(), R"({"a\u0027\u00E4":null,"it\u0027s":true})");
}

TEST(JsonWriter, WritesIntegersAsPlainDecimals) {
  JsonWriter writer;
  writer.BeginArray();
  // The whole int64 range, ends included, is written as plain digits with no exponent.
  for (std::int64_t value : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX}) {
    writer.Int64(value);
  }
  writer.EndArray();
  EXPECT_EQ(writer.Output(), "[-9223372036854775808,-1,0,9223372036854775807]");
}

TEST(JsonWriter, RefusesMisuse) {
  // Each case gets a fresh writer and must throw InvalidOperationException, so misuse is reported
  // as a programming error.
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> misuse;
  } cases[] = {
      {"a value without a name in an object",
       [](JsonWriter& w) {
         w.BeginObject();
         w.String("x");
       }},
      {"a name outside an object", [](JsonWriter& w) { w.Name("a"); }},
      {"a name inside an array",
       [](JsonWriter& w) {
         w.BeginArray();
         w.RawName("a");
       }},
      {"two names in a row",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Name("a");
         w.Name("b");
       }},
      {"an omitted member after a pending name",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Name("a");
         // Under Omit this member would write nothing, yet it is still refused, because the
         // pending name must be used first.
         w.Member("b", std::nullopt);
       }},
      {"an omitted member outside an object", [](JsonWriter& w) { w.Member("a", std::nullopt); }},
      {"an object ended after a name",
       [](JsonWriter& w) {
         w.BeginObject();
         w.Name("a");
         w.EndObject();
       }},
      {"an array ended as an object",
       [](JsonWriter& w) {
         w.BeginArray();
         w.EndObject();
       }},
      {"an end without a beginning", [](JsonWriter& w) { w.EndArray(); }},
      {"a second value",
       [](JsonWriter& w) {
         // Only one top-level value is allowed, so a second one is refused.
         w.Int64(1);
         w.Int64(2);
       }},
      {"output with an open object",
       [](JsonWriter& w) {
         // Output requires exactly one complete value, so it fails while a container is open or
         // before anything was written.
         w.BeginObject();
         (void)w.Output();
       }},
      {"output before any value", [](JsonWriter& w) { (void)w.Output(); }},
  };
  for (const auto& c : cases) {
    JsonWriter writer({Indentation::Indented, NullMembers::Omit, Naming::CamelCase});
    EXPECT_THROW(c.misuse(writer), InvalidOperationException) << c.name;
  }
}

TEST(JsonWriter, OutputReadsBackToTheSameText) {
  // The texts cover every escaping rule, an embedded NUL (given length 10) and four-byte
  // characters.
  const std::string texts[] = {
      "plain",
      "it's <b>&amp;</b> +`\"",
      "C:\\Vorn\\app",
      "\n\r\t\b\f\x01\x7F",
      std::string("nul\0inside", 10),
      "K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
  };
  for (Indentation indentation : {Indentation::None, Indentation::Indented}) {
    // Each text is written as both a name and a value; parsing the output must give every text
    // back unchanged and in order, in both indentation modes.
    JsonWriter writer({indentation});
    writer.BeginObject();
    for (const std::string& text : texts) {
      writer.RawName(text);
      writer.String(text);
    }
    writer.EndObject();
    const auto doc = JsonDocument::Parse(writer.Output());
    const auto members = doc.Root().Members();
    ASSERT_EQ(members.size(), std::size(texts));
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].name, texts[i]);
      EXPECT_EQ(members[i].value.GetString(), texts[i]);
    }
  }
}
