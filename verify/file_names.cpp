#include "verify/file_names.h"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace {

// One line per file number, from verify/names.txt (see embed_names.cmake).
constexpr std::string_view BASE_NAMES[] = {
#include "instcheck_names.inc"
};
static_assert(std::size(BASE_NAMES) == FILE_NUMBER_COUNT,
              "verify/names.txt must hold exactly 61 base names, one per line");

// The fixed layout: consecutive ranges of file numbers sharing a prefix
// and an added extension. An empty extension means the base name carries its
// own.
struct name_range {
  int first;
  int last;
  std::string_view prefix;
  std::string_view extension;
};

constexpr name_range NAME_LAYOUT[] = {
    {0, 0, "", ".dat"},   {1, 2, "", ""},       {3, 3, "", ".dat"},       {4, 4, "", ""},
    {5, 5, "", ".ndx"},   {6, 10, "", ""},      {11, 11, "", ".dat"},     {12, 22, "mut_", ".ndx"},
    {23, 23, "", ".dbf"}, {24, 24, "", ".dat"}, {25, 42, "stk_", ".ndx"}, {43, 45, "", ".dbf"},
    {46, 46, "", ""},     {47, 47, "", ".dbf"}, {48, 48, "", ".dat"},     {49, 57, "bnd_", ".ndx"},
    {58, 58, "", ".dbf"}, {59, 60, "", ""},
};

constexpr bool layout_covers_all_numbers() {
  int next = 0;
  for (const name_range& r : NAME_LAYOUT) {
    if (r.first != next || r.last < r.first) return false;
    next = r.last + 1;
  }
  return next == FILE_NUMBER_COUNT;
}
static_assert(layout_covers_all_numbers(), "NAME_LAYOUT must cover 0 to 60 in order");

constexpr const name_range& range_of(int number) {
  for (const name_range& r : NAME_LAYOUT) {
    if (number <= r.last) return r;
  }
  return NAME_LAYOUT[std::size(NAME_LAYOUT) - 1];  // not reached: the layout covers 0 to 60
}

// Whether base name number makes an 8.3 full name as the file-name table
// promises (see file_names.h).
constexpr bool base_name_fits(int number) {
  const name_range& r = range_of(number);
  std::string_view base = BASE_NAMES[number];
  if (!r.prefix.empty() && (base.size() < 2 || base.size() > 4)) return false;
  std::size_t dot = base.find('.');
  if (!r.extension.empty()) {
    return dot == std::string_view::npos && base.size() >= 1 && r.prefix.size() + base.size() <= 8;
  }
  if (dot == std::string_view::npos || base.find('.', dot + 1) != std::string_view::npos) {
    return false;
  }
  std::size_t ext = base.size() - dot - 1;
  return dot >= 1 && dot <= 8 && ext >= 1 && ext <= 3;
}

// The first base name that does not fit, or -1.
constexpr int first_misfit_name() {
  for (int i = 0; i < FILE_NUMBER_COUNT; ++i) {
    if (!base_name_fits(i)) return i;
  }
  return -1;
}
// Instantiated with that number, so the compiler's message shows it: "the
// comparison reduces to (12 == -1)" means file number 12, line 13 of names.txt.
template <int number>
struct misfit_file_number {
  static_assert(number == -1,
                "a base name in verify/names.txt does not make an 8.3 full name "
                "(see verify/file_names.h for the rules)");
};
[[maybe_unused]] constexpr misfit_file_number<first_misfit_name()> NAMES_FIT{};

}  // namespace

std::string names_full_name(int number) {
  const name_range& r = range_of(number);
  std::string full(r.prefix);
  full += BASE_NAMES[number];
  full += r.extension;
  return full;
}

namespace {

// Reads a file number at p, advancing p past its digits; -1 when there is none
// or it is above 60.
int read_file_number(const char*& p) {
  const char* start = p;
  int value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value >= FILE_NUMBER_COUNT) return -1;
  }
  return p == start ? -1 : value;
}

}  // namespace

bool names_parse_numbers(const char* text, file_number_set& set) {
  const char* p = text;
  int first = read_file_number(p);
  int last = first;
  if (first >= 0 && *p == '-') last = read_file_number(++p);
  if (first < 0 || last < first || *p != 0) return false;
  for (int i = first; i <= last; ++i) set.set(size_t(i));
  return true;
}
