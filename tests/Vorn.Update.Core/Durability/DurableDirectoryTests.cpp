/*
 * Checks that DurableDirectory creates each missing level of a path and syncs that level's parent
 * before making the next one, using MutationRecorder to capture the mutations in order. It also
 * checks that a symbolic link or a regular file at or above the target makes creation throw
 * IOException.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support/FileSystemObservers.h"
#include "Support/TempDirectory.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/FileSystem.h"
#include "Vorn.Update.Core/Durability/DurableDirectory.h"

using namespace Vorn::Update::Core;
using Vorn::Platform::FileSystem::Mutation;
using namespace Vorn::Testing;
namespace FileSystem = Vorn::Platform::FileSystem;

TEST(DurableDirectory, SyncsTheParentOfEveryDirectoryItCreates) {
  TempDirectory temp;
  MutationRecorder recorder;
  DurableDirectory::CreateDirectories(temp / "a/b/c/");
  EXPECT_TRUE(std::filesystem::is_directory(temp / "a/b/c"));
  const std::vector<std::pair<Mutation, std::string>> expected = {
      {Mutation::MakeDirectory, temp / "a"},     {Mutation::SyncDirectory, temp.Path()},
      {Mutation::MakeDirectory, temp / "a/b"},   {Mutation::SyncDirectory, temp / "a"},
      {Mutation::MakeDirectory, temp / "a/b/c"}, {Mutation::SyncDirectory, temp / "a/b"},
  };
  EXPECT_EQ(recorder.seen, expected);

  // Once the tree exists, CreateDirectories records nothing. CreateDirectory returns false for an
  // existing directory, and its MakeDirectory attempt is recorded with no sync after it.
  recorder.seen.clear();
  DurableDirectory::CreateDirectories(temp / "a/b");
  EXPECT_FALSE(DurableDirectory::CreateDirectory(temp / "a/b/c"));
  EXPECT_EQ(
      recorder.seen,
      (std::vector<std::pair<Mutation, std::string>>{{Mutation::MakeDirectory, temp / "a/b/c"}}));
}

TEST(DurableDirectory, ALinkOrAFileInTheWayFails) {
  TempDirectory temp;
  MakeDirectories(temp / "target");
  MakeSymlink(temp / "target", temp / "link");
  Vorn::Testing::WriteFile(temp / "file", "x");
  for (const std::string& path : {temp / "link", temp / "link/below", temp / "file/below"}) {
    EXPECT_THROW(DurableDirectory::CreateDirectories(path), Vorn::Platform::IOException) << path;
  }
  // The link's target is still empty, so nothing was created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(temp / "target"));
}
