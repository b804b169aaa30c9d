/*
 * Gives every fuzz target its shared support: findings printed to stderr followed by an abort,
 * tracing switched on by an environment variable, and writing or removing input files. Describe
 * turns a failure and its chain of inner failures into one line for findings and traces.
 * LLVMFuzzerInitialize runs once before any input. It makes path arguments absolute against the
 * starting directory, ensures crash artifacts go there, then moves into a fresh scratch directory
 * where the targets' relative paths resolve.
 */
#include "fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "Support/TempDirectory.h"

namespace Vorn::Fuzzing {

namespace {

// A Platform::Exception adds its code and message and continues with its Inner; any other kind
// ends the walk, so an outer failure wrapping an inner one reads "outer <- inner".
std::string Describe(std::exception_ptr failure) {
  std::string text;
  const char* separator = "";
  while (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Platform::Exception& e) {
      text += separator + std::string(e.Code()) + ": " + e.Message();
      failure = e.Inner();
    } catch (const std::exception& e) {
      text += separator + std::string(typeid(e).name()) + ": " + e.what();
      failure = nullptr;
    } catch (...) {
      text += separator + std::string("a value that is no exception");
      failure = nullptr;
    }
    separator = " <- ";
  }
  return text;
}

// Arguments that name files or directories, made absolute against the starting directory;
// the storage outlives main's use of argv.
std::vector<std::string>& AbsoluteArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

std::string Absolute(const std::filesystem::path& start, std::string_view path) {
  // Empty or already absolute paths are kept; any other is joined to start, so "seeds" started in
  // /work becomes /work/seeds.
  if (path.empty() || path.front() == '/') return std::string(path);
  return (start / path).string();
}

}  // namespace

void Finding(std::string_view what) {
  std::fprintf(stderr, "FUZZ FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

void UnexpectedFailure(std::string_view step, std::exception_ptr failure) {
  Finding("unexpected failure while " + std::string(step) + ": " + Describe(failure));
}

bool Tracing() {
  // The environment is read once, on the first call; later changes to it are not seen.
  static const bool tracing = std::getenv("VORN_FUZZ_TRACE") != nullptr;
  return tracing;
}

void Trace(std::string_view outcome, std::exception_ptr failure) {
  std::fprintf(stderr, "%.*s%s%s\n", static_cast<int>(outcome.size()), outcome.data(),
               failure ? ": " : "", failure ? Describe(failure).c_str() : "");
}

void WriteInput(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open or write also fails the flush, so an input that was not fully written throws
  // here.
  if (!out.flush()) throw std::runtime_error("cannot write the fuzz input " + path);
}

void RemoveIfPresent(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace Vorn::Fuzzing

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  namespace fs = std::filesystem;
  const fs::path start = fs::current_path();
  auto& arguments = Vorn::Fuzzing::AbsoluteArguments();
  bool artifactPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    const std::string_view argument = (*argv)[i];
    std::string rewritten(argument);
    // argv[0] is kept as given; any other argument without a leading '-' is taken as a file or
    // directory path.
    if (i > 0 && !argument.starts_with('-')) {
      rewritten = Vorn::Fuzzing::Absolute(start, argument);
    }
    for (const std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
      if (argument.starts_with(flag)) {
        rewritten =
            std::string(flag) + Vorn::Fuzzing::Absolute(start, argument.substr(flag.size()));
        // Only -artifact_prefix= and -exact_artifact_path= decide where crashes land, so a -dict=
        // alone still gets the default prefix added below.
        artifactPrefix = artifactPrefix || flag != "-dict=";
      }
    }
    arguments.push_back(std::move(rewritten));
  }
  // libFuzzer's default prefix is the working directory, which is about to be the scratch.
  if (!artifactPrefix) arguments.push_back("-artifact_prefix=" + start.string() + "/");

  // Static so that argv stays valid after this returns; each pointer aims into a string in the
  // static arguments vector, which is not touched afterwards.
  static std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(arguments.size());
  *argv = pointers.data();

  // Removed with everything in it when the process ends normally.
  static const Vorn::Testing::TempDirectory scratch;
  // This must come last, because every path above was resolved against the directory read at the
  // start.
  fs::current_path(scratch.Path());
  return 0;
}
