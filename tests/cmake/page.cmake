# Launcher page logic, tested under Node's built-in runner.
find_program(EW_NODE_EXECUTABLE NAMES node nodejs)
if(EW_NODE_EXECUTABLE)
  add_test(NAME page_unit COMMAND ${EW_NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tests/page)
else()
  message(STATUS "node not found: launcher page tests (page_unit) are not registered")
endif()
