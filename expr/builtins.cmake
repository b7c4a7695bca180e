# The built-in dispatcher and functions, dates and the text of values.
target_sources(expr PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/result.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builtins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builtins_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builtins_num.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builtins_date.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builtins_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/builtins_eval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_text.cpp)

if(MKINDEX_TESTS)
  db_add_test(expr_builtins_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/result_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/builtins_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/dates_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/value_text_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/expr_test_support.cpp
    LIBS expr testsupport)
endif()
