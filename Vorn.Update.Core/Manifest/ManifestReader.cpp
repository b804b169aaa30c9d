/*
 * Reads a signed release manifest in four steps: the signature is verified over the raw bytes, the
 * JSON is parsed and checked for duplicate members, it is bound into the DTO types, and the DTOs
 * are validated into a ReleaseManifest. Binding accepts absent values everywhere so that every
 * refusal comes from one validation rule with its own message. ValidateHeader must run first,
 * because the later steps dereference the optionals it has proven present. The component map built
 * by ValidateComponents is what ValidateFiles checks each file's owner and version against. JSON
 * and overflow failures are rethrown as InvalidDataException with the original nested.
 */
#include "Vorn.Update.Core/Manifest/ManifestReader.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vorn.Platform/CheckedArithmetic.h"
#include "Vorn.Platform/Crypto.h"
#include "Vorn.Platform/Errors.h"
#include "Vorn.Platform/Json/JsonDocument.h"
#include "Vorn.Platform/Text.h"
#include "Vorn.Update.Core/Common/Sha256Text.h"
#include "Vorn.Update.Core/Paths/SafeUpdatePath.h"
#include "Vorn.Update.Core/Planning/DataCompatibilityPlanner.h"

namespace Vorn::Update::Core::ManifestReader {
namespace {

using Vorn::Platform::CryptographicException;
using Vorn::Platform::InvalidDataException;
using Vorn::Platform::JsonException;
using Vorn::Platform::OverflowException;
namespace Json = Vorn::Platform::Json;
namespace Text = Vorn::Platform::Text;

constexpr std::size_t signatureLength = 64;
constexpr std::size_t publicKeyLength = 32;
constexpr std::int64_t maximumFileSize = 0x200000000;      // 8 GiB, itself allowed
constexpr std::int64_t maximumReleaseSize = 0x1000000000;  // 64 GiB, itself allowed

// The document as bound, before any rule is applied. Every text, list and map may be absent
// (JSON null); maps keep the document's keys exactly and in document order.
struct ManifestFileDto {
  std::optional<std::string> Path;
  std::optional<std::string> Component;
  std::int64_t Size = 0;
  std::optional<std::string> Sha256;
  std::optional<std::string> Url;
};

struct DataCompatibilityEntryDto {
  std::int32_t MinimumSchemaVersion = 0;
  std::int32_t MaximumSchemaVersion = 0;
  std::int32_t TargetSchemaVersion = 0;
  std::optional<std::vector<std::optional<std::string>>> Migrations;
};

struct ManifestDto {
  std::int32_t SchemaVersion = 0;
  std::optional<std::string> ProductVersion;
  std::optional<std::string> Channel;
  std::optional<std::string> MinimumLauncherVersion;
  std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> Components;
  // An absent element is a JSON null in the array.
  std::optional<std::vector<std::optional<ManifestFileDto>>> Files;
  std::optional<std::vector<std::pair<std::string, std::optional<DataCompatibilityEntryDto>>>>
      DataCompatibility;
  std::optional<std::string> ReleaseNotes;
};

// Like a regular expression's "$", the end of these forms also matches just before one
// final line feed. Later checks depend on exactly that: the launcher's channel test refuses
// "stable\n", and the transaction's plan check refuses a hash with a line feed.
std::string_view BeforeFinalLineFeed(std::string_view value) {
  if (value.ends_with('\n')) value.remove_suffix(1);
  return value;
}

bool IsLowerLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || Text::IsAsciiDigit(c); }

// [a-z0-9][a-z0-9-]*
bool MatchesChannel(std::string_view value) {
  // "beta-2" passes; "-beta", "Beta" and "" fail.
  value = BeforeFinalLineFeed(value);
  if (value.empty() || !IsLowerLetterOrDigit(value.front())) return false;
  for (char c : value) {
    if (!IsLowerLetterOrDigit(c) && c != '-') return false;
  }
  return true;
}

// [0-9a-f]{64}
bool MatchesSha256(std::string_view value) {
  return Sha256Text::IsValid(BeforeFinalLineFeed(value), Sha256Text::Letters::LowerCase);
}

bool IsTwoSegmentRoot(std::string_view segment) {
  return segment == "app" || segment == "components" || segment == "models" || segment == "runtime";
}

bool IsBlank(const std::optional<std::string>& value) {
  return !value || Text::IsNullOrWhiteSpace(*value);
}

[[noreturn]] void Fail(const char* message) { throw InvalidDataException(message); }

ManifestFileDto BindFile(const Json::ObjectReader& file) {
  return ManifestFileDto{file.String("path"), file.String("component"), file.Int64("size"),
                         file.String("sha256"), file.String("url")};
}

DataCompatibilityEntryDto BindEntry(const Json::ObjectReader& entry) {
  return DataCompatibilityEntryDto{
      entry.Int32("minimumSchemaVersion"), entry.Int32("maximumSchemaVersion"),
      entry.Int32("targetSchemaVersion"), entry.StringArray("migrations")};
}

// Absent when the document is the literal null.
std::optional<ManifestDto> Bind(const Json::JsonNode& root) {
  // The member list given to Object below names the properties the binding reads; the Strict rules
  // come from the JSON layer.
  const Json::ValueReader document(root, Json::BindingRules::Strict());
  const auto manifest =
      document.Object({"schemaVersion", "productVersion", "channel", "minimumLauncherVersion",
                       "components", "files", "dataCompatibility", "releaseNotes"});
  if (!manifest) return std::nullopt;

  ManifestDto dto;
  dto.SchemaVersion = manifest->Int32("schemaVersion");
  dto.ProductVersion = manifest->String("productVersion");
  dto.Channel = manifest->String("channel");
  dto.MinimumLauncherVersion = manifest->String("minimumLauncherVersion");
  dto.Components = manifest->StringMap("components");
  // A missing or null "files" leaves Files absent, which ValidateHeader refuses. A null array
  // element is kept as an absent entry for ValidateFiles to report.
  if (const auto files = manifest->Array("files")) {
    dto.Files.emplace();
    for (const auto& element : *files) {
      const auto file = element.Object({"path", "component", "size", "sha256", "url"});
      dto.Files->push_back(file ? std::optional(BindFile(*file)) : std::nullopt);
    }
  }
  // Entries keep document order and exact spelling, so ValidateCompatibility sees duplicate or
  // differently cased names as written.
  if (const auto entries = manifest->Map("dataCompatibility")) {
    dto.DataCompatibility.emplace();
    for (const auto& [name, value] : *entries) {
      const auto entry = value.Object(
          {"minimumSchemaVersion", "maximumSchemaVersion", "targetSchemaVersion", "migrations"});
      dto.DataCompatibility->emplace_back(name,
                                          entry ? std::optional(BindEntry(*entry)) : std::nullopt);
    }
  }
  dto.ReleaseNotes = manifest->String("releaseNotes");
  return dto;
}

void ValidateComponentName(const std::string& name) {
  // Runs first so that Split yields at least one segment for front(). For example, "app/main"
  // needs exactly two segments, "tools" exactly one, and a bare "app" fails.
  SafeUpdatePath::ValidateManifestPath(name);
  const auto segments = Text::Split(name, '/');
  const std::size_t expected = IsTwoSegmentRoot(segments.front()) ? 2 : 1;
  if (segments.size() != expected) Fail("The update manifest component name is invalid.");
}

struct PathOwner {
  std::string Component;
  std::string Version;
};

// Every file path has at least one segment below its component's version.
PathOwner GetPathOwner(std::string_view path) {
  // For "app/main/1.4.0/bin/x" the value n is 2 and five segments meet the minimum of four. The
  // owner is "app/main" and the version is "1.4.0". "tools/2.0" fails because no file segment
  // follows the version.
  const auto segments = Text::Split(path, '/');
  const std::size_t n = IsTwoSegmentRoot(segments.front()) ? 2 : 1;
  if (segments.size() < n + 2) Fail("The update manifest component path is incomplete.");
  std::string owner(segments[0]);
  if (n == 2) owner.append("/").append(segments[1]);
  return PathOwner{std::move(owner), std::string(segments[n])};
}

void ValidateHeader(const ManifestDto& dto) {
  // Once this passes, every optional that Validate and its helpers dereference is known to be
  // present and non-blank where blankness matters. The only exceptions are the file and
  // compatibility entries, which their own checks cover.
  if (!dto.Components || !dto.Files || !dto.DataCompatibility || !dto.ReleaseNotes ||
      dto.SchemaVersion != 1 || IsBlank(dto.ProductVersion) ||
      IsBlank(dto.MinimumLauncherVersion) || IsBlank(dto.Channel) ||
      !MatchesChannel(*dto.Channel)) {
    Fail("The update manifest header is invalid.");
  }
}

IgnoreCaseMap<std::string> ValidateComponents(const ManifestDto& dto) {
  IgnoreCaseMap<std::string> components;
  for (const auto& [name, version] : *dto.Components) {
    ValidateComponentName(name);
    // A second name that the map already holds is refused here, together with a blank or absent
    // version.
    if (IsBlank(version) || !components.TryAdd(name, *version)) {
      Fail("The update manifest contains an invalid component map.");
    }
  }
  if (components.empty()) Fail("The update manifest must contain a component.");
  return components;
}

void ValidateOwnership(const ManifestFileDto& file, const IgnoreCaseMap<std::string>& components) {
  const PathOwner owner = GetPathOwner(*file.Path);
  const auto& component = *file.Component;
  // FindEntry matches by the map's rules, so the exact-spelling test on entry->first below is
  // still needed.
  const auto* entry = components.FindEntry(component);
  const auto& hash = *file.Sha256;
  // The planner groups files by their exact component name, so a file whose component is
  // spelled differently from its map key would silently drop out of the installed version:
  // the spelling must match the key exactly, not only without regard to case.
  if (component != owner.Component || entry == nullptr || entry->first != component ||
      entry->second != owner.Version ||
      *file.Url != "files/sha256/" + hash.substr(0, 2) + "/" + hash) {
    Fail("The update manifest file ownership is invalid.");
  }
}

std::vector<ReleaseFile> ValidateFiles(const ManifestDto& dto,
                                       const IgnoreCaseMap<std::string>& components) {
  std::vector<ReleaseFile> files;
  files.reserve(dto.Files->size());
  // Paths are compared without regard to case, so "App/x" after "app/x" counts as a duplicate.
  std::set<std::string, Text::LessIgnoreCase> paths;
  std::int64_t total = 0;
  for (const auto& entry : *dto.Files) {
    if (!entry) Fail("The update manifest contains a null file entry.");
    const ManifestFileDto& file = *entry;
    if (IsBlank(file.Path) || IsBlank(file.Component) || !file.Sha256 || file.Sha256->empty() ||
        !file.Url || file.Url->empty()) {
      Fail("The update manifest contains a null file value.");
    }
    // Must precede ValidateOwnership, whose GetPathOwner relies on a valid, non-empty path.
    SafeUpdatePath::ValidateManifestPath(*file.Path);
    if (!paths.insert(*file.Path).second || file.Size < 0 || file.Size > maximumFileSize ||
        !MatchesSha256(*file.Sha256)) {
      Fail("The update manifest contains an invalid file.");
    }
    // Sizes are bounded above, so this cannot overflow before the total bound stops it;
    // the check keeps that true should the bounds ever change.
    total = Platform::CheckedAdd(total, file.Size);
    // Both limits are inclusive. Eight files of exactly 8 GiB total 64 GiB and pass, while one
    // more byte in any file fails.
    if (total > maximumReleaseSize) Fail("The update manifest transaction is too large.");
    ValidateOwnership(file, components);
    files.push_back(ReleaseFile{*file.Path, *file.Component, file.Size, *file.Sha256, *file.Url});
  }
  return files;
}

DataCompatibility ValidateCompatibility(
    const std::vector<std::pair<std::string, std::optional<DataCompatibilityEntryDto>>>& map) {
  DataCompatibility result;
  for (const auto& [name, entry] : map) {
    const auto invalid = [] {
      Fail("The update manifest data compatibility declaration is invalid.");
    };
    // Checked before every other test, since the ones below dereference entry.
    if (!entry || !entry->Migrations) invalid();
    // Only file names the compatibility planner manages may carry rules.
    if (!DataCompatibilityPlanner::IsManagedFileName(name)) invalid();
    if (entry->MinimumSchemaVersion < 0) invalid();
    if (entry->MaximumSchemaVersion < entry->MinimumSchemaVersion) invalid();
    // Target must lie within the inclusive range. With min 2 and max 5, a target of 5 passes and a
    // target of 6 fails.
    if (entry->TargetSchemaVersion < entry->MinimumSchemaVersion ||
        entry->TargetSchemaVersion > entry->MaximumSchemaVersion) {
      invalid();
    }
    std::vector<std::string> migrations;
    std::set<std::string> seen;
    for (const auto& id : *entry->Migrations) {
      // Migration ids must be non-blank and unique with case kept. "m1" and "M1" are two distinct
      // ids.
      if (IsBlank(id) || !seen.insert(*id).second) invalid();
      migrations.push_back(*id);
    }
    // A name the result map already holds is refused.
    if (!result.Files.TryAdd(
            name, DataCompatibilityEntry{entry->MinimumSchemaVersion, entry->MaximumSchemaVersion,
                                         entry->TargetSchemaVersion, std::move(migrations)})) {
      invalid();
    }
  }
  return result;
}

ReleaseManifest Validate(const ManifestDto& dto) {
  // The order matters: files need the validated component map, and everything after the header
  // needs the header's guarantees.
  ValidateHeader(dto);
  auto components = ValidateComponents(dto);
  auto files = ValidateFiles(dto, components);
  auto compatibility = ValidateCompatibility(*dto.DataCompatibility);
  return ReleaseManifest{dto.SchemaVersion,           *dto.ProductVersion,   *dto.Channel,
                         *dto.MinimumLauncherVersion, std::move(components), std::move(files),
                         std::move(compatibility),    *dto.ReleaseNotes};
}

}  // namespace

