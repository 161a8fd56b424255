# Run by CPack on its staging tree just before the package is made (CPACK_PRE_BUILD_SCRIPTS):
# every folder of the package gets mode 0755, whatever the umask of the one who builds it.
# Install rules create folders through the umask (0700 under 077), and dpkg would then make
# folders such as /usr/lib/cardbridge that users' browsers cannot enter.
set(we_staging "${CPACK_TEMPORARY_DIRECTORY}")
if(NOT IS_DIRECTORY "${we_staging}")
  message(FATAL_ERROR "package-permissions: no staging folder '${we_staging}'")
endif()
file(GLOB_RECURSE we_folders LIST_DIRECTORIES true "${we_staging}/*")
list(APPEND we_folders "${we_staging}")
foreach(we_path IN LISTS we_folders)
  if(IS_DIRECTORY "${we_path}" AND NOT IS_SYMLINK "${we_path}")
    file(CHMOD "${we_path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
