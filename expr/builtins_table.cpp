// Facts about the current table and the machine. Without a current table the
// record functions answer 0 (DELETED false, FIELD the empty text).
#include <cstring>

#include "dbcore/ascii.h"
#include "dbcore/platform.h"
#include "expr/builtins.h"
#include "expr/engine.h"
#include "expr/parser.h"
#include "expr/result.h"
#include "table/dbf.h"
#include "table/dbf_field.h"
#include "table/dbf_format.h"

namespace {

// Text mode 7 is the monochrome one; every other video mode shows colour.
constexpr int VIDEO_MODE_MONOCHROME = 7;
// This host always presents a colour text mode.
constexpr int HOST_VIDEO_MODE = 3;

// Longest environment variable name GETENV looks up: every text of an
// evaluation fits in the string space, so none is longer.
constexpr size_t ENV_NAME_MAX = STRING_SPACE_SIZE;

}  // namespace

void fn_deleted(expr_engine& e, expr_value*, uint16_t) {
  table_handle* table = e.table;
  push_logical(e, table != nullptr && dbf_is_deleted(table) != 0);
}

void fn_field(expr_engine& e, expr_value* args, uint16_t) {
  table_handle* table = e.table;
  int n = trunc16(args[0].number);
  uint8_t* descriptors = nullptr;
  int count = table != nullptr ? dbf_fields(table, &descriptors) : 0;
  if (n < 1 || n > count) {
    push_text_view(e, empty_text());
    return;
  }
  // The name as the header holds it: up to its first NUL, at most 11 bytes.
  dbf_field field = dbf_decode_field(descriptors + (n - 1) * DBF_DESCRIPTOR_SIZE);
  push_text_view(e, text_desc{int16_t(field.name_length), field.name});
}

void fn_getenv(expr_engine& e, expr_value* args, uint16_t) {
  const char* name = make_terminated(e, args[0].text);
  char upper[ENV_NAME_MAX + 1];
  size_t n = std::strlen(name);
  const char* value = nullptr;
  if (n <= ENV_NAME_MAX) {
    for (size_t i = 0; i <= n; ++i)
      upper[i] = ascii::to_upper(name[i]);
    value = plat_getenv(upper);
  }
  if (value == nullptr) {
    push_text_view(e, empty_text());
    return;
  }
  push_cstring_copy(e, value);
}

void fn_iscolor(expr_engine& e, expr_value*, uint16_t) {
  push_logical(e, HOST_VIDEO_MODE != VIDEO_MODE_MONOCHROME);
}

void fn_reccount(expr_engine& e, expr_value*, uint16_t) {
  table_handle* table = e.table;
  push_number(e, table != nullptr ? double(dbf_record_count(table)) : 0.0);
}

void fn_recno(expr_engine& e, expr_value*, uint16_t) {
  table_handle* table = e.table;
  // A relative move by 0 only reports the record number: no commit, no move.
  push_number(e, table != nullptr ? double(dbf_goto(table, 0, dbf_move::SKIP)) : 0.0);
}

void fn_recsize(expr_engine& e, expr_value*, uint16_t) {
  table_handle* table = e.table;
  push_number(e, table != nullptr ? double(dbf_record_length(table)) : 0.0);
}
