// The library's error codes: one row per code, in code order, giving its
// name, its value and its catalogue text.
//
// This list is the only place a code is defined. error.h expands it into the
// named constants (ERR_...), error_catalogue.cpp into the catalogue that
// error_text reads. It is a list macro because one list must yield both a
// name and a table row per code; nothing else in the system is generated
// this way. Codes are grouped by their first hexadecimal digit: 0x1xxx
// general, 0x12C1 to 0x12C4 field access, 0x3xxx table and index files,
// 0x4xxx expressions. Host error numbers (below OS_ERROR_LIMIT) are not
// listed: their text is the host's.
#ifndef DBCORE_ERROR_CODES_H
#define DBCORE_ERROR_CODES_H

// X(name, value, text)
#define DB_ERROR_CODES(X)                                                                      \
  X(ERR_INTERNAL, 0x1000, "Internal error")                                                    \
  X(ERR_EOF, 0x1001, "End of file encountered")                                                \
  X(ERR_NO_MEMORY, 0x1008, "Insufficient memory")                                              \
  X(ERR_BLOCK_DAMAGED, 0x1009, "Memory block is damaged")                                      \
  X(ERR_TOO_MANY_FILES, 0x100A, "Too many files are open")                                     \
  X(ERR_INTERRUPTED, 0x100B, "Operation was interrupted")                                      \
  X(ERR_FRAME_LIMIT, 0x100C, "Too many nested recovery frames")                                \
  X(ERR_IS_FIFO, 0x1020, "Is a FIFO, not a file")                                             \
  X(ERR_IS_DEVICE, 0x1021, "Is a device, not a file")                                          \
  X(ERR_NOT_A_FILE, 0x1022, "Is not a regular file")                                           \
  X(ERR_NO_TABLE, 0x12C1, "No table is in use")                                                \
  X(ERR_NO_FIELD, 0x12C2, "Field not found")                                                   \
  X(ERR_FIELD_NUMBER, 0x12C3, "Field number out of range")                                     \
  X(ERR_FIELD_TYPE, 0x12C4, "Field type is not valid")                                         \
  X(ERR_DBF_UNTERMINATED, 0x3001, "Table header is damaged: field list not terminated")        \
  X(ERR_MOVE_MODE, 0x3004, "Invalid record movement mode")                                     \
  X(ERR_BOF, 0x3005, "Beginning of file encountered")                                          \
  X(ERR_NO_FREE_SLOT, 0x3006, "No free index slot")                                            \
  X(ERR_SLOT_IN_USE, 0x3007, "Index slot already in use")                                      \
  X(ERR_NO_CONTROLLING_INDEX, 0x3008, "No controlling index")                                  \
  X(ERR_NDX_CORRUPT, 0x3009, "Index file is corrupt")                                          \
  X(ERR_SLOT_RANGE, 0x300A, "Index slot number out of range")                                  \
  X(ERR_NOT_IN_INDEX, 0x300B, "Record not found in index: index does not match table")         \
  X(ERR_KEY_SAVED, 0x300C, "Index key already saved")                                          \
  X(ERR_NDX_EXPR_TOO_LONG, 0x300D, "Index key expression too long")                            \
  X(ERR_NOT_DBF, 0x300E, "Not a dBASE III table")                                              \
  X(ERR_NDX_KEY_LENGTH, 0x300F, "Index key length out of range")                               \
  X(ERR_NDX_BLOCK_RANGE, 0x3010, "Index block number out of range")                            \
  X(ERR_NDX_KEY_COUNT, 0x3011, "Index node key count out of range")                            \
  X(ERR_NDX_GEOMETRY, 0x3012, "Index key or entry length is invalid")                          \
  X(ERR_NDX_TOO_DEEP, 0x3013, "Index tree is too deep")                                        \
  X(ERR_NDX_TRUNCATED, 0x3014, "Index file is truncated")                                      \
  X(ERR_NDX_EXPR_UNTERMINATED, 0x3015, "Index key expression is not terminated")               \
  X(ERR_NDX_KEY_UNREADABLE, 0x3016, "Index key expression cannot be read")                    \
  X(ERR_NDX_NOT_REGULAR, 0x3017, "Index name is not a regular file")                          \
  X(ERR_NDX_CHANGED, 0x3018, "Index file changed during the run")                             \
  X(ERR_INVALID_EXPRESSION, 0x4001, "Expression is not valid")                                 \
  X(ERR_WRONG_TYPE, 0x4002, "Data type mismatch")                                              \
  X(ERR_LOGICAL_COMPARED, 0x4003, "Logical values cannot be compared")                         \
  X(ERR_DATE_ARITHMETIC, 0x4004, "Invalid date arithmetic")                                    \
  X(ERR_MISAPPLIED, 0x4005, "Bracket or separator used as an operator")                        \
  X(ERR_OPERAND_AFTER_OPERAND, 0x4006, "Operand follows an operand: operator missing")         \
  X(ERR_NO_OPERAND, 0x4007, "Operand expected")                                                \
  X(ERR_MISSING_OPERAND, 0x4008, "Operand missing after an operator")                          \
  X(ERR_TOO_COMPLEX, 0x4009, "Expression is too complex")                                      \
  X(ERR_EXPRESSION_TOO_LONG, 0x400A, "Expression is too long")                                 \
  X(ERR_CALL_NOT_NAME, 0x400B, "Parenthesis follows a value that is not a function name")      \
  X(ERR_UNKNOWN_FUNCTION, 0x400C, "Unknown function")                                          \
  X(ERR_UNOPENED_PAREN, 0x400D, "Closing parenthesis without an opening one")                  \
  X(ERR_NOT_AFTER_OPERAND, 0x400E, "Logical negation follows an operand")                      \
  X(ERR_CANNOT_BEGIN_OPERAND, 0x400F, "Token cannot begin an operand")                         \
  X(ERR_BUILTIN_NOT_PROVIDED, 0x4010, "Function is not provided")                              \
  X(ERR_BAD_ARGUMENT, 0x4012, "Invalid function argument")                                     \
  X(ERR_DATE_TEXT, 0x4013, "Invalid date text: slash expected")                                \
  X(ERR_DATE_RANGE, 0x4014, "Date out of range")                                               \
  X(ERR_NUMERIC_OVERFLOW, 0x4015, "Numeric overflow")                                          \
  X(ERR_INVALID_NUMBER, 0x4016, "Invalid number")                                              \
  X(ERR_TOO_MANY_ARGUMENTS, 0x4017, "Too many function arguments")                             \
  X(ERR_TOO_FEW_ARGUMENTS, 0x4018, "Too few function arguments")                               \
  X(ERR_PAREN_CLOSES_BRACKET, 0x401A, "Closing parenthesis closes a bracket")                  \
  X(ERR_UNBALANCED_BRACKETS, 0x401B, "Unbalanced brackets")                                    \
  X(ERR_TEXT_TOO_LONG, 0x401C, "Text is too long")                                             \
  X(ERR_STRING_SPACE_FULL, 0x401D, "String space exhausted: text result too long")             \
  X(ERR_BAD_EXPRESSION_CHAR, 0x401E, "Invalid character in expression")                        \
  X(ERR_NAME_TOO_LONG, 0x401F, "Name is too long")                                             \
  X(ERR_NO_ALIAS, 0x4020, "Alias not found")                                                   \
  X(ERR_ALIAS_NOT_NAME, 0x4021, "Alias operand is not a name")                                 \
  X(ERR_INVALID_MEMO, 0x4023, "Invalid memo field")                                            \
  X(ERR_MEMO_NOT_ALLOWED, 0x4024, "Memo field cannot be used here")                            \
  X(ERR_NO_ARRAYS, 0x4025, "Array is not supported")                                           \
  X(ERR_INVALID_LOGICAL_VALUE, 0x4028, "Invalid logical value")                                \
  X(ERR_INVALID_NUMERIC_VALUE, 0x4029, "Invalid numeric value")                                \
  X(ERR_INVALID_DATE_VALUE, 0x402A, "Invalid date value")                                      \
  X(ERR_INVALID_CHARACTER_VALUE, 0x402B, "Invalid character value")                            \
  X(ERR_WIDTH_RANGE, 0x402D, "Width out of range")                                             \
  X(ERR_DECIMALS_RANGE, 0x402E, "Decimals out of range")                                       \
  X(ERR_COUNT_RANGE, 0x402F, "Count out of range")                                             \
  X(ERR_POSITION_RANGE, 0x4030, "Position out of range")                                       \
  X(ERR_CHARACTER_CODE, 0x4031, "Invalid character code")                                      \
  X(ERR_ENV_NAME, 0x4032, "Environment variable name is not valid")                            \
  X(ERR_NESTED_EVALUATION, 0x4033, "Nested evaluation failed")                                 \
  X(ERR_EMPTY_EXPRESSION, 0x4044, "Expression text is empty")                                  \
  X(ERR_INVALID_OPERATOR, 0x4045, "Invalid operator")                                          \
  X(ERR_OPERATOR_UNDERFLOW, 0x4046, "Operator stack underflow")                                \
  X(ERR_BUILTIN_SUBSTR_START, 0x4047, "Substring start position below 1")                      \
  X(ERR_OPEN_BRACKET, 0x4048, "Bracket not closed")                                            \
  X(ERR_OPEN_PAREN, 0x4049, "Parenthesis not closed")                                          \
  X(ERR_UNCLOSED_STRING, 0x404A, "Text literal not closed")                                    \
  X(ERR_VALUE_UNDERFLOW, 0x404B, "Value stack underflow")                                      \
  X(ERR_STACK_FULL, 0x404C, "Expression too complex: stack full")                              \
  X(ERR_DIVIDE_BY_ZERO, 0x404D, "Division by zero")

#endif  // DBCORE_ERROR_CODES_H
