# koralt_add_library(<name> DEPS <targets...>)
# Builds src/<name>/*.cpp, role subfolders included, into the static library
# koralt_<name>. Headers are included as "<name>/file.h" (or
# "<name>/<role>/file.h") relative to src/. A subsystem without sources yet
# becomes an interface library so that the layering can be declared up front.
function(koralt_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(sources)
    add_library(koralt_${name} STATIC ${sources})
    target_include_directories(koralt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(koralt_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(koralt_${name} INTERFACE)
    target_include_directories(koralt_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(koralt_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# koralt_add_test_suite(<name> [OWN_MAIN] DEPS <targets...>)
# Builds tests/<name>/*.cpp into one GoogleTest executable <name>_tests.
# OWN_MAIN: the suite brings its own main() (e.g. to create a QApplication),
# so GoogleTest's main is not linked.
function(koralt_add_test_suite name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name}_tests PRIVATE GTest::gtest_main)
  endif()
  # Parameterised tests are named by their suites' name generators alone:
  # without NO_PRETTY_VALUES the printed parameter would be appended to the
  # test name as well.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
