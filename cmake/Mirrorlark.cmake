# Helpers shared by every part of the tree.

# ml_library(NAME DIR [LIBS ...]): a static library of every .cpp directly in DIR.
function(ml_library name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# ml_tests(NAME [LIBS ...]): one GoogleTest program of every .cpp in ./tests,
# each test registered with CTest so that `ctest -j` runs them in parallel.
function(ml_tests name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ML_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ML_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ML_BUNDLE_DIR="${CMAKE_BINARY_DIR}/Mirrorlark.app")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()

# ml_program(NAME PLACE SOURCES... [LIBS ...]): a program placed in the bundle at
# Contents/PLACE (MacOS, Helpers, XPCServices, Platform/bin).
function(ml_program name place)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/Mirrorlark.app/Contents/${place}")
  install(TARGETS ${name} RUNTIME DESTINATION "lib/mirrorlark/Mirrorlark.app/Contents/${place}")
endfunction()
