/*
 * Checks the JSON reader and the binding layer over it. JsonDocument::Parse takes raw bytes and
 * either yields one root node or throws JsonException, keeping integer tokens apart from floating
 * ones and keeping every object member in document order, repeats included. ValueReader pairs a
 * node with BindingRules, and ObjectReader pairs that reader with a declared list of member names,
 * checking the object once when it is built and then reading typed values by name. Failures carry
 * a message naming the value by a '$'-rooted path, which many cases compare word for word.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Json/JsonDocument.h"

using namespace Vorn::Platform;
using namespace Vorn::Platform::Json;

namespace {

// Repeats open `levels` times, adds inner once, then repeats close `levels` times: Nested(2, "[",
// "1", "]") gives "[[1]]". A multi-character close must already be written innermost-first, as
// "}]" is for the open "[{\"a\":", so that two levels nest properly.
std::string Nested(int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Walks the whole tree the way a strict binder does, reading every object as a data map.
void BindEverything(const ValueReader& value) {
  // Recursion stops at scalars, so each object and array in the tree is visited once. Map is what
  // applies the reader's rules to an object, so under strict rules a repeated name anywhere in the
  // tree surfaces here as a JsonException.
  if (value.Node().IsObject()) {
    const auto members = value.Map();
    for (const auto& [name, member] : *members) BindEverything(member);
  } else if (value.Node().IsArray()) {
    const auto elements = value.Array();
    for (const auto& element : *elements) BindEverything(element);
  }
}

// A sentinel text is returned when the action finishes normally, so EXPECT_EQ reports a readable
// mismatch instead of passing silently. Exceptions other than JsonException are not caught and
// fail the test on their own.
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const JsonException& e) {
    return e.Message();
  }
  return "(no JsonException)";
}

}  // namespace

TEST(JsonDocument, RefusesAnythingButOneStrictJsonValue) {
  // bytes is a std::string so the NUL case keeps its third byte; the literal is built with an
  // explicit length of 3 because a plain literal would end at the NUL.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"a second value", "{}{}"},
      {"a second scalar", "1 2"},
      {"a NUL after the value", std::string("{}\0", 3)},
      {"an invalid UTF-8 byte in a string", "\"a\xFF\""},
      {"a truncated UTF-8 sequence in a name", "{\"a\xC3\":1}"},
      {"an overlong UTF-8 form", "\"\xC0\xAF\""},
      {"a surrogate encoded as UTF-8", "\"\xED\xA0\x80\""},
      {"a lone high surrogate", "\"\\uD800\""},
      {"a lone low surrogate", "\"\\uDC00\""},
      {"a high surrogate before a letter", "\"\\uD800\\u0041\""},
      {"a block comment", "/* c */ {}"},
      {"a line comment", "{} // c"},
      {"a trailing comma in an array", "[1,]"},
      {"a trailing comma in an object", "{\"a\":1,}"},
      {"no value", ""},
      {"only white space", " \r\n\t"},
      {"an unquoted name", "{a:1}"},
      {"a single-quoted string", "'a'"},
      {"a raw control character in a string", "\"a\x01\""},
      {"a leading zero", "01"},
      {"a leading plus", "+1"},
      {"a bare fraction", ".5"},
      {"NaN", "NaN"},
      {"a truncated document", "{\"a\":"},
  };
  for (const auto& c : cases) {
    // Every case must throw JsonException specifically; the case name is streamed so a failure
    // names the rule that was not enforced.
    EXPECT_THROW(JsonDocument::Parse(c.bytes), JsonException) << c.name;
  }
}

