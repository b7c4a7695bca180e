// The memo file: opened with its table when the version byte says so.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "table/dbf.h"
#include "table/dbf_handle.h"
#include "table/dbt.h"
#include "table/table_test_util.h"
#include "testsupport/test_support.h"

using tabletest::bytes;
using tabletest::resources;
using tabletest::snapshot;
using testsupport::dbf_bytes;
using testsupport::temp_dir;
using testsupport::write_file;

namespace {

// The filler shows where a byte of a page came from: 'm' was read from the file, a blank was
// filled in for a block at or past next_free.
bytes memo_file(uint32_t next_free, size_t size) {
  bytes b(size, 'm');
  if (size >= 4) put_u32(&b[0], next_free);
  return b;
}

// The version byte alone decides whether a memo file is looked for: 0x83 has bit 0x80, 0x03 does
// not.
void write_table(const std::string& path, uint8_t version) {
  write_file(path, dbf_bytes({{"NOTES", 'M', 10}}, {{{"1"}}}, version));
}

// Gives 0 when the table opens and closes without error. The message is copied while the exception
// is still alive, and is left alone when there is none.
error_code open_error(const std::string& path, std::string* message = nullptr) {
  try {
    dbf_close(dbf_open(path.c_str(), 0));
  } catch (const db_error& e) {
    if (message && e.message()) *message = e.message();
    return e.code();
  }
  return 0;
}

}  // namespace

TEST(Dbt, OpensTheMemoFileBesideTheTableIgnoringCase) {
  struct layout {
    const char* table;
    const char* memo;
  };
  // The memo name is the table's name with its extension replaced, or with ".DBT" added when it
  // has none, as for "plain". The second row finds a lower-case file under the upper-case name.
  const layout cases[] = {{"T.dbf", "T.DBT"}, {"funds.dbf", "funds.dbt"}, {"plain", "plain.DBT"}};
  for (const layout& c : cases) {
    temp_dir dir;
    write_table(dir.file(c.table), 0x83);
    write_file(dir.file(c.memo), memo_file(9, 1024));
    table_handle* t = dbf_open(dir.file(c.table).c_str(), 0);
    ASSERT_NE(t->memo, nullptr) << c.table;
    EXPECT_EQ(t->memo->next_free_block, 9u);
    std::string path = t->memo->path;
    EXPECT_EQ(path.substr(path.size() - 4), ".DBT");
    // Blocks at or past the next free one read as blanks.
    const uint8_t* b = page_fetch(t->memo->client, 9);
    EXPECT_EQ(b[0], ' ');
    EXPECT_EQ(b[511], ' ');
    EXPECT_EQ(page_fetch(t->memo->client, 1)[0], 'm');
    dbf_close(t);
    EXPECT_EQ(plat_open_count(), 0);
  }
}

TEST(Dbt, ShortMemoFileOpensAndAVersionWithoutMemoNeverTouchesOne) {
  temp_dir dir;
  write_table(dir.file("t.dbf"), 0x83);
  write_file(dir.file("t.DBT"), memo_file(7, 100));
  table_handle* t = dbf_open(dir.file("t.dbf").c_str(), 0);
  // Block 0 is cut short at 100 bytes, which is accepted because the number lies in its first
  // four.
  EXPECT_EQ(t->memo->next_free_block, 7u);
  // Block 3 is below the next free block but past the end of the file.
  try {
    page_fetch(t->memo->client, 3);
    ADD_FAILURE();
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ERR_EOF);
  }
  dbf_close(t);

  // The memo file is emptied as well: opening it would raise ERR_EOF, so a successful open shows
  // it was left alone.
  write_table(dir.file("t.dbf"), 0x03);
  write_file(dir.file("t.DBT"), {});
  t = dbf_open(dir.file("t.dbf").c_str(), 0);
  EXPECT_EQ(t->memo, nullptr);
  dbf_close(t);
}

TEST(Dbt, MissingOrEmptyMemoFileFailsTheTableOpenWithoutATrace) {
  temp_dir dir;
  std::string table = dir.file("t.dbf");
  write_table(table, 0x83);
  resources before = snapshot();
  std::string message;
  EXPECT_EQ(open_error(table, &message), ENOENT);
  // The error names the derived path with ".DBT", cut to the length a message can hold.
  EXPECT_EQ(message, dir.file("t.DBT").substr(0, MESSAGE_MAX));
  write_file(dir.file("t.dbt"), {});
  // The file is found and opened this time, but reading block 0 returns nothing.
  EXPECT_EQ(open_error(table), ERR_EOF);
  EXPECT_EQ(snapshot(), before);
}

TEST(Dbt, FailedWriteBackStillReleasesTheMemo) {
  temp_dir dir;
  write_table(dir.file("t.dbf"), 0x83);
  write_file(dir.file("t.dbt"), memo_file(3, 1536));
  resources before = snapshot();
  table_handle* t = dbf_open(dir.file("t.dbf").c_str(), 0);
  // Leaves block 1 changed in the pool, so the close has to write it. That write fails, the memo
  // is then released with its writes dropped, and the error is raised once everything is freed.
  page_fetch_for_write(t->memo->client, 1)[0] = 'X';
  plat_fail_after(plat_call::WRITE, 0, EIO);
  error_code code = 0;
  try {
    dbf_close(t);
  } catch (const db_error& e) {
    code = e.code();
  }
  plat_fail_reset();
  EXPECT_EQ(code, EIO);
  EXPECT_EQ(snapshot(), before);
}

// The memo file registers with the pool that the layer above shares, asked
// at every open; without such a layer it has a pool of its own, released
// with it.
TEST(Dbt, RegistersWithTheSharedPoolOrAPoolOfItsOwn) {
  temp_dir dir;
  write_table(dir.file("t.dbf"), 0x83);
  write_file(dir.file("t.DBT"), memo_file(2, 1024));
  resources before = snapshot();
  table_handle* t = dbf_open(dir.file("t.dbf").c_str(), 0);
  ASSERT_NE(t->memo->own_pool, nullptr);
  EXPECT_EQ(pool_of(t->memo->client), t->memo->own_pool);
  EXPECT_EQ(page_fetch(t->memo->client, 1)[0], 'm');
  dbf_close(t);
  EXPECT_EQ(snapshot(), before);

  // Static so that the lambda below, which captures nothing, can use them.
  static page_pool* shared = nullptr;
  static int asked = 0;
  shared = pool_create(512, 8192, 2);
  table_hooks saved = dbf_hooks;
  dbf_hooks.memo_pool = [] {
    ++asked;
    return shared;
  };
  // Two opens show that the pool is asked for each time and not remembered from the first.
  for (int opens = 1; opens <= 2; ++opens) {
    t = dbf_open(dir.file("t.dbf").c_str(), 0);
    EXPECT_EQ(pool_of(t->memo->client), shared);
    EXPECT_EQ(t->memo->own_pool, nullptr);
    dbf_close(t);
    EXPECT_EQ(asked, opens);
  }
  // The hook goes back before the pool is destroyed, so no later open is handed a dead pool.
  // Closing a memo destroys only a pool of its own, which leaves the shared one to the test.
  dbf_hooks = saved;
  pool_destroy(shared);
  EXPECT_EQ(snapshot(), before);
}
