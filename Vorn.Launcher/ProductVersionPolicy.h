#pragma once

#include <string_view>

#include "Vorn.Launcher/ParsedProductVersion.h"

// The launcher accepts only stable three-number versions and never moves an installation
// to an older release.
namespace Vorn::Launcher::ProductVersionPolicy {

// InvalidDataException "The product version is invalid." for blank text, text that does
// not match the stable version form, or a number beyond 2,147,483,647.
ParsedProductVersion Parse(std::string_view value);

// Parses the candidate, then the current version (the candidate's failure first); a
// candidate lower than the current version throws InvalidDataException "The signed update
// manifest is older than the installed product version.". An equal version passes.
void EnsureCurrentOrNewer(std::string_view candidate, std::string_view current);

}  // namespace Vorn::Launcher::ProductVersionPolicy
