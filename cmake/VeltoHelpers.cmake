# velto_library(name DIRS dir... [EXCLUDE regex] [LIBS lib...])
# A static library of every .cpp in the given folders (relative to the source root).
function(velto_library name)
  cmake_parse_arguments(A "" "EXCLUDE" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# velto_fence(target dir...): the target's sources include nothing of the given folders (relative to
# the source root). For the target alone, each header there is shadowed by one that stops the compile.
function(velto_fence target)
  set(fence ${CMAKE_BINARY_DIR}/fences/${target})
  file(REMOVE_RECURSE ${fence})
  file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
  foreach(d ${ARGN})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
         ${CMAKE_SOURCE_DIR}/${d}/*.h ${CMAKE_SOURCE_DIR}/${d}/*.hpp)
    foreach(h ${headers})
      file(WRITE ${fence}/${h} "#error \"${target} includes ${h}: ${d} is above it (${where})\"\n")
    endforeach()
  endforeach()
  target_include_directories(${target} BEFORE PRIVATE ${fence})
endfunction()

# The language files go beside every program that loads them.
set(VELTO_LANG_FILES ${CMAKE_SOURCE_DIR}/base/Common/lang/lang_ch.xml
                     ${CMAKE_SOURCE_DIR}/base/Common/lang/lang_en.xml)
function(velto_copy_lang target)
  foreach(f ${VELTO_LANG_FILES})
    if(EXISTS ${f})
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} $<TARGET_FILE_DIR:${target}>)
    endif()
  endforeach()
endfunction()

# velto_test(name DIR dir LIBS lib...): one GoogleTest program of every .cpp in tests/<dir>.
function(velto_test name)
  cmake_parse_arguments(A "" "DIR" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${A_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  # The sanitizers' defaults (one ENVIRONMENT entry is all the discovered tests keep). The time-out
  # only ends a hung test: the heaviest take minutes on a loaded machine.
  # Each starts with an environment of its own (tests/common/HermeticEnv.h).
  add_executable(${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/common/SanitizerDefaults.cpp
                         ${CMAKE_SOURCE_DIR}/tests/common/HermeticEnv.cpp)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Boost::filesystem)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELTO_PEER="${CMAKE_SOURCE_DIR}/tests/peer/server.py")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/common/HermeticEnv.cpp PROPERTIES
    COMPILE_DEFINITIONS VELTO_TEST_SYSTEM_BIN="${VELTO_TEST_SYSTEM_BIN}")
  add_dependencies(${name} test_system_bin)
  velto_copy_lang(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
      # Only a test that skips itself counts as skipped (GTEST_SKIP prints "<file>:<line>: Skipped").
      # GoogleTest also marks every test of a suite whose SetUpTestSuite failed (a server that did
      # not start) "[  SKIPPED ]": that is a failure, judged by the exit code.
      SKIP_REGULAR_EXPRESSION ": Skipped"
      TIMEOUT 900)
endfunction()
include(GoogleTest)
