# Where `cmake --install` puts folia.cgi, and the Debian package CPack builds
# from the same rules (`cpack -G DEB` in the build folder).
#
#   <prefix>/lib/cgi-bin/folia.cgi                 Debian's folder for CGI programs
#   <prefix>/share/man/man8/folia.cgi.8.gz
#   <prefix>/share/doc/folia-cgi/README.md, changelog.gz
#   <prefix>/share/doc/folia-cgi/deploy/<server>/folia-cgi.conf
#
# The package installs under /usr, so Debian's stock apache2 with mod_cgid (or
# mod_cgi) serves the program at /cgi-bin/folia.cgi with no further step.

set(FOLIA_CGI_BIN_DIR "lib/cgi-bin" CACHE STRING "Folder under the prefix that gets the program")
set(FOLIA_DOC_DIR "share/doc/folia-cgi" CACHE STRING "Folder under the prefix for the docs and deploy configs")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS folia.cgi RUNTIME DESTINATION ${FOLIA_CGI_BIN_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${FOLIA_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/ DESTINATION ${FOLIA_DOC_DIR}/deploy)

find_program(FOLIA_GZIP gzip)
if(FOLIA_GZIP)
  # Compressed as Debian's policy asks, without a name or time in the
  # header, so that the same sources give the same bytes.
  set(folia_compressed)
  foreach(source man/folia.cgi.8 cmake/package/changelog)
    get_filename_component(name ${source} NAME)
    set(compressed ${CMAKE_BINARY_DIR}/package/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
      COMMAND ${FOLIA_GZIP} -9nc ${PROJECT_SOURCE_DIR}/${source} > ${compressed}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
    list(APPEND folia_compressed ${compressed})
  endforeach()
  add_custom_target(folia_package_files ALL DEPENDS ${folia_compressed})
  install(FILES ${CMAKE_BINARY_DIR}/package/folia.cgi.8.gz DESTINATION share/man/man8)
  install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${FOLIA_DOC_DIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/man/folia.cgi.8 DESTINATION share/man/man8)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/lintian-overrides DESTINATION share/lintian/overrides
          RENAME folia-cgi)
endif()

set(CPACK_PACKAGE_NAME folia-cgi)
set(CPACK_PACKAGE_VENDOR "folia.cgi")
set(CPACK_PACKAGE_CONTACT "folia.cgi maintainers <maintainers@folia.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program that delivers Lamina documents piece by piece")
set(CPACK_PACKAGE_DESCRIPTION "folia.cgi is a small CGI/1.1 program that a web server runs once per\nrequest. It answers with a link document, the size of a document or an\ninclusive span of its bytes, chosen by the extra path after its name.")
if(NOT DEFINED CPACK_GENERATOR)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
  else()
    set(CPACK_GENERATOR ZIP)
  endif()
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Linked statically by default: it needs no library. A dynamic build gets its
# dependencies from dpkg-shlibdeps.
if(NOT FOLIA_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | lighttpd | fcgiwrap")
include(CPack)
