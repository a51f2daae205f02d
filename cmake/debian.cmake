# The files only the .deb has, made in the build tree:
#   ECHO_DEB_MANUAL     the manual page, gzipped
#   ECHO_DEB_COPYRIGHT  the copyright file in Debian's machine-readable
#                       format, its license text taken from LICENSE
#   ECHO_DEB_CHANGELOG  changelog.Debian.gz, whose first entry is this
#                       version (PROJECT_VERSION-ECHO_DEB_RELEASE)
# The changelog entry is written in packaging/debian/changelog.in (the
# Maintainer filled in); a version without its entry stops the configure.
# Gzipped with -9n: no name, no time stamp, so the same sources make the
# same bytes.
find_program(ECHO_GZIP gzip REQUIRED)
set(echo_deb_dir ${CMAKE_BINARY_DIR}/packaging/deb)
set(ECHO_DEB_MANUAL ${echo_deb_dir}/echo-server.1.gz)
set(ECHO_DEB_COPYRIGHT ${echo_deb_dir}/copyright)
set(ECHO_DEB_CHANGELOG ${echo_deb_dir}/changelog.Debian.gz)

# LICENSE: a title, a blank line, the copyright line, a blank line, then the
# license text. The copyright file's License paragraph gives that text
# indented by one space, a blank line as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE echo_license)
if(NOT echo_license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE is not the MIT license with one copyright line")
endif()
set(echo_copyright_holder "${CMAKE_MATCH_1}")
set(echo_license_text "${CMAKE_MATCH_2}")
string(REPLACE "\n\n" "\n.\n" echo_license_text "${echo_license_text}")
string(REPLACE "\n" "\n " echo_license_text "${echo_license_text}")
file(WRITE ${ECHO_DEB_COPYRIGHT}.new
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: echo-server

Files: *
Copyright: ${echo_copyright_holder}
License: Expat
 ${echo_license_text}
")
# Rewritten only when it changes, so a reconfigure rebuilds nothing.
file(COPY_FILE ${ECHO_DEB_COPYRIGHT}.new ${ECHO_DEB_COPYRIGHT} ONLY_IF_DIFFERENT)
file(REMOVE ${ECHO_DEB_COPYRIGHT}.new)

set(ECHO_DEB_VERSION ${PROJECT_VERSION}-${ECHO_DEB_RELEASE})
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${echo_deb_dir}/changelog @ONLY)
file(STRINGS ${echo_deb_dir}/changelog echo_changelog_head LIMIT_COUNT 1)
if(NOT echo_changelog_head MATCHES "^echo-server \\(${ECHO_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog.in: the first entry is not ${ECHO_DEB_VERSION}")
endif()

add_custom_command(OUTPUT ${ECHO_DEB_MANUAL}
  COMMAND ${ECHO_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/echo-server.1 > ${ECHO_DEB_MANUAL}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/echo-server.1
  COMMENT "Gzipping the manual page for the .deb")
add_custom_command(OUTPUT ${ECHO_DEB_CHANGELOG}
  COMMAND ${ECHO_GZIP} -9nc ${echo_deb_dir}/changelog > ${ECHO_DEB_CHANGELOG}
  DEPENDS ${echo_deb_dir}/changelog
  COMMENT "Gzipping the Debian changelog")
add_custom_target(echo_deb_files ALL DEPENDS ${ECHO_DEB_MANUAL} ${ECHO_DEB_CHANGELOG})
