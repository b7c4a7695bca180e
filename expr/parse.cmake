# The engine object, values, lexer and field access, parser, operators.
target_sources(expr PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lexer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parse_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lex_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operators.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mismatch.cpp)

if(MKINDEX_TESTS)
  db_add_test(expr_parse_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/value_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/lexer_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/parser_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/operators_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/lex_cache_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/expr_test_support.cpp
    LIBS expr testsupport)
endif()
