// Fuzz target: arbitrary bytes as an expression text (up to the first zero
// byte), evaluated in lenient and in strict mode against a small table the
// target writes itself. Every input must end in a value or a raised error,
// never a crash, a hang or a sanitizer report, and must leave the engine's
// invariants as they were:
//   - no recovery frame left pushed;
//   - the result entry inside the value stack, a character result readable
//     over its whole length;
//   - the lenient end position inside the text;
//   - at most one field text block (tag 0) and one string space block (tag 8);
//   - evaluated through a lexer cache, filled and then served, the same
//     value or error, end position and string-space use as without.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "expr/engine.h"
#include "expr/lex_cache.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "table/dbf.h"
#include "table/dbf_format.h"

namespace {

struct field {
  const char* name;
  char type;
  uint8_t length;
};

// Fields of every type, including texts that are themselves expressions (a
// field that evaluates itself must end at a stack limit).
const field FIELDS[] = {
    {"NAME", 'C', 10},  {"AGE", 'N', 4},   {"PAY", 'N', 8},   {"BORN", 'D', 8}, {"OK", 'L', 1},
    {"NOTES", 'M', 10}, {"EXPR", 'C', 24}, {"SELF", 'C', 10}, {"odd", 'X', 2},
};
const char* const RECORDS[][9] = {
    {"Smith", "42", "1234.50", "19900115", "T", "17", "AGE * 2 + LEN(NAME)", "EVAL(SELF)", "zz"},
    {"", "", "", "", "", "", "TYPE(EXPR)", "", ""},
};

std::vector<uint8_t> table_bytes() {
  constexpr size_t n = sizeof(FIELDS) / sizeof(FIELDS[0]);
  size_t header_length = DBF_FILE_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * n + 1;
  size_t record_length = 1;
  for (const field& f : FIELDS) record_length += f.length;
  std::vector<uint8_t> b(header_length, 0);
  b[DBF_VERSION] = 3;
  put_u32(&b[DBF_RECORD_COUNT], sizeof(RECORDS) / sizeof(RECORDS[0]));
  put_u16(&b[DBF_HEADER_LENGTH], uint16_t(header_length));
  put_u16(&b[DBF_RECORD_LENGTH], uint16_t(record_length));
  for (size_t i = 0; i < n; ++i) {
    uint8_t* d = &b[DBF_FILE_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * i];
    std::memcpy(d + FD_NAME, FIELDS[i].name, std::strlen(FIELDS[i].name));
    d[FD_TYPE] = uint8_t(FIELDS[i].type);
    d[FD_LENGTH] = FIELDS[i].length;
  }
  b[header_length - 1] = DBF_TERMINATOR;
  for (const auto& record : RECORDS) {
    b.push_back(DBF_LIVE);
    for (size_t i = 0; i < n; ++i) {
      std::string cell(record[i]);
      cell.resize(FIELDS[i].length, ' ');
      b.insert(b.end(), cell.begin(), cell.end());
    }
  }
  b.push_back(0x1A);
  return b;
}

table_handle* the_table = nullptr;
expr_lex_cache* the_cache = nullptr;  // one for every input, as an index keeps one
// The engine of the plain and cached runs, and a second one whose runs must
// give the same: nothing of an evaluation may live outside its engine.
expr_engine& the_engine = expr_default_engine();
expr_engine* other_engine = nullptr;
std::string table_dir;

void close_table() {
  expr_lex_cache_free(the_cache);
  the_cache = nullptr;
  if (the_table != nullptr) dbf_close(the_table);
  the_table = nullptr;
  string_space_free(the_engine);
  delete other_engine;
  other_engine = nullptr;
  std::remove((table_dir + "/FUZZ.DBF").c_str());
  rmdir(table_dir.c_str());
}

void open_table() {
  char tmpl[] = "/tmp/expr-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  table_dir = tmpl;
  std::string path = table_dir + "/FUZZ.DBF";
  std::vector<uint8_t> bytes = table_bytes();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  std::fclose(f);
  the_table = dbf_open(path.c_str(), 0);
  other_engine = new expr_engine;
  std::atexit(close_table);
}

void check_result(const expr_engine& e, const expr_value* v, const std::string& text,
                  const char* end) {
  if (v < &e.value_stack[0] || v > &e.value_stack[VALUE_STACK_SIZE - 1]) abort();
  if (v->type == VT_CHARACTER) {
    if (v->text.length < 0) abort();
    // Touch every byte, so the sanitizer sees a text that is not readable.
    volatile unsigned sum = 0;
    for (int16_t i = 0; i < v->text.length; ++i) sum = sum + uint8_t(v->text.text[i]);
  }
  if (end != nullptr && (end < text.c_str() || end > text.c_str() + std::strlen(text.c_str())))
    abort();
}

// What one evaluation gave, as bytes: the error code, or the result's type
// and value; the end position; the string space in use.
std::string outcome(expr_engine& e, const std::string& text, bool lenient, expr_lex_cache* cache) {
  const char* end = nullptr;
  std::string o;
  try {
    expr_value* v =
        expr_evaluate_cached(e, text.c_str(), lenient ? &end : nullptr, the_table, cache);
    check_result(e, v, text, end);
    o = "type " + std::to_string(v->type) + ":";
    switch (v->type) {
      case VT_CHARACTER:
        o.append(v->text.text, size_t(v->text.length));
        break;
      case VT_NAME:
        o += v->name;
        break;
      case VT_NUMERIC:
        o.append(reinterpret_cast<const char*>(&v->number), sizeof v->number);
        break;
      case VT_DATE:
        o += std::to_string(v->day);
        break;
      case VT_LOGICAL:
        o += std::to_string(v->logical);
        break;
      case VT_MEMO:
        o += std::to_string(v->memo);
        break;
      default:
        break;
    }
  } catch (const db_error& e) {
    // An internal-consistency failure means a count went wrong: a fault.
    if (e.code() == 0 || e.code() == ERR_INTERNAL) abort();
    o = "error " + std::to_string(e.code());
  }
  if (end != nullptr) o += " end " + std::to_string(end - text.c_str());
  o += " strings " + std::to_string(e.string_space.used);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (the_table == nullptr) open_table();
  std::string text(reinterpret_cast<const char*>(data), size);
  dbf_goto(the_table, int32_t(1 + size % 2), dbf_move::RECORD);
  if (the_cache == nullptr && (the_cache = expr_lex_cache_new()) == nullptr) abort();
  for (bool lenient : {true, false}) {
    std::string plain = outcome(the_engine, text, lenient, nullptr);
    if (outcome(the_engine, text, lenient, the_cache) != plain ||
        outcome(the_engine, text, lenient, the_cache) != plain ||
        outcome(*other_engine, text, lenient, nullptr) != plain)
      abort();
    if (frame_depth() != 0) abort();
    if (memory_usage(TAG_FIELD_TEXT).blocks > 2) abort();
    if (memory_usage(TAG_STRING_SPACE).blocks != 2) abort();
    if (the_engine.string_space.used > the_engine.string_space.capacity) abort();
  }
  return 0;
}
