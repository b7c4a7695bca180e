# The checker's fuzz target: arbitrary index-file bytes checked alone and
# against a small table, and shown; the indexes it patches are built by
# mkindex's run at start.
add_executable(ndxcheck_fuzz ${CMAKE_CURRENT_LIST_DIR}/ndxcheck_fuzz.cpp)
target_link_libraries(ndxcheck_fuzz PRIVATE ndxcheck_core mkindex_core)
target_compile_options(ndxcheck_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(ndxcheck_fuzz PRIVATE -fsanitize=fuzzer)
mkindex_strict_warnings(ndxcheck_fuzz)
