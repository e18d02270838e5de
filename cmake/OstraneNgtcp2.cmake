# ngtcp2 and its GnuTLS crypto helper, built statically from the patched Debian source that
# the dev script unpacks (see install_ngtcp2_source there): 0.12 as packaged never frees the
# streams a relay opens for its documents. Both parts come from the same source so that the
# helper calls into the patched library, not into the shared one.
set(OSTRANE_NGTCP2_SOURCE "" CACHE PATH "Patched ngtcp2 source tree (lib/, crypto/)")
if(NOT OSTRANE_NGTCP2_SOURCE OR NOT EXISTS ${OSTRANE_NGTCP2_SOURCE}/lib/ngtcp2_conn.c)
  message(FATAL_ERROR "OSTRANE_NGTCP2_SOURCE must name the patched ngtcp2 source: run ./dev deps")
endif()
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

set(_ngtcp2 ${OSTRANE_NGTCP2_SOURCE})
set(_ngtcp2_generated ${CMAKE_BINARY_DIR}/ngtcp2/includes)
set(PACKAGE_VERSION 0.12.1)
set(PACKAGE_VERSION_NUM 0x000c01)
configure_file(${_ngtcp2}/lib/includes/ngtcp2/version.h.in
               ${_ngtcp2_generated}/ngtcp2/version.h @ONLY)

file(GLOB _ngtcp2_lib_sources ${_ngtcp2}/lib/*.c)
add_library(ostrane_ngtcp2 STATIC
  ${_ngtcp2_lib_sources} ${_ngtcp2}/crypto/shared.c ${_ngtcp2}/crypto/gnutls/gnutls.c)
target_include_directories(ostrane_ngtcp2 SYSTEM PUBLIC
  ${_ngtcp2}/lib/includes ${_ngtcp2_generated} ${_ngtcp2}/crypto/includes)
target_include_directories(ostrane_ngtcp2 PRIVATE ${_ngtcp2}/lib ${_ngtcp2}/crypto)
target_compile_definitions(ostrane_ngtcp2 PUBLIC NGTCP2_STATICLIB)
target_compile_definitions(ostrane_ngtcp2 PRIVATE BUILDING_NGTCP2 HAVE_ARPA_INET_H=1
  HAVE_NETINET_IN_H=1 HAVE_UNISTD_H=1 HAVE_ENDIAN_H=1 HAVE_BE64TOH=1 HAVE_DECL_BE64TOH=1)
# Their code, their warnings: ours are errors, theirs are not our business.
target_compile_options(ostrane_ngtcp2 PRIVATE -w)
set_target_properties(ostrane_ngtcp2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(ostrane_ngtcp2 PUBLIC PkgConfig::GNUTLS)
