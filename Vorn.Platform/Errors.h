#pragma once

// Failure kinds. Each class is named exactly as the event code it reports at the
// boundary, so `Code()` is the short type name. Callers decide by kind (what is
// retried, what propagates), so the hierarchy mirrors the platform's:
//
//   Exception
//     IOException
//       FileNotFoundException, DirectoryNotFoundException
//       (the system's own I/O kinds derive from IOException in their own modules)
//     ArgumentException
//       ArgumentNullException, ArgumentOutOfRangeException
//     InvalidDataException, UnauthorizedAccessException, CryptographicException,
//     InvalidOperationException, OverflowException, FormatException, JsonException,
//     HttpRequestException, OperationCanceledException, TimeoutException,
//     AggregateException

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Platform {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::exception_ptr inner = nullptr);

  // The message as it is reported: for an argument error it carries the parameter suffix.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  const std::exception_ptr& Inner() const noexcept { return inner_; }
  virtual std::string_view Code() const noexcept { return "Exception"; }

 private:
  std::string message_;
  std::exception_ptr inner_;
};

#define VORN_DECLARE_EXCEPTION(Name, Base)                            \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    std::string_view Code() const noexcept override { return #Name; } \
  }

VORN_DECLARE_EXCEPTION(IOException, Exception);
VORN_DECLARE_EXCEPTION(FileNotFoundException, IOException);
VORN_DECLARE_EXCEPTION(DirectoryNotFoundException, IOException);
VORN_DECLARE_EXCEPTION(InvalidDataException, Exception);
VORN_DECLARE_EXCEPTION(UnauthorizedAccessException, Exception);
VORN_DECLARE_EXCEPTION(CryptographicException, Exception);
VORN_DECLARE_EXCEPTION(InvalidOperationException, Exception);
VORN_DECLARE_EXCEPTION(OverflowException, Exception);
VORN_DECLARE_EXCEPTION(FormatException, Exception);
VORN_DECLARE_EXCEPTION(JsonException, Exception);
VORN_DECLARE_EXCEPTION(TimeoutException, Exception);

// A wait that was cancelled. A time-out reaches callers as this kind with a
// TimeoutException as its inner failure.
VORN_DECLARE_EXCEPTION(OperationCanceledException, Exception);

class ArgumentException : public Exception {
 public:
  // Without a parameter name the message stands alone.
  explicit ArgumentException(std::string message, std::exception_ptr inner = nullptr);
  // With one, the reported message gains " (Parameter 'name')".
  ArgumentException(std::string message, std::string paramName, std::exception_ptr inner = nullptr);

  std::string_view Code() const noexcept override { return "ArgumentException"; }
  const std::string& BareMessage() const noexcept { return bareMessage_; }
  const std::optional<std::string>& ParamName() const noexcept { return paramName_; }

 private:
  std::string bareMessage_;
  std::optional<std::string> paramName_;
};

VORN_DECLARE_EXCEPTION(ArgumentNullException, ArgumentException);
VORN_DECLARE_EXCEPTION(ArgumentOutOfRangeException, ArgumentException);

class HttpRequestException : public Exception {
 public:
  explicit HttpRequestException(std::string message, std::optional<int> statusCode = std::nullopt,
                                std::exception_ptr inner = nullptr);
  std::string_view Code() const noexcept override { return "HttpRequestException"; }
  // The HTTP status when the failure is an unsuccessful answer; absent for transport failures.
  const std::optional<int>& StatusCode() const noexcept { return statusCode_; }

 private:
  std::optional<int> statusCode_;
};

class AggregateException : public Exception {
 public:
  AggregateException(std::string message, std::vector<std::exception_ptr> inner);
  std::string_view Code() const noexcept override { return "AggregateException"; }
  const std::vector<std::exception_ptr>& InnerExceptions() const noexcept { return inner_; }

 private:
  std::vector<std::exception_ptr> inner_;
};

// The ArgumentException of a map that is given a key it already holds: "An item with the
// same key has already been added. Key: <key>".
[[noreturn]] void ThrowDuplicateKey(std::string_view key);

// Maps an errno value of a failed call on `path` to its failure kind:
// ENOENT is FileNotFoundException when the parent directory exists, else
// DirectoryNotFoundException; ENOTDIR is DirectoryNotFoundException; EACCES and
// EPERM are UnauthorizedAccessException; anything else is IOException with the
// system's text. Never returns.
[[noreturn]] void ThrowSystemError(int error, std::string_view path);

// The same mapping for a failure that names no path.
[[noreturn]] void ThrowSystemError(int error);

}  // namespace Vorn::Platform
