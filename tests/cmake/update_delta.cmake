# The delta road of an AppImage update, against the local Gateway (loopback, a port
# of its own): the update command of tests/packaging/update_from_gateway.cc on a
# program and release the test makes, signed with the test update key.
if(EW_TEST_UPDATE_KEY_DIR)
  add_test(NAME update_delta
    COMMAND "${EW_PYTHON}" -m unittest -v test_delta_road
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/update")
  set_tests_properties(update_delta PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "EW_SOURCE_DIR=${CMAKE_SOURCE_DIR};EW_UPDATE_KEY_DIR=${EW_TEST_UPDATE_KEY_DIR};EW_UPDATE_FROM_GATEWAY=$<TARGET_FILE:ew_update_from_gateway>;EW_PYTHON=${EW_PYTHON}")
else()
  message(STATUS "update_delta needs EW_TEST_UPDATE_KEY_DIR for its signed packages")
endif()
