# Program tests of ndxcheck: the built binary run in a fresh temporary
# folder on indexes the built mkindex writes there.
db_add_test(ndxcheck_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndxcheck_test.cpp LIBS testsupport)
target_compile_definitions(ndxcheck_program_test PRIVATE
  NDXCHECK_PATH="$<TARGET_FILE:ndxcheck>" MKINDEX_PATH="$<TARGET_FILE:mkindex>")
add_dependencies(ndxcheck_program_test ndxcheck mkindex)
