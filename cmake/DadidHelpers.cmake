# dadid_unity(targets...): compile each target's sources in batches of
# eight, one translation unit a batch. The big headers are then parsed and
# their templates instantiated once a batch instead of once a file: eight
# store files took 18 CPU seconds together against 73 one by one. A name with
# internal linkage (an anonymous namespace, `static`) defined in two files of
# one such target then clashes at compile time: keep file-local names
# distinct within the target.
#
# GCC takes every source of a batch (an include of the batch file) for a
# header, so a class with a member of a file-local type (a pimpl's State
# holding an anonymous-namespace helper) draws -Wsubobject-linkage. Each
# source still lands in one object only, so the warning is off there.
function(dadid_unity)
  if(NOT DADID_UNITY)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()

# Every `*_test.cpp` file is its own test program, so a new test file needs no
# CMake edit and one broken file does not hide the others.
#
# Most of a test's compile time is parsing the same big headers (GoogleTest,
# nlohmann::json, fmt), so the tests of one folder share one precompiled
# header, built once by a carrier target with exactly the tests' flags.
function(dadid_test_target_setup target libs)
  target_link_libraries(${target} PRIVATE ${libs} dadid_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_options(${target} PRIVATE ${DADID_FAST_LINK})
  # Batched, a test file is compiled as an included file, and GCC then takes
  # a test of a fixture in the file's anonymous namespace for a header's
  # class that breaks the one-definition rule. Each file is still compiled
  # once per program.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
  target_compile_definitions(${target} PRIVATE
    DADID_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    DADID_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
endfunction()

# With DADID_SANITIZE_OUTSIDE_INPUT, the libraries that read what other
# programs send, and their tests, are compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer inside the one ordinary build, and every program
# links the runtime. CI then needs no second build of the whole tree for the
# sanitizer pass: the rest stays uninstrumented (the runtime's allocator still
# catches a double or mismatched free there).
function(dadid_sanitize_outside_input)
  if(NOT DADID_SANITIZE_OUTSIDE_INPUT)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    # GCC 12 takes the sanitizers' checks for reads of uninitialised values
    # inside libstdc++ (std::regex, std::function); the same code built
    # without them keeps the warning.
    target_compile_options(${target} PRIVATE ${DADID_SANITIZER_FLAGS}
      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  endforeach()
endfunction()

# OUTSIDE_INPUT marks the tests of a layer that reads what other programs send
# (HTTP, JSON, records, transcripts, text to redact): they carry the ctest
# label "outside_input", and the target outside_input_tests builds them, so a
# sanitizer pass can build and run just these.
if(NOT TARGET outside_input_tests)
  add_custom_target(outside_input_tests)
endif()

# Sets <prefix>_test_programs in the caller to the programs it made, whose
# names depend on DADID_TEST_PROGRAM_PER (e.g. for dadid_unity).
function(dadid_add_tests prefix dir)
  cmake_parse_arguments(ARG "OUTSIDE_INPUT" "" "LIBS;PCH" ${ARGN})
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  # The header takes some 30 CPU seconds to precompile and saves about 10 a
  # translation unit. Batched, a folder of up to three batches parses the
  # headers fewer times than that, and goes without.
  list(LENGTH test_sources test_count)
  set(pch_target "")
  if(NOT DADID_UNITY OR test_count GREATER 24)
    set(pch_target "${prefix}_test_pch")
    add_library(${pch_target} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_carrier.cpp)
    dadid_test_target_setup(${pch_target} "${ARG_LIBS}")
    if(ARG_OUTSIDE_INPUT)
      dadid_sanitize_outside_input(${pch_target})
    endif()
    target_precompile_headers(${pch_target} PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
      <algorithm> <expected> <filesystem> <map> <optional> <string> <string_view> <vector>
      ${ARG_PCH})
  endif()
  # One program per file, or per folder of test files (fewer, larger links).
  set(groups "")
  foreach(src IN LISTS test_sources)
    if(DADID_TEST_PROGRAM_PER STREQUAL "folder")
      get_filename_component(folder "${src}" DIRECTORY)
      file(RELATIVE_PATH rel "${dir}" "${folder}")
      string(REGEX REPLACE "/?tests$" "" rel "${rel}")
      string(REGEX REPLACE "[^A-Za-z0-9]+" "_" name "${rel}")
      if(name STREQUAL "")
        set(name "tests")
      else()
        set(name "${name}_tests")
      endif()
    else()
      get_filename_component(name "${src}" NAME_WE)
    endif()
    if(NOT name IN_LIST groups)
      list(APPEND groups "${name}")
    endif()
    list(APPEND sources_of_${name} "${src}")
  endforeach()
  set(programs "")
  foreach(name IN LISTS groups)
    set(target "${prefix}_${name}")
    list(APPEND programs ${target})
    add_executable(${target} ${sources_of_${name}})
    dadid_test_target_setup(${target} "${ARG_LIBS}")
    if(pch_target)
      target_precompile_headers(${target} REUSE_FROM ${pch_target})
    endif()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(ARG_OUTSIDE_INPUT)
      dadid_sanitize_outside_input(${target})
      set(labels outside_input)
      add_dependencies(outside_input_tests ${target})
    else()
      set(labels "")
    endif()
    # With the outside-input layers sanitized, the other tests carry the
    # runtime only because they link such a layer. Recording a stack for
    # every allocation and the leak scan at exit more than doubled their CPU
    # time; without them a bad access in an instrumented layer, or a double
    # free anywhere, still fails the test. The outside-input tests keep the
    # full checks.
    set(asan_options "")
    if(DADID_SANITIZE_OUTSIDE_INPUT AND NOT ARG_OUTSIDE_INPUT)
      set(asan_options ENVIRONMENT_MODIFICATION
        "ASAN_OPTIONS=set:detect_leaks=0:malloc_context_size=0:quarantine_size_mb=0")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES
      ENVIRONMENT "DADID_BIN_DIR=${CMAKE_BINARY_DIR}/bin" ${asan_options} LABELS "${labels}")
  endforeach()
  set(${prefix}_test_programs ${programs} PARENT_SCOPE)
endfunction()

# Every `*_bench.cpp` file is its own Google Benchmark program (not run by ctest).
# DEPENDS names the programs the benches start, built before them.
function(dadid_add_benches prefix dir)
  if(NOT DADID_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;DEPENDS" ${ARGN})
  file(GLOB_RECURSE bench_sources CONFIGURE_DEPENDS "${dir}/*_bench.cpp")
  foreach(src IN LISTS bench_sources)
    get_filename_component(name "${src}" NAME_WE)
    set(target "${prefix}_${name}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} dadid_testing benchmark::benchmark benchmark::benchmark_main)
    target_link_options(${target} PRIVATE ${DADID_FAST_LINK})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    if(ARG_DEPENDS)
      add_dependencies(${target} ${ARG_DEPENDS})
    endif()
  endforeach()
endfunction()

# A libFuzzer target (clang only) built straight from the sources it drives,
# with the JSON core's own sources under JSON_CORE. Drivers include
# json/fuzz/fuzz_support.hpp (input text, checks) and round_trip.hpp. clang 14
# cannot see libstdc++'s std::expected, so a small stand-in is force-included.
#
#   dadid_add_fuzz(name [JSON_CORE] [SOURCES] sources... [INCLUDES dirs...] [LIBS ...])
function(dadid_add_fuzz name)
  cmake_parse_arguments(ARG "JSON_CORE" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  set(sources ${ARG_UNPARSED_ARGUMENTS} ${ARG_SOURCES})
  if(ARG_JSON_CORE)
    file(GLOB json_core_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/json/src/*.cpp)
    list(APPEND sources ${json_core_sources})
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/json/include ${CMAKE_SOURCE_DIR}/json/fuzz ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
    -include ${CMAKE_SOURCE_DIR}/json/fuzz/expected_compat.hpp)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# An include root that holds only the named source folders, as symbolic links
# under <build>/floors/<name>/ (e.g. floors/store/daemon/base -> daemon/base).
# A library given this root instead of the source tree cannot include a
# folder it was not given: the include fails to compile. The links are made
# again at each configure, so a folder that moved or went away leaves none
# behind. Sets <out_var> to the root.
function(dadid_folder_tree out_var name)
  set(root "${CMAKE_BINARY_DIR}/floors/${name}")
  # Only links are removed, never followed: the sources stay untouched.
  file(GLOB_RECURSE old_links LIST_DIRECTORIES true "${root}/*")
  foreach(link IN LISTS old_links)
    if(IS_SYMLINK "${link}")
      file(REMOVE "${link}")
    endif()
  endforeach()
  foreach(folder IN LISTS ARGN)
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endforeach()
  set(${out_var} "${root}" PARENT_SCOPE)
endfunction()
