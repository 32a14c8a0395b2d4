# Adds each direct child of the current source folder that has a
# CMakeLists.txt, in name order (a folder whose parts live in folders of
# their own).
function(talvoro_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Adds <dir> itself when it has a CMakeLists.txt, else each direct child that has one.
function(talvoro_add_subdirs dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# A test's own code needs line numbers in its reports, not full debug
# information or -O2: both cost a third of the time of compiling tests.
set(TALVORO_TEST_CODE_FLAGS ${TALVORO_QUICK_OPT} -g1)

# A library with a C face: it resolves every symbol itself (except, in a
# Clang sanitizer build, the sanitizer's runtime, which the program that
# loads it carries) and exports none of the static libraries it holds.
function(talvoro_c_face_library target)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (TALVORO_SANITIZE OR TALVORO_TSAN)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# What every test source sees: test_paths.h (the folders come from the
# test_paths object, not the compile line, so that a clone in another folder
# compiles the same and hits the compiler cache), GoogleTest, and the flags
# of test code. The precompiled-header donors below get exactly this too:
# GCC takes a precompiled header only under the flags it was made with.
function(_talvoro_test_code target)
  target_link_libraries(${target} PRIVATE test_paths GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(${target} PRIVATE ${TALVORO_TEST_CODE_FLAGS})
  target_compile_definitions(${target} PRIVATE
    "TALVORO_SOURCE_DIR=talvoro_test::SourceDir()"
    "TALVORO_FIXTURE_DIR=talvoro_test::FixtureDir()"
    "TALVORO_BIN_DIR=talvoro_test::BinDir()")
endfunction()

# Sets <out> to TRUE when <target> gets the compile usage of <lib>: links it
# itself or through the public links of what it links (a private link of a
# static library is link-only and gives no headers).
function(_talvoro_links target lib out)
  get_target_property(todo ${target} LINK_LIBRARIES)
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    if(t STREQUAL lib)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND todo ${iface})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The precompiled-header donors the tests reuse: GoogleTest alone, with Qt
# Core, and with Qt Widgets (Qt's flags differ, and GCC refuses a header made
# under other flags). Only headers every user of a donor can reach go
# in, so that a test whose flags GCC finds different still compiles the
# header's text.
function(talvoro_test_pch_donors)
  foreach(kind plain Core Widgets)
    set(name talvoro_test_pch)
    set(headers <gtest/gtest.h> <gmock/gmock.h> <test_paths.h>)
    if(NOT kind STREQUAL "plain")
      set(name talvoro_test_pch_${kind})
      list(APPEND headers <Qt${kind}>)
    endif()
    add_executable(${name} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/support/pch_donor.cpp)
    _talvoro_test_code(${name})
    if(NOT kind STREQUAL "plain")
      target_link_libraries(${name} PRIVATE Qt6::${kind})
    endif()
    target_precompile_headers(${name} PRIVATE ${headers})
  endforeach()
endfunction()

# talvoro_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|gui|slow|fuzz
#              [TIMEOUT s] [TSAN] [RUNTIME target...])
# One gtest executable registered as one ctest test. TSAN also runs it in
# the ThreadSanitizer build of scripts/test (label tsan, target tsan_tests).
# RUNTIME names the programs and libraries the test starts or loads from
# bin/ without linking them: building the test builds them, so that a stage
# that builds only its tests still has them.
function(talvoro_test)
  cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RUNTIME" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_RUNTIME)
    add_dependencies(${T_NAME} ${T_RUNTIME})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
  _talvoro_test_code(${T_NAME})
  # GoogleTest's headers (and Qt Widgets' for a test that links them) come
  # precompiled: parsing them was most of a test source's compile time.
  foreach(src IN LISTS T_SOURCES)
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  set(donor talvoro_test_pch)
  foreach(qt Core Gui Widgets)
    _talvoro_links(${T_NAME} Qt6::${qt} uses)
    if(uses)
      set(donor talvoro_test_pch_Core)
      if(qt STREQUAL "Widgets")
        set(donor talvoro_test_pch_Widgets)
      endif()
    endif()
  endforeach()
  set_property(TARGET ${T_NAME} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${donor})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(asan_tests ${T_NAME})
  endif()
  if(T_TSAN)
    list(APPEND T_LABELS tsan)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# talvoro_fuzz(NAME name SOURCES ... LIBS ... CORPUS dir [RUNTIME target...])
# A fuzz target defines LLVMFuzzerTestOneInput. It is always built as
# <name>_replay, which runs the target over every file of the committed
# corpus (ctest label fuzz; the ASan stage of scripts/test runs it). With
# clang and TALVORO_LIBFUZZER=ON it is also built as a libFuzzer program.
option(TALVORO_LIBFUZZER "Build libFuzzer programs (clang only)" OFF)
function(talvoro_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;RUNTIME" ${ARGN})
  add_executable(${F_NAME}_replay ${F_SOURCES} $<TARGET_OBJECTS:fuzz_replay_main>)
  if(F_RUNTIME)
    add_dependencies(${F_NAME}_replay ${F_RUNTIME})
  endif()
  target_compile_options(${F_NAME}_replay PRIVATE ${TALVORO_TEST_CODE_FLAGS})
  target_link_libraries(${F_NAME}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME}_replay ${F_CORPUS})
  set_tests_properties(${F_NAME}_replay PROPERTIES LABELS fuzz TIMEOUT 300)
  if(TARGET asan_tests)
    add_dependencies(asan_tests ${F_NAME}_replay)
  endif()
  if(TALVORO_LIBFUZZER AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${F_NAME} ${F_SOURCES})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  endif()
endfunction()

# talvoro_device_link(NAME lib WIRE wire WIRE_SOURCES ... SOURCES ...
#                     DEFINE macro [OBJECTS objects])
# A device link over linkcore, in the current folder: <wire>, a static
# library of its wire format and socket helpers that the device simulator
# shares, and <lib>, the shared library of its C face (shared, not static:
# one copy per process owns the logins and streams), compiled with <macro>
# defined and exporting nothing but that face. OBJECTS also makes the
# library's code an object library, for tests that drive its internal
# classes.
function(talvoro_device_link)
  cmake_parse_arguments(L "" "NAME;WIRE;DEFINE;OBJECTS" "WIRE_SOURCES;SOURCES" ${ARGN})
  find_package(OpenSSL REQUIRED)
  add_library(${L_WIRE} STATIC ${L_WIRE_SOURCES})
  target_include_directories(${L_WIRE} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${L_WIRE} PUBLIC talvoro_include linkcore talvoro_sockets OpenSSL::Crypto Threads::Threads)
  set(code ${L_NAME})
  if(L_OBJECTS)
    set(code ${L_OBJECTS})
    add_library(${L_OBJECTS} OBJECT ${L_SOURCES})
    set_target_properties(${L_OBJECTS} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${L_OBJECTS} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${L_OBJECTS} PUBLIC talvoro_include ${L_WIRE})
    add_library(${L_NAME} SHARED $<TARGET_OBJECTS:${L_OBJECTS}>)
  else()
    add_library(${L_NAME} SHARED ${L_SOURCES})
  endif()
  target_compile_definitions(${code} PRIVATE ${L_DEFINE})
  target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${L_NAME} PUBLIC talvoro_include PRIVATE ${L_WIRE})
  talvoro_c_face_library(${L_NAME})
endfunction()
