#include "Vorn.Launcher/LauncherApplication.h"

#include <typeinfo>

#include "Vorn.Launcher/ILauncherLog.h"
#include "Vorn.Launcher/IUpdateReporter.h"
#include "Vorn.Platform/Errors.h"

namespace Vorn::Launcher {

using Vorn::Platform::CancellationToken;

namespace {

struct FailureDescription {
  std::string code;
  std::string message;
};

FailureDescription Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Vorn::Platform::Exception& e) {
    return {std::string(e.Code()), e.Message()};
  } catch (const std::bad_alloc& e) {
    return {"OutOfMemoryException", "Insufficient memory to continue the execution of the program."};
  } catch (const std::exception& e) {
    return {"Exception", e.what()};
  } catch (...) {
    return {"Exception", "An unknown failure occurred."};
  }
}

}  // namespace

int LauncherApplication::RunAsync(const LauncherArguments& arguments,
                                  const CancellationToken& cancellation) {
  try {
    return Dispatch(arguments, cancellation);
  } catch (...) {
    // A cancellation (only a platform time-out can raise one) ends the same orderly way.
    const FailureDescription failure = Describe(std::current_exception());
    TryLog("error", failure.code);
    TryReport(LauncherEvent{.Event = "error", .Code = failure.code, .Message = failure.message});
    return 1;
  }
}

int LauncherApplication::Dispatch(const LauncherArguments& arguments,
                                  const CancellationToken& cancellation) {
  const std::type_info& type = typeid(arguments);
  if (type == typeid(LaunchArguments)) {
    return RunLaunch(static_cast<const LaunchArguments&>(arguments));
  }
  if (type == typeid(UpdateArguments)) {
    return RunUpdateAsync(static_cast<const UpdateArguments&>(arguments), cancellation);
  }
  if (type == typeid(ReplaceLauncherArguments)) {
    return RunReplacementAsync(static_cast<const ReplaceLauncherArguments&>(arguments),
                               cancellation);
  }
  throw Vorn::Platform::ArgumentException("Unsupported launcher command.", "arguments");
}

int LauncherApplication::RunLaunch(const LaunchArguments&) {
  throw Vorn::Platform::InvalidOperationException("The 'launch' command is not available.");
}

int LauncherApplication::RunReplacementAsync(const ReplaceLauncherArguments&,
                                             const CancellationToken&) {
  throw Vorn::Platform::InvalidOperationException(
      "The 'replace-launcher' command is not available.");
}

void LauncherApplication::TryLog(std::string_view eventName, std::string_view detail) noexcept {
  try {
    if (services_->Log) services_->Log->Write(eventName, detail);
  } catch (...) {
  }
}

void LauncherApplication::TryReport(const LauncherEvent& value) noexcept {
  try {
    if (services_->Reporter) services_->Reporter->Report(value);
  } catch (...) {
  }
}

std::string LauncherApplication::FailureCode(const std::exception_ptr& failure) {
  return Describe(failure).code;
}

const ProcessPathSet& LauncherApplication::NoLiveProcessPaths() {
  static const ProcessPathSet empty;
  return empty;
}

}  // namespace Vorn::Launcher
