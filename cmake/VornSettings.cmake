# Build-time settings of the product. Nothing at run time can change them.
set(VORN_UPDATE_BASE_ADDRESS "https://updates.vorn.invalid/upload/" CACHE STRING
    "Built-in base address of the update server; https and ending in /upload/")
if(NOT VORN_UPDATE_BASE_ADDRESS MATCHES "^https://[^/]+/(.*/)?upload/$")
  message(FATAL_ERROR "VORN_UPDATE_BASE_ADDRESS must be an https address ending in /upload/")
endif()
set(VORN_UPDATE_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "Text file holding the Base64 update-signing public key; empty builds without the key")
set(VORN_UPDATE_CA_FILE "" CACHE FILEPATH
    "Optional CA certificate trusted for the update server besides the system store")

function(vorn_target_defaults target)
  target_compile_options(${target} PRIVATE ${VORN_WARNINGS})
endfunction()

# A static library holding one set of the launcher's build settings, generated into the
# build tree: the base address and the key and authority files' bytes. The product's set is
# VornLauncherProductSettings; a target that links VornLauncher picks another set by naming
# it in its VORN_LAUNCHER_SETTINGS property (the test launcher does).
function(vorn_launcher_settings target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BASE_ADDRESS;PUBLIC_KEY_FILE;CA_FILE" "")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/EmbedLauncherSettings.cmake)
  set(arguments -DOUTPUT=${output} -DBASE_ADDRESS=${ARG_BASE_ADDRESS})
  set(depends ${script})
  foreach(kind PUBLIC_KEY_FILE CA_FILE)
    if(ARG_${kind})
      get_filename_component(file "${ARG_${kind}}" ABSOLUTE)
      # A generated file (the test authority) exists only once it is built.
      get_source_file_property(generated "${file}" GENERATED)
      if(NOT EXISTS "${file}" AND NOT generated)
        message(FATAL_ERROR "${target}: the ${kind} '${file}' does not exist")
      endif()
      list(APPEND arguments -D${kind}=${file})
      list(APPEND depends ${file})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} ${arguments} -P ${script}
    DEPENDS ${depends}
    COMMENT "Embedding the launcher build settings of ${target}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  vorn_target_defaults(${target})
endfunction()
