# One static library per component folder. Sources are found by name so that adding a
# module never means editing a list:
#   name.cpp                  -> the component library kov_<component>
#   name_test.cpp             -> the component's test executable kov_<component>_tests
#   testing/*.cpp             -> kov_<component>_testing, support code linked into tests
#   tools/<tool>.cpp          -> one executable per file, kov-<tool> (test helpers)
# Every test runs in a process of its own under a timeout, so a hang fails. The one place
# that gives a test its time-out and its environment is kov_add_tests.
set(KOV_TEST_TIMEOUT 120 CACHE STRING "Seconds one test may take")

# Registers the GoogleTest cases of a test executable with ctest: each case a test of its
# own, under KOV_TEST_TIMEOUT, with the SNTP client off (no test reaches past this machine).
function(kov_add_tests target)
  # The test list is read when ctest starts; a sanitizer's start-up on a busy machine can
  # take longer than the default 5 s to print it.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${KOV_TEST_TIMEOUT}
               ENVIRONMENT "KOV_NTP_SERVER=off")
endfunction()

function(kov_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_srcs)
  set(test_srcs)
  set(testing_srcs)
  set(tool_srcs)
  set(tool_targets)
  foreach(f ${all})
    file(RELATIVE_PATH rel ${dir} ${f})
    if(rel MATCHES "(^|/)tools/")
      list(APPEND tool_srcs ${f})
    elseif(rel MATCHES "(^|/)testing/")
      list(APPEND testing_srcs ${f})
    elseif(rel MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()

  add_library(kov_${name} STATIC ${lib_srcs})
  target_include_directories(kov_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kov_${name} PUBLIC ${ARG_DEPS})

  set(test_libs kov_${name})
  if(testing_srcs)
    add_library(kov_${name}_testing STATIC ${testing_srcs})
    target_link_libraries(kov_${name}_testing PUBLIC kov_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock)
    list(APPEND test_libs kov_${name}_testing)
  endif()

  foreach(t ${tool_srcs})
    get_filename_component(tn ${t} NAME_WE)
    string(REPLACE "_" "-" tn ${tn})
    add_executable(kov-${tn} ${t})
    target_link_libraries(kov-${tn} PRIVATE ${test_libs} ${ARG_TEST_DEPS})
    set_target_properties(kov-${tn} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
    list(APPEND tool_targets kov-${tn})
  endforeach()

  if(test_srcs)
    add_executable(kov_${name}_tests ${test_srcs})
    target_link_libraries(kov_${name}_tests PRIVATE ${test_libs} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # Test helpers are found next to the test executable.
    target_compile_definitions(kov_${name}_tests PRIVATE KOV_TOOLS_DIR="${CMAKE_BINARY_DIR}/tools")
    if(tool_targets)
      add_dependencies(kov_${name}_tests ${tool_targets})
    endif()
    kov_add_tests(kov_${name}_tests)
  endif()
endfunction()