// The levels straddle MaxDepth on both sides, and 1000 checks that a far deeper document is still
// refused with JsonException rather than failing in some other way.
TEST(JsonDocument, AcceptsSixtyFourLevelsOfNestingAndNoMore) {
  struct Case {
    const char* shape;
    std::string open, inner, close;
  } shapes[] = {
      {"empty arrays", "[", "", "]"},
      {"arrays around a number", "[", "1", "]"},
      {"objects around a string", "{\"a\":", "\"x\"", "}"},
      {"arrays and objects in turn", "[{\"a\":", "null", "}]"},
  };
  for (const auto& s : shapes) {
    // A pair of levels per step for the alternating shape.
    const int step = s.open.size() > 1 && s.open[0] == '[' && s.open[1] == '{' ? 2 : 1;
    for (int levels : {1, 63, 64, 65, 66, 1000}) {
      if (levels % step != 0) continue;
      const std::string text = Nested(levels / step, s.open, s.inner, s.close);
      // The bound comes from MaxDepth itself, so arrays and objects must count alike toward the
      // same limit for every shape to pass.
      if (levels <= JsonDocument::MaxDepth) {
        EXPECT_NO_THROW(JsonDocument::Parse(text)) << s.shape << " " << levels;
      } else {
        EXPECT_THROW(JsonDocument::Parse(text), JsonException) << s.shape << " " << levels;
      }
    }
  }
}

