// Fields: descriptors decoded and fields found by name, as the expression
// engine and keys read straight from a field both find them.
#include "table/dbf_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "table/dbf.h"
#include "testsupport/test_support.h"

namespace {

using testsupport::dbf_bytes;

// NAME C 5, age N 6.2 (stored in lower case), a name filling all 11 bytes,
// a second NAME, and a name with a byte above 0x7F.
struct fields_table {
  testsupport::temp_dir dir;
  table_handle* table = nullptr;
  fields_table() {
    std::vector<uint8_t> b = dbf_bytes({{"NAME", 'C', 5},
                                        {"age", 'N', 6, 2},
                                        {"ELEVENCHAR", 'C', 2},
                                        {"NAME", 'N', 3},
                                        {"\xE9T", 'L', 1}},
                                       {{{"ab", "1.50", "xy", "7", "T"}}});
    b[32 + 2 * 32 + 10] = 'S';  // "ELEVENCHARS": no zero byte before the type letter
    std::string path = dir.file("f.dbf");
    testsupport::write_file(path, b);
    table = dbf_open(path.c_str(), 0);
  }
  ~fields_table() { dbf_close(table); }
};

TEST(DbfField, FoundByNameIgnoringTheCaseOfAsciiLettersOnly) {
  fields_table t;
  struct lookup {
    const char* name;
    size_t length;
    int16_t field;
  };
  const lookup cases[] = {
      {"NAME", 4, 0},
      {"name", 4, 0},
      {"AGE", 3, 1},
      {"aGe", 3, 1},
      {"AG", 2, -1},
      {"AGEX", 4, -1},
      {"", 0, -1},
      {"AGE+NAME", 3, 1},
      {"ELEVENCHARS", 11, 2},
      {"elevenchars", 11, 2},
      {"ELEVENCHAR", 10, -1},
      {"ELEVENCHARSC", 12, -1},  // the type letter after the name is not part of it
      {"\xE9T", 2, 4},
      {"\xC9T", 2, -1},
      {"\xE9t", 2, 4},
  };
  for (const lookup& c : cases)
    EXPECT_EQ(dbf_find_field(t.table, c.name, c.length), c.field) << c.name << " " << c.length;
}

TEST(DbfField, DescriptorsDecoded) {
  fields_table t;
  EXPECT_EQ(dbf_field_descriptor(t.table, -1), nullptr);
  EXPECT_EQ(dbf_field_descriptor(t.table, 5), nullptr);
  struct decoded {
    const char* name;
    char type;
    uint8_t length, decimals;
    uint16_t offset;
  };
  const decoded want[] = {{"NAME", 'C', 5, 0, 0},
                          {"age", 'N', 6, 2, 5},
                          {"ELEVENCHARS", 'C', 2, 0, 11},
                          {"NAME", 'N', 3, 0, 13},
                          {"\xE9T", 'L', 1, 0, 16}};
  for (int16_t n = 0; n < 5; ++n) {
    uint8_t* d = dbf_field_descriptor(t.table, n);
    ASSERT_NE(d, nullptr) << n;
    dbf_field f = dbf_decode_field(d);
    EXPECT_EQ(std::string(f.name, f.name_length), want[n].name) << n;
    EXPECT_EQ(f.type, want[n].type) << n;
    EXPECT_EQ(f.length, want[n].length) << n;
    EXPECT_EQ(f.decimals, want[n].decimals) << n;
    EXPECT_EQ(f.offset, want[n].offset) << n;
  }
  const uint8_t* record = dbf_record(t.table);
  dbf_field age = dbf_decode_field(dbf_field_descriptor(t.table, 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + age.offset), age.length), "  1.50");
}

}  // namespace
