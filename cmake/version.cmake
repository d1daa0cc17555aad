# The version and release date of folia.cgi come from the first entry of
# debian/changelog, and from nowhere else: the package, its changelog, the
# man page and `folia.cgi --version` all read them from there. Included
# before project(), which takes the version's leading numbers.
#
#   FOLIA_VERSION        the entry's version as it stands ("1.0.0", "1.0.0+test1")
#   FOLIA_RELEASE_DATE   the entry's date as YYYY-MM-DD
#   FOLIA_VERSION_NUMBERS  its leading dotted numbers, for project(VERSION)

set(folia_changelog ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
file(STRINGS ${folia_changelog} folia_entry_lines REGEX "^(folia-cgi \\(| -- )")
list(GET folia_entry_lines 0 folia_heading)
list(GET folia_entry_lines 1 folia_trailer)
if(NOT folia_heading MATCHES "^folia-cgi \\(([^)]+)\\)")
  message(FATAL_ERROR "debian/changelog: no version in its first line: ${folia_heading}")
endif()
set(FOLIA_VERSION ${CMAKE_MATCH_1})
if(NOT FOLIA_VERSION MATCHES "^([0-9]+:)?([0-9]+(\\.[0-9]+)*)")
  message(FATAL_ERROR "debian/changelog: version ${FOLIA_VERSION} does not begin with numbers")
endif()
set(FOLIA_VERSION_NUMBERS ${CMAKE_MATCH_2})
# The trailer's date is RFC 5322: "Tue, 22 Dec 2026 12:00:00 +0000".
if(NOT folia_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "debian/changelog: no date in the first entry's trailer: ${folia_trailer}")
endif()
set(folia_day ${CMAKE_MATCH_1})
set(folia_year ${CMAKE_MATCH_3})
set(folia_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND folia_months ${CMAKE_MATCH_2} folia_month)
math(EXPR folia_month "${folia_month} + 1")
foreach(part folia_day folia_month)
  string(LENGTH "${${part}}" length)
  if(length EQUAL 1)
    set(${part} 0${${part}})
  endif()
endforeach()
set(FOLIA_RELEASE_DATE ${folia_year}-${folia_month}-${folia_day})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folia_changelog})

# The program's own copy, for `folia.cgi --version`.
configure_file(${CMAKE_CURRENT_LIST_DIR}/../src/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)
# The man page with the same version and date, for installing.
configure_file(${CMAKE_CURRENT_LIST_DIR}/../man/folia.cgi.8 ${CMAKE_BINARY_DIR}/man/folia.cgi.8 @ONLY)
