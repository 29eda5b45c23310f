# Debian and RPM packages and the AppDir: the test runs cpack and the AppDir script
# itself, into a temporary folder, so it never touches packages a developer made.
add_test(NAME packaging
  COMMAND "${EW_PYTHON}" -m unittest -v test_packages
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
set_tests_properties(packaging PROPERTIES
  TIMEOUT 600
  ENVIRONMENT "EW_BINARY_DIR=${CMAKE_BINARY_DIR};EW_SOURCE_DIR=${CMAKE_SOURCE_DIR};EW_CPACK=${CMAKE_CPACK_COMMAND};EW_CMAKE=${CMAKE_COMMAND};EW_STAMP_KIND=$<TARGET_FILE:ew_stamp_kind>;EW_CLIENT=$<TARGET_FILE:emberwick>;EW_CLIENT_VERSION=${EW_CLIENT_VERSION}")

# The release script on the newer client's tree (the update road's second build),
# served by the local Gateway and taken by the client's own update command; on
# Debian, with the system's dpkg, from install through upgrade to removal.
add_executable(ew_update_from_gateway "${CMAKE_CURRENT_SOURCE_DIR}/packaging/update_from_gateway.cc")
target_link_libraries(ew_update_from_gateway PRIVATE ew_commands ew_config)
if(TEST e2e_update_road AND EW_TEST_UPDATE_KEY_DIR)
  add_test(NAME packaging_release
    COMMAND "${EW_PYTHON}" -m unittest -v test_release
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
  # It installs into the machine's own package database, as the update road's
  # Debian test does: never both at once.
  set_tests_properties(packaging_release PROPERTIES
    FIXTURES_REQUIRED ew_next_client
    RESOURCE_LOCK e2e
    TIMEOUT 600
    ENVIRONMENT "EW_BINARY_DIR=${CMAKE_BINARY_DIR};EW_SOURCE_DIR=${CMAKE_SOURCE_DIR};EW_NEXT_DIR=${CMAKE_BINARY_DIR}/next;EW_ROAD_DIR=${CMAKE_BINARY_DIR}/update-road;EW_UPDATE_KEY_DIR=${EW_TEST_UPDATE_KEY_DIR};EW_UPDATE_FROM_GATEWAY=$<TARGET_FILE:ew_update_from_gateway>;EW_STAMP_KIND=$<TARGET_FILE:ew_stamp_kind>;EW_CLIENT_VERSION=${EW_CLIENT_VERSION};EW_PYTHON=${EW_PYTHON}")
else()
  message(STATUS "packaging_release needs the update road (EW_WEBDRIVER=ON) and EW_TEST_UPDATE_KEY_DIR")
endif()
