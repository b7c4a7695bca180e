// The behaviours of the built-in functions, reached only through call_builtin.
//
// Every behaviour takes the first argument's entry and the argument count;
// call_builtin has already checked the count against the function's signature,
// so a behaviour reads exactly the arguments its signature requires (and its
// optional ones only after looking at the count). Each one writes its result
// into the top entry with the result helpers and never pushes or pops.
//
// builtin_behaviour maps all ninety function numbers; the forty-one names of
// the not provided group share fn_not_provided.
#ifndef EXPR_BUILTINS_H
#define EXPR_BUILTINS_H

#include <cstdint>

#include "dbcore/error.h"
#include "expr/value.h"

struct expr_engine;

using builtin_fn = void (*)(expr_engine& e, expr_value* args, uint16_t argc);

// The behaviour of function number fn (0 to 89).
builtin_fn builtin_behaviour(uint16_t fn);

[[noreturn]] void fn_not_provided(expr_engine& e, expr_value* args, uint16_t argc);

// Character functions (builtins_text.cpp).
void fn_asc(expr_engine& e, expr_value* args, uint16_t argc);
void fn_at(expr_engine& e, expr_value* args, uint16_t argc);
void fn_chr(expr_engine& e, expr_value* args, uint16_t argc);
void fn_isalpha(expr_engine& e, expr_value* args, uint16_t argc);
void fn_isdigit(expr_engine& e, expr_value* args, uint16_t argc);
void fn_islower(expr_engine& e, expr_value* args, uint16_t argc);
void fn_isupper(expr_engine& e, expr_value* args, uint16_t argc);
void fn_left(expr_engine& e, expr_value* args, uint16_t argc);
void fn_len(expr_engine& e, expr_value* args, uint16_t argc);
void fn_lower(expr_engine& e, expr_value* args, uint16_t argc);
void fn_ltrim(expr_engine& e, expr_value* args, uint16_t argc);
void fn_replicate(expr_engine& e, expr_value* args, uint16_t argc);
void fn_right(expr_engine& e, expr_value* args, uint16_t argc);
void fn_space(expr_engine& e, expr_value* args, uint16_t argc);
void fn_span(expr_engine& e, expr_value* args, uint16_t argc);
void fn_stuff(expr_engine& e, expr_value* args, uint16_t argc);
void fn_substr(expr_engine& e, expr_value* args, uint16_t argc);
void fn_trim(expr_engine& e, expr_value* args, uint16_t argc);  // TRIM and RTRIM
void fn_upper(expr_engine& e, expr_value* args, uint16_t argc);

// Numeric functions (builtins_num.cpp).
void fn_abs(expr_engine& e, expr_value* args, uint16_t argc);
void fn_int(expr_engine& e, expr_value* args, uint16_t argc);
void fn_max(expr_engine& e, expr_value* args, uint16_t argc);
void fn_min(expr_engine& e, expr_value* args, uint16_t argc);
void fn_mod(expr_engine& e, expr_value* args, uint16_t argc);
void fn_round(expr_engine& e, expr_value* args, uint16_t argc);
void fn_str(expr_engine& e, expr_value* args, uint16_t argc);
void fn_val(expr_engine& e, expr_value* args, uint16_t argc);

// Date and time functions (builtins_date.cpp).
void fn_cdow(expr_engine& e, expr_value* args, uint16_t argc);
void fn_cmonth(expr_engine& e, expr_value* args, uint16_t argc);
void fn_ctod(expr_engine& e, expr_value* args, uint16_t argc);
void fn_date(expr_engine& e, expr_value* args, uint16_t argc);
void fn_day(expr_engine& e, expr_value* args, uint16_t argc);
void fn_dow(expr_engine& e, expr_value* args, uint16_t argc);
void fn_dtoc(expr_engine& e, expr_value* args, uint16_t argc);
void fn_dtos(expr_engine& e, expr_value* args, uint16_t argc);
void fn_month(expr_engine& e, expr_value* args, uint16_t argc);
void fn_time(expr_engine& e, expr_value* args, uint16_t argc);
void fn_year(expr_engine& e, expr_value* args, uint16_t argc);

// Table and environment functions (builtins_table.cpp).
void fn_deleted(expr_engine& e, expr_value* args, uint16_t argc);
void fn_field(expr_engine& e, expr_value* args, uint16_t argc);
void fn_getenv(expr_engine& e, expr_value* args, uint16_t argc);
void fn_iscolor(expr_engine& e, expr_value* args, uint16_t argc);
void fn_reccount(expr_engine& e, expr_value* args, uint16_t argc);
void fn_recno(expr_engine& e, expr_value* args, uint16_t argc);
void fn_recsize(expr_engine& e, expr_value* args, uint16_t argc);

// Evaluation and choice (builtins_eval.cpp).
void fn_eval(expr_engine& e, expr_value* args, uint16_t argc);
void fn_iif(expr_engine& e, expr_value* args, uint16_t argc);
void fn_type(expr_engine& e, expr_value* args, uint16_t argc);

#endif  // EXPR_BUILTINS_H