// Kind is decided by the token's form rather than its value: "-0" stays Integer while "-0.0" is
// Floating. An integer token beyond int64, such as 9223372036854775808 (one above INT64_MAX),
// still parses as Integer, and only TryGetInt64 reports that it does not fit.
TEST(JsonDocument, KeepsWhetherANumberWasAnIntegerToken) {
  struct Case {
    const char* token;
    JsonKind kind;
    std::optional<std::int64_t> int64;
  } cases[] = {
      {"0", JsonKind::Integer, 0},
      {"-0", JsonKind::Integer, 0},
      {"42", JsonKind::Integer, 42},
      {"-9223372036854775808", JsonKind::Integer, INT64_MIN},
      {"9223372036854775807", JsonKind::Integer, INT64_MAX},
      {"9223372036854775808", JsonKind::Integer, std::nullopt},
      {"18446744073709551615", JsonKind::Integer, std::nullopt},
      {"1.0", JsonKind::Floating, std::nullopt},
      {"1e3", JsonKind::Floating, std::nullopt},
      {"1E+3", JsonKind::Floating, std::nullopt},
      {"-0.0", JsonKind::Floating, std::nullopt},
      {"\"1\"", JsonKind::String, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto doc = JsonDocument::Parse(c.token);
    EXPECT_EQ(doc.Root().Kind(), c.kind) << c.token;
    EXPECT_EQ(doc.Root().TryGetInt64(), c.int64) << c.token;
  }
  // A Floating token still carries its numeric value, so 1e3 reads back as 1000.0 through
  // GetDouble.
  EXPECT_DOUBLE_EQ(JsonDocument::Parse("1e3").Root().GetDouble(), 1000.0);
}

TEST(JsonDocument, UnescapesStringsAndNames) {
  const auto doc =
      JsonDocument::Parse("{\"\\u0061\\\"\":\"a\\u0062\\n\\/\\u00e4\\uD83D\\uDE00\\u0000z\"}");
  ASSERT_EQ(doc.Root().Members().size(), 1u);
  const JsonMember& member = doc.Root().Members()[0];
  EXPECT_EQ(member.name, "a\"");
  EXPECT_EQ(member.value.GetString(), std::string("ab\n/\xC3\xA4\xF0\x9F\x98\x80\0z", 12));
}

TEST(JsonDocument, KeepsEveryMemberInDocumentOrder) {
  // The last name is an escape that unescapes to "b", so it counts as a repeat of "b".
  const auto doc = JsonDocument::Parse(R"({"b":1,"a":2,"b":3,"\u0062":4})");
  std::vector<std::string> names;
  for (const auto& m : doc.Root().Members()) names.push_back(m.name);
  // Members keeps all four entries, repeats included, so callers can detect duplicates themselves.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b", "b"}));
  // Free-form lookup reads a repeated name as its last value.
  ASSERT_NE(doc.Root().Find("b"), nullptr);
  // The last "b" is the escaped one with value 4, so lookup compares names after unescaping.
  EXPECT_EQ(doc.Root().Find("b")->TryGetInt64(), 4);
  // Lookup is case-sensitive.
  EXPECT_EQ(doc.Root().Find("B"), nullptr);
  // Asking a node for something its kind lacks throws JsonException instead of returning null or
  // an empty result: Find on an array, and Elements or GetString on an object.
  EXPECT_THROW(JsonDocument::Parse("[]").Root().Find("b"), JsonException);
  EXPECT_THROW(doc.Root().Elements(), JsonException);
  EXPECT_THROW(doc.Root().GetString(), JsonException);
}

// FindDuplicateMember returns the path of the repeated member or nullopt. Paths use ".name" for
// members and "[i]" for elements, and names are inserted as they stand, so "vorn.env" and
// "app/main" appear unquoted. The nullopt cases show what is not a repeat: names differing only in
// case, one name at different depths, and one name in sibling objects.
TEST(JsonDocument, FindsARepeatedMemberAtAnyDepth) {
  struct Case {
    const char* json;
    std::optional<std::string> repeated;
  } cases[] = {
      {R"({"a":1,"a":2})", "$.a"},
      {R"({"a":1,"\u0061":2})", "$.a"},
      {R"({"components":{"app/main":"1","app/main":"2"}})", "$.components.app/main"},
      {R"({"files":[{"p":1},{"p":1,"p":2}]})", "$.files[1].p"},
      {R"({"dataCompatibility":{"vorn.env":{"migrations":[],"migrations":null}}})",
       "$.dataCompatibility.vorn.env.migrations"},
      {R"([[{"x":{"y":0,"y":0}}]])", "$[0][0].x.y"},
      {R"({"a":1,"A":2})", std::nullopt},
      {R"({"a":{"a":{"a":1}}})", std::nullopt},
      {R"([{"a":1},{"a":1}])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto doc = JsonDocument::Parse(c.json);
    EXPECT_EQ(FindDuplicateMember(doc.Root()), c.repeated) << c.json;
    // A strict binder meets the same repeat; a lenient one reads past it.
    if (c.repeated) {
      // The strict message quotes the very path FindDuplicateMember found, so both report a repeat
      // at the same place.
      EXPECT_EQ(MessageOf([&] { BindEverything(ValueReader(doc.Root(), BindingRules::Strict())); }),
                "The JSON member '" + *c.repeated + "' is repeated.")
          << c.json;
    }
    // Lenient rules tolerate every repeat, including those nested inside arrays.
    EXPECT_NO_THROW(BindEverything(ValueReader(doc.Root(), BindingRules::Lenient()))) << c.json;
  }
}

TEST(JsonBinding, StrictRulesRefuseARepeatedDeclaredMember) {
  // The second document spells the name with an escape and gives a different value; it is still
  // refused, because names are compared after unescaping and values do not matter.
  for (const char* json : {R"({"channel":"stable","channel":"stable"})",
                           R"({"channel":"stable","\u0063hannel":"beta"})"}) {
    const auto doc = JsonDocument::Parse(json);
    // Only the constructor runs here, so strict rules reject the repeat when the ObjectReader is
    // built, before any member is read.
    EXPECT_EQ(MessageOf([&] {
                ObjectReader(ValueReader(doc.Root(), BindingRules::Strict()), {"channel"});
              }),
              "The JSON member '$.channel' is repeated.")
        << json;
  }
}

TEST(JsonBinding, LastWinsRulesBindTheLastOfARepeatedMember) {
  const auto doc = JsonDocument::Parse(
      R"({"installRoot":"/a","components":{"x":"x/1","y":"y/1","\u0078":"x/2"},"installRoot":"/b"})");
  // Lenient rules let the constructor accept both installRoot entries; reading then yields the
  // later value, "/b".
  const ObjectReader pointer(ValueReader(doc.Root(), BindingRules::Lenient()),
                             {"installRoot", "components"});
  EXPECT_EQ(pointer.String("installRoot"), "/b");
  // A repeated key keeps its first position and takes its last value.
  EXPECT_EQ(pointer.StringMap("components"), (TextMap{{"x", "x/2"}, {"y", "y/1"}}));
}

// Only Integer tokens within the requested width bind. A Floating token with an integral value,
// such as 1.0 or 1e3, is refused, and so are strings, null and booleans.
TEST(JsonBinding, IntegersBindOnlyFromIntegerTokensWithinTheirWidth) {
  struct Case {
    const char* token;
    int width;
    std::optional<std::int64_t> bound;  // absent: refused
  } cases[] = {
      {"0", 32, 0},
      {"-0", 32, 0},
      {"2147483647", 32, INT32_MAX},
      {"-2147483648", 32, INT32_MIN},
      {"2147483648", 32, std::nullopt},
      {"-2147483649", 32, std::nullopt},
      {"9223372036854775807", 64, INT64_MAX},
      {"-9223372036854775808", 64, INT64_MIN},
      {"9223372036854775808", 64, std::nullopt},
      {"-9223372036854775809", 64, std::nullopt},
      {"18446744073709551616", 64, std::nullopt},
      {"1.0", 32, std::nullopt},
      {"1e3", 32, std::nullopt},
      {"1.0", 64, std::nullopt},
      {"1e3", 64, std::nullopt},
      {"\"1\"", 32, std::nullopt},
      {"\"1\"", 64, std::nullopt},
      {"null", 32, std::nullopt},
      {"null", 64, std::nullopt},
      {"true", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string json = std::string("{\"n\":") + c.token + "}";
    std::optional<std::int64_t> bound;
    // Any JsonException, from parsing or from binding, resets bound, so an absent expectation
    // means refused at whichever stage.
    try {
      const auto doc = JsonDocument::Parse(json);
      const ObjectReader object(ValueReader(doc.Root(), BindingRules::Strict()), {"n"});
      // Int32 results widen into the int64 optional, so both widths compare against one column.
      bound = c.width == 32 ? object.Int32("n") : object.Int64("n");
    } catch (const JsonException&) {
      bound.reset();
    }
    EXPECT_EQ(bound, c.bound) << c.token << " as " << c.width << "-bit";
  }
}

TEST(JsonBinding, UnknownMembersAreRefusedOrIgnoredByTheRules) {
  const auto doc = JsonDocument::Parse(R"({"schemaVersion":1,"extra":true})");
  // Strict rules refuse the undeclared member while the reader is being built, naming it by its
  // path.
  EXPECT_EQ(MessageOf([&] {
              ObjectReader(ValueReader(doc.Root(), BindingRules::Strict()), {"schemaVersion"});
            }),
            "The JSON member '$.extra' is not declared.");
  // Lenient rules skip "extra" and bind the declared member normally.
  const ObjectReader lenient(ValueReader(doc.Root(), BindingRules::Lenient()), {"schemaVersion"});
  EXPECT_EQ(lenient.Int32("schemaVersion"), 1);

  // Names match with regard to case: "SchemaVersion" is another, undeclared member.
  const auto upper = JsonDocument::Parse(R"({"SchemaVersion":1})");
  EXPECT_THROW(ObjectReader(ValueReader(upper.Root(), BindingRules::Strict()), {"schemaVersion"}),
               JsonException);
  const ObjectReader skipped(ValueReader(upper.Root(), BindingRules::Lenient()), {"schemaVersion"});
  // Under lenient rules the differently cased name is skipped as unknown, so the declared member
  // reads as absent.
  EXPECT_EQ(skipped.Member("schemaVersion"), std::nullopt);
}

TEST(JsonBinding, MissingMembersAreRefusedOrReadAsTheirDefaults) {
  const auto doc = JsonDocument::Parse(R"({"other":1})");
  EXPECT_EQ(MessageOf([&] {
              // Rules spelled out field by field: repeats refused, unknown names ignored, missing
              // names refused. With both declared names missing, the message names '$.s'.
              ObjectReader(ValueReader(doc.Root(), BindingRules{DuplicateMembers::Refuse,
                                                                UnknownMembers::Ignore,
                                                                MissingMembers::Refuse}),
                           {"s", "n"});
            }),
            "The JSON member '$.s' is missing.");
  // Under lenient rules a missing member reads as its default: nullopt for text, lists, maps,
  // objects and nullable integers, 0 for Int64, and false for Bool.
  const ObjectReader object(ValueReader(doc.Root(), BindingRules::Lenient()),
                            {"s", "n", "b", "list", "map", "obj"});
  EXPECT_EQ(object.String("s"), std::nullopt);
  EXPECT_EQ(object.Int64("n"), 0);
  EXPECT_EQ(object.NullableInt64("n"), std::nullopt);
  EXPECT_FALSE(object.Bool("b"));
  EXPECT_EQ(object.StringArray("list"), std::nullopt);
  EXPECT_EQ(object.StringMap("map"), std::nullopt);
  EXPECT_FALSE(object.Object("obj", {"x"}).has_value());
  // Required throws even under lenient rules, so a caller can insist on a single member without
  // making every member required.
  EXPECT_EQ(MessageOf([&] { object.Required("s"); }), "The JSON member '$.s' is missing.");
}

TEST(JsonBinding, NullBindsAsAbsentOnlyForTextListsMapsAndObjects) {
  // Every scalar and container member is null. The list and map also carry null and empty-string
  // entries, to show those are kept apart.
  const auto doc =
      JsonDocument::Parse(R"({"s":null,"list":null,"map":null,"obj":null,"n":null,"b":null,)"
                          R"("texts":["a",null,""],"pairs":{"k":null,"j":"v"}})");
  const ObjectReader object(ValueReader(doc.Root(), BindingRules::Strict()),
                            {"s", "list", "map", "obj", "n", "b", "texts", "pairs"});
  EXPECT_EQ(object.String("s"), std::nullopt);
  EXPECT_EQ(object.StringArray("list"), std::nullopt);
  EXPECT_EQ(object.Map("map").has_value(), false);
  EXPECT_FALSE(object.Object("obj", {}).has_value());
  // Nullable integer getters take null as absent, while Int64 and Bool refuse it with a kind
  // message naming the path.
  EXPECT_EQ(object.NullableInt64("n"), std::nullopt);
  EXPECT_EQ(object.NullableInt32("n"), std::nullopt);
  EXPECT_EQ(MessageOf([&] { object.Int64("n"); }), "The JSON value at '$.n' is not an integer.");
  EXPECT_EQ(MessageOf([&] { object.Bool("b"); }), "The JSON value at '$.b' is not a boolean.");
  // Inside lists and maps a null entry stays in place as nullopt and "" stays an empty string, so
  // positions and keys are never dropped.
  EXPECT_EQ(object.StringArray("texts"), (TextList{"a", std::nullopt, ""}));
  EXPECT_EQ(object.StringMap("pairs"), (TextMap{{"k", std::nullopt}, {"j", "v"}}));
}

TEST(JsonBinding, AValueOfTheWrongKindFailsNamingItsPath) {
  // Each reader throws on a single wrong value, and the message must pinpoint it. Array indices
  // and nested names are carried into the path by the readers that ObjectReader hands out.
  struct Case {
    const char* json;
    std::function<void(const ValueReader&)> read;
    const char* message;
  } cases[] = {
      {R"({"files":[{"size":"1"}]})",
       [](const ValueReader& root) {
         const ObjectReader object(root, {"files"});
         // Array yields element readers, and wrapping one in a new ObjectReader keeps its "[0]"
         // path, so the error says '$.files[0].size'.
         ObjectReader((*object.Array("files"))[0], {"size"}).Int64("size");
       },
       "The JSON value at '$.files[0].size' is not an integer."},
      {R"({"files":[{"size":1.5}]})",
       [](const ValueReader& root) {
         const ObjectReader object(root, {"files"});
         // A fractional token fails with the same message as a string, since only Integer tokens
         // count as integers.
         ObjectReader((*object.Array("files"))[0], {"size"}).Int64("size");
       },
       "The JSON value at '$.files[0].size' is not an integer."},
      {R"({"v":2147483648})", [](const ValueReader& root) { ObjectReader(root, {"v"}).Int32("v"); },
       "The JSON integer at '$.v' does not fit in 32 bits."},
      {R"({"migrations":["a",2]})",
       [](const ValueReader& root) {
         ObjectReader(root, {"migrations"}).StringArray("migrations");
       },
       "The JSON value at '$.migrations[1]' is not a string."},
      {R"({"migrations":"a"})",
       [](const ValueReader& root) {
         ObjectReader(root, {"migrations"}).StringArray("migrations");
       },
       "The JSON value at '$.migrations' is not an array."},
      {R"({"components":{"app/main":1}})",
       [](const ValueReader& root) { ObjectReader(root, {"components"}).StringMap("components"); },
       "The JSON value at '$.components.app/main' is not a string."},
      {R"({"components":[]})",
       [](const ValueReader& root) { ObjectReader(root, {"components"}).StringMap("components"); },
       "The JSON value at '$.components' is not an object."},
      {R"({"channel":["stable"]})",
       [](const ValueReader& root) { ObjectReader(root, {"channel"}).String("channel"); },
       "The JSON value at '$.channel' is not a string."},
      {R"({"retryable":"true"})",
       [](const ValueReader& root) { ObjectReader(root, {"retryable"}).Bool("retryable"); },
       "The JSON value at '$.retryable' is not a boolean."},
      {R"(null)", [](const ValueReader& root) { ObjectReader(root, {"a"}); },
       "The JSON value at '$' is not an object."},
  };
  for (const auto& c : cases) {
    const auto doc = JsonDocument::Parse(c.json);
    EXPECT_EQ(MessageOf([&] { c.read(ValueReader(doc.Root(), BindingRules::Strict())); }),
              c.message)
        << c.json;
  }
}

TEST(JsonBinding, ReadingAnUndeclaredNameIsABinderFault) {
  const auto doc = JsonDocument::Parse(R"({"a":1})");
  const ObjectReader object(ValueReader(doc.Root(), BindingRules::Lenient()), {"a"});
  // Asking for a name outside the declared list throws InvalidOperationException rather than
  // JsonException, setting a mistake in the binding code apart from bad input.
  EXPECT_THROW(object.Int32("b"), InvalidOperationException);
}

TEST(JsonBinding, BindsANestedDocumentInDocumentOrder) {
  const auto doc = JsonDocument::Parse(R"({
    "schemaVersion": 1,
    "components": {"runtime/electron": "33.2.1", "app/main": "1.4.0"},
    "files": [{"path": "app/main/1.4.0/main.js", "size": 8589934592}, null],
    "dataCompatibility": {"vorn.env": {"migrations": ["m2", "m1"]}},
    "releaseNotes": ""
  })");
  // Strict rules with every member declared and present, so construction succeeds and each read
  // below has to be correct.
  const ObjectReader root(
      ValueReader(doc.Root(), BindingRules::Strict()),
      {"schemaVersion", "components", "files", "dataCompatibility", "releaseNotes"});
  EXPECT_EQ(root.Int32("schemaVersion"), 1);
  // The expected map lists entries in document order, not sorted order.
  EXPECT_EQ(root.StringMap("components"),
            (TextMap{{"runtime/electron", "33.2.1"}, {"app/main", "1.4.0"}}));
  const auto files = root.Array("files");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  const auto file = (*files)[0].Object({"path", "size"});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->String("path"), "app/main/1.4.0/main.js");
  // 8589934592 is beyond 32 bits, so it must be read through Int64.
  EXPECT_EQ(file->Int64("size"), 8589934592);
  // The null element reads as no object rather than failing.
  EXPECT_FALSE((*files)[1].Object({"path", "size"}).has_value());
  const auto compatibility = root.Map("dataCompatibility");
  ASSERT_TRUE(compatibility.has_value());
  ASSERT_EQ(compatibility->size(), 1u);
  // Map yields name and reader pairs in document order, and each reader can be bound further with
  // its own declared names.
  EXPECT_EQ((*compatibility)[0].first, "vorn.env");
  EXPECT_EQ(ObjectReader((*compatibility)[0].second, {"migrations"}).StringArray("migrations"),
            (TextList{"m2", "m1"}));
  // An empty string stays a present, empty value and is not read as absent.
  EXPECT_EQ(root.String("releaseNotes"), "");
}
