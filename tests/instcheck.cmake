# Program tests of instcheck: the built binary run in a fresh
# temporary folder, as an installation procedure runs it.
# Runs that might block on a FIFO are run under coreutils' timeout.
find_program(INSTCHECK_TIMEOUT_PROGRAM timeout)
db_add_test(instcheck_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/instcheck_test.cpp LIBS testsupport)
target_compile_definitions(instcheck_program_test PRIVATE
  INSTCHECK_PATH="${MKINDEX_TEST_PATH_PREFIX}$<TARGET_FILE:instcheck>"
  INSTCHECK_NAMES_TXT="${MKINDEX_TEST_PATH_PREFIX}${CMAKE_CURRENT_LIST_DIR}/../verify/names.txt"
  TIMEOUT_PROGRAM="${INSTCHECK_TIMEOUT_PROGRAM}")
add_dependencies(instcheck_program_test instcheck)
