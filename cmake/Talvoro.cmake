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
set(TALVORO_TEST_CODE_FLAGS -O1 -g1)

# talvoro_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|gui|slow|fuzz
#              [TIMEOUT s] [TSAN])
# One gtest executable registered as one ctest test. TSAN also runs it in
# the ThreadSanitizer build of scripts/test (label tsan, target tsan_tests).
function(talvoro_test)
  cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} test_paths GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  # The folders come from test_paths, not the compile line: a clone in
  # another folder then compiles the same and hits the compiler cache.
  target_compile_options(${T_NAME} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/test_paths.h>"
    ${TALVORO_TEST_CODE_FLAGS})
  target_compile_definitions(${T_NAME} PRIVATE
    "TALVORO_SOURCE_DIR=talvoro_test::SourceDir()"
    "TALVORO_FIXTURE_DIR=talvoro_test::FixtureDir()"
    "TALVORO_BIN_DIR=talvoro_test::BinDir()")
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

# talvoro_fuzz(NAME name SOURCES ... LIBS ... CORPUS dir)
# A fuzz target defines LLVMFuzzerTestOneInput. It is always built as
# <name>_replay, which runs the target over every file of the committed
# corpus (ctest label fuzz; the ASan stage of scripts/test runs it). With
# clang and TALVORO_LIBFUZZER=ON it is also built as a libFuzzer program.
option(TALVORO_LIBFUZZER "Build libFuzzer programs (clang only)" OFF)
function(talvoro_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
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
