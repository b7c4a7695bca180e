// The date and time functions over day numbers.
#include "expr/builtins.h"
#include "expr/dates.h"
#include "expr/engine.h"
#include "expr/result.h"
#include "expr/value_text.h"

namespace {

constexpr int16_t DTOC_WIDTH = -1;
constexpr int16_t DTOC_DECIMALS = -1;

struct calendar_date {
  int year, month, day;
};

calendar_date date_of(const expr_value* d) {
  calendar_date c;
  daynum_to_date(d->day, &c.year, &c.month, &c.day);
  return c;
}

}  // namespace

void fn_cdow(expr_engine& e, expr_value* args, uint16_t) {
  int32_t day = args[0].day;
  push_cstring_view(e, day == BLANK_DATE ? UNKNOWN_DATE_NAME : weekday_name(daynum_weekday(day)));
}

void fn_cmonth(expr_engine& e, expr_value* args, uint16_t) {
  // The blank date's month is 0, whose name is "Unknown".
  push_cstring_view(e, month_name(date_of(&args[0]).month));
}

void fn_ctod(expr_engine& e, expr_value* args, uint16_t) {
  push_date(e, text_to_date(make_terminated(e, args[0].text)));
}

void fn_date(expr_engine& e, expr_value*, uint16_t) { push_date(e, today_day_number()); }

void fn_day(expr_engine& e, expr_value* args, uint16_t) {
  push_integer(e, int16_t(date_of(&args[0]).day));
}

void fn_dow(expr_engine& e, expr_value* args, uint16_t) {
  int32_t day = args[0].day;
  push_integer(e, int16_t(day == BLANK_DATE ? 0 : daynum_weekday(day) + 1));
}

void fn_dtoc(expr_engine& e, expr_value* args, uint16_t) {
  value_text_buffer text;
  push_text_copy(e, value_to_text(&args[0], DTOC_WIDTH, DTOC_DECIMALS, text));
}

void fn_dtos(expr_engine& e, expr_value* args, uint16_t) {
  char text[DATE_TEXT_MAX + 1];
  date_to_compact_text(args[0].day, text);
  push_cstring_copy(e, text);
}

void fn_month(expr_engine& e, expr_value* args, uint16_t) {
  push_integer(e, int16_t(date_of(&args[0]).month));
}

void fn_time(expr_engine& e, expr_value*, uint16_t) {
  char text[TIME_TEXT_LENGTH + 1];
  time_of_day_text(text);
  push_cstring_copy(e, text);
}

void fn_year(expr_engine& e, expr_value* args, uint16_t) {
  // A number rather than a 16-bit integer: day numbers far past the supported
  // range reach years beyond 32767, which would otherwise wrap.
  push_number(e, double(date_of(&args[0]).year));
}
