# ov_module(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per module, as ov::<name>; includes are rooted at src/.
# ov_test(name SOURCES ... [DEPS ...] [NETNS] [NATIVE_ONLY] [WINDOWS_ONLY] [LABELS label])
#   One GoogleTest executable per module. NETNS tests send packets and run inside the
#   network-namespace runner. On Windows the suite runs through Wine.
# ov_fuzz(name SOURCES ... DEPS ... [CORPUS dir] [RUNS n])
#   RUNS: iterations in the test, for a target whose every input is slow (default OV_FUZZ_RUNS).
# ov_bench(name SOURCES ... DEPS ...)
include(GoogleTest)

function(ov_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "ov_${name}")
  add_library(${target} STATIC ${M_SOURCES})
  add_library(ov::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

function(ov_test name)
  cmake_parse_arguments(T "NETNS;NATIVE_ONLY;WINDOWS_ONLY" "LABELS" "SOURCES;DEPS" ${ARGN})
  if(NOT OV_TESTS)
    return()
  endif()
  if(T_NATIVE_ONLY AND WIN32)
    return()
  endif()
  if(T_WINDOWS_ONLY AND NOT WIN32)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ov::gmock ov::gtest_main)
  # One label per test: gtest_discover_tests cannot pass a list as a property value.
  if(T_NETNS)
    set(labels netns)
  elseif(T_LABELS)
    set(labels ${T_LABELS})
  else()
    set(labels unit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One ctest entry per executable: every Wine start costs a second or two.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "OV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "OV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

function(ov_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT OV_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(NOT F_RUNS OR F_RUNS GREATER OV_FUZZ_RUNS)
    set(F_RUNS ${OV_FUZZ_RUNS})
  endif()
  # The test runs a fixed number of iterations over a copy of the seed corpus,
  # so the repository's corpus is never written.
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzz $<TARGET_FILE:${name}> ${F_CORPUS} ${F_RUNS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

function(ov_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OV_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# ov_e2e_server(test): the test plays scenarios on the test rendezvous server. A native
# test starts the server itself; under Wine the test cannot, so a fixture runs the
# server's control listener around it and the test finds its port in a file.
function(ov_e2e_server name)
  if(TARGET ${name} AND CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED e2e_server)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "OV_E2E_SERVER_FILE=Z:${PROJECT_BINARY_DIR}/e2e-server.port")
  endif()
endfunction()
