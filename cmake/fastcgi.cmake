# libfcgi, Debian's FastCGI development kit, for the responder mode: found
# through pkg-config, linked from its static archive in every build, so the
# program needs no libfcgi at run time. Defines the target folia::fcgi.

find_package(PkgConfig REQUIRED)
pkg_check_modules(FCGI REQUIRED fcgi)
find_library(FCGI_ARCHIVE NAMES libfcgi.a HINTS ${FCGI_LIBRARY_DIRS} REQUIRED)
find_path(FCGI_INCLUDE_DIR fcgiapp.h HINTS ${FCGI_INCLUDE_DIRS} REQUIRED)

# ReadParams of libfcgi up to 2.4.4 adds two parameter lengths in int
# arithmetic, so a request's parameter header can overflow it into a heap
# overrun (CVE-2025-23016). Fixed upstream in 2.4.5; Debian patched 2.4.2 in
# 2.4.2-2+deb12u1 and says so in its changelog.
set(FOLIA_FCGI_FIXED FALSE)
if(FCGI_VERSION VERSION_GREATER_EQUAL 2.4.5)
  set(FOLIA_FCGI_FIXED TRUE)
else()
  set(changelog /usr/share/doc/libfcgi-dev/changelog.Debian.gz)
  if(EXISTS ${changelog})
    execute_process(COMMAND gzip -dc ${changelog} OUTPUT_VARIABLE changes ERROR_QUIET)
    if(changes MATCHES "CVE-2025-23016")
      set(FOLIA_FCGI_FIXED TRUE)
    endif()
  endif()
endif()
if(NOT FOLIA_FCGI_FIXED)
  message(FATAL_ERROR
    "libfcgi ${FCGI_VERSION} lacks the fix for CVE-2025-23016 (the integer overflow of ReadParams): "
    "install libfcgi 2.4.5 or later, or Debian's libfcgi-dev 2.4.2-2+deb12u1 or later; "
    "-DFOLIA_FASTCGI=OFF builds the CGI program alone")
endif()
message(STATUS "libfcgi ${FCGI_VERSION} with the ReadParams fix: ${FCGI_ARCHIVE}")

# The fix rejects a length of 2^31 - 1 alone; two lengths that together pass
# 2^31 still make the size negative, and the library then ends the process
# when malloc refuses it. The build links its own copy of the archive, in
# which the library's malloc and free are the responder's
# (src/fastcgi/library_memory.cpp), which give such a parameter the size the
# library means. Its accept is the responder's too (src/fastcgi/library_accept.cpp),
# which applies FCGI_WEB_SERVER_ADDRS to every peer, not to IPv4 ones alone.
find_program(FOLIA_OBJCOPY NAMES objcopy llvm-objcopy-14 llvm-objcopy REQUIRED)
set(FCGI_OWN_ARCHIVE ${CMAKE_BINARY_DIR}/libfcgi-folia.a)
execute_process(
  COMMAND ${FOLIA_OBJCOPY} --redefine-sym malloc=folia_fcgi_malloc --redefine-sym free=folia_fcgi_free
          --redefine-sym accept=folia_fcgi_accept
          ${FCGI_ARCHIVE} ${FCGI_OWN_ARCHIVE}
  RESULT_VARIABLE copied)
if(NOT copied EQUAL 0)
  message(FATAL_ERROR "${FOLIA_OBJCOPY} cannot rewrite ${FCGI_ARCHIVE}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FCGI_ARCHIVE})

add_library(folia::fcgi INTERFACE IMPORTED)
target_include_directories(folia::fcgi INTERFACE ${FCGI_INCLUDE_DIR})
target_link_libraries(folia::fcgi INTERFACE ${FCGI_OWN_ARCHIVE})
# The library's own socket opening resolves host names through glibc's
# gethostbyname, which a static link warns about and carries 170 KB of
# resolver for. The responder only accepts on the socket it inherits and never
# opens one, so the name goes to a stand-in (src/fastcgi/no_resolver.cpp) that
# resolves nothing.
target_link_options(folia::fcgi INTERFACE LINKER:--wrap=gethostbyname)
