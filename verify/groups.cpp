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

std::optional<uint16_t> groups_mask_strict(const char* text) {
  unsigned value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9' && value <= GROUPS_ALL; ++p)
    value = value * 10u + unsigned(*p - '0');
  if (p == text || *p != 0 || value == 0 || value > GROUPS_ALL) return std::nullopt;
  return uint16_t(value);
}

std::string groups_names(uint16_t mask) {
  std::string names;
  for (const group_entry& group : GROUPS) {
    if ((mask & group.bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += group.name;
  }
  return names;
}
