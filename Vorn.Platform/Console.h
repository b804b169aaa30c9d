#pragma once

#include <string_view>

namespace Vorn::Platform {

// A sink for UTF-8 text: standard output in the product, a string in tests.
class ITextWriter {
 public:
  virtual ~ITextWriter() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Flush() = 0;
};

// Standard output as the event channel. Each Write goes out whole and at once, so a
// reader sees every line as soon as it is complete. A reader that has gone away
// (EPIPE, or no usable descriptor at all) is not an error: the text is dropped, and
// so is everything after it. Other write failures throw IOException.
class StandardOutputWriter final : public ITextWriter {
 public:
  StandardOutputWriter() = default;
  void Write(std::string_view text) override;
  void Flush() override {}

 private:
  bool dropping_ = false;
};

}  // namespace Vorn::Platform
