#pragma once

// What every fuzz target shares.
//
// Each process works in a scratch directory of its own, which is its working directory from
// start-up on: the seeds name the install root "install" and the user-data root "user", so
// a document's relative root resolves to the root the reader was given and the validation
// behind it is reached. Path arguments given to the program are made absolute before it
// leaves the directory it was started in, and crash inputs land there.
//
// The property of every target: a reader either accepts a document or refuses it with the
// failure kind it documents; any other failure is a finding, like a crash, a hang or a
// sanitizer report. A document that is accepted and that the system writes is written by the
// system's own writer and read back unchanged.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "Vorn.Platform/Errors.h"

namespace Vorn::Fuzzing {

// Reports the finding with the input's description and aborts, so that libFuzzer keeps the
// input as a crash.
[[noreturn]] void Finding(std::string_view what);
[[noreturn]] void UnexpectedFailure(std::string_view step, std::exception_ptr failure);

// Replaces the file at `path` (relative to the scratch directory) with `bytes`, creating
// its parent directories.
void WriteInput(const std::string& path, std::span<const std::uint8_t> bytes);
void RemoveIfPresent(const std::string& path);

// With VORN_FUZZ_TRACE set in the environment, every outcome is printed: what a seed
// reaches is seen without a debugger.
bool Tracing();
void Trace(std::string_view outcome, std::exception_ptr failure = nullptr);

// Whether `failure` is of one of the kinds (or of a kind derived from one).
template <typename First, typename... Rest>
bool IsOneOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const First&) {
    return true;
  } catch (...) {
    if constexpr (sizeof...(Rest) > 0) {
      return IsOneOf<Rest...>(failure);
    } else {
      return false;
    }
  }
}

// Whether `read` accepted its input: true when it returned, false when it threw one of the
// `Refusals` kinds; every other failure is a finding.
template <typename... Refusals, typename Read>
bool Accepts(Read&& read) {
  try {
    read();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (!IsOneOf<Refusals...>(failure)) UnexpectedFailure("reading", failure);
    if (Tracing()) Trace("refused", failure);
    return false;
  }
  if (Tracing()) Trace("accepted");
  return true;
}

// Runs a step that must succeed on an accepted document (writing it, reading it back).
template <typename Step>
void MustSucceed(std::string_view step, Step&& run) {
  try {
    run();
  } catch (...) {
    UnexpectedFailure(step, std::current_exception());
  }
}

inline void Expect(bool holds, std::string_view what) {
  if (!holds) Finding(what);
}

}  // namespace Vorn::Fuzzing
