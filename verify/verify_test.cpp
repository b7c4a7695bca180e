// Unit tests of instcheck's pieces: the mask reader, the manifest reader, the
// date packing and the file-name table. The program as a user runs it is
// tested in tests/instcheck_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "verify/file_names.h"
#include "verify/groups.h"
#include "verify/host.h"
#include "verify/manifest.h"

namespace {

TEST(InstcheckMaskText, ReadsAsAtoiIntoSixteenBits) {
  struct mask_case {
    const char* text;
    uint16_t mask;
  };
  // Blanks and a tab before the number are skipped, but a newline is not, so "\n5" gives 0.
  // Reading stops at the first character that does not fit, as in "12x" and "0x10". Results wrap
  // to 16 bits: -1 becomes 0xFFFF and 65537 becomes 1. 10^20 is a multiple of 65536, so 10^20 - 1
  // leaves 65535.
  const mask_case cases[] = {
      {"0", 0},         {"127", 127},
      {"", 0},          {"abc", 0},
      {"  \t 12x", 12}, {"+8", 8},
      {"-0", 0},        {"-1", 0xFFFF},
      {"- 1", 0},       {"\n5", 0},
      {"0x10", 0},      {"65535", 65535},
      {"65536", 0},     {"65537", 1},
      {"007", 7},       {"99999999999999999999", 65535},  // 10^20 - 1 modulo 65536
  };
  for (const mask_case& c : cases) {
    EXPECT_EQ(groups_mask_from_text(c.text), c.mask) << '"' << c.text << '"';
  }
}

TEST(InstcheckGroupTable, BitsInOrder) {
  for (size_t i = 0; i < std::size(GROUPS); ++i) EXPECT_EQ(GROUPS[i].bit, 1u << i);
}

// Runs the reader over text as instcheck does.
manifest_reader read_text(const std::string& text) {
  manifest_reader r;
  for (char c : text) {
    // Both the end mark and a refusal return false here. The finish call must still follow,
    // because a number directly before the end mark is stored only there; after a refusal it
    // changes nothing.
    if (!manifest_feed(r, static_cast<unsigned char>(c))) break;
  }
  manifest_finish(r);
  return r;
}

TEST(InstcheckManifestReader, ReadsRecordsInFileOrder) {
  // No white space follows the last 0, so the third record is completed by manifest_finish. The
  // second record holds the highest accepted file number, size and date.
  manifest_reader r = read_text("3 0 1234 21845\r\n 64\t60 4294967295 65535\n0001 007 0 0");
  ASSERT_FALSE(r.refused) << r.reason;
  ASSERT_EQ(r.table.count, 3u);
  const manifest_record& a = r.table.records[0];
  EXPECT_EQ(a.groups, 3);
  EXPECT_EQ(a.file_number, 0);
  EXPECT_EQ(a.size, 1234u);
  EXPECT_EQ(a.date, 21845);
  const manifest_record& b = r.table.records[1];
  EXPECT_EQ(b.groups, 64);
  EXPECT_EQ(b.file_number, 60);
  EXPECT_EQ(b.size, 4294967295u);
  EXPECT_EQ(b.date, 65535);
  EXPECT_EQ(r.table.records[2].groups, 1);
  EXPECT_EQ(r.table.records[2].file_number, 7);
}

TEST(InstcheckManifestReader, EmptyAndEndMark) {
  EXPECT_EQ(read_text("").table.count, 0u);
  EXPECT_EQ(read_text(" \r\n\t\f\v").table.count, 0u);
  manifest_reader r = read_text("1 2 3 4\x1a" + std::string("garbage"));
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.table.count, 1u);
  EXPECT_EQ(read_text("1 2 3 4\x1a").table.records[0].date, 4);
}

