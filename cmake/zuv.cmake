# Build helpers shared by every package.

# Compiler, linker, warnings and sanitizers for the whole tree.
macro(zuv_setup_toolchain)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "zuv is built with clang 19; ${CMAKE_CXX_COMPILER_ID} is not supported")
  endif()
  add_link_options(-fuse-ld=lld)
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
  # The compiler checks the locks: GUARDED_BY, REQUIRES and the rest (base/thread_annotations.h).
  add_compile_options(-Wthread-safety -Werror=thread-safety)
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
    target_link_libraries(${A_NAME}_test PRIVATE ${A_NAME} ${A_TEST_DEPS} GTest::gmock
                          GTest::gtest_main base_test_escape)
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

# True in <out> when target <t> links base_async, directly or through its libraries.
function(zuv_links_async t out)
  get_property(known GLOBAL PROPERTY ZUV_LINKS_ASYNC_${t} SET)
  if(known)
    get_property(r GLOBAL PROPERTY ZUV_LINKS_ASYNC_${t})
    set(${out} ${r} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY ZUV_LINKS_ASYNC_${t} OFF)  # a cycle ends here
  set(r OFF)
  if(t STREQUAL "base_async")
    set(r ON)
  else()
    get_target_property(libs ${t} LINK_LIBRARIES)
    foreach(l IN LISTS libs)
      if(TARGET ${l} AND NOT l MATCHES "::")
        zuv_links_async(${l} sub)
        if(sub)
          set(r ON)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY ZUV_LINKS_ASYNC_${t} ${r})
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# zuv_all_targets(<out>)
#
# Every target the project declares, directory by directory, into <out>.
function(zuv_all_targets out)
  set(targets "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(t DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${t})
  endwhile()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# zuv_precompile_headers()
#
# With ZUV_PCH, every C++ target of the tree reuses one of four precompiled headers built once
# per tree (cmake/pch: common.h; asio.h for the targets that link base_async; test.h and
# asio_test.h for the programs that link GoogleTest). Measured under ASan+UBSan: about 0.5-2 s
# of CPU less per translation unit, a sixth of a typical library file. Called once, after every
# target is declared. A file that must see the headers from scratch sets the source property
# SKIP_PRECOMPILE_HEADERS.
function(zuv_precompile_headers)
  if(NOT ZUV_PCH)
    return()
  endif()
  set(pch_dir ${PROJECT_SOURCE_DIR}/cmake/pch)
  foreach(kind common asio test asio_test)
    add_library(zuv_pch_${kind} OBJECT EXCLUDE_FROM_ALL ${pch_dir}/pch.cc)
    target_include_directories(zuv_pch_${kind} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(zuv_pch_${kind} PRIVATE Boost::headers Boost::stacktrace_backtrace
                          fmt::fmt OpenSSL::Crypto)
    target_precompile_headers(zuv_pch_${kind} PRIVATE ${pch_dir}/${kind}.h)
  endforeach()
  target_link_libraries(zuv_pch_test PRIVATE GTest::gmock GTest::gtest)
  target_link_libraries(zuv_pch_asio_test PRIVATE GTest::gmock GTest::gtest)

  zuv_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t MATCHES "^zuv_pch_")
      continue()
    endif()
    zuv_links_async(${t} async)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(async AND libs MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM zuv_pch_asio_test)
    elseif(async)
      target_precompile_headers(${t} REUSE_FROM zuv_pch_asio)
    elseif(libs MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM zuv_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM zuv_pch_common)
    endif()
  endforeach()
endfunction()

# zuv_unoptimized_tests()
#
# In the sanitizer trees, the code of the test programs (every target that links GoogleTest,
# their precompiled headers included) is compiled without optimization; the code under test
# keeps the tree's flags. Measured under ASan+UBSan: about half of the CPU of a test file goes
# to optimizing its coroutine and GoogleTest code, which runs once per test. Called once, after
# every target is declared.
function(zuv_unoptimized_tests)
  if(NOT ZUV_SANITIZE MATCHES "^(address|thread)$")
    return()
  endif()
  zuv_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::")
      target_compile_options(${t} PRIVATE -O0)
    endif()
  endforeach()
endfunction()
