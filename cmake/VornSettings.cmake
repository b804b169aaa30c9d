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
