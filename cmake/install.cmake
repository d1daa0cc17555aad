# Where `cmake --install` puts folia.cgi; debian/rules builds the Debian
# package from the same rules (dpkg-buildpackage). The folders are
# GNUInstallDirs' under the prefix, as dh's CMake build passes them; with the
# prefix /usr, where the snippets look for the program:
#
#   /usr/lib/cgi-bin/folia.cgi                      Debian's folder for CGI programs
#   /usr/share/man/man8/folia.cgi.8.gz
#   /usr/share/doc/folia-cgi/README.md, changelog.gz, copyright, docs/
#   /usr/share/doc/folia-cgi/examples/folia-cgi-upstream.conf, folia-cgi-hosts.cfg
#
# and on Linux, in the system configuration folder (/etc for the prefix /usr)
# and systemd's unit folder, where the servers and systemd look:
#
#   /etc/apache2/conf-available/folia-cgi{,-fastcgi}.conf       a2enconf
#   /etc/lighttpd/conf-available/50-folia-cgi{,-fastcgi}.conf   lighty-enable-mod
#   /etc/nginx/snippets/folia-cgi{,-fastcgi}.conf               include
#   /etc/nginx/conf.d/folia-cgi-responders.conf                 the FastCGI snippet's upstream
#   /etc/caddy/folia-cgi.caddy                                  import, in a site block
#   /etc/haproxy/folia-cgi.cfg                                  -f beside haproxy.cfg
#   /etc/h2o/folia-cgi.conf                                     !file, for a host's /cgi-bin
#   /usr/share/folia-cgi/h2o/folia.cgi                          H2O's empty placeholder
#   /lib/systemd/system/folia-cgi.{socket,service}             the responders
#
# Debian's stock apache2 with mod_cgid (or mod_cgi) serves the program at
# /cgi-bin/folia.cgi with no further step. Nothing is enabled by
# installing: each snippet and the socket is the administrator's choice.

include(GNUInstallDirs)
# Not CMAKE_INSTALL_LIBDIR, which may be a multiarch folder: Debian's servers
# run CGI programs from lib/cgi-bin.
set(FOLIA_CGI_BIN_DIR "lib/cgi-bin" CACHE STRING "Folder under the prefix that gets the program")
set(FOLIA_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/folia-cgi" CACHE STRING
    "Folder under the prefix for the docs and deploy configs")
# Debian 12's systemd looks here, whatever the prefix.
set(FOLIA_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Folder for the systemd units")
# debian/rules sets it: then debhelper installs the man page, the changelog
# and the copyright (dh_installman, dh_installchangelogs, dh_installdocs).
option(FOLIA_DEBHELPER "Leave the man page, changelog and copyright to debhelper" OFF)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS folia.cgi RUNTIME DESTINATION ${FOLIA_CGI_BIN_DIR})
if(CMAKE_OBJCOPY AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT FOLIA_DEBHELPER)
  # The compilers' version notes (.comment), from every object of the static
  # link, are of no use in an installed program; Debian's strip (dh_strip)
  # drops them in a package build.
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FOLIA_CGI_BIN_DIR}/folia.cgi\" COMMAND_ERROR_IS_FATAL ANY)")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${FOLIA_DOC_DIR})
# The README links into docs/; the multi-host nginx site and HAProxy
# sections are examples to copy and adapt, not snippets to include as they
# stand.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${FOLIA_DOC_DIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/folia-cgi-upstream.conf
              ${PROJECT_SOURCE_DIR}/deploy/haproxy/folia-cgi-hosts.cfg DESTINATION ${FOLIA_DOC_DIR}/examples)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Source in deploy/, then the installed path. lighttpd's number sorts after
  # Debian's 10-cgi.conf and 10-fastcgi.conf, whose /cgi-bin/ alias the
  # snippets undo for the program's URL; lighty-enable-mod names the module by
  # what follows "NN-" (lighty-enable-mod folia-cgi, folia-cgi-fastcgi). In
  # the package every file under /etc is a conffile: dpkg keeps an
  # administrator's edits across upgrades and reinstalls.
  set(etc ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  set(folia_system_files
    apache/folia-cgi.conf            ${etc}/apache2/conf-available/folia-cgi.conf
    apache/folia-cgi-fastcgi.conf    ${etc}/apache2/conf-available/folia-cgi-fastcgi.conf
    lighttpd/folia-cgi.conf          ${etc}/lighttpd/conf-available/50-folia-cgi.conf
    lighttpd/folia-cgi-fastcgi.conf  ${etc}/lighttpd/conf-available/50-folia-cgi-fastcgi.conf
    nginx/folia-cgi.conf             ${etc}/nginx/snippets/folia-cgi.conf
    nginx/folia-cgi-fastcgi.conf     ${etc}/nginx/snippets/folia-cgi-fastcgi.conf
    nginx/folia-cgi-responders.conf  ${etc}/nginx/conf.d/folia-cgi-responders.conf
    caddy/folia-cgi.caddy            ${etc}/caddy/folia-cgi.caddy
    haproxy/folia-cgi.cfg            ${etc}/haproxy/folia-cgi.cfg
    h2o/folia-cgi.conf               ${etc}/h2o/folia-cgi.conf
    systemd/folia-cgi.socket         ${FOLIA_SYSTEMD_UNIT_DIR}/folia-cgi.socket
    systemd/folia-cgi.service        ${FOLIA_SYSTEMD_UNIT_DIR}/folia-cgi.service)
  while(folia_system_files)
    list(POP_FRONT folia_system_files source destination)
    get_filename_component(folder ${destination} DIRECTORY)
    get_filename_component(name ${destination} NAME)
    install(FILES ${PROJECT_SOURCE_DIR}/deploy/${source} DESTINATION ${folder} RENAME ${name})
  endwhile()
  # H2O splits the path the CGI way only at a file that exists: an empty
  # one, which nothing runs or reads (deploy/h2o/folia-cgi.conf).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/h2o-placeholder/folia.cgi "")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/h2o-placeholder/folia.cgi
          DESTINATION ${CMAKE_INSTALL_DATADIR}/folia-cgi/h2o PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

if(NOT FOLIA_DEBHELPER)
  install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${FOLIA_DOC_DIR})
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
    install(FILES ${CMAKE_BINARY_DIR}/package/folia.cgi.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
    install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${FOLIA_DOC_DIR})
  else()
    install(FILES ${CMAKE_BINARY_DIR}/man/folia.cgi.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
    install(FILES ${PROJECT_SOURCE_DIR}/debian/changelog DESTINATION ${FOLIA_DOC_DIR})
  endif()
endif()
