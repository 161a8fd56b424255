# Install rules and the Debian packages (cpack -G DEB), one per install component:
#   desktop -> cardbridge       what a user's machine runs: the bridge and its tools
#   signer  -> cardbridge-sign  what a web application's server runs: the command signer
# Neither needs the other, so a desktop gets no signing crypto and a server no PC/SC.
#
# Layout under the install prefix (/usr in the packages):
#   desktop:
#   lib/cardbridge/bridge, provision          the two programs
#   lib/cardbridge/install-host.sh, uninstall-host.sh, doctor
#   bin/cardbridge-provision, cardbridge-install-host, cardbridge-uninstall-host,
#       cardbridge-doctor                     links to the above
#   share/cardbridge/manifests/*.json.in      manifest templates (for install-host.sh)
#   share/man/man1/*.1.gz, share/man/man7/cardbridge.7.gz
#   signer:
#   bin/cardbridge-sign                       the command line
#   lib/python3/dist-packages/cardbridge_sign the library (Debian's python3 imports it as is)
#   share/man/man1/cardbridge-sign.1.gz
#   both: share/doc/<package>/copyright, changelog.gz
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

# An install rule that names no component belongs to the desktop package, so no file
# falls outside both packages.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME desktop)

set(we_pkg_dir lib/cardbridge)
set(we_share_dir share/cardbridge)
set(we_dir_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Checks the ids and sets WE_CHROMIUM_ORIGINS_JSON and WE_FIREFOX_IDS_JSON.
include(${CMAKE_CURRENT_LIST_DIR}/extension_ids.cmake)

install(TARGETS bridge provision RUNTIME DESTINATION ${we_pkg_dir} COMPONENT desktop)
install(PROGRAMS scripts/install-host.sh scripts/uninstall-host.sh DESTINATION ${we_pkg_dir} COMPONENT desktop)
install(FILES packaging/manifests/chromium.json.in packaging/manifests/firefox.json.in
        DESTINATION ${we_share_dir}/manifests COMPONENT desktop)
install(PROGRAMS tools/cardbridge-sign/cardbridge-sign DESTINATION bin COMPONENT signer)
install(DIRECTORY tools/cardbridge-sign/cardbridge_sign DESTINATION lib/python3/dist-packages COMPONENT signer
        DIRECTORY_PERMISSIONS ${we_dir_permissions}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN __pycache__ EXCLUDE)

# The doctor with this build's settings filled in.
set(WE_DOCTOR_SERVICE_BASE ${WE_KEY_STORE_SERVICE_BASE})
configure_file(scripts/doctor.py ${CMAKE_CURRENT_BINARY_DIR}/packaging/doctor @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/packaging/doctor DESTINATION ${we_pkg_dir} COMPONENT desktop)

# Commands on PATH: relative links, so they hold under any prefix.
set(we_links cardbridge-provision=provision cardbridge-install-host=install-host.sh cardbridge-uninstall-host=uninstall-host.sh
    cardbridge-doctor=doctor)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging/bin)
foreach(entry IN LISTS we_links)
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 link)
  list(GET parts 1 target)
  file(CREATE_LINK ../${we_pkg_dir}/${target} ${CMAKE_CURRENT_BINARY_DIR}/packaging/bin/${link} SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/bin/${link} DESTINATION bin COMPONENT desktop)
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
  " COMPONENT desktop)
  # Files under /etc are the administrator's to edit: dpkg keeps their changes.
  if(folder MATCHES "^/etc/")
    string(APPEND we_conffiles "${folder}/${WE_HOST_NAME}.json\n")
  endif()
endforeach()

set(WE_PACKAGE_MAINTAINER "cardbridge developers <cardbridge@cardbridge.org>" CACHE STRING
    "Maintainer of the Debian packages (name <address>)")

# Manual pages (this build's version and key-store base filled in) and each package's
# changelog, compressed as Debian keeps them: gzip -9n, so no name or time stamp inside.
set(we_man_pages cardbridge-provision.1=desktop cardbridge-install-host.1=desktop
    cardbridge-uninstall-host.1=desktop cardbridge-doctor.1=desktop cardbridge.7=desktop
    cardbridge-sign.1=signer)
find_program(WE_GZIP gzip REQUIRED)
set(we_compressed "")
foreach(entry IN LISTS we_man_pages)
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 page)
  list(GET parts 1 component)
  string(REGEX MATCH "[0-9]$" section ${page})
  configure_file(packaging/man/${page} ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page} @ONLY)
  list(APPEND we_compressed ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.gz DESTINATION share/man/man${section}
          COMPONENT ${component})
endforeach()
# The changelog names the version it releases: the project's.
file(STRINGS packaging/changelog we_changelog_head LIMIT_COUNT 1)
if(NOT we_changelog_head MATCHES "^cardbridge \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: ${we_changelog_head}")
endif()
# Signed by the maintainer the packages name.
configure_file(packaging/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc/changelog @ONLY)
list(APPEND we_compressed ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc/changelog.gz)
foreach(compressed IN LISTS we_compressed)
  string(REGEX REPLACE "\\.gz$" "" plain ${compressed})
  add_custom_command(OUTPUT ${compressed} COMMAND ${WE_GZIP} -9nkf ${plain} DEPENDS ${plain} VERBATIM)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${we_compressed})

set(we_packages desktop=cardbridge signer=cardbridge-sign)
foreach(entry IN LISTS we_packages)
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 component)
  list(GET parts 1 package)
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()

# The Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL desktop signer)
set(CPACK_PACKAGE_NAME cardbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${WE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Both packages come from this one source (their changelog names it).
set(CPACK_DEBIAN_PACKAGE_SOURCE cardbridge)

# Descriptions: a summary line, then paragraphs of at most 80 columns.
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION [=[Smart cards for web applications through a browser native-messaging host
The bridge lets a web application's browser extension list the PC/SC card
readers, follow cards coming and going, connect to a card and run APDU bundles
on it that the application's server encrypted and signed for that one
connection; the card's answers come back parsed into JSON. Pages never send
raw APDUs.
.
This package holds the bridge, cardbridge-provision (stores the application's
key records in the user's Secret Service), cardbridge-install-host and
cardbridge-uninstall-host (register the bridge with Chromium, Chrome and
Firefox) and cardbridge-doctor (says why a browser cannot reach the card).
The server side is in the package cardbridge-sign.]=])
# Shared libraries (libsodium, libpcsclite, libsecret, mbedcrypto, ...) from the binaries;
# the daemon they talk to and the doctor's Python modules by name.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "pcscd, python3, python3-dbus")
# A Secret Service provider: GNOME Keyring by default, any other one does too.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "gnome-keyring | org.freedesktop.secrets")
# Folders in the packages are 0755 whatever the builder's umask (they are made through it).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-permissions.cmake)
if(we_conffiles)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "${we_conffiles}")
  set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
endif()

set(CPACK_DEBIAN_SIGNER_DESCRIPTION [=[Command signer for web-application servers that use cardbridge
A web application drives the user's smart card through the cardbridge bridge
only with commands its server encrypted and signed for one card connection.
This package is that server-side part: the cardbridge-sign command and the
Python module cardbridge_sign, which make the envelope and signing keys and
their key records, and turn an APDU bundle and a connection's session values
into the signed transceive request.]=])
set(CPACK_DEBIAN_SIGNER_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_SIGNER_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SIGNER_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_SIGNER_PACKAGE_DEPENDS "python3, python3-cryptography, python3-nacl")
include(CPack)
