# The child process of the state store's crash test: writes state values until the test kills it.
add_executable(grumvale_state_crash_writer ${PROJECT_SOURCE_DIR}/tests/crash/StateCrashWriter.cpp)
target_link_libraries(grumvale_state_crash_writer PRIVATE grumvale_test_support)
add_dependencies(grumvale_tests grumvale_state_crash_writer)
target_compile_definitions(grumvale_tests PRIVATE
  GRUMVALE_STATE_CRASH_WRITER="$<TARGET_FILE:grumvale_state_crash_writer>")
