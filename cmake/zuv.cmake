# Build helpers shared by every package.

# Compiler, linker, warnings and sanitizers for the whole tree.
macro(zuv_setup_toolchain)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "zuv is built with clang 19; ${CMAKE_CXX_COMPILER_ID} is not supported")
  endif()
  add_link_options(-fuse-ld=lld)
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
  if(ZUV_WERROR)
    add_compile_options(-Werror)
  endif()
  # Asio and Beast are compiled once, in base/asio_impl.cc.
  add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                          BOOST_ASIO_NO_DEPRECATED BOOST_STACKTRACE_LINK)
  if(ZUV_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(ZUV_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    # Asio's reference counts (the owners of a type-erased executor holding a strand) pair a
    # release decrement with a standalone acquire fence, which ThreadSanitizer does not model:
    # the last owner's delete is reported as racing another owner's decrement. Without
    # std::atomic, Asio counts with acquire-release builtins that it sees whole.
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  elseif(ZUV_SANITIZE STREQUAL "fuzzer")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()

  # Without sanitizers every program allocates through tcmalloc (its minimal form: no heap
  # profiler). Measured on the SIP stack: glibc's malloc and free were about 11 % of the relay's
  # CPU (its fast bins consolidating under each message's arena block, frees on the timer
  # wheel's thread of what an io thread allocated); with tcmalloc a REGISTER parses about 13 %
  # faster and the relay spends about 12 % less CPU in user space per call.
  if(ZUV_SANITIZE STREQUAL "none" AND ZUV_ALLOCATOR STREQUAL "tcmalloc")
    find_library(ZUV_TCMALLOC_LIBRARY NAMES tcmalloc_minimal REQUIRED)
    link_libraries(${ZUV_TCMALLOC_LIBRARY})
  elseif(NOT ZUV_ALLOCATOR MATCHES "^(tcmalloc|system)$")
    message(FATAL_ERROR "ZUV_ALLOCATOR must be tcmalloc or system, not ${ZUV_ALLOCATOR}")
  endif()

  # Every compilation goes through the launcher: it uses ccache when present, fails a
  # translation unit that takes longer than ZUV_TU_LIMIT seconds of CPU and, with
  # ZUV_BUILD_TIMES naming a file in the environment, records each one's CPU time there.
  set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE
               "${CMAKE_CURRENT_SOURCE_DIR}/cmake/compile-launcher ${ZUV_TU_LIMIT}")
  # Links go through it too, only so that ZUV_BUILD_TIMES records their CPU time.
  set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK
               "${CMAKE_CURRENT_SOURCE_DIR}/cmake/compile-launcher --link")
  define_property(GLOBAL PROPERTY ZUV_TSAN_TESTS BRIEF_DOCS "tests of the ThreadSanitizer run"
                  FULL_DOCS "test executables built and run by make test-tsan")
endmacro()

# zuv_package(NAME <target> [DEPS libs...] [TEST_DEPS libs...] [TSAN] [EXCLUDE files...])
#
# Declares the package of the current folder: a static library of its *.cc files and,
# when it has *_test.cc files, one test executable <target>_test registered with CTest.
# TSAN marks the package's tests as part of the ThreadSanitizer run.
function(zuv_package)
  cmake_parse_arguments(A "TSAN" "NAME" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(f IN LISTS all)
    get_filename_component(base "${f}" NAME)
    if(base IN_LIST A_EXCLUDE)
      continue()
    endif()
    if(base MATCHES "_test\\.cc$")
      list(APPEND test_sources "${f}")
    else()
      list(APPEND lib_sources "${f}")
    endif()
  endforeach()

  if(ZUV_TSAN_ONLY AND NOT A_TSAN)
    set(exclude EXCLUDE_FROM_ALL)
  else()
    set(exclude "")
  endif()

  add_library(${A_NAME} STATIC ${exclude} ${lib_sources})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})

  if(test_sources)
    add_executable(${A_NAME}_test ${exclude} ${test_sources})
    target_link_libraries(${A_NAME}_test PRIVATE ${A_NAME} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # One label at most: gtest_discover_tests splits a list-valued property, so a second
    # label would be lost (select one package's tests with ctest -R on its suite names).
    set(labels "")
    if(A_TSAN)
      set(labels tsan)
      set_property(GLOBAL APPEND PROPERTY ZUV_TSAN_TESTS ${A_NAME}_test)
    endif()
    # An empty LABELS value would swallow the next word, so the property list is built whole.
    set(props TIMEOUT 300)
    if(labels)
      list(APPEND props LABELS ${labels})
    endif()
    gtest_discover_tests(${A_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props})
  endif()
endfunction()
