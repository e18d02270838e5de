find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GLib's compile flags carry -pthread, which only defines _REENTRANT (no effect in glibc) but
# makes the compiler refuse the precompiled header shared with targets built without it.
get_target_property(_libsecret_options PkgConfig::LIBSECRET INTERFACE_COMPILE_OPTIONS)
if(_libsecret_options)
  list(REMOVE_ITEM _libsecret_options -pthread)
  set_property(TARGET PkgConfig::LIBSECRET PROPERTY INTERFACE_COMPILE_OPTIONS ${_libsecret_options})
endif()
include(OstraneNgtcp2)

# Asio and Beast with C++20 coroutines; one definition set for every target. Their
# non-template code is compiled once, in ostrane_asio_impl (ostrane/CMakeLists.txt), instead
# of in every file that includes them: every object of a program must see the same
# definitions, so they live here, on the target each user of Asio links.
add_library(ostrane_asio_config INTERFACE)
target_link_libraries(ostrane_asio_config INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(ostrane_asio_config INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_BEAST_USE_STD_STRING_VIEW)
add_library(ostrane_asio INTERFACE)
target_link_libraries(ostrane_asio INTERFACE ostrane_asio_config ostrane_asio_impl)
# Users of Asio's TLS streams link this too (it brings OpenSSL).
add_library(ostrane_asio_ssl INTERFACE)
target_link_libraries(ostrane_asio_ssl INTERFACE ostrane_asio ostrane_asio_ssl_impl)

# msgpack-c (the C library) serves as the reference reader in differential fuzzing and
# benchmarks. Debian's -dev package drags in Boost 1.74 through msgpack-cxx, so the dev
# script unpacks its headers into a private prefix and we link the runtime library.
set(OSTRANE_HAVE_MSGPACK_C OFF)
if(OSTRANE_MSGPACK_C_ROOT AND EXISTS ${OSTRANE_MSGPACK_C_ROOT}/include/msgpack.h)
  find_library(MSGPACKC_LIB NAMES msgpackc libmsgpackc.so.2 PATHS /usr/lib/x86_64-linux-gnu)
  if(MSGPACKC_LIB)
    add_library(ostrane_msgpack_c INTERFACE)
    target_include_directories(ostrane_msgpack_c SYSTEM INTERFACE ${OSTRANE_MSGPACK_C_ROOT}/include)
    target_link_libraries(ostrane_msgpack_c INTERFACE ${MSGPACKC_LIB})
    set(OSTRANE_HAVE_MSGPACK_C ON)
  endif()
endif()

if(NOT OSTRANE_FUZZ)
  find_package(GTest REQUIRED)
  if(OSTRANE_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
