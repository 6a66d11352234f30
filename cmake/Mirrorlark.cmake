# Helpers shared by every part of the tree.

# ml_library(NAME [FOLDERS ...] [LIBS ...]): a static library of every .cpp of
# the current folder and, recursively, of each named concern folder.
function(ml_library name)
  cmake_parse_arguments(A "" "" "FOLDERS;LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  # The library's concern folders, every one required: a missing folder stops
  # the configure step by name instead of leaving its sources out.
  foreach(_folder IN LISTS A_FOLDERS)
    if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${_folder}")
      message(FATAL_ERROR "${name}: the folder ${_folder} is missing")
    endif()
    file(GLOB_RECURSE _folder_src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${_folder}/*.cpp")
    list(APPEND _src ${_folder_src})
  endforeach()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# ml_tests(NAME [PROCESSORS N] [LIBS ...]): one GoogleTest program of every .cpp
# below ./tests, each test registered with CTest so that `ctest -j` runs them in
# parallel; PROCESSORS is how many of the parallel slots each test takes.
function(ml_tests name)
  cmake_parse_arguments(A "" "PROCESSORS" "LIBS" ${ARGN})
  if(NOT A_PROCESSORS)
    set(A_PROCESSORS 1)
  endif()
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  # Programs the tests start (helper/, launcher/) have mains of their own.
  list(FILTER _src EXCLUDE REGEX "/tests/(helper|launcher)/")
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
                       PROPERTIES TIMEOUT 600 PROCESSORS ${A_PROCESSORS})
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
