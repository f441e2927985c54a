# Shared settings for every target of the project.

add_library(tessary_warnings INTERFACE)
target_compile_options(tessary_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  $<$<BOOL:${TESSARY_WERROR}>:-Werror>)
# g++ 12 at -O3 warns falsely about "literal" + std::string&& (GCC bug 105329), which breaks the
# release build under -Werror.
target_compile_options(tessary_warnings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)

if(TESSARY_BUILD_TESTS)
  # Every test program starts in a home, temporary and XDG folder of its own.
  add_library(tessary_test_main STATIC ${PROJECT_SOURCE_DIR}/platform/testing/HermeticTestMain.cpp)
  target_link_libraries(tessary_test_main PUBLIC GTest::gtest GTest::gmock)
endif()

# tessary_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LSAN_OPTIONS a=1:b=2])
# Builds one GoogleTest executable beside the code it tests and registers its cases with CTest.
# LSAN_OPTIONS adds to LeakSanitizer's settings for its cases (cmake/lsan.supp always applies).
function(tessary_add_test name)
  cmake_parse_arguments(ARG "" "LSAN_OPTIONS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tessary_test_main tessary_warnings)
  set(lsan_options "suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  if(ARG_LSAN_OPTIONS)
    string(APPEND lsan_options ":${ARG_LSAN_OPTIONS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "LSAN_OPTIONS=${lsan_options}")
endfunction()

# The sanitizer a build is instrumented with ("address", "thread"), set by the asan and tsan
# presets. A test that cannot mean anything under one is registered with
# tessary_add_unsanitized_test(NAME name REASON why COMMAND ...): in such a build it only says why
# and is counted as skipped.
set(TESSARY_SANITIZER "" CACHE STRING "The sanitizer the build is instrumented with, if any")
function(tessary_add_unsanitized_test)
  cmake_parse_arguments(ARG "" "NAME;REASON" "COMMAND" ${ARGN})
  if(TESSARY_SANITIZER)
    add_test(NAME ${ARG_NAME}
             COMMAND sh -c "echo \"SKIPPED under the ${TESSARY_SANITIZER} sanitizer: $1\"; exit 77"
                     sh "${ARG_REASON}")
    set_tests_properties(${ARG_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
  endif()
endfunction()

# tessary_add_benchmark(NAME SOURCES a.cpp LIBS lib1)
# Benchmarks are built with everything else; `make bench` runs them, the tests never do.
function(tessary_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSARY_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark tessary_warnings)
endfunction()

# With the C++ runtime inside a program the dynamic loader no longer resolves libstdc++'s and
# libgcc's symbols at every start: about a third of a start-up with nothing else to do. The
# release preset and the Debian package turn it on; the sanitizers' runtimes need the shared
# libstdc++. Only for programs that load no C++ library in-process (Qt, KDE's libraries): two
# copies of the runtime in one process would not share their state.
option(TESSARY_STATIC_CXX_RUNTIME "Link the programs started per share with libstdc++ and libgcc inside them" OFF)

# tessary_cxx_runtime_inside(TARGET)
# Links TARGET with libstdc++ and libgcc inside it when TESSARY_STATIC_CXX_RUNTIME is on, and keeps
# their symbols out of its exports, so that ENABLE_EXPORTS names only our own functions. A test
# then checks that the program needs neither library at start-up.
function(tessary_cxx_runtime_inside target)
  if(NOT TESSARY_STATIC_CXX_RUNTIME)
    return()
  endif()
  # PCRE2's archive, when it is linked in (TESSARY_STATIC_PCRE2), stays out of the exports too.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                      -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a:libpcre2-8.a)
  set(forbidden libstdc++,libgcc_s)
  if(TESSARY_STATIC_PCRE2)
    string(APPEND forbidden ",libpcre2-8")
  endif()
  if(TESSARY_BUILD_TESTS)
    add_test(NAME ${target}_has_cxx_runtime_inside
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
                     -DFORBIDDEN=${forbidden}
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckNeededLibraries.cmake)
  endif()
endfunction()
