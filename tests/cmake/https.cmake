# The https road: a second, client-only build made for https origins with insecure
# transport off (run-tests configures it and names it in EW_HTTPS_BUILD_DIR), driven
# against nginx terminating TLS with a test certificate authority that the machine
# trusts inside a mount namespace of the test's own (tests/https/trusted_world.py).
set(EW_HTTPS_BUILD_DIR "" CACHE PATH "Test-only: a client build with https origins and insecure transport off")
if(EW_HTTPS_BUILD_DIR AND EW_TEST_UPDATE_KEY_DIR)
  add_test(NAME e2e_https_road
    COMMAND unshare -m "${EW_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/https/trusted_world.py"
            "${EW_PYTHON}" -m unittest -v test_https_road
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/https")
  set_tests_properties(e2e_https_road PROPERTIES
    RESOURCE_LOCK e2e
    TIMEOUT 300
    ENVIRONMENT "EW_E2E_CLIENT=${EW_HTTPS_BUILD_DIR}/native/emberwick;EW_HTTPS_UPDATE_FROM_GATEWAY=${EW_HTTPS_BUILD_DIR}/tests/ew_update_from_gateway;EW_UPDATE_KEY_DIR=${EW_TEST_UPDATE_KEY_DIR};EW_E2E_CLIENT_VERSION=${EW_CLIENT_VERSION}")
endif()
