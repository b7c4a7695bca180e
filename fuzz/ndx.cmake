# The index fuzz target: arbitrary index-file bytes opened into a slot of a
# small table, then seeks, walks and a committed record change.
add_executable(ndx_fuzz ${CMAKE_CURRENT_LIST_DIR}/ndx_fuzz.cpp)
target_link_libraries(ndx_fuzz PRIVATE workarea)
mkindex_strict_warnings(ndx_fuzz)
target_compile_options(ndx_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(ndx_fuzz PRIVATE -fsanitize=fuzzer)
