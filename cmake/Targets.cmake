# A test's time limit: the sanitizers make some tests several times slower.
if(VOCALITH_SANITIZE)
  set(VOCALITH_TEST_TIMEOUT 3600)
else()
  set(VOCALITH_TEST_TIMEOUT 600)
endif()

# An include root for one layer: a folder in the build tree holding links to just the given
# folders of Sources/, so that a layer's sources cannot reach the layers above it.
function(vocalith_layer_includes out layer)
  set(root ${CMAKE_BINARY_DIR}/include/${layer})
  file(MAKE_DIRECTORY ${root})
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${root}/${dir})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Sources/${dir} ${root}/${dir} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Collects the C and C++ sources below the given folders (relative to the project root).
function(vocalith_sources out)
  set(found)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND found ${files})
  endforeach()
  if(NOT found)
    set(found ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Tools/<Name>/: a library `<Name>` of its sources; main.cpp becomes the program `<name>`.
function(vocalith_tools)
  file(GLOB tool_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tools/*)
  foreach(dir IN LISTS tool_dirs)
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(name ${dir} NAME)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
    if(srcs)
      add_library(${name} STATIC ${srcs})
      target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Tools ${CMAKE_SOURCE_DIR}/Sources)
      target_link_libraries(${name} PUBLIC vocalith)
    endif()
    if(EXISTS ${dir}/main.cpp)
      string(TOLOWER ${name} exe)
      add_executable(${exe} ${dir}/main.cpp)
      target_link_libraries(${exe} PRIVATE ${name})
    endif()
  endforeach()
endfunction()

# One test program per test group: Tests/engine, Tests/Tools, Tests/FastClusterWrapper, Tests/Vocalith/<X>, Tests/Platform/<X>,
# and the files directly in Tests/Vocalith. Tests/Support is shared by all of them.
function(vocalith_add_test_group name)
  if(NOT ARGN)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VOCALITH_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures"
    VOCALITH_ENGINE_PATH="$<TARGET_FILE:engine>")
  add_dependencies(${name} engine)
  if(TARGET mlbundlewriter)
    target_compile_definitions(${name} PRIVATE VOCALITH_MLBUNDLEWRITER_PATH="$<TARGET_FILE:mlbundlewriter>")
    add_dependencies(${name} mlbundlewriter)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${VOCALITH_TEST_TIMEOUT} ENVIRONMENT GOMP_SPINCOUNT=10000)
endfunction()

function(vocalith_tests)
  include(GoogleTest)
  vocalith_sources(SUPPORT_SOURCES Tests/Support)
  add_library(test_support STATIC ${SUPPORT_SOURCES})
  target_include_directories(test_support PUBLIC ${CMAKE_SOURCE_DIR}/Tests ${CMAKE_SOURCE_DIR}/Tools)
  target_link_libraries(test_support PUBLIC engine_core GTest::gtest GTest::gmock PkgConfig::HTTPLIB)
  file(GLOB tool_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tools/*)
  foreach(dir IN LISTS tool_dirs)
    get_filename_component(tool ${dir} NAME)
    if(TARGET ${tool})
      target_link_libraries(test_support PUBLIC ${tool})
    endif()
  endforeach()

  set(groups)
  foreach(parent Vocalith Platform)
    file(GLOB subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/${parent}/*)
    foreach(dir IN LISTS subdirs)
      if(IS_DIRECTORY ${dir})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/Tests ${dir})
        list(APPEND groups ${rel})
      endif()
    endforeach()
  endforeach()
  list(APPEND groups engine Tools FastClusterWrapper Examples)
  foreach(group IN LISTS groups)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/${group}/*.cpp)
    string(REPLACE "/" "_" name "test_${group}")
    string(TOLOWER ${name} name)
    vocalith_add_test_group(${name} ${srcs})
  endforeach()
  file(GLOB top_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/Vocalith/*.cpp)
  vocalith_add_test_group(test_vocalith ${top_srcs})
  vocalith_examples_test()
  vocalith_native_normalizer_libraries()
  vocalith_lower_vector_level_tests()
  vocalith_granted_team_tests()
  vocalith_budget_of_one_tests()
endfunction()

# The examples' test installs this build and builds examples/ against the installed package.
function(vocalith_examples_test)
  target_compile_definitions(test_examples PRIVATE
    VOCALITH_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VOCALITH_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VOCALITH_CMAKE_COMMAND="${CMAKE_COMMAND}" VOCALITH_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
    VOCALITH_CXX_COMPILER="${CMAKE_CXX_COMPILER}")
endfunction()

# The vector kernels of machines without AVX-512, ours and oneDNN's (both chosen at run time, so
# this machine would otherwise test only its own): their tests again at each lower instruction
# set. oneDNN serves products there with its sgemm, in plain weight layouts.
function(vocalith_lower_vector_level_tests)
  foreach(levels avx2:AVX2 baseline:SSE41)
    string(REPLACE ":" ";" levels ${levels})
    list(GET levels 0 level)
    list(GET levels 1 onednn)
    add_test(NAME VectorLevel.${level}
             COMMAND test_platform_coreml --gtest_filter=VectorMathTest.*:RowPanelsTest.*:PreparedKernelTest.FewRow*:OpKernelTest.Lstm*:PlanCacheTest.*:PackedMatmulTest.*:PackedConvolutionTest.*:GraphRewriterTest.*)
    set_tests_properties(VectorLevel.${level} PROPERTIES TIMEOUT ${VOCALITH_TEST_TIMEOUT}
                         ENVIRONMENT "VOCALITH_VECTOR_LEVEL=${level};DNNL_MAX_CPU_ISA=${onednn};GOMP_SPINCOUNT=10000")
  endforeach()
endfunction()

# OpenMP may grant a smaller team than asked for (a thread limit, dynamic teams): the team-size
# test and the tiled products' and convolutions' tests again under each.
function(vocalith_granted_team_tests)
  foreach(setting OMP_THREAD_LIMIT=2 OMP_DYNAMIC=true)
    string(REGEX REPLACE "=.*" "" variable ${setting})
    add_test(NAME GrantedTeam.${variable} COMMAND test_platform_coreml --gtest_filter=TeamSizeTest.*:PackedMatmulTest.*:PackedConvolutionTest.*)
    set_tests_properties(GrantedTeam.${variable} PROPERTIES TIMEOUT ${VOCALITH_TEST_TIMEOUT} ENVIRONMENT "${setting};GOMP_SPINCOUNT=10000")
  endforeach()
endfunction()

# A thread budget of one, where a oneDNN call may start no threads of its own: the test alone in its
# process, as any call before it could start them.
function(vocalith_budget_of_one_tests)
  add_test(NAME BudgetOfOne.Sgemm COMMAND test_platform_coreml --gtest_filter=OneDnnTest.SgemmOnABudgetOfOneStartsNoThreads)
  set_tests_properties(BudgetOfOne.Sgemm PROPERTIES TIMEOUT ${VOCALITH_TEST_TIMEOUT} ENVIRONMENT "VOCALITH_THREADS=1;GOMP_SPINCOUNT=10000")
endfunction()

# The optional native text normaliser's stand-in, which the normaliser's tests load into their
# own process: complete, without its version function (so counted as absent) and without the
# sentence-level functions. The test program gets each library's path.
function(vocalith_native_normalizer_libraries)
  if(NOT TARGET test_vocalith_itn)
    return()
  endif()
  set(source ${CMAKE_SOURCE_DIR}/Tests/Vocalith/ITN/NativeNormalizer/NativeNormalizer.c)
  foreach(variant COMPLETE NO_VERSION NO_SENTENCE)
    string(TOLOWER "test_native_normalizer_${variant}" target)
    add_library(${target} MODULE ${source})
    target_compile_definitions(${target} PRIVATE ${variant})
    add_dependencies(test_vocalith_itn ${target})
    target_compile_definitions(test_vocalith_itn PRIVATE
      VOCALITH_NATIVE_NORMALIZER_${variant}="$<TARGET_FILE:${target}>")
  endforeach()
endfunction()

# Benchmarks/<Name>.cpp: one Google Benchmark program each; never run as tests.
function(vocalith_benchmarks)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: benchmarks are not built")
    return()
  endif()
  file(GLOB_RECURSE benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Benchmarks/*.cpp)
  foreach(src IN LISTS benches)
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests ${CMAKE_SOURCE_DIR}/Tools)
    target_link_libraries(bench_${name} PRIVATE test_support benchmark::benchmark DNNL::dnnl)
  endforeach()
endfunction()

# Tests/Fuzz/<Name>.cpp: a fuzz target, feeding its bytes to one reader of outside input through
# LLVMFuzzerTestOneInput. The fuzz build links each with libFuzzer into fuzz_<name>; the ordinary
# build links it with a replay driver instead, and the test Fuzz.<Name> feeds it every file of
# Tests/Fuzz/<Name>/corpus/ (the seeds) and /regressions/ (the saved inputs that once crashed), so
# a fixed crash stays fixed without the fuzz build. fuzz_seed_writer (ordinary build) writes the
# seed corpora.
function(vocalith_fuzz_targets)
  set(fuzz ${CMAKE_SOURCE_DIR}/Tests/Fuzz)
  file(GLOB targets CONFIGURE_DEPENDS ${fuzz}/*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${fuzz}/Support/*.cpp)
  add_library(fuzz_support STATIC ${support} ${CMAKE_SOURCE_DIR}/Tests/Support/ScratchFolder.cpp)
  target_include_directories(fuzz_support PUBLIC ${CMAKE_SOURCE_DIR}/Tests)
  target_link_libraries(fuzz_support PUBLIC engine_core)
  if(NOT VOCALITH_FUZZ)
    add_library(fuzz_replay STATIC ${fuzz}/Replay/ReplayMain.cpp)
  endif()
  foreach(src IN LISTS targets)
    get_filename_component(name ${src} NAME_WE)
    string(TOLOWER "fuzz_${name}" target)
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE fuzz_support)
    if(VOCALITH_FUZZ)
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(${target} PRIVATE fuzz_replay)
      add_test(NAME Fuzz.${name} COMMAND ${target} ${fuzz}/${name}/corpus ${fuzz}/${name}/regressions)
      set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT ${VOCALITH_TEST_TIMEOUT} ENVIRONMENT "GOMP_SPINCOUNT=10000;VOCALITH_THREADS=1")
    endif()
  endforeach()
  if(NOT VOCALITH_FUZZ)
    add_executable(fuzz_seed_writer ${fuzz}/SeedWriter/main.cpp)
    target_link_libraries(fuzz_seed_writer PRIVATE test_support fuzz_support)
    target_compile_definitions(fuzz_seed_writer PRIVATE VOCALITH_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures")
  endif()
endfunction()
