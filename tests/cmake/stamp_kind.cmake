# The package-kind tests stamp a copy of the unit-test binary with the real tool.
if(TARGET ew_stamp_kind)
  add_dependencies(ew_unit_tests ew_stamp_kind)
  target_compile_definitions(ew_unit_tests PRIVATE EW_STAMP_KIND="$<TARGET_FILE:ew_stamp_kind>")
endif()
