# Warnings are errors for our own code; third-party headers come in as system includes.
add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames trip false positives in g++ 12's flow analysis.
  add_compile_options(-Wno-maybe-uninitialized $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()

find_program(OSTRANE_CCACHE ccache)
if(OSTRANE_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${OSTRANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${OSTRANE_CCACHE})
endif()

# The build links some seventy programs, most of them test binaries; lld links one about five
# times faster than the default linker (app_tests: 0.7 s against 3.5 s). The packages link
# as Debian builds them.
include(CheckLinkerFlag)
if(NOT OSTRANE_PACKAGE)
  check_linker_flag(CXX -fuse-ld=lld OSTRANE_HAVE_LLD)
  if(OSTRANE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(OSTRANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(OSTRANE_SANITIZE STREQUAL "thread")
  # g++ 12 warns about the atomic fences in libstdc++ and Asio under ThreadSanitizer.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT OSTRANE_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "OSTRANE_SANITIZE must be none, address or thread")
endif()

if(OSTRANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
