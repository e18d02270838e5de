include(GoogleTest)

# ostrane_library(NAME SOURCES files... DEPS targets... [INCLUDES dirs...])
# A library of one area of the code base; an area without sources is an interface library.
# A listed source that does not exist stops the configuration: left out quietly, it would
# only show as a missing symbol in some program, or not at all.
function(ostrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  set(includes ${PROJECT_SOURCE_DIR}/ostrane/src)
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND includes ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  foreach(src IN LISTS ARG_SOURCES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      message(FATAL_ERROR "ostrane_library(${name}): source ${src} does not exist in "
                          "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${includes})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${includes})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ostrane_test_code(TARGET)
# Code of the tests themselves, not of the product they exercise. In the optimised build it is
# compiled with -Og: g++ spends most of a test file's time optimising the Asio, Beast and
# coroutine instantiations it holds, which the tests gain nothing from, while the libraries
# under test keep the build's own optimisation. -Og still defines __OPTIMIZE__, so these files
# keep using the shared precompiled header.
#
# In the address variant the tests' own files are built with AddressSanitizer alone; the
# product's files, and the simulators', keep UndefinedBehaviorSanitizer too. Its checks are
# there for the product, and at -O0 they double a test file's compile time (the simulator's
# server test: 123 s with them, 57 s without). A product template that only a test file
# instantiates goes unchecked by it.
function(ostrane_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Og>)
  if(OSTRANE_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# ostrane_waiting_code(FILES...)
# Files of the calling folder whose running time goes to waiting: connecting, commands and
# settings, options, the test peers' side of a connection. Their compile time goes to
# optimising the Asio, Beast and coroutine instantiations they hold, and -O1 compiles them in
# half the time of -O2 or less (the simulator's WebSocket server: 34 s against 70 s) without a
# change in what the benchmarks measure. The code every document passes through keeps the
# build's own level, and so does every file of the packages.
function(ostrane_waiting_code)
  if(NOT OSTRANE_PACKAGE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:Release>:-O1>)
  endif()
endfunction()

# ostrane_test(NAME SOURCES files... LIBS targets... [TSAN] [LABELS l...] [WRAPPER cmd...]
#              [TIMEOUT s])
# One GoogleTest binary; every test case becomes its own CTest test. The ThreadSanitizer
# build defines only the binaries marked TSAN, so each variant builds what it runs.
function(ostrane_test)
  cmake_parse_arguments(ARG "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(OSTRANE_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  ostrane_test_code(${ARG_NAME})
  if(TARGET ostrane_tests)
    add_dependencies(ostrane_tests ${ARG_NAME})
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # gtest_discover_tests splits a list of labels into separate properties and then loses
  # the timeout, so a binary carries one label at most. The ThreadSanitizer build defines
  # only TSAN binaries, which is what selects them.
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "ostrane_test(${ARG_NAME}): at most one label")
  endif()
  set(labels "${ARG_LABELS}")
  if(NOT labels)
    set(labels unit)
  endif()
  if(ARG_WRAPPER)
    # The wrapper (a private D-Bus session, a display) runs discovery and every test case.
    set_property(TARGET ${ARG_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${ARG_WRAPPER})
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# Asio dominates compile time. Every target built on it uses the one precompiled header of
# ostrane_pch (ostrane/CMakeLists.txt), compiled once per build instead of once per target.
# The compiler accepts it only where the macros it depends on are defined alike, hence the
# same definitions as ostrane_pch: Asio's and the logging library's.
function(ostrane_asio_pch target)
  # A test binary left out of this variant has no target to attach to; the fuzz variant
  # builds no Asio code and no shared header.
  if(NOT TARGET ${target} OR NOT TARGET ostrane_pch)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(${target} PUBLIC ostrane_asio ostrane_logging)
  else()
    target_link_libraries(${target} PRIVATE ostrane_asio ostrane_logging)
  endif()
  target_precompile_headers(${target} REUSE_FROM ostrane_pch)
endfunction()
