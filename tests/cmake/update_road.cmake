# The update road end to end: a second client that reports a newer version is built
# from the same sources into <build>/next, with the same public key and origins, so
# the e2e tests can serve it as a signed update and watch the client restart into it.
#
# Included from tests/CMakeLists.txt it registers the fixture that builds that client
# (and, where packaging is set up, the Debian packages of both versions). Run with
# -P it is that fixture: cmake -D EW_UPDATE_ROAD_SETTINGS=<file> -P update_road.cmake

set(EW_NEXT_VERSION "1.2.0")

if(CMAKE_SCRIPT_MODE_FILE)
  include("${EW_UPDATE_ROAD_SETTINGS}")

  function(ew_run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "update road: ${what} failed (${rc})")
    endif()
  endfunction()

  # Same parallelism rule as a plain `cmake --build`: CMAKE_BUILD_PARALLEL_LEVEL if set.
  if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    set(jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
  else()
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()

  ew_run("configuring ${NEXT_DIR}"
    "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${NEXT_DIR}" -G "${GENERATOR}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DEW_VERSION_OVERRIDE=${NEXT_VERSION}"
    "-DEW_UPDATE_PUBKEY=${UPDATE_PUBKEY}"
    "-DEW_DEFAULT_SERVER_URL=${DEFAULT_SERVER_URL}"
    "-DEW_FALLBACK_SERVER_URLS=${FALLBACK_SERVER_URLS}"
    "-DEW_WEBDRIVER=${WEBDRIVER}"
    "-DEW_INSECURE_UPDATE_TRANSPORT=${INSECURE_UPDATE_TRANSPORT}"
    -DEW_BUILD_TESTS=OFF)
  ew_run("building the ${NEXT_VERSION} client"
    "${CMAKE_COMMAND}" --build "${NEXT_DIR}" --target emberwick --parallel "${jobs}")

  # Debian packages of both versions, for the road through dpkg. Packaging has its
  # own tests; here a failure only leaves a reason for the e2e test to skip with.
  set(status "${ROAD_DIR}/deb-status.txt")
  file(REMOVE_RECURSE "${ROAD_DIR}/current" "${ROAD_DIR}/next")
  file(REMOVE "${status}")
  if(NOT EXISTS "${BINARY_DIR}/CPackConfig.cmake" OR NOT EXISTS "${NEXT_DIR}/CPackConfig.cmake")
    file(WRITE "${status}" "packaging is not set up in this build (no CPackConfig.cmake)\n")
    return()
  endif()
  foreach(pair "current;${BINARY_DIR}" "next;${NEXT_DIR}")
    list(GET pair 0 name)
    list(GET pair 1 tree)
    execute_process(COMMAND "${CPACK_COMMAND}" --config "${tree}/CPackConfig.cmake" -G DEB -B "${ROAD_DIR}/${name}"
                    WORKING_DIRECTORY "${tree}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    file(GLOB debs "${ROAD_DIR}/${name}/*.deb")
    list(LENGTH debs count)
    if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
      message(WARNING "update road: cpack -G DEB in ${tree} failed (${rc}):\n${out}")
      file(WRITE "${status}" "cpack -G DEB in ${tree} failed (${rc}); see the fixture's output\n")
      return()
    endif()
  endforeach()
  return()
endif()

if(NOT TEST e2e_update_road)
  return()
endif()

set(EW_NEXT_DIR "${CMAKE_BINARY_DIR}/next")
set(EW_ROAD_DIR "${CMAKE_BINARY_DIR}/update-road")
set(_ew_settings "${EW_ROAD_DIR}/settings.cmake")
file(MAKE_DIRECTORY "${EW_ROAD_DIR}")
# Bracket quoting keeps the fallback list (a CMake list) and the key text intact.
file(CONFIGURE OUTPUT "${_ew_settings}" @ONLY CONTENT [==[
set(SOURCE_DIR [=[@CMAKE_SOURCE_DIR@]=])
set(BINARY_DIR [=[@CMAKE_BINARY_DIR@]=])
set(NEXT_DIR [=[@EW_NEXT_DIR@]=])
set(ROAD_DIR [=[@EW_ROAD_DIR@]=])
set(NEXT_VERSION [=[@EW_NEXT_VERSION@]=])
set(GENERATOR [=[@CMAKE_GENERATOR@]=])
set(BUILD_TYPE [=[@CMAKE_BUILD_TYPE@]=])
set(C_COMPILER [=[@CMAKE_C_COMPILER@]=])
set(CXX_COMPILER [=[@CMAKE_CXX_COMPILER@]=])
set(CPACK_COMMAND [=[@CMAKE_CPACK_COMMAND@]=])
set(UPDATE_PUBKEY [=[@EW_UPDATE_PUBKEY@]=])
set(DEFAULT_SERVER_URL [=[@EW_DEFAULT_SERVER_URL@]=])
set(FALLBACK_SERVER_URLS [=[@EW_FALLBACK_SERVER_URLS@]=])
set(WEBDRIVER [=[@EW_WEBDRIVER@]=])
set(INSECURE_UPDATE_TRANSPORT [=[@EW_INSECURE_UPDATE_TRANSPORT@]=])
]==])

add_test(NAME update_road_next_client
  COMMAND "${CMAKE_COMMAND}" -D "EW_UPDATE_ROAD_SETTINGS=${_ew_settings}" -P "${CMAKE_CURRENT_LIST_FILE}")
# cpack builds the outer tree's preinstall target; the packaging test does too, and
# two builds in one tree at once can trip over each other.
set_tests_properties(update_road_next_client PROPERTIES
  FIXTURES_SETUP ew_next_client
  RESOURCE_LOCK ew_build_tree
  TIMEOUT 1800)
if(TEST packaging)
  set_property(TEST packaging APPEND PROPERTY RESOURCE_LOCK ew_build_tree)
endif()

set(_ew_key "")
if(EW_TEST_UPDATE_KEY_DIR)
  set(_ew_key "${EW_TEST_UPDATE_KEY_DIR}/update.key")
endif()
set_tests_properties(e2e_update_road PROPERTIES
  FIXTURES_REQUIRED ew_next_client
  TIMEOUT 600)
set_property(TEST e2e_update_road APPEND PROPERTY ENVIRONMENT
  "EW_E2E_NEXT_CLIENT=${EW_NEXT_DIR}/native/emberwick"
  "EW_E2E_NEXT_VERSION=${EW_NEXT_VERSION}"
  "EW_E2E_UPDATE_KEY=${_ew_key}"
  "EW_E2E_BUILD_DIR=${CMAKE_BINARY_DIR}")
