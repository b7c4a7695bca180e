#include "expr/builtins.h"

#include <array>

#include "expr/parse_tables.h"

namespace {

using behaviour_table = std::array<builtin_fn, FUNCTION_COUNT>;

struct named_behaviour {
  const char* name;
  builtin_fn fn;
};

// The provided functions by name; every other name is not provided. Each
// name is looked up in function_names at compile time, so a misspelt or
// missing name cannot compile.
constexpr named_behaviour PROVIDED[] = {
    {"ABS", fn_abs},         {"ASC", fn_asc},         {"AT", fn_at},
    {"CDOW", fn_cdow},       {"CHR", fn_chr},         {"CMONTH", fn_cmonth},
    {"CTOD", fn_ctod},       {"DATE", fn_date},       {"DAY", fn_day},
    {"DELETED", fn_deleted}, {"DOW", fn_dow},         {"DTOC", fn_dtoc},
    {"DTOS", fn_dtos},       {"EVAL", fn_eval},       {"FIELD", fn_field},
    {"GETENV", fn_getenv},   {"IIF", fn_iif},         {"INT", fn_int},
    {"ISALPHA", fn_isalpha}, {"ISCOLOR", fn_iscolor}, {"ISDIGIT", fn_isdigit},
    {"ISLOWER", fn_islower}, {"ISUPPER", fn_isupper}, {"LEFT", fn_left},
    {"LEN", fn_len},         {"LOWER", fn_lower},     {"LTRIM", fn_ltrim},
    {"MAX", fn_max},         {"MIN", fn_min},         {"MOD", fn_mod},
    {"MONTH", fn_month},     {"RECCOUNT", fn_reccount}, {"RECNO", fn_recno},
    {"RECSIZE", fn_recsize}, {"REPLICATE", fn_replicate}, {"RIGHT", fn_right},
    {"ROUND", fn_round},     {"RTRIM", fn_trim},      {"SPACE", fn_space},
    {"SPAN", fn_span},       {"STR", fn_str},         {"STUFF", fn_stuff},
    {"SUBSTR", fn_substr},   {"TIME", fn_time},       {"TRIM", fn_trim},
    {"TYPE", fn_type},       {"UPPER", fn_upper},     {"VAL", fn_val},
    {"YEAR", fn_year},
};
constexpr int PROVIDED_COUNT = sizeof(PROVIDED) / sizeof(PROVIDED[0]);
static_assert(PROVIDED_COUNT == 49, "49 names have a behaviour of their own");

constexpr behaviour_table make_table() {
  behaviour_table table{};
  for (builtin_fn& fn : table) fn = fn_not_provided;
  for (const named_behaviour& p : PROVIDED) table.at(size_t(function_number(p.name))) = p.fn;
  return table;
}

constexpr behaviour_table BEHAVIOURS = make_table();
static_assert(BEHAVIOURS.size() == FUNCTION_COUNT);

// Each provided name once: TRIM and RTRIM share one behaviour but are two
// names, and no name may be given two.
constexpr bool provided_names_distinct() {
  bool seen[FUNCTION_COUNT] = {};
  for (const named_behaviour& p : PROVIDED) {
    int fn = function_number(p.name);
    if (fn < 0 || seen[fn]) return false;
    seen[fn] = true;
  }
  return true;
}
static_assert(provided_names_distinct(), "a provided name is listed twice");

}  // namespace

builtin_fn builtin_behaviour(uint16_t fn) {
  return fn < FUNCTION_COUNT ? BEHAVIOURS[fn] : fn_not_provided;
}

void fn_not_provided(expr_engine&, expr_value*, uint16_t) { raise_code(ERR_BUILTIN_NOT_PROVIDED); }
