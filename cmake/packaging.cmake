# Install rules and the Debian package (cpack -G DEB).
#
# Layout under the install prefix (/usr in the package):
#   lib/cardbridge/bridge, provision          the two programs
#   lib/cardbridge/cardbridge-sign (+ package) the command signer for web-application servers
#   lib/cardbridge/install-host.sh, uninstall-host.sh, doctor
#   bin/cardbridge-provision, cardbridge-sign, cardbridge-install-host,
#       cardbridge-uninstall-host, cardbridge-doctor   links to the above
#   share/cardbridge/manifests/*.json.in      manifest templates (for install-host.sh)
# and, when extension ids are set, the native-messaging manifests in the system-wide folders
# each browser reads (absolute, outside the prefix):
#   /etc/chromium/native-messaging-hosts/, /etc/opt/chrome/native-messaging-hosts/  (Chromium ids)
#   /usr/lib/mozilla/native-messaging-hosts/                                        (Firefox ids)
# Their "path" is the bridge under the prefix the files are installed with, decided at
# install time, so cpack (prefix /usr) and cmake --install --prefix both get a true path.

# The native-messaging host name (install-host.sh and the doctor use the same).
set(WE_HOST_NAME "org.cardbridge.bridge")
set(WE_CHROMIUM_EXTENSION_IDS "" CACHE STRING
    "Chromium/Chrome extension ids (32 letters a-p; ;-separated) allowed in the installed manifests")
set(WE_FIREFOX_EXTENSION_IDS "" CACHE STRING
    "Firefox add-on ids (name@domain or {uuid}; ;-separated) allowed in the installed manifests")

set(we_pkg_dir lib/cardbridge)
set(we_share_dir share/cardbridge)
set(we_dir_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Checks the ids and sets WE_CHROMIUM_ORIGINS_JSON and WE_FIREFOX_IDS_JSON.
include(${CMAKE_CURRENT_LIST_DIR}/extension_ids.cmake)

install(TARGETS bridge provision RUNTIME DESTINATION ${we_pkg_dir})
install(PROGRAMS tools/cardbridge-sign/cardbridge-sign scripts/install-host.sh scripts/uninstall-host.sh
        DESTINATION ${we_pkg_dir})
install(DIRECTORY tools/cardbridge-sign/cardbridge_sign DESTINATION ${we_pkg_dir}
        DIRECTORY_PERMISSIONS ${we_dir_permissions}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN __pycache__ EXCLUDE)
install(FILES packaging/manifests/chromium.json.in packaging/manifests/firefox.json.in
        DESTINATION ${we_share_dir}/manifests)

# The doctor with this build's settings filled in.
set(WE_DOCTOR_SERVICE_BASE ${WE_KEY_STORE_SERVICE_BASE})
configure_file(scripts/doctor.py ${CMAKE_CURRENT_BINARY_DIR}/packaging/doctor @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/packaging/doctor DESTINATION ${we_pkg_dir})

# Commands on PATH: relative links, so they hold under any prefix.
set(we_links cardbridge-provision=provision cardbridge-sign=cardbridge-sign
    cardbridge-install-host=install-host.sh cardbridge-uninstall-host=uninstall-host.sh
    cardbridge-doctor=doctor)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging/bin)
foreach(entry IN LISTS we_links)
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 link)
  list(GET parts 1 target)
  file(CREATE_LINK ../${we_pkg_dir}/${target} ${CMAKE_CURRENT_BINARY_DIR}/packaging/bin/${link} SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/bin/${link} DESTINATION bin)
endforeach()

# Manifests: the ids now, the bridge path (kept as a placeholder here) at install time.
set(we_manifests "")
set(we_conffiles "")
set(WE_BRIDGE_PATH "@WE_BRIDGE_PATH@")
if(WE_CHROMIUM_EXTENSION_IDS)
  configure_file(packaging/manifests/chromium.json.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/chromium.json.in @ONLY)
  list(APPEND we_manifests "chromium.json.in=/etc/chromium/native-messaging-hosts"
       "chromium.json.in=/etc/opt/chrome/native-messaging-hosts")
endif()
if(WE_FIREFOX_EXTENSION_IDS)
  configure_file(packaging/manifests/firefox.json.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/firefox.json.in @ONLY)
  list(APPEND we_manifests "firefox.json.in=/usr/lib/mozilla/native-messaging-hosts")
endif()
if(NOT we_manifests)
  message(STATUS "No extension ids set (WE_CHROMIUM_EXTENSION_IDS, WE_FIREFOX_EXTENSION_IDS): "
                 "the package installs no browser manifests; users run cardbridge-install-host")
endif()
foreach(entry IN LISTS we_manifests)
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 template)
  list(GET parts 1 folder)
  install(CODE "
    set(WE_BRIDGE_PATH \"\${CMAKE_INSTALL_PREFIX}/${we_pkg_dir}/bridge\")
    if(NOT IS_ABSOLUTE \"\${WE_BRIDGE_PATH}\")
      message(FATAL_ERROR \"the bridge path \${WE_BRIDGE_PATH} is not absolute\")
    endif()
    configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/packaging/${template}\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/packaging/install/${folder}/${WE_HOST_NAME}.json\" @ONLY)
    file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/packaging/install/${folder}/${WE_HOST_NAME}.json\"
         DESTINATION \"${folder}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
  # Files under /etc are the administrator's to edit: dpkg keeps their changes.
  if(folder MATCHES "^/etc/")
    string(APPEND we_conffiles "${folder}/${WE_HOST_NAME}.json\n")
  endif()
endforeach()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cardbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cardbridge maintainers <cardbridge@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Smart cards for web applications through a browser native-messaging host")
set(CPACK_PACKAGE_DESCRIPTION
    "The bridge lets a web application's browser extension list PC/SC readers, connect to cards and "
    "run signed APDU bundles on them. provision stores its keys in the Secret Service.")
string(JOIN " " CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Shared libraries (libsodium, libpcsclite, libsecret, mbedcrypto, ...) from the binaries;
# the daemon they talk to, the signer's and the doctor's Python modules by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pcscd, python3, python3-dbus, python3-cryptography, python3-nacl")
# A Secret Service provider: GNOME Keyring by default, any other one does too.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | org.freedesktop.secrets")
# Folders in the package are 0755 whatever the builder's umask (they are made through it).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-permissions.cmake)
if(we_conffiles)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "${we_conffiles}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
endif()
include(CPack)
