# The extension ids of the packaged manifests: checked, then rendered as the JSON list items
# of the manifest templates (WE_CHROMIUM_ORIGINS_JSON, WE_FIREFOX_IDS_JSON).
# Also runs as a script, printing both:
#   cmake -DWE_CHROMIUM_EXTENSION_IDS=... -DWE_FIREFOX_EXTENSION_IDS=... -P cmake/extension_ids.cmake
set(WE_CHROMIUM_ORIGINS_JSON "")
foreach(id IN LISTS WE_CHROMIUM_EXTENSION_IDS)
  if(NOT id MATCHES "^[a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p][a-p]$")
    message(FATAL_ERROR "WE_CHROMIUM_EXTENSION_IDS: '${id}' is not a Chromium extension id (32 letters a-p)")
  endif()
  if(WE_CHROMIUM_ORIGINS_JSON)
    string(APPEND WE_CHROMIUM_ORIGINS_JSON ", ")
  endif()
  string(APPEND WE_CHROMIUM_ORIGINS_JSON "\"chrome-extension://${id}/\"")
endforeach()
set(WE_FIREFOX_IDS_JSON "")
foreach(id IN LISTS WE_FIREFOX_EXTENSION_IDS)
  if(NOT id MATCHES "^({[0-9a-fA-F]+-[0-9a-fA-F]+-[0-9a-fA-F]+-[0-9a-fA-F]+-[0-9a-fA-F]+}|[A-Za-z0-9._-]*@[A-Za-z0-9._-]+)$")
    message(FATAL_ERROR "WE_FIREFOX_EXTENSION_IDS: '${id}' is not a Firefox add-on id (name@domain or {uuid})")
  endif()
  if(WE_FIREFOX_IDS_JSON)
    string(APPEND WE_FIREFOX_IDS_JSON ", ")
  endif()
  string(APPEND WE_FIREFOX_IDS_JSON "\"${id}\"")
endforeach()

if(CMAKE_SCRIPT_MODE_FILE)
  message("chromium: [${WE_CHROMIUM_ORIGINS_JSON}]")
  message("firefox: [${WE_FIREFOX_IDS_JSON}]")
endif()
