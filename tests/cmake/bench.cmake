# The bench smoke: every figure bench/run knows, once, at small sizes, on this
# build's loopback origins. It checks that each figure prints its rows and judges no
# timing. Its Gateways sit on the e2e ports, so it takes the e2e lock.
if(NOT EW_BENCH)
  return()
endif()
add_test(NAME bench_smoke
  COMMAND "${CMAKE_SOURCE_DIR}/bench/run" --smoke --no-build --build-dir "${CMAKE_BINARY_DIR}")
set_tests_properties(bench_smoke PROPERTIES
  RESOURCE_LOCK e2e
  TIMEOUT 900
  ENVIRONMENT "EW_CLIENT_VERSION=${EW_CLIENT_VERSION}")
