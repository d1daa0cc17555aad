# Where `cmake --install` puts folia.cgi, and the Debian package CPack builds
# from the same rules (`cpack -G DEB` in the build folder).
#
#   <prefix>/lib/cgi-bin/folia.cgi                 Debian's folder for CGI programs
#   <prefix>/share/man/man8/folia.cgi.8.gz
#   <prefix>/share/doc/folia-cgi/README.md, changelog.gz, copyright, docs/
#   <prefix>/share/doc/folia-cgi/examples/folia-cgi-upstream.conf
#
# and on Linux, whatever the prefix, where the servers and systemd look:
#
#   /etc/apache2/conf-available/folia-cgi{,-fastcgi}.conf       a2enconf
#   /etc/lighttpd/conf-available/50-folia-cgi{,-fastcgi}.conf   lighty-enable-mod
#   /etc/nginx/snippets/folia-cgi{,-fastcgi}.conf               include
#   /lib/systemd/system/folia-cgi.{socket,service}             the responders
#
# The package installs under /usr, so Debian's stock apache2 with mod_cgid (or
# mod_cgi) serves the program at /cgi-bin/folia.cgi with no further step.
# Nothing is enabled by installing: each snippet and the socket is the
# administrator's choice.

set(FOLIA_CGI_BIN_DIR "lib/cgi-bin" CACHE STRING "Folder under the prefix that gets the program")
set(FOLIA_DOC_DIR "share/doc/folia-cgi" CACHE STRING "Folder under the prefix for the docs and deploy configs")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS folia.cgi RUNTIME DESTINATION ${FOLIA_CGI_BIN_DIR})
if(CMAKE_OBJCOPY AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The compilers' version notes (.comment), from every object of the static
  # link, are of no use in an installed program; Debian's strip drops them.
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FOLIA_CGI_BIN_DIR}/folia.cgi\" COMMAND_ERROR_IS_FATAL ANY)")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${FOLIA_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright DESTINATION ${FOLIA_DOC_DIR})
# The README links into docs/; the multi-host nginx site is an example to
# copy and adapt, not a snippet to include as it stands.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${FOLIA_DOC_DIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/folia-cgi-upstream.conf DESTINATION ${FOLIA_DOC_DIR}/examples)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Source in deploy/, then the installed path. lighttpd's number sorts after
  # Debian's 10-cgi.conf and 10-fastcgi.conf, whose /cgi-bin/ alias the
  # snippets undo for the program's URL; lighty-enable-mod names the module by
  # what follows "NN-" (lighty-enable-mod folia-cgi, folia-cgi-fastcgi).
  set(folia_system_files
    apache/folia-cgi.conf            /etc/apache2/conf-available/folia-cgi.conf
    apache/folia-cgi-fastcgi.conf    /etc/apache2/conf-available/folia-cgi-fastcgi.conf
    lighttpd/folia-cgi.conf          /etc/lighttpd/conf-available/50-folia-cgi.conf
    lighttpd/folia-cgi-fastcgi.conf  /etc/lighttpd/conf-available/50-folia-cgi-fastcgi.conf
    nginx/folia-cgi.conf             /etc/nginx/snippets/folia-cgi.conf
    nginx/folia-cgi-fastcgi.conf     /etc/nginx/snippets/folia-cgi-fastcgi.conf
    systemd/folia-cgi.socket         /lib/systemd/system/folia-cgi.socket
    systemd/folia-cgi.service        /lib/systemd/system/folia-cgi.service)
  # Every file under /etc is a conffile: dpkg keeps an administrator's edits
  # across upgrades and reinstalls, and asks before replacing them.
  set(folia_conffiles "")
  while(folia_system_files)
    list(POP_FRONT folia_system_files source destination)
    get_filename_component(folder ${destination} DIRECTORY)
    get_filename_component(name ${destination} NAME)
    install(FILES ${PROJECT_SOURCE_DIR}/deploy/${source} DESTINATION ${folder} RENAME ${name})
    if(destination MATCHES "^/etc/")
      string(APPEND folia_conffiles "${destination}\n")
    endif()
  endwhile()
  file(WRITE ${CMAKE_BINARY_DIR}/package/conffiles "${folia_conffiles}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The absolute paths above are meant, not a mistake.
  set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
endif()

find_program(FOLIA_GZIP gzip)
if(FOLIA_GZIP)
  # Compressed as Debian's policy asks, without a name or time in the
  # header, so that the same sources give the same bytes.
  set(folia_compressed)
  foreach(source ${CMAKE_BINARY_DIR}/man/folia.cgi.8 ${PROJECT_SOURCE_DIR}/debian/changelog)
    get_filename_component(name ${source} NAME)
    set(compressed ${CMAKE_BINARY_DIR}/package/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
      COMMAND ${FOLIA_GZIP} -9nc ${source} > ${compressed}
      DEPENDS ${source} VERBATIM)
    list(APPEND folia_compressed ${compressed})
  endforeach()
  add_custom_target(folia_package_files ALL DEPENDS ${folia_compressed})
  install(FILES ${CMAKE_BINARY_DIR}/package/folia.cgi.8.gz DESTINATION share/man/man8)
  install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${FOLIA_DOC_DIR})
else()
  install(FILES ${CMAKE_BINARY_DIR}/man/folia.cgi.8 DESTINATION share/man/man8)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The static link's override only where the link is static: lintian
  # reports an override that matches nothing.
  set(folia_overrides cmake/package/lintian-overrides)
  if(FOLIA_STATIC)
    list(PREPEND folia_overrides cmake/package/lintian-overrides-static)
  endif()
  set(overrides_text "")
  foreach(part ${folia_overrides})
    file(READ ${PROJECT_SOURCE_DIR}/${part} text)
    string(APPEND overrides_text "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${part})
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/package/lintian-overrides "${overrides_text}")
  install(FILES ${CMAKE_BINARY_DIR}/package/lintian-overrides DESTINATION share/lintian/overrides
          RENAME folia-cgi)
endif()

set(CPACK_PACKAGE_NAME folia-cgi)
set(CPACK_PACKAGE_VENDOR "folia.cgi")
set(CPACK_PACKAGE_CONTACT "folia.cgi maintainers <maintainers@folia.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program that delivers Lamina documents piece by piece")
set(CPACK_PACKAGE_DESCRIPTION "folia.cgi is a small CGI/1.1 program that a web server runs once per\nrequest. It answers with a link document, the size of a document or an\ninclusive span of its bytes, chosen by the extra path after its name.\nThe same binary serves as a FastCGI responder behind lighttpd, nginx or\nApache; the package has a snippet for each server, in both modes, and\nsystemd units for the responders.")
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
# The systemd service runs the responders under multiwatch; without systemd,
# spawn-fcgi makes their socket; the nginx CGI snippet needs fcgiwrap.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "multiwatch")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "apache2 | lighttpd | nginx, spawn-fcgi, fcgiwrap")
include(CPack)
