/*
 * Builds the failure kinds declared in Errors.h and two helpers that throw them out of line. Each
 * constructor hands the reported message and any inner failure to Exception, and the subclasses
 * keep their extra data beside it.
 */
#include "Vorn.Platform/Errors.h"

#include "Vorn.Platform/CheckedArithmetic.h"

namespace Vorn::Platform {

Exception::Exception(std::string message, std::exception_ptr inner)
    : message_(std::move(message)), inner_(std::move(inner)) {}

// The base is constructed first, so the message is copied into it before being moved into the bare
// copy; without a parameter both texts are equal.
ArgumentException::ArgumentException(std::string message, std::exception_ptr inner)
    : Exception(message, std::move(inner)), bareMessage_(std::move(message)) {}

ArgumentException::ArgumentException(std::string message, std::string paramName,
                                     std::exception_ptr inner)
    : Exception(message + " (Parameter '" + paramName + "')", std::move(inner)),
      bareMessage_(std::move(message)),
      paramName_(std::move(paramName)) {}

HttpRequestException::HttpRequestException(std::string message, std::optional<int> statusCode,
                                           std::exception_ptr inner)
    : Exception(std::move(message), std::move(inner)), statusCode_(statusCode) {}

AggregateException::AggregateException(std::string message, std::vector<std::exception_ptr> inner)
    : Exception(std::move(message), inner.empty() ? nullptr : inner.front()),
      inner_(std::move(inner)) {}

void ThrowArithmeticOverflow(std::string_view message) {
  throw OverflowException(std::string(message));
}

void ThrowDuplicateKey(std::string_view key) {
  throw ArgumentException("An item with the same key has already been added. Key: " +
                          std::string(key));
}

}  // namespace Vorn::Platform
