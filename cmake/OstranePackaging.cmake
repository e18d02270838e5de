# The Debian packages, built with `cpack -G DEB` in a build configured with OSTRANE_PACKAGE:
#   ostrane      the desktop viewer and ostrane-headless, desktop entry, icons, AppStream
#                metadata, manual pages
#   ostrane-sim  the simulators of the demo market (ostrane-relay-sim, ostrane-tws-sim)
# Each install rule names its package as its COMPONENT.
include(GNUInstallDirs)

find_program(OSTRANE_HELP2MAN help2man REQUIRED)
find_program(OSTRANE_GZIP gzip REQUIRED)

# The release time: SOURCE_DATE_EPOCH when set (`./dev package` sets it to the commit's
# time, so that the packages are reproducible), else now.
string(TIMESTAMP OSTRANE_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP OSTRANE_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(OSTRANE_VERSION_TEXT "${PROJECT_VERSION} (${OSTRANE_BUILD_ID})")

set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(generated_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated_dir})

# Everything `cpack` installs; built instead of `all`, which holds the tests.
add_custom_target(ostrane_packaged ALL)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# ostrane_manual_page(TARGET NAME COMPONENT SUMMARY) writes the manual page of a program with
# help2man from its own --help, SUMMARY as its one-line description (what `whatis` shows),
# and the sections of packaging/NAME.h2m when there is one. The version is the release's:
# the simulators have no --version of their own. The program runs by its bare name so that
# the usage line names the command, not the build folder.
function(ostrane_manual_page target name component summary)
  set(page ${generated_dir}/${name}.1)
  set(include_args)
  set(include_file ${packaging_dir}/${name}.h2m)
  if(EXISTS ${include_file})
    set(include_args --include=${include_file})
  else()
    set(include_file)
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${target}>:/usr/bin:/bin" LC_ALL=C.UTF-8
            NO_COLOR=1 ${OSTRANE_HELP2MAN} --no-info --section=1 --name=${summary}
            "--version-string=${name} ${OSTRANE_VERSION_TEXT}" ${include_args}
            --output=${page} ${name}
    COMMAND ${OSTRANE_GZIP} -9nf ${page}
    DEPENDS ${target} ${include_file}
    COMMENT "Writing the manual page of ${name}"
    VERBATIM)
  add_custom_target(${target}_man DEPENDS ${page}.gz)
  add_dependencies(ostrane_packaged ${target} ${target}_man)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# The programs' own install rules sit beside their targets.
ostrane_manual_page(ostrane_gui ostrane ostrane "Level II market depth viewer")
ostrane_manual_page(ostrane-headless ostrane-headless ostrane
                    "Level II market depth viewer without a window")
ostrane_manual_page(ostrane-relay-sim ostrane-relay-sim sim
                    "simulated Level II relay for the Ostrane viewer")
# The test TWS server joins the simulator package once it is part of the build.
if(TARGET ostrane-tws-sim)
  install(TARGETS ostrane-tws-sim COMPONENT sim)
  ostrane_manual_page(ostrane-tws-sim ostrane-tws-sim sim
                      "simulated TWS API server for the Ostrane viewer")
endif()

# AppStream metadata for software centres, with this release's version and date.
configure_file(${PROJECT_SOURCE_DIR}/ostrane-gui/com.vorlanth.ostrane.metainfo.xml.in
               ${generated_dir}/com.vorlanth.ostrane.metainfo.xml @ONLY)
install(FILES ${generated_dir}/com.vorlanth.ostrane.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT ostrane)

# Debian policy: every package carries its copyright file and, being a native package, the
# changelog as changelog.gz, compressed without a time stamp.
configure_file(${packaging_dir}/changelog.in ${generated_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${generated_dir}/changelog.gz
  COMMAND ${OSTRANE_GZIP} -9nkf ${generated_dir}/changelog
  DEPENDS ${generated_dir}/changelog
  VERBATIM)
add_custom_target(ostrane_changelog DEPENDS ${generated_dir}/changelog.gz)
add_dependencies(ostrane_packaged ostrane_changelog)
foreach(package IN ITEMS ostrane ostrane-sim)
  if(package STREQUAL "ostrane")
    set(component ostrane)
  else()
    set(component sim)
  endif()
  install(FILES ${packaging_dir}/copyright ${generated_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# CPack: one .deb per component, named <package>_<version>_<architecture>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrane)
set(CPACK_PACKAGE_VENDOR Vorlanth)
set(CPACK_PACKAGE_CONTACT "Vorlanth <packages@vorlanth.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ostrane sim)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vorlanth.com/ostrane)
# Library dependencies come from the binaries (dpkg-shlibdeps), nothing is listed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_OSTRANE_PACKAGE_NAME ostrane)
# TLS to the relay verifies against the system's trusted roots; no library pulls them in.
set(CPACK_DEBIAN_OSTRANE_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_OSTRANE_PACKAGE_SUGGESTS ostrane-sim)
set(CPACK_COMPONENT_OSTRANE_DESCRIPTION "Level II market depth viewer
Ostrane shows the live order book of one stock symbol in a small window that
can be kept above other windows: the depth ladder aggregated by price with a
per-exchange breakdown, the best bid and ask with the spread, a time-and-sales
tape, order-flow statistics, the Limit Up-Limit Down band and the company line.
Market data comes from a relay over QUIC or a secure WebSocket.
.
The package also holds ostrane-headless, the same program without a window,
driven by JSON lines on standard input and output.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME ostrane-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SIM_DESCRIPTION "simulated market feeds for the Ostrane viewer
ostrane-relay-sim serves a synthetic market over WebSocket, secure WebSocket
and QUIC, the way the relay does, so that the Ostrane viewer can be tried and
tested without a relay or a broker account.")

include(CPack)
