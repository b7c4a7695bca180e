// Malformed tables and memo files, made from valid ones: every header and
// descriptor byte mutated, and the file cut at every length up to two
// records. Each one either opens and reads correctly or is refused with a
// clear error; none crashes, hangs or reads outside a buffer (the sanitizer
// build checks the last), and nothing stays allocated or open.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "table/dbf.h"
#include "testsupport/test_support.h"

namespace {

using testsupport::field_spec;
using testsupport::record_spec;

const std::vector<field_spec> FIELDS = {
    {"NAME", 'C', 6}, {"PRICE", 'N', 7, 2}, {"BORN", 'D', 8}, {"OK", 'L', 1}, {"NOTES", 'M', 10}};
const std::vector<std::string> KEYS = {"NAME",  "PRICE",   "BORN",       "OK",
                                       "NOTES", "RECNO()", "DELETED()", "FIELD(5)"};

// Opens the table, reads every field of every record through expressions,
// walks past both ends, and closes it. Returns the error code, 0 for none.
error_code exercise(const std::string& path) {
  try {
    table_handle* t = dbf_open(path.c_str(), 0);
    error_code code = 0;
    try {
      for (int pass = 0; pass < 2 && dbf_position(t) != POS_EOF; ++pass) {
        for (const auto& k : KEYS) {
          const char* end = nullptr;
          try {
            expr_evaluate(k.c_str(), &end, t);
          } catch (const db_error& e) {
            // A field the header describes badly is refused, not misread.
            if (e.code() != ERR_FIELD_TYPE && e.code() != ERR_NO_FIELD && e.code() != ERR_EOF)
              throw;
          }
        }
        dbf_goto(t, 1, dbf_move::SKIP);
      }
      dbf_goto(t, 0, dbf_move::FROM_END);
      dbf_goto(t, -1, dbf_move::SKIP);
    } catch (const db_error& e) {
      code = e.code();
    }
    dbf_close(t);
    return code;
  } catch (const db_error& e) {
    return e.code();
  }
}

struct Corpus : ::testing::Test {
  testsupport::temp_dir dir;
  std::string path = dir.file("t.dbf");
  void TearDown() override { expr_shutdown(); }
  void check(const std::vector<uint8_t>& table, const std::string& what) {
    testsupport::write_file(path, table);
    error_code code = exercise(path);
    expr_shutdown();
    uint32_t live = 0;
    for (mem_tag tag = 0; tag < MEM_TAG_COUNT; ++tag)
      if (tag != TAG_POOL) live += memory_usage(tag).blocks;
    ASSERT_EQ(live, 0u) << what << " code " << std::hex << code;
    ASSERT_EQ(plat_open_count(), 0) << what;
    if (code != 0) {
      ASSERT_TRUE(error_in_catalogue(code) || code < 200) << what << std::hex << code;
    }
  }
};

std::vector<record_spec> two_records() {
  return {{{"alpha", "12.50", "19991231", "T", "1"}}, {{"beta", "-3", "20000229", "n", ""}, true}};
}

TEST_F(Corpus, EveryHeaderByteMutated) {
  auto good = testsupport::dbf_bytes(FIELDS, two_records(), 0x03);
  testsupport::write_file(dir.file("t.dbt"), std::vector<uint8_t>(512, 0));
  size_t header = 32 + 32 * FIELDS.size() + 1;
  const uint8_t values[] = {0x00, 0x01, 0x03, 0x0D, 0x20, 0x7F, 0x80, 0x83, 0xFF};
  for (size_t at = 0; at < header; ++at) {
    for (uint8_t v : values) {
      auto b = good;
      b[at] = v;
      check(b, "byte " + std::to_string(at) + "=" + std::to_string(v));
    }
    auto b = good;
    b[at] = uint8_t(good[at] + 1);
    check(b, "byte " + std::to_string(at) + "+1");
  }
}

TEST_F(Corpus, CutAtEveryLength) {
  auto good = testsupport::dbf_bytes(FIELDS, two_records(), 0x03);
  for (size_t len = 0; len <= good.size(); ++len) {
    check(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(len)),
          "length " + std::to_string(len));
  }
}

TEST_F(Corpus, MemoFilesTruncatedOrWild) {
  auto table = testsupport::dbf_bytes(FIELDS, two_records(), 0x83);
  struct {
    const char* what;
    std::vector<uint8_t> memo;
    bool opens;
  } cases[] = {
      {"empty", {}, false},
      {"one byte", {7}, true},
      {"100 bytes", std::vector<uint8_t>(100, 1), true},
      {"next free huge", {0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"next free 0", std::vector<uint8_t>(1024, 0), true},
      {"next free 1", {1, 0, 0, 0}, true},
      {"two blocks", [] { std::vector<uint8_t> m(1024, 'x'); m[0] = 2, m[1] = m[2] = m[3] = 0; return m; }(), true},
  };
  for (const auto& c : cases) {
    testsupport::write_file(dir.file("t.dbt"), c.memo);
    testsupport::write_file(path, table);
    error_code code = exercise(path);
    EXPECT_EQ(code == 0, c.opens) << c.what << " " << std::hex << code;
    expr_shutdown();
    EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, 0) << c.what;
    EXPECT_EQ(plat_open_count(), 0) << c.what;
  }
}

TEST_F(Corpus, MissingMemoFileNamedInTheError) {
  testsupport::write_file(path, testsupport::dbf_bytes(FIELDS, two_records(), 0x83));
  try {
    dbf_open(path.c_str(), 0);
    FAIL();
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.message()).find(".DBT"), std::string::npos) << e.message();
  }
  EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, 0);
  EXPECT_EQ(plat_open_count(), 0);
}

}  // namespace
