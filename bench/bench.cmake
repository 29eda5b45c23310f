# Benchmark programs; bench/run builds them and compares each with its baseline.
# Included from the top-level CMakeLists.txt when EW_BENCH is on, after native/.

find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(EW_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
get_filename_component(_ew_bench_dir "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)

add_executable(ew_bench_bare_window "${_ew_bench_dir}/bare_window.c")
target_link_libraries(ew_bench_bare_window PRIVATE PkgConfig::EW_BENCH_WEBKIT)

add_executable(ew_bench_dump_assets "${_ew_bench_dir}/dump_assets.cc")
target_link_libraries(ew_bench_dump_assets PRIVATE ew_core)

add_executable(ew_bench_verify "${_ew_bench_dir}/verify_bench.cc")
target_link_libraries(ew_bench_verify PRIVATE ew_update)

add_executable(ew_bench_download "${_ew_bench_dir}/download_bench.cc")
target_link_libraries(ew_bench_download PRIVATE ew_commands)

add_executable(ew_bench_delta "${_ew_bench_dir}/delta_bench.cc")
target_link_libraries(ew_bench_delta PRIVATE ew_update)

set(_ew_bench_targets ew_bench_bare_window ew_bench_dump_assets ew_bench_verify ew_bench_download ew_bench_delta)
if(benchmark_FOUND)
  add_executable(ew_bench_assets "${_ew_bench_dir}/assets_bench.cc")
  target_link_libraries(ew_bench_assets PRIVATE ew_core benchmark::benchmark)
  list(APPEND _ew_bench_targets ew_bench_assets)
endif()
foreach(_t IN LISTS _ew_bench_targets)
  set_target_properties(${_t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endforeach()
add_custom_target(ew_bench DEPENDS ${_ew_bench_targets} emberwick)
