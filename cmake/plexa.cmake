# Helpers shared by every deliverable's CMakeLists.
include(GoogleTest)

# One gtest executable per test directory: every *.cpp in DIR, linked to LIBS.
# Each area owns its directory, so adding a test file never touches a CMakeLists.
# Cases named Driver.* are parity drivers: they do nothing unless the pytest suite beside them feeds
# them cases, so ctest does not list them (a skip would count as a pass); that suite runs them.
function(plexa_gtest_dir name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  # PLEXA_TEST_MAIN, when the caller sets it, is the source holding main() in place of gtest's.
  if(PLEXA_TEST_MAIN)
    add_executable(${name} ${srcs} ${PLEXA_TEST_MAIN})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock)
  else()
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  endif()
  target_compile_definitions(${name} PRIVATE PLEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             PLEXA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-Driver.*" PROPERTIES LABELS cpp
                       ENVIRONMENT "PLEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# One ctest entry running pytest over DIR with /usr/bin/python3. ENV are NAME=VALUE pairs. XVFB runs
# the suite inside its own X server and labels it gui, so the sanitizer pass leaves it out. PARITY
# suites only drive this build's C++ executables, so they are labelled cpp and the sanitizer pass
# runs them against the sanitized build.
function(plexa_pytest_dir name dir)
  cmake_parse_arguments(P "XVFB;PARITY" "TIMEOUT" "ENV;DEPENDS" ${ARGN})
  file(GLOB_RECURSE pys CONFIGURE_DEPENDS "${dir}/test_*.py")
  if(NOT pys)
    return()
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 900)
  endif()
  set(cmd ${PLEXA_PYTHON} -m pytest -q -p no:cacheprovider ${dir})
  if(P_XVFB)
    set(cmd xvfb-run -a -s "-screen 0 1600x1000x24" ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT}
    ENVIRONMENT "PLEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR};PLEXA_BINARY_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;${P_ENV}")
  if(P_XVFB)
    set_tests_properties(${name} PROPERTIES LABELS gui)
  elseif(P_PARITY)
    set_tests_properties(${name} PROPERTIES LABELS "cpp;parity")
  endif()
endfunction()

# Every directory under ROOT/tests: gtest PREFIX_<dir>_tests linked to LIB and pytest PREFIX_<dir>_pytest.
# Directories named *_desktop link DESKTOP_LIB instead; with LAYER_PREFIX, a directory <dir> links
# <LAYER_PREFIX>_<dir> when that target exists. EXTRA is linked to all; those listed in XVFB get a real
# X server; those listed in PARITY hold pytest suites that drive their own gtest executable's Driver.*
# cases. tests/support holds shared test code, not tests.
function(plexa_test_dirs prefix root lib)
  cmake_parse_arguments(T "" "DESKTOP_LIB;LAYER_PREFIX" "XVFB;PARITY;EXTRA" ${ARGN})
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${root}/tests/*")
  foreach(d ${dirs})
    if(NOT IS_DIRECTORY ${d})
      continue()
    endif()
    get_filename_component(area ${d} NAME)
    if(area STREQUAL "support")
      continue()
    endif()
    set(l ${lib})
    if(T_DESKTOP_LIB AND area MATCHES "_desktop$")
      set(l ${T_DESKTOP_LIB})
    elseif(T_LAYER_PREFIX AND TARGET ${T_LAYER_PREFIX}_${area})
      set(l ${T_LAYER_PREFIX}_${area})
    endif()
    plexa_gtest_dir(${prefix}_${area}_tests ${d} ${l} ${T_EXTRA})
    if(area IN_LIST T_XVFB)
      plexa_pytest_dir(${prefix}_${area}_pytest ${d} XVFB TIMEOUT 600)
    elseif(area IN_LIST T_PARITY)
      plexa_pytest_dir(${prefix}_${area}_pytest ${d} PARITY)
    else()
      plexa_pytest_dir(${prefix}_${area}_pytest ${d})
    endif()
  endforeach()
endfunction()
