# Helpers shared by every deliverable's CMakeLists.
include(GoogleTest)

# One gtest executable per test directory: every *.cpp in DIR, linked to LIBS.
# Each area owns its directory, so adding a test file never touches a CMakeLists.
function(plexa_gtest_dir name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE PLEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             PLEXA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS cpp
                       ENVIRONMENT "PLEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# One ctest entry running pytest over DIR with /usr/bin/python3. EXTRA_ENV are NAME=VALUE pairs.
function(plexa_pytest_dir name dir)
  cmake_parse_arguments(P "" "TIMEOUT" "ENV;DEPENDS" ${ARGN})
  file(GLOB_RECURSE pys CONFIGURE_DEPENDS "${dir}/test_*.py")
  if(NOT pys)
    return()
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 900)
  endif()
  add_test(NAME ${name}
           COMMAND ${PLEXA_PYTHON} -m pytest -q -p no:cacheprovider ${dir})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "PLEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR};PLEXA_BINARY_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;${P_ENV}")
endfunction()
