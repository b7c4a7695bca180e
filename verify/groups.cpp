/*
 * Turns the mask argument into 16 bits and judges separately whether it is well formed; both
 * functions skip the same blanks and sign.
 */
#include "verify/groups.h"

uint16_t groups_mask_from_text(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint16_t value = 0;
  // Wraps at each step: "70000" gives 4464.
  for (; *p >= '0' && *p <= '9'; ++p) value = uint16_t(value * 10u + unsigned(*p - '0'));
  return negative ? uint16_t(0u - value) : value;
}

bool groups_mask_is_decimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  return p > digits && *p == 0;
}
