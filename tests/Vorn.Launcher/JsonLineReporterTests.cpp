#include <gtest/gtest.h>

#include "Support/StringWriter.h"
#include "Vorn.Launcher/JsonLineReporter.h"

using namespace Vorn::Launcher;

TEST(JsonLineReporter, WritesMembersInDeclaredOrderAndLeavesAbsentOnesOut) {
  struct Case {
    LauncherEvent event;
    std::string line;
  } cases[] = {
      {{.Event = "checking"}, R"({"event":"checking"})"},
      {{.Event = "progress",
        .Version = "1.2.3",
        .Component = "app/main",
        .BytesCompleted = 5,
        .BytesTotal = 9000000000},
       R"({"event":"progress","version":"1.2.3","component":"app/main","bytesCompleted":5,"bytesTotal":9000000000})"},
      {{.Event = "error", .Code = "invalid-arguments", .Message = "Unknown launcher command 'x'."},
       R"({"event":"error","code":"invalid-arguments","message":"Unknown launcher command \u0027x\u0027."})"},
      {{.Event = "error", .Message = "a\\b\n\t\"<&>+`\xC3\xA4\x01"},
       R"({"event":"error","message":"a\\b\n\t\u0022\u003C\u0026\u003E\u002B\u0060\u00E4\u0001"})"},
  };
  for (const auto& c : cases) {
    Vorn::Testing::StringWriter out;
    JsonLineReporter(out).Report(c.event);
    EXPECT_EQ(out.Text(), c.line + "\r\n") << c.line;
    EXPECT_EQ(out.Flushes(), 1);
  }
}