ReleaseManifest ReadVerified(std::span<const std::uint8_t> manifest,
                             std::span<const std::uint8_t> signature,
                             std::span<const std::uint8_t> publicKey) {
  // Both lengths are checked before verification, and nothing from the document is parsed until
  // the signature holds.
  if (signature.size() != signatureLength || publicKey.size() != publicKeyLength ||
      !Vorn::Platform::Crypto::VerifyEd25519(publicKey, manifest, signature)) {
    throw CryptographicException("The update manifest signature is invalid.");
  }
  try {
    const auto document = Json::JsonDocument::Parse(manifest);
    // A document with two members of the same name is refused, so the bound values never depend on
    // which of them a reader would keep.
    if (Json::FindDuplicateMember(document.Root())) {
      Fail("The signed update manifest contains duplicate properties.");
    }
    const auto dto = Bind(document.Root());
    // The literal null is valid JSON but yields no manifest.
    if (!dto) Fail("The update manifest is empty.");
    return Validate(*dto);
  } catch (const JsonException&) {
    throw InvalidDataException("The signed update manifest is invalid.", std::current_exception());
  } catch (const OverflowException&) {
    throw InvalidDataException("The signed update manifest exceeds resource limits.",
                               std::current_exception());
  }
}

}  // namespace Vorn::Update::Core::ManifestReader
