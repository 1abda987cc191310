# Fuzz targets of the HTTP readers. Each tests/fuzz/fuzz_<name>.cpp defines LLVMFuzzerTestOneInput and
# has its seed corpus in tests/fuzz/seeds/<name>/ (written by tests/fuzz/make_seeds.py).
#  - Always: a replay driver per target (replay_<name>), run by ctest as fuzz_replay_<name>, feeds every
#    seed to the target whole and in one-byte pieces.
#  - With -DGRUMVALE_FUZZ=ON (clang only): libFuzzer binaries fuzz_<name> in the build directory, and the
#    target fuzz_targets that builds them all; `make fuzz` runs each for a bounded time.
option(GRUMVALE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

# The clang build (the one `make fuzz` configures) also checks the lock rules written with the macros
# of base/ThreadAnnotations.h; PUBLIC, so every target built on the core is checked too.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(grumvale_core PUBLIC -Wthread-safety)
endif()

file(GLOB GRUMVALE_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)

foreach(source ${GRUMVALE_FUZZ_SOURCES})
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${target})
  add_executable(replay_${name} ${source} ${PROJECT_SOURCE_DIR}/tests/fuzz/ReplayMain.cpp)
  target_link_libraries(replay_${name} PRIVATE grumvale_test_support)
  add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endforeach()

if(GRUMVALE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "GRUMVALE_FUZZ needs clang: configure with CXX=clang++ CC=clang")
  endif()
  set(GRUMVALE_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # The code under test, compiled once more with coverage for the fuzzer.
  get_target_property(GRUMVALE_CORE_LIBS grumvale_core LINK_LIBRARIES)
  add_library(grumvale_fuzz_objects OBJECT ${CORE_SOURCES} ${SUPPORT_SOURCES})
  target_include_directories(grumvale_fuzz_objects PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(grumvale_fuzz_objects PUBLIC ${GRUMVALE_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link -Wthread-safety)
  target_link_libraries(grumvale_fuzz_objects PUBLIC ${GRUMVALE_CORE_LIBS})
  add_custom_target(fuzz_targets)
  foreach(source ${GRUMVALE_FUZZ_SOURCES})
    get_filename_component(target ${source} NAME_WE)
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE grumvale_fuzz_objects)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE ${GRUMVALE_FUZZ_SANITIZERS} -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    add_dependencies(fuzz_targets ${target})
  endforeach()
endif()
