#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vorn::Launcher::DirectoryListing {

// The names of the entries directly in `directory` whose names end in `suffix`, ASCII case
// ignored, as the file system lists them; absent when the directory does not exist. Only
// directories are left out: a link or a special file named like a document is listed, so
// that the reader meets it and refuses it rather than overlooking it.
std::optional<std::vector<std::string>> FilesEndingWith(std::string_view directory,
                                                        std::string_view suffix);

}  // namespace Vorn::Launcher::DirectoryListing
