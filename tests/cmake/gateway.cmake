# The local Gateway server's own tests (standard library only).
add_test(NAME gateway_server
  COMMAND "${EW_PYTHON}" -m unittest -v test_server
  WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/gateway")
set_tests_properties(gateway_server PROPERTIES TIMEOUT 120)