TEST(InstcheckManifestReader, Refusals) {
  struct refusal_case {
    std::string text;
    size_t record;
    const char* reason;
  };
  // The record number is the count of stored records plus one, so the lone 7 after a whole record
  // is reported in record 2. The zero-byte case passes its length, 7, because a plain literal
  // would end at that byte. Limits apply to the value, not the digit count: 0600 passes as 0, 6
  // and 60, then fails at 600.
  const refusal_case cases[] = {
      {"1 0 0 x", 1, "'x' is not part of an unsigned number"},
      {"1 0 0 0\n1 0 0 0\n1 0 1x 0", 3, "'x' is not part of an unsigned number"},
      {"-1 0 0 0", 1, "'-' is not part of an unsigned number"},
      {"1 0 0 1.5", 1, "'.' is not part of an unsigned number"},
      {std::string("1 0 \0 0", 7), 1, "byte 0x00 is not part of an unsigned number"},
      {"1 0 0", 1, "cut short: 3 of its 4 numbers before the end of the file"},
      {"1 0 0 0 7", 2, "cut short: 1 of its 4 numbers before the end of the file"},
      {"1 0 0\x1a 0", 1, "cut short: 3 of its 4 numbers before the end of the file"},
      {"1 61 0 0", 1, "file number outside 0 to 60"},
      {"1 0600 0 0", 1, "file number outside 0 to 60"},
      {"65536 0 0 0", 1, "group mask above 65535"},
      {"1 0 4294967296 0", 1, "size above 4294967295"},
      {"1 0 99999999999999999999999999 0", 1, "size above 4294967295"},
      {"1 0 0 65536", 1, "date above 65535"},
  };
  for (const refusal_case& c : cases) {
    manifest_reader r = read_text(c.text);
    EXPECT_TRUE(r.refused) << c.text;
    EXPECT_EQ(r.refused_record, c.record) << c.text;
    EXPECT_EQ(r.reason, c.reason) << c.text;
  }
}

TEST(InstcheckManifestReader, TableBoundary) {
  std::string text;
  // The remainder keeps file numbers within 0 to 60; the last record, index 257, gets 257 - 4 * 61
  // = 13.
  for (size_t i = 0; i < MANIFEST_MAX_RECORDS; ++i)
    text += "1 " + std::to_string(i % 61) + " 0 0\n";
  manifest_reader full = read_text(text);
  EXPECT_FALSE(full.refused) << full.reason;
  EXPECT_EQ(full.table.count, MANIFEST_MAX_RECORDS);
  EXPECT_EQ(full.table.records[MANIFEST_MAX_RECORDS - 1].file_number, 257 % 61);

  // The full-table check comes before the digit check, so even "x" is refused for the record count
  // and not as a bad byte.
  for (const char* extra : {"1 0 0 0\n", "x", "1"}) {
    manifest_reader over = read_text(text + extra);
    EXPECT_TRUE(over.refused) << extra;
    EXPECT_EQ(over.refused_record, MANIFEST_MAX_RECORDS + 1);
    EXPECT_EQ(over.reason, "more than 258 records");
    EXPECT_EQ(over.table.count, MANIFEST_MAX_RECORDS);
  }
}

TEST(InstcheckHostDate, PacksAndClamps) {
  // The year since 1980 sits above bit 9, the month above bit 5 and the day below: 0 + 32 + 1 =
  // 33. The top is 127 * 512 + 12 * 32 + 31 = 65439; year 2108 would need 128 * 512 = 65536, which
  // no longer fits 16 bits, so it clamps.
  EXPECT_EQ(host_pack_date(1980, 1, 1), 33);
  EXPECT_EQ(host_pack_date(1979, 12, 31), 33);
  EXPECT_EQ(host_pack_date(1900, 6, 15), 33);
  EXPECT_EQ(host_pack_date(2107, 12, 31), 65439);
  EXPECT_EQ(host_pack_date(2108, 1, 1), 65439);
  EXPECT_EQ(host_pack_date(2024, 2, 29), ((2024 - 1980) << 9) | (2 << 5) | 29);
  EXPECT_EQ(DOS_DATE_MIN, 33);
  EXPECT_EQ(DOS_DATE_MAX, 65439);
}

TEST(InstcheckHostDate, LocalDateOfAMoment) {
  std::tm t{};
  t.tm_year = 2001 - 1900;
  // tm_mon counts from 0, so 8 is packed as month 9.
  t.tm_mon = 8;
  t.tm_mday = 11;
  t.tm_hour = 23;
  t.tm_min = 59;
  // A negative value lets mktime work out whether daylight saving applies, so the local day stays
  // the same in either case.
  t.tm_isdst = -1;
  EXPECT_EQ(host_dos_date(std::mktime(&t)), ((2001 - 1980) << 9) | (9 << 5) | 11);
}

