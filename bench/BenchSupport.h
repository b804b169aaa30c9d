// What every benchmark program needs around its measurement: generated content, a scratch
// directory that is always removed, external tools found and timed, and the medians printed.
// Header-only because each benchmark is a program of its own.

#pragma once

#include <algorithm>
#include <chrono>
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
