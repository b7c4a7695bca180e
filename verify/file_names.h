// The file-name table of instcheck: 61 files numbered 0 to 60.
//
// The full name of file number i is prefix + base name + extension, where the
// prefix and the added extension depend only on the number (the installed
// products' files are laid out so: 12-22 mut_*.ndx, 25-42 stk_*.ndx, 49-57
// bnd_*.ndx, and so on; see file_names.cpp) and the base names are product data embedded at build
// time from verify/names.txt, one per line in file-number order. The build
// refuses a list that does not hold exactly 61 names, or whose names would not
// make 8.3 full names: a base name that gets an extension added has no dot
// and at most 8 characters with its prefix; one that carries its own
// extension is "stem.ext" with a stem of 1 to 8 and an extension of 1 to 3
// characters; the names of the three prefixed ranges have 2 to 4 characters.
#ifndef VERIFY_FILE_NAMES_H
#define VERIFY_FILE_NAMES_H

#include <bitset>
#include <string>

constexpr int FILE_NUMBER_COUNT = 61;

// The full file name for number. REQUIRES: 0 <= number < FILE_NUMBER_COUNT.
std::string names_full_name(int number);

// A set of file numbers, by number.
using file_number_set = std::bitset<FILE_NUMBER_COUNT>;

// Adds to set the file numbers that text names: one number ("12") or a range
// of them, first and last included ("12-22"), in decimal, 0 to 60. Returns
// false, leaving set as it was, for any other text.
bool names_parse_numbers(const char* text, file_number_set& set);

#endif  // VERIFY_FILE_NAMES_H
