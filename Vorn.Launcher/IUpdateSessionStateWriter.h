#pragma once

#include <string_view>

#include "Vorn.Launcher/LauncherArguments.h"

namespace Vorn::Launcher {

// Which run completes an update-session document once the update is healthy.
enum class UpdateCompletionOwner {
  // The update run completes the session itself.
  Launcher = 0,
  // The new launcher completes it after replacing the installed executable.
  Replacement = 1,
};

class IUpdateSessionStateWriter {
 public:
  virtual ~IUpdateSessionStateWriter() = default;
  // False for a writer that records nothing: the update flow then skips the completion steps
  // instead of binding a session that no document holds.
  virtual bool WritesSessions() const noexcept { return true; }
  virtual void PrepareCompletion(std::string_view userDataRoot, std::string_view targetVersion,
                                 UpdateCompletionOwner owner,
                                 const TransactionId& transactionId) = 0;
  virtual void Complete(std::string_view userDataRoot, std::string_view targetVersion,
                        UpdateCompletionOwner owner) = 0;
  virtual void Fail(std::string_view userDataRoot, std::string_view targetVersion,
                    std::string_view code) = 0;
};

// The default writer: the update flow skips the completion steps with it.
class NullUpdateSessionStateWriter final : public IUpdateSessionStateWriter {
 public:
  bool WritesSessions() const noexcept override { return false; }
  void PrepareCompletion(std::string_view, std::string_view, UpdateCompletionOwner,
                         const TransactionId&) override {}
  void Complete(std::string_view, std::string_view, UpdateCompletionOwner) override {}
  void Fail(std::string_view, std::string_view, std::string_view) override {}
};

}  // namespace Vorn::Launcher
