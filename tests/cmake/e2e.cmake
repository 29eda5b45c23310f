# End-to-end tests: the real client under Xvfb (the harness starts Xvfb itself),
# driven through WebKitWebDriver against local Gateway servers. They run one at a
# time because the servers must sit on the two loopback origins compiled into the
# e2e build (http://127.0.0.1:27801 and http://127.0.0.1:27802).
set(EW_E2E_CLIENT "$<TARGET_FILE:emberwick>" CACHE STRING
    "Client the e2e tests drive (built with EW_WEBDRIVER=ON and the loopback origins)")

if(EW_WEBDRIVER OR NOT EW_E2E_CLIENT STREQUAL "$<TARGET_FILE:emberwick>")
  if(EW_E2E_CLIENT STREQUAL "$<TARGET_FILE:emberwick>" AND
     (NOT EW_DEFAULT_SERVER_URL STREQUAL "http://127.0.0.1:27801" OR
      NOT EW_FALLBACK_SERVER_URLS STREQUAL "http://127.0.0.1:27802"))
    message(WARNING "e2e tests expect EW_DEFAULT_SERVER_URL=http://127.0.0.1:27801 and "
                    "EW_FALLBACK_SERVER_URLS=http://127.0.0.1:27802; they will fail with this build")
  endif()
  file(GLOB _ew_e2e_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_*.py")
  foreach(_file IN LISTS _ew_e2e_tests)
    get_filename_component(_module "${_file}" NAME_WE)
    string(REGEX REPLACE "^test_" "" _name "${_module}")
    add_test(NAME e2e_${_name}
      COMMAND "${EW_PYTHON}" -m unittest -v ${_module}
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/e2e")
    set_tests_properties(e2e_${_name} PROPERTIES
      RESOURCE_LOCK e2e
      TIMEOUT 300
      ENVIRONMENT "EW_E2E_CLIENT=${EW_E2E_CLIENT};EW_E2E_CLIENT_VERSION=${EW_CLIENT_VERSION}")
  endforeach()
endif()
