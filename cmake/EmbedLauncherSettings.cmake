# Writes the source that holds a launcher's build settings: its update base address and its
# embedded resources (the update-signing public key, the extra certificate authorities).
# Run at build time with -DOUTPUT=... -DBASE_ADDRESS=... [-DPUBLIC_KEY_FILE=...] [-DCA_FILE=...].

function(vorn_resource_entry name file out_definitions out_entries)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    "
         bytes "${bytes}")
  string(MAKE_C_IDENTIFIER "k${name}" symbol)
  set(${out_definitions} "${${out_definitions}}constexpr std::array<std::uint8_t, ${size}> ${symbol} = {\n    ${bytes}};\n" PARENT_SCOPE)
  set(${out_entries} "${${out_entries}}    {\"${name}\", ${symbol}},\n" PARENT_SCOPE)
endfunction()

set(definitions "")
set(entries "")
if(PUBLIC_KEY_FILE)
  vorn_resource_entry("Vorn.Launcher.update-public-key.txt" "${PUBLIC_KEY_FILE}" definitions entries)
endif()
if(CA_FILE)
  vorn_resource_entry("Vorn.Launcher.update-authorities.pem" "${CA_FILE}" definitions entries)
endif()
if(entries STREQUAL "")
  set(table "constexpr std::array<Resource, 0> kResources{};\n")
else()
  set(table "constexpr Resource kResources[] = {\n${entries}};\n")
endif()
string(REPLACE "\\" "\\\\" address "${BASE_ADDRESS}")
string(REPLACE "\"" "\\\"" address "${address}")

set(content "// Generated at build time from the launcher's build settings.
#include <array>
#include <cstdint>

#include \"Vorn.Launcher/BuildSettings.h\"

namespace Vorn::Launcher::BuildSettings {

namespace {

struct Resource {
  std::string_view Name;
  std::span<const std::uint8_t> Bytes;
};

${definitions}${table}
}  // namespace

std::string_view UpdateBaseAddress() { return \"${address}\"; }

std::optional<std::span<const std::uint8_t>> FindResource(std::string_view name) {
  for (const Resource& resource : kResources) {
    if (resource.Name == name) return resource.Bytes;
  }
  return std::nullopt;
}

}  // namespace Vorn::Launcher::BuildSettings
")

# Rewritten only when it changes, so that an unchanged setting rebuilds nothing.
set(temporary "${OUTPUT}.new")
file(WRITE "${temporary}" "${content}")
file(COPY_FILE "${temporary}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${temporary}")
