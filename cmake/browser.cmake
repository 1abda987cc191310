# The real-browser end-to-end test saves its screenshot in the build folder.
if(TEST e2e_test_browser)
  set_property(TEST e2e_test_browser APPEND PROPERTY ENVIRONMENT "GRUMVALE_BUILD_DIR=${PROJECT_BINARY_DIR}")
endif()
