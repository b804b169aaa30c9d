/*
 * Turns each launcher event into a single-line JSON object and writes it to the console writer,
 * flushing after every line.
 */
#include "Vorn.Launcher/JsonLineReporter.h"

#include "Vorn.Launcher/LauncherJson.h"

namespace Vorn::Launcher {

std::string JsonLineReporter::Serialize(const LauncherEvent& value) {
  // Member is called for all eight fields whatever the event kind, in this order, so every line
  // lists its keys the same way.
  return LauncherJson::WriteObject([&](Platform::Json::JsonWriter& writer) {
    writer.Member("Event", value.Event);
    writer.Member("Version", value.Version);
    writer.Member("Component", value.Component);
    writer.Member("Path", value.Path);
    writer.Member("BytesCompleted", value.BytesCompleted);
    writer.Member("BytesTotal", value.BytesTotal);
    writer.Member("Code", value.Code);
    writer.Member("Message", value.Message);
  });
}

void JsonLineReporter::Report(const LauncherEvent& value) {
  writer_.Write(Serialize(value) + "\r\n");
  writer_.Flush();
}

}  // namespace Vorn::Launcher
