// The seven groups of instcheck, each one bit of the selection
// mask, verified in table order; bits above 0x40 select nothing.
#ifndef VERIFY_GROUPS_H
#define VERIFY_GROUPS_H

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

struct group_entry {
  uint16_t bit;
  const char* name;
};

constexpr group_entry GROUPS[] = {
    {0x01, "Misc"},
    {0x02, "Complete Mutual Funds"},
    {0x04, "Partial Mutual Funds"},
    {0x08, "Complete Stocks"},
    {0x10, "Partial Stocks"},
    {0x20, "Complete Bonds"},
    {0x40, "Partial Bonds"},
};
static_assert(std::size(GROUPS) == 7);

// The command-line mask as the MS-DOS runtime's atoi read it into a 16-bit
// int: leading blanks and tabs skipped, an optional sign, then decimal digits
// up to the first non-digit; text that does not start with a number gives 0.
// The digits are taken modulo 65536 and a '-' negates, so "-1" is 0xFFFF (all
// groups) and "65537" is 1.
uint16_t groups_mask_from_text(const char* text);

// True when text is a decimal number as a person writes one: blanks or tabs,
// an optional sign, at least one digit, then nothing. The mask is read from
// any text all the same; this only decides whether to warn.
bool groups_mask_is_decimal(const char* text);

// The bits of the seven groups together (127).
constexpr uint16_t GROUPS_ALL = 0x7F;

// A mask given to make manifest records: a decimal number of digits only,
// 1 to 127, so that every bit names a group. Nothing for any other text.
std::optional<uint16_t> groups_mask_strict(const char* text);

// The names of the groups whose bits mask sets, in table order, joined by
// ", "; "" when it sets none.
std::string groups_names(uint16_t mask);

#endif  // VERIFY_GROUPS_H
