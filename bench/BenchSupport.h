// What every benchmark program needs around its measurement: generated content, a scratch
// directory that is always removed, external tools found and timed, and the medians printed.
// Header-only because each benchmark is a program of its own.

#pragma once

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Platform/Process.h"
#include "Vorn.Platform/Text.h"

namespace Vorn::Bench {

using Clock = std::chrono::steady_clock;

// Deterministic, fast and incompressible enough that no layer can shortcut the reads or the
// transfer. The seed must not be zero.
class XorShift {
 public:
  explicit XorShift(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }

 private:
  std::uint64_t state_;
};

// Little-endian bytes of successive values; a tail shorter than eight bytes takes the low
// bytes of one more value, so the stream does not depend on how the caller cuts it.
inline void FillRandom(XorShift& random, std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t value = random.Next();
    for (std::size_t b = 0; b < 8 && i + b < bytes.size(); ++b) {
      bytes[i + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
  }
}

inline double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

inline double Gib(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 30); }

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// `label` names the two sides, as "ours/baseline".
inline void PrintMedianRatio(std::string_view label, const std::vector<double>& ratios,
                             double goal) {
  const double median = Median(ratios);
  std::printf("median ratio %.*s over %d rounds: %.3f (goal <= %.2f: %s)\n",
              static_cast<int>(label.size()), label.data(), static_cast<int>(ratios.size()), median,
              goal, median <= goal ? "met" : "NOT met");
}

// The line that bench/run-all collects into its table, one per result: the tag, then the
// work, our median, the reference's median, the ratio (or difference) and the goal, separated
// by tabs. A cell that does not apply is empty.
inline constexpr const char* ResultTag = "vorn-bench-result";

inline void PrintResult(std::string_view work, std::string_view ours, std::string_view reference,
                        std::string_view ratio, std::string_view goal) {
  std::printf("%s\t%.*s\t%.*s\t%.*s\t%.*s\t%.*s\n", ResultTag, static_cast<int>(work.size()),
              work.data(), static_cast<int>(ours.size()), ours.data(),
              static_cast<int>(reference.size()), reference.data(), static_cast<int>(ratio.size()),
              ratio.data(), static_cast<int>(goal.size()), goal.data());
  std::fflush(stdout);
}

// The goal's cell: the goal and whether this run met it.
inline std::string GoalCell(std::string_view goal, bool met) {
  return std::string(goal) + (met ? ": met" : ": not met");
}

// printf into a string, for the cells of a result.
[[gnu::format(printf, 1, 2)]] inline std::string Format(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  return text;
}

inline double Mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A size for a result's text: in GiB from 1 GiB up, else in MiB.
inline std::string SizeText(std::int64_t bytes) {
  return bytes >= (std::int64_t{1} << 30) ? Format("%.2f GiB", Gib(bytes))
                                          : Format("%.0f MiB", Mib(bytes));
}

// A benchmark's command line: "--quick" first (smaller sizes, for trying the programs out;
// its figures are not the goals' measure), then the positional arguments the program names.
struct Arguments {
  bool Quick = false;
  std::vector<std::string> Positional;

  // The positional argument at `index`, or null when it was not given.
  const char* At(std::size_t index) const {
    return index < Positional.size() ? Positional[index].c_str() : nullptr;
  }
};

inline Arguments ParseArguments(int argc, char** argv) {
  Arguments arguments;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "--quick") {
    arguments.Quick = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) arguments.Positional.emplace_back(argv[i]);
  return arguments;
}

// Our own walk: the tree was made here and holds no links.
inline void DeleteTree(const std::string& path) {
  for (const auto& entry : Platform::FileSystem::ListDirectory(path)) {
    const std::string child = path + "/" + entry.Name;
    if (entry.Kind == Platform::FileSystem::FileKind::Directory) {
      DeleteTree(child);
    } else {
      Platform::FileSystem::DeleteFile(child);
    }
  }
  Platform::FileSystem::DeleteEmptyDirectory(path);
}

// A fresh directory `prefix` plus a random suffix under `parent`, removed with everything in
// it on every path out.
class ScratchDirectory {
 public:
  ScratchDirectory(const std::string& parent, const std::string& prefix)
      : path_(parent + "/" + prefix +
              Platform::Text::ToHexLower(Platform::Crypto::RandomBytes(8))) {
    Platform::FileSystem::CreateDirectory(path_, 0700);
  }
  ~ScratchDirectory() {
    try {
      DeleteTree(path_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), e.what());
    }
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The usual places only: processes start without a search of PATH.
inline std::string FindTool(const char* name) {
  for (const char* directory : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string candidate = std::string(directory) + name;
    if (Platform::FileSystem::QueryAttributes(candidate).Status ==
        Platform::FileSystem::AttributeStatus::Found) {
      return candidate;
    }
  }
  throw Platform::FileNotFoundException(std::string(name) + " was not found.");
}

// Runs the process to its end and returns how long that took; a non-zero exit throws
// `failure`, since a failed baseline would make any ratio meaningless.
inline double RunTimed(const Platform::ProcessStartInfo& start, const std::string& failure) {
  const auto begin = Clock::now();
  auto process = Platform::Process::Start(start);
  process.WaitForExit({});
  const auto elapsed = Clock::now() - begin;
  if (process.ExitCode() != 0) throw Platform::IOException(failure);
  return Seconds(elapsed);
}

// The directory given, else $TMPDIR, else /tmp, as a full path.
inline std::string ScratchParent(const char* argument) {
  std::string parent = argument != nullptr ? argument : "";
  if (parent.empty()) {
    const auto tmp = Platform::GetEnvironmentVariable("TMPDIR");
    parent = tmp && !tmp->empty() ? *tmp : "/tmp";
  }
  return Platform::FileSystem::GetFullPath(parent);
}

// The body of main: any failure is printed under the program's name and exits with 1.
template <typename Body>
int RunProgram(const char* program, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

}  // namespace Vorn::Bench
