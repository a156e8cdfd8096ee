# Install layout and the Debian package.
#
#   <prefix>/bin/notesd                       the service
#   <prefix>/bin/notesd-init-db               creates db/notes.db from the schema
#   <prefix>/bin/notesd-backup                a consistent copy of a live database
#   <prefix>/share/notesd/schema.sql          the notes table
#   <prefix>/lib/systemd/system/notesd.service, notesd.socket
#   <prefix>/share/man/man8/notesd.8.gz, notesd-init-db.8.gz, notesd-backup.8.gz
#   <prefix>/share/doc/notesd/copyright, changelog.Debian.gz and
#     examples/localhost-only.conf, localhost-only-socket.conf (drop-ins
#     keeping the service and its socket to localhost),
#     examples/notesd-litestream.service and examples/litestream.yml (a
#     Litestream replica of the database)
#
# The unit names its programs by absolute path; it is written for the prefix
# /usr and rewritten at install time for any other one.
include(GNUInstallDirs)

install(TARGETS notesd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) also drops .comment, the compilers'
# version strings, as Debian's own stripping does.
find_program(NOTESD_OBJCOPY NAMES objcopy)
install(CODE "set(notesd_objcopy \"${NOTESD_OBJCOPY}\")
set(notesd_binary \"${CMAKE_INSTALL_BINDIR}/notesd\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND notesd_objcopy)
    if(NOT IS_ABSOLUTE "${notesd_binary}")
      set(notesd_binary "${CMAKE_INSTALL_PREFIX}/${notesd_binary}")
    endif()
    execute_process(COMMAND "${notesd_objcopy}" --remove-section=.comment
                            "$ENV{DESTDIR}${notesd_binary}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
]])
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/notesd-init-db
                 ${PROJECT_SOURCE_DIR}/packaging/notesd-backup
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/notesd)

# Manual pages and the Debian changelog go compressed, as Debian wants them:
# gzip -9, with no name or time stamp inside, so a rebuild gives the same bytes.
set(notesd_gzipped "")
foreach(source packaging/man/notesd.8 packaging/man/notesd-init-db.8 packaging/man/notesd-backup.8
               packaging/debian/changelog)
  get_filename_component(name ${source} NAME)
  if(name STREQUAL "changelog")
    set(name changelog.Debian)
  endif()
  set(output ${PROJECT_BINARY_DIR}/packaging-docs/${name}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging-docs
                     COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${output}
                     DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND notesd_gzipped ${output})
endforeach()
add_custom_target(notesd_docs ALL DEPENDS ${notesd_gzipped})
install(FILES ${PROJECT_BINARY_DIR}/packaging-docs/notesd.8.gz
              ${PROJECT_BINARY_DIR}/packaging-docs/notesd-init-db.8.gz
              ${PROJECT_BINARY_DIR}/packaging-docs/notesd-backup.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${PROJECT_BINARY_DIR}/packaging-docs/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/localhost-only.conf
              ${PROJECT_SOURCE_DIR}/packaging/localhost-only-socket.conf
              ${PROJECT_SOURCE_DIR}/packaging/notesd-litestream.service
              ${PROJECT_SOURCE_DIR}/packaging/litestream.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The socket names no program: installed as it is.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/notesd.socket
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME notesd)

# The prefix is known only when installing (cmake --install --prefix, or
# CPack's /usr), so the unit is rewritten then. Each install writes its own
# scratch copy: installs into several prefixes may run at once.
install(CODE "set(notesd_unit_source \"${PROJECT_SOURCE_DIR}/packaging/notesd.service\")
set(notesd_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(notesd_scratch \"${PROJECT_BINARY_DIR}/packaging\")")
install(CODE [[
  if(NOT IS_ABSOLUTE "${notesd_bindir}")
    set(notesd_bindir "${CMAKE_INSTALL_PREFIX}/${notesd_bindir}")
  endif()
  file(READ "${notesd_unit_source}" notesd_unit)
  string(REPLACE "=/usr/bin/" "=${notesd_bindir}/" notesd_unit "${notesd_unit}")
  string(RANDOM LENGTH 12 notesd_tag)
  set(notesd_unit_copy "${notesd_scratch}/${notesd_tag}/notesd.service")
  file(WRITE "${notesd_unit_copy}" "${notesd_unit}")
  file(INSTALL "${notesd_unit_copy}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(REMOVE_RECURSE "${notesd_scratch}/${notesd_tag}")
]])

set(CPACK_PACKAGE_NAME notesd)
set(CPACK_PACKAGE_VERSION 0.1.0)
# The Debian revision: packaged here, so the changelog is changelog.Debian.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "notesd developers <maintainers@notesd.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP service that keeps short text notes in SQLite")
set(CPACK_PACKAGE_DESCRIPTION
    "notesd keeps short text notes for named users in an SQLite file and serves\n\
them over HTTP on port 3000 (/get, /new, /replace, /remove). The package\n\
holds the service, its schema, the notesd-init-db and notesd-backup helpers\n\
and a systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What dh_installsystemd would add: enable and start on install, restart on
# upgrade, stop on removal; the purge also removes /var/lib/notesd.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps (dpkg-dev) reads the library versions off the binary;
# without it the libraries are named unversioned. The init helper runs the
# sqlite3 shell.
find_program(NOTESD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOTESD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "sqlite3")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libsqlite3-0, sqlite3")
endif()
include(CPack)
