# krn_component(<name> [DEPS ...])
# A component library: include/ is its public face, src/*.cpp its body.
function(krn_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# krn_test(<name> LABEL <label> SOURCES ... [DEPS ...])
# One GoogleTest executable; every test in it carries the label. Engine
# locks and tokens go to a folder of the build, not the user's own.
function(krn_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KRN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KRN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "KRN_TEST_PRIVATE_FOLDER=${PROJECT_BINARY_DIR}/test-engines"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# Tests of a component live in its tests/ folder as *_test.cpp.
function(krn_component_tests component label)
  if(NOT KRN_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  krn_test(${component}-tests LABEL ${label} SOURCES ${sources} DEPS ${component} ${ARGN})
endfunction()