TEST(InstcheckFileNames, PrefixesAndExtensions) {
  // The shipped list; the layout is the fixed one.
  EXPECT_EQ(names_full_name(0), "setup.dat");
  EXPECT_EQ(names_full_name(1), "viewer.exe");
  EXPECT_EQ(names_full_name(5), "fundidx.ndx");
  EXPECT_EQ(names_full_name(12), "mut_name.ndx");
  EXPECT_EQ(names_full_name(23), "mutual.dbf");
  EXPECT_EQ(names_full_name(42), "stk_ind.ndx");
  EXPECT_EQ(names_full_name(46), "stocks.dbt");
  EXPECT_EQ(names_full_name(57), "bnd_px.ndx");
  EXPECT_EQ(names_full_name(60), "history.txt");
  for (int i = 0; i < FILE_NUMBER_COUNT; ++i) {
    std::string name = names_full_name(i);
    size_t dot = name.find('.');
    ASSERT_NE(dot, std::string::npos) << i;
    // The dot's index equals the length of the part before it, so this and the next check hold
    // each name to the MS-DOS 8.3 form; "mut_name.ndx" just fits with its dot at 8.
    EXPECT_LE(dot, 8u) << name;
    EXPECT_LE(name.size() - dot - 1, 3u) << name;
  }
}

// A record written as a line reads back as the same record, at the limits of
// every field too.
TEST(InstcheckManifestWriter, LinesReadBackAsTheirRecords) {
  const manifest_record records[] = {
      {1, 0, 0, 0}, {6, 12, 1234, 24098}, {127, 60, 4294967295u, 65535}, {65535, 7, 1, 33}};
  std::string text;
  for (const manifest_record& rec : records) text += manifest_record_line(rec);
  EXPECT_EQ(manifest_record_line(records[1]), "6 12 1234 24098\n");
  manifest_reader r = read_text(text);
  ASSERT_FALSE(r.refused) << r.reason;
  ASSERT_EQ(r.table.count, std::size(records));
  for (size_t i = 0; i < std::size(records); ++i) {
    EXPECT_EQ(r.table.records[i].groups, records[i].groups) << i;
    EXPECT_EQ(r.table.records[i].file_number, records[i].file_number) << i;
    EXPECT_EQ(r.table.records[i].size, records[i].size) << i;
    EXPECT_EQ(r.table.records[i].date, records[i].date) << i;
  }
}

TEST(InstcheckFileNames, NumbersAndRangesOfNumbers) {
  struct numbers_case {
    const char* text;
    std::vector<int> numbers;  // empty: refused
  };
  const numbers_case cases[] = {
      {"0", {0}},    {"60", {60}},
      {"007", {7}},  {"12-14", {12, 13, 14}},
      {"5-5", {5}},  {"59-60", {59, 60}},
      {"61", {}},    {"0-61", {}},
      {"5-3", {}},   {"", {}},
      {"-3", {}},    {"3-", {}},
      {"1,2", {}},   {" 1", {}},
      {"1 ", {}},    {"+1", {}},
      {"1-2-3", {}}, {"99999999999", {}},
  };
  for (const numbers_case& c : cases) {
    file_number_set set;
    set.set(40);  // kept whatever the text
    bool taken = names_parse_numbers(c.text, set);
    EXPECT_EQ(taken, !c.numbers.empty()) << '"' << c.text << '"';
    file_number_set expected;
    expected.set(40);
    for (int n : c.numbers) expected.set(size_t(n));
    EXPECT_EQ(set, expected) << '"' << c.text << '"';
  }
}

TEST(InstcheckMaskText, StrictMaskOfNewRecords) {
  struct strict_case {
    const char* text;
    int mask;  // -1: refused
  };
  const strict_case cases[] = {
      {"1", 1},   {"127", 127}, {"006", 6}, {"0", -1}, {"128", -1}, {"65537", -1},
      {"+1", -1}, {" 1", -1},   {"1x", -1}, {"", -1},  {"-1", -1},  {"99999999999999999999", -1},
  };
  for (const strict_case& c : cases) {
    std::optional<uint16_t> mask = groups_mask_strict(c.text);
    EXPECT_EQ(mask ? int(*mask) : -1, c.mask) << '"' << c.text << '"';
  }
  EXPECT_EQ(groups_names(0), "");
  EXPECT_EQ(groups_names(0x41), "Misc, Partial Bonds");
  EXPECT_EQ(groups_names(0xFF80), "");  // bits of no group
}

}  // namespace
