# Turns verify/names.txt into C++ string literals, one per file number.
#
#   cmake -DIN=<names.txt> -DOUT=<instcheck_names.inc> -P embed_names.cmake
#
# The list is product data that an installer may replace, so this script is
# the first guard on it: exactly 61 lines (LF or CRLF, the last line end
# optional), each one non-empty name made only of characters that MS-DOS
# allows in a file name and that need no escaping in a C++ literal. The form of
# each name (8.3, prefixed ranges of two to four characters) is checked by the
# compiler in file_names.cpp, where the prefixes and extensions are defined.
cmake_minimum_required(VERSION 3.25)

set(expected_count 61)

if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "embed_names.cmake: IN and OUT must be given")
endif()
file(READ "${IN}" text)

string(REPLACE "\r\n" "\n" text "${text}")
# Checked before the text becomes a CMake list, since ';', '[' and ']' would
# change how the list splits.
if(NOT text MATCHES "^[-A-Za-z0-9._~!#$%&'()@^{}\n]*$")
  message(FATAL_ERROR "${IN}: a name holds a character outside letters, digits and "
                      "-._~!#$%&'()@^{} (blanks are not allowed either)")
endif()
string(REGEX REPLACE "\n$" "" text "${text}")

if(text STREQUAL "")
  set(lines "")
  set(count 0)
else()
  string(REPLACE "\n" ";" lines "${text}")
  list(LENGTH lines count)
endif()

set(body "// Generated from ${IN} by embed_names.cmake: do not edit.\n")
set(number 0)
foreach(name IN LISTS lines)
  if(name STREQUAL "")
    math(EXPR line "${number} + 1")
    message(FATAL_ERROR "${IN}:${line}: empty line (file number ${number} has no name)")
  endif()
  string(APPEND body "\"${name}\",  // ${number}\n")
  math(EXPR number "${number} + 1")
endforeach()

if(NOT count EQUAL expected_count)
  message(FATAL_ERROR "${IN}: ${count} lines, expected exactly ${expected_count} "
                      "(one base name per line, file numbers 0 to 60)")
endif()

file(WRITE "${OUT}" "${body}")
