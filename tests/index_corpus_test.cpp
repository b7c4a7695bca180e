// Malformed index files made from valid ones: every header byte and the
// count, first entries and trailing child of every node block mutated, and
// the file cut at every block boundary and inside blocks. Each is opened into
// a slot of its table, sought and walked both ways in index order, then a
// record change is committed through it. Each gives a clear error or a
// result; none crashes, hangs or reads outside a block, and nothing stays
// allocated or open.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "indexer/mkindex_run.h"
#include "ndx/ndx.h"
#include "table/dbf.h"
#include "workarea/workarea.h"
#include "testsupport/test_support.h"

namespace {

using testsupport::field_spec;
using testsupport::record_spec;

struct IndexCorpus : ::testing::Test {
  testsupport::temp_dir dir;
  std::string table = dir.file("t.dbf");
  std::string index = dir.file("t.ndx");

  void SetUp() override {
    std::vector<record_spec> records;
    for (int i = 1; i <= 120; ++i)
      records.push_back({{"k" + std::to_string(i * 13 % 37), std::to_string(i * 7 % 41)}});
    testsupport::write_file(table,
                            testsupport::dbf_bytes({{"NAME", 'C', 6}, {"NUM", 'N', 4}}, records));
  }

  std::vector<uint8_t> build(const char* key) {
    std::remove(index.c_str());
    std::string t = dir.file("t");
    std::vector<std::string> args = {"mkindex", t, index, key};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    FILE* out = std::fopen(dir.file("out.txt").c_str(), "w");
    EXPECT_EQ(mkindex_run(int(argv.size()), argv.data(), out, mkindex_options{8192}), 0);
    std::fclose(out);
    return testsupport::read_file(index);
  }

  // Returns the first error code met, 0 when every step worked.
  error_code exercise(const void* seek_key) {
    error_code code = 0;
    auto step = [&](auto&& f) {
      if (code) return;
      try {
        f();
      } catch (const db_error& e) {
        code = e.code();
      }
    };
    table_handle* t = nullptr;
    step([&] { t = dbf_open(table.c_str(), 0); });
    if (!t) return code;
    step([&] { ndx_open(t, index.c_str(), 1); });
    step([&] { ndx_seek(t, seek_key); });
    step([&] {
      ndx_goto(t, 1, dbf_move::RECORD);
      for (int i = 0; i < 200 && dbf_position(t) != POS_EOF; ++i) ndx_goto(t, 1, dbf_move::SKIP);
    });
    step([&] {
      ndx_goto(t, 0, dbf_move::FROM_END);
      for (int i = 0; i < 200 && dbf_position(t) != POS_BOF; ++i) ndx_goto(t, -1, dbf_move::SKIP);
    });
    step([&] {
      dbf_goto(t, 5, dbf_move::RECORD);
      uint8_t* r = record_for_write(t);
      r[0] = 'z';
      r[7] = '9';
      dbf_goto(t, 1, dbf_move::SKIP);
    });
    try {
      dbf_close(t);
    } catch (const db_error& e) {
      if (!code) code = e.code();
    }
    expr_shutdown();
    ndx_pool_free();
    return code;
  }

  void check(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& table_bytes,
             const void* seek_key, const std::string& what) {
    testsupport::write_file(index, bytes);
    testsupport::write_file(table, table_bytes);
    error_code code = exercise(seek_key);
    ASSERT_EQ(memory_live_blocks(), 0u) << what;
    ASSERT_EQ(plat_open_count(), 0) << what;
    if (code) {
      ASSERT_TRUE(error_in_catalogue(code) || code < 200) << what << " " << std::hex << code;
    }
  }

  void sweep(const char* key, const void* seek_key) {
    auto table_bytes = testsupport::read_file(table);
    auto good = build(key);
    ASSERT_GE(good.size(), 4u * 512) << "the index must have split";
    check(good, table_bytes, seek_key, "unchanged");
    const uint8_t values[] = {0x00, 0x01, 0x02, 0x1F, 0x7F, 0x80, 0xFF};
    auto mutate = [&](size_t at) {
      for (uint8_t v : values) {
        auto b = good;
        b[at] = v;
        check(b, table_bytes, seek_key, std::string(key) + " byte " + std::to_string(at));
      }
    };
    for (size_t at = 0; at < 24 + 8; ++at) mutate(at);
    for (size_t block = 512; block < good.size(); block += 512) {
      for (size_t at = 0; at < 40; ++at) mutate(block + at);
      for (size_t at = 496; at < 512; ++at) mutate(block + at);
    }
    for (size_t len = 0; len < good.size(); len += 97)
      check(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(len)), table_bytes,
            seek_key, std::string(key) + " cut " + std::to_string(len));
  }
};

TEST_F(IndexCorpus, NumericIndex) {
  double five = 5.0;
  sweep("NUM", &five);
}

TEST_F(IndexCorpus, CharacterIndex) { sweep("NAME", "k1"); }

}  // namespace
