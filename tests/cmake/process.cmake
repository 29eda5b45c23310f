# The real client process under Xvfb (needs the WebDriver-drivable build's test hooks).
if(EW_WEBDRIVER)
  add_test(NAME process_client COMMAND "${EW_PYTHON}" -m unittest -v tests.process.test_client_process
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  set_tests_properties(process_client PROPERTIES ENVIRONMENT "EW_CLIENT=$<TARGET_FILE:emberwick>"
                       RESOURCE_LOCK e2e TIMEOUT 300)
endif()
