# The table fuzz target: arbitrary bytes as a table file (and its memo file).
add_executable(dbf_fuzz ${CMAKE_CURRENT_LIST_DIR}/dbf_fuzz.cpp)
target_link_libraries(dbf_fuzz PRIVATE ndx)
mkindex_strict_warnings(dbf_fuzz)
target_compile_options(dbf_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(dbf_fuzz PRIVATE -fsanitize=fuzzer)
