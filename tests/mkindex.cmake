db_add_test(mkindex_program_test SOURCES mkindex_test.cpp LIBS testsupport)
target_compile_definitions(mkindex_program_test PRIVATE MKINDEX_PATH="${MKINDEX_TEST_PATH_PREFIX}$<TARGET_FILE:mkindex>")
add_dependencies(mkindex_program_test mkindex)
