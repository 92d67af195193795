# Libraries build as unity batches too: most of a source file's compile time
# is the headers it shares with its neighbours and the templates they
# instantiate (the JSON library, the codec), which every object parses,
# instantiates and emits again, so a batch pays for them once. Batches of 64
# keep most libraries to one object. A file-local helper therefore needs a name of
# its own within its library. Off for one object per file
# (-DWENDRO_UNITY_LIBS=OFF), which also finds such clashes' opposite: a file
# that only compiles because a neighbour included something for it.
option(WENDRO_UNITY_LIBS "Build the area libraries as unity batches" ON)
set(WENDRO_UNITY_LIB_BATCH 64 CACHE STRING "Source files per unity batch of a library")

# wendro_unity_batches(<target>...): the libraries build as unity batches
# (unless WENDRO_UNITY_LIBS is off). In a batch GCC takes each source file for
# a header and warns of its classes that hold the file's own local types,
# which only matters for a real header: the build with one object per file
# still reports that.
function(wendro_unity_batches)
  if(NOT WENDRO_UNITY_LIBS)
    return()
  endif()
  foreach(_target IN LISTS ARGN)
    set_target_properties(${_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${WENDRO_UNITY_LIB_BATCH})
    target_compile_options(${_target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()

# Precompiled headers: two shared by every area library instead of one per
# area, each compiled once. The common one holds the standard and library
# headers most files use; the network one adds Boost.Beast, Asio and OpenSSL
# for the areas that serve or speak HTTP and WebSocket, whose templates would
# otherwise be parsed again in each of their batches. A header is only valid
# for a file compiled with the same flags, so the hosts link the libraries
# whose definitions every area sees, and every area compiles with -pthread.
set(_wendro_common_pch <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <utility> <variant> <vector> <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)
set(_wendro_net_pch ${_wendro_common_pch} <boost/asio/ip/tcp.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp>
    <boost/beast/http.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket.hpp> <openssl/ssl.h>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch_host.cpp CONTENT "// The object that carries a shared precompiled header.\n")
foreach(_kind common net)
  add_library(wendro_pch_${_kind} OBJECT ${CMAKE_BINARY_DIR}/pch_host.cpp)
  target_link_libraries(wendro_pch_${_kind} PRIVATE nlohmann_json::nlohmann_json fmt::fmt tl::expected PkgConfig::UTF8PROC)
  target_compile_options(wendro_pch_${_kind} PRIVATE -pthread)
  target_precompile_headers(wendro_pch_${_kind} PRIVATE ${_wendro_${_kind}_pch})
endforeach()
target_link_libraries(wendro_pch_net PRIVATE Boost::system Boost::url OpenSSL::SSL)

# wendro_area_pch(<target> [NET]): <target> uses a shared precompiled header.
function(wendro_area_pch target)
  set(_kind common)
  if(ARGV1 STREQUAL "NET")
    set(_kind net)
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM wendro_pch_${_kind})
endfunction()

# wendro_area(<target> [NET] [LIBS <targets>...])
# One static library per area: every .cpp below the calling folder. NET: the
# area serves or speaks HTTP or WebSocket (the network precompiled header).
function(wendro_area target)
  cmake_parse_arguments(A "NET" "" "LIBS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "wendro_area(${target}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    # An area with no sources yet is a header-only interface.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_LIBS})
    set_property(GLOBAL APPEND PROPERTY WENDRO_AREAS ${target})
    return()
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY WENDRO_AREAS ${target})
  if(A_NET)
    wendro_area_pch(${target} NET)
  else()
    wendro_area_pch(${target})
  endif()
  wendro_unity_batches(${target})
endfunction()

# Test binaries build as unity batches: a test file is mostly GoogleTest and
# codec templates, so compiling a few together saves their common work. Off for
# a build that wants one object per test file (-DWENDRO_UNITY_TESTS=OFF).
option(WENDRO_UNITY_TESTS "Build the test binaries as unity batches" ON)
set(WENDRO_UNITY_TEST_BATCH 64 CACHE STRING "Test files per unity batch")

# _wendro_test_binary(<target> <sources> <libs> <runs binary> <serial> <cost>)
function(_wendro_test_binary target sources libs runs_binary serial cost)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${libs} wendro_testsupport wendro_test_process GTest::gmock GTest::gtest_main)
  target_precompile_headers(${target} REUSE_FROM wendro_testsupport)
  if(WENDRO_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${WENDRO_UNITY_TEST_BATCH})
  endif()
  if(runs_binary)
    # Only the tests that run the real program wait for it to be linked.
    add_dependencies(${target} wendro)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "WENDRO_BINARY=$<TARGET_FILE:wendro>" RUN_SERIAL ${serial}
                                    COST ${cost})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES RUN_SERIAL ${serial} COST ${cost})
  endif()
endfunction()

# wendro_test(<target> [LIBS <targets>...] [SOURCES <files>...] [COST <n>] [E2E_COST <n>] [SERIAL])
# The test binaries of one test folder: <target> of its unit tests, which
# starts compiling at once, and <target>_e2e of its *_e2e_test.cpp files,
# which run the real wendro binary and so wait for it. A unit test file that
# runs the binary is refused here, so the rule cannot be broken by accident.
#
# COST and E2E_COST: the unit and the e2e binary hold tests that take many
# seconds (they wait on the program's own timers, or simulate a crowd). CTest
# starts the tests of a higher cost first; after a run it goes by the times
# it measured, but a fresh tree has none, and a long test that happens to
# start last holds the whole run up alone.
function(wendro_test target)
  # SERIAL: the binary's tests measure time and run with no other test beside them.
  cmake_parse_arguments(T "SERIAL" "COST;E2E_COST" "LIBS;SOURCES" ${ARGN})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(NOT T_E2E_COST)
    set(T_E2E_COST 0)
  endif()
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(_unit)
  set(_e2e)
  foreach(_src IN LISTS T_SOURCES)
    get_filename_component(_name ${_src} NAME)
    if(_name MATCHES "_e2e_test\\.cpp$")
      list(APPEND _e2e ${_src})
    else()
      file(STRINGS ${_src} _runs REGEX "run_wendro|wendro_binary|Sandbox")
      if(_runs)
        message(FATAL_ERROR "${_src} runs the wendro binary: move those tests into a *_e2e_test.cpp file")
      endif()
      list(APPEND _unit ${_src})
    endif()
  endforeach()
  if(_unit)
    _wendro_test_binary(${target} "${_unit}" "${T_LIBS}" FALSE ${T_SERIAL} ${T_COST})
  endif()
  if(_e2e)
    _wendro_test_binary(${target}_e2e "${_e2e}" "${T_LIBS}" TRUE ${T_SERIAL} ${T_E2E_COST})
  endif()
endfunction()
