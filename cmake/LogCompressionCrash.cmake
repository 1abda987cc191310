# The child process of the log compression crash test: compresses slowly until the test kills it.
add_executable(grumvale_compression_crash_child ${PROJECT_SOURCE_DIR}/tests/crash/LogCompressionCrashChild.cpp)
target_link_libraries(grumvale_compression_crash_child PRIVATE grumvale_test_support)
add_dependencies(grumvale_tests grumvale_compression_crash_child)
target_compile_definitions(grumvale_tests PRIVATE
  GRUMVALE_COMPRESSION_CRASH_CHILD="$<TARGET_FILE:grumvale_compression_crash_child>")
