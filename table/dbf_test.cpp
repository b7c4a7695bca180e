#include "testsupport/raised.h"
#include "table/dbf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "table/dbf_handle.h"
#include "table/dbt.h"
#include "testsupport/test_support.h"

namespace {

using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::record_spec;

// A record takes 1 + 5 + 3 = 9 bytes with its deletion flag, and the header 32 + 2 * 32 + 1 = 97,
// so record n starts at byte 97 + (n - 1) * 9. The literal offsets in the tests depend on these
// widths.
const std::vector<field_spec> FIELDS = {{"NAME", 'C', 5}, {"AGE", 'N', 3}};

// Record i holds "r" and i as its name and i as its age. Record 2, when there is one, is created
// with the deletion mark, which the deletion test relies on.
std::vector<record_spec> records(int n) {
  std::vector<record_spec> r;
  for (int i = 1; i <= n; ++i) r.push_back({{"r" + std::to_string(i), std::to_string(i)}, i == 2});
  return r;
}

struct Table : ::testing::Test {
  testsupport::temp_dir dir;
  // Must stay below dir, since members are initialised in the order they are declared.
  std::string path = dir.file("t.dbf");
  void write(const std::vector<uint8_t>& bytes) { testsupport::write_file(path, bytes); }
  // The counts are compared with zero, not with a snapshot, so a test that returns early with a
  // table open fails here as well.
  void TearDown() override {
    for (mem_tag t = 0; t < MEM_TAG_COUNT; ++t) EXPECT_EQ(memory_usage(t).blocks, 0) << "tag " << t;
    EXPECT_EQ(plat_open_count(), 0);
  }
};

TEST_F(Table, OpensOnFirstRecordWithFieldOffsets) {
  write(dbf_bytes(FIELDS, records(3)));
  table_handle* t = dbf_open(path.c_str(), 0);
  EXPECT_EQ(dbf_position(t), POS_RECORD);
  EXPECT_EQ(t->recno, 1u);
  EXPECT_EQ(dbf_record_count(t), 3u);
  EXPECT_EQ(dbf_record_length(t), 9);
  uint8_t* d;
  ASSERT_EQ(dbf_fields(t, &d), 2);
  // Bytes 12 and 13 of a descriptor hold the field's offset, low byte first, counted from the
  // first byte after the deletion flag: 0 for NAME, 5 for AGE.
  EXPECT_EQ(d[12] | (d[13] << 8), 0);
  EXPECT_EQ(d[32 + 12] | (d[32 + 13] << 8), 5);
  // Text is padded on the right and the number on the left: "r1   " followed by "  1".
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dbf_record(t)), 8), "r1     1");
  EXPECT_TRUE(std::filesystem::path(t->path).is_absolute()) << t->path;
  dbf_close(t);
}

TEST_F(Table, MovementRules) {
  write(dbf_bytes(FIELDS, records(3)));
  table_handle* t = dbf_open(path.c_str(), 0);
  using enum dbf_move;
  struct step {
    int32_t n;
    dbf_move mode;
    error_code error;
    uint32_t recno;
    uint8_t position;
  } steps[] = {
      {1, SKIP, 0, 2, POS_RECORD},
      {1, SKIP, 0, 3, POS_RECORD},
      {1, SKIP, 0, 4, POS_EOF},
      {1, SKIP, ERR_EOF, 4, POS_EOF},
      {-1, SKIP, 0, 3, POS_RECORD},
      {0, FROM_END, 0, 3, POS_RECORD},
      {1, FROM_END, 0, 4, POS_EOF},
      {5, RECORD, ERR_EOF, 4, POS_EOF},
      {1, RECORD, 0, 1, POS_RECORD},
      {-1, SKIP, 0, 1, POS_BOF},
      {-1, SKIP, ERR_BOF, 1, POS_BOF},
      {0, RECORD, ERR_BOF, 1, POS_BOF},
      {1, SKIP, 0, 2, POS_RECORD},
      {0, RECORD, 0, 1, POS_BOF},
      {2, dbf_move(7), ERR_MOVE_MODE, 1, POS_BOF},
      {0, SKIP, 0, 1, POS_BOF},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(code_of([&] { dbf_goto(t, s.n, s.mode); }), s.error) << s.n << "," << int(s.mode);
    EXPECT_EQ(t->recno, s.recno) << s.n << "," << int(s.mode);
    EXPECT_EQ(dbf_position(t), s.position) << s.n << "," << int(s.mode);
  }
  dbf_close(t);
}

TEST_F(Table, EmptyTableIsAtEndWithBlankRecord) {
  write(dbf_bytes(FIELDS, {}));
  table_handle* t = dbf_open(path.c_str(), 0);
  EXPECT_EQ(dbf_position(t), POS_EOF);
  EXPECT_EQ(t->recno, 1u);
  EXPECT_EQ(dbf_goto(t, 1, dbf_move::RECORD), 1u);  // may be repeated
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dbf_record(t)) - 1, 9), std::string(9, ' '));
  EXPECT_EQ(dbf_is_deleted(t), 0);
  dbf_close(t);
}

// A header count is an unsigned number: a count of 2^31 or more is a table
// of that many records, whose records past the file's end cannot be read,
// not an empty table.
TEST_F(Table, RecordCountsOfTwoToTheThirtyFirstAndMoreAreUnsigned) {
  for (uint32_t count : {0x80000000u, 0xFFFFFFFEu}) {
    auto bytes = dbf_bytes(FIELDS, records(3));
    for (size_t i = 0; i < 4; ++i) bytes[4 + i] = uint8_t(count >> (8 * i));
    write(bytes);
    table_handle* t = dbf_open(path.c_str(), 0);
    EXPECT_EQ(dbf_position(t), POS_RECORD) << count;
    EXPECT_EQ(dbf_record_count(t), count);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dbf_record(t)), 8), "r1     1");
    EXPECT_EQ(dbf_goto(t, 4, dbf_move::RECORD), 4u);
    EXPECT_EQ(dbf_position(t), POS_RECORD) << count;
    EXPECT_EQ(code_of([&] { dbf_record(t); }), ERR_EOF) << count;
    EXPECT_EQ(dbf_goto(t, 0, dbf_move::FROM_END), count);
    EXPECT_EQ(dbf_position(t), POS_RECORD) << count;
    EXPECT_EQ(dbf_goto(t, 1, dbf_move::SKIP), count + 1);
    EXPECT_EQ(dbf_position(t), POS_EOF) << count;
    EXPECT_EQ(dbf_goto(t, -1, dbf_move::SKIP), count);
    EXPECT_EQ(dbf_position(t), POS_RECORD) << count;
    dbf_close(t);
  }
}

TEST_F(Table, DeletionMark) {
  write(dbf_bytes(FIELDS, records(3)));
  table_handle* t = dbf_open(path.c_str(), 0);
  EXPECT_EQ(dbf_is_deleted(t), 0);
  dbf_goto(t, 2, dbf_move::RECORD);
  EXPECT_EQ(dbf_is_deleted(t), 1);
  dbf_close(t);
}

TEST_F(Table, ReadOnlyCloseLeavesFileUntouched) {
  auto bytes = dbf_bytes(FIELDS, records(3));
  write(bytes);
  table_handle* t = dbf_open(path.c_str(), 0);
  for (int i = 0; i < 3; ++i) {
    dbf_record(t);
    dbf_goto(t, 1, dbf_move::SKIP);
  }
  dbf_close(t);
  EXPECT_EQ(testsupport::read_file(path), bytes);
}

// A table opened for reading: its descriptors (table and memo file) can
// only read, a record asked for writing is refused, and the close writes
// nothing. The descriptors' mode is what proves it where the test runs as a
// user who may write any file.
TEST_F(Table, OpenedForReadingNeverAsksToWrite) {
  auto bytes = dbf_bytes(FIELDS, records(3));
  bytes[0] = 0x83;  // with a memo file
  write(bytes);
  std::vector<uint8_t> memo(512, 0);
  memo[0] = 1;
  testsupport::write_file(dir.file("t.dbt"), memo);
  for (const auto& f : {path, dir.file("t.dbt")})
    std::filesystem::permissions(f, std::filesystem::perms::owner_read |
                                        std::filesystem::perms::group_read |
                                        std::filesystem::perms::others_read);
  table_handle* t = dbf_open_read(path.c_str(), 0);
#ifndef _WIN32
  EXPECT_EQ(fcntl(t->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  ASSERT_NE(t->memo, nullptr);
  EXPECT_EQ(fcntl(t->memo->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
#endif
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dbf_record(t)), 8), "r1     1");
  db_error e = raised([&] { dbf_delete(t); });
  EXPECT_EQ(e.code(), EACCES);
  EXPECT_EQ(std::string(e.message()), std::string(t->path).substr(0, 79));
  EXPECT_EQ(t->changed, 0);
  dbf_close(t);
  EXPECT_EQ(testsupport::read_file(path), bytes);
  std::filesystem::permissions(dir.file("t.dbt"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST_F(Table, ChangedRecordWrittenAndHeaderRedated) {
  auto bytes = dbf_bytes(FIELDS, records(3));
  write(bytes);
  table_handle* t = dbf_open(path.c_str(), 0);
  dbf_goto(t, 3, dbf_move::RECORD);
  dbf_delete(t);
  dbf_goto(t, 1, dbf_move::RECORD);
  dbf_recall(t);
  dbf_close(t);
  auto after = testsupport::read_file(path);
  local_date today = plat_today();
  EXPECT_EQ(after[1], today.year - 1900);
  EXPECT_EQ(after[2], today.month);
  EXPECT_EQ(after[3], today.day);
  size_t first = 32 + 64 + 1;
  EXPECT_EQ(after[first + 2 * 9], '*');
  EXPECT_EQ(after[first], ' ');
  // The descriptors carry their offsets; everything else is as it was.
  EXPECT_EQ(after[32 + 32 + 12], 5);
  after[1] = bytes[1], after[2] = bytes[2], after[3] = bytes[3];
  after[32 + 32 + 12] = 0;
  after[first + 2 * 9] = ' ';
  EXPECT_EQ(after, bytes);
}

// What the table calls in the layer that keeps its indexes: a commit before
// every move (not for a relative move by 0, which only reports the record
// number), a save when a record is handed out for writing (not at the end of
// the file), and every slot when the table closes.
std::vector<std::string> hook_calls;

// The hook runs before the position changes, so the number noted is the record being left.
void note_commit(table_handle* t) { hook_calls.push_back("commit " + std::to_string(t->recno)); }
void note_save(table_handle* t) { hook_calls.push_back("save " + std::to_string(t->recno)); }
void note_close(table_handle*, int16_t slot) {
  hook_calls.push_back("close " + std::to_string(slot));
}

TEST_F(Table, HooksRunWhereTheTableReachesUp) {
  write(dbf_bytes(FIELDS, records(2)));
  table_hooks saved = dbf_hooks;
  dbf_hooks = {nullptr, note_commit, note_save, note_close};
  hook_calls.clear();
  table_handle* t = dbf_open(path.c_str(), 0);
  dbf_goto(t, 2, dbf_move::RECORD);
  dbf_goto(t, 0, dbf_move::SKIP);
  dbf_delete(t);
  dbf_recall(t);
  dbf_goto(t, 1, dbf_move::FROM_END);
  EXPECT_EQ(code_of([&] { dbf_record_for_write(t); }), ERR_EOF);
  dbf_close(t);
  dbf_hooks = saved;
  std::vector<std::string> want = {"commit 0", "commit 1", "save 2", "save 2", "commit 2"};
  for (int slot = 0; slot < INDEX_SLOTS; ++slot) want.push_back("close " + std::to_string(slot));
  EXPECT_EQ(hook_calls, want);
}

TEST_F(Table, RecordForWriteAtEndRaises) {
  write(dbf_bytes(FIELDS, records(1)));
  table_handle* t = dbf_open(path.c_str(), 0);
  dbf_goto(t, 1, dbf_move::FROM_END);
  EXPECT_EQ(code_of([&] { dbf_record_for_write(t); }), ERR_EOF);
  EXPECT_EQ(t->changed, 0);
  EXPECT_EQ(t->keys_pending, 0);
  dbf_close(t);
}

TEST_F(Table, MalformedFilesRefusedLeavingNothing) {
  auto good = dbf_bytes(FIELDS, records(2));
  // Each case spoils one thing in a good file of 97 + 2 * 9 + 1 = 116 bytes. The terminator is
  // byte 96; a header length of 64 ends after the first descriptor; setting byte 9 to 4 makes the
  // length 97 + 4 * 256 = 1121, far past the end.
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    error_code code;
  } cases[] = {
      {"version 0x04", [&] { auto b = good; b[0] = 0x04; return b; }(), ERR_NOT_DBF},
      {"version 0x30", [&] { auto b = good; b[0] = 0x30; return b; }(), ERR_NOT_DBF},
      {"version 0x8B", [&] { auto b = good; b[0] = 0x8B; return b; }(), ERR_NOT_DBF},
      {"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63), ERR_EOF},
      {"no terminator", [&] { auto b = good; b[96] = 0x20; return b; }(), ERR_DBF_UNTERMINATED},
      {"header length 20", [&] { auto b = good; b[8] = 20; b[9] = 0; return b; }(),
       ERR_DBF_UNTERMINATED},
      {"header length 64", [&] { auto b = good; b[8] = 64; b[9] = 0; return b; }(),
       ERR_DBF_UNTERMINATED},
      {"header past the file", [&] { auto b = good; b[9] = 4; return b; }(), ERR_EOF},
  };
  for (const auto& c : cases) {
    write(c.bytes);
    // Closing what opens keeps a file accepted by mistake from also showing up as a leak.
    EXPECT_EQ(code_of([&] { dbf_close(dbf_open(path.c_str(), 0)); }), c.code) << c.what;
    EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, 0) << c.what;
    EXPECT_EQ(plat_open_count(), 0) << c.what;
  }
}

TEST_F(Table, RecordCutShortByEndOfFileRaisesOnRead) {
  auto bytes = dbf_bytes(FIELDS, records(2));
  bytes.resize(bytes.size() - 4);  // the 0x1A mark and 3 bytes of record 2
  write(bytes);
  table_handle* t = dbf_open(path.c_str(), 0);
  dbf_goto(t, 2, dbf_move::RECORD);
  EXPECT_EQ(code_of([&] { dbf_record(t); }), ERR_EOF);
  dbf_close(t);
}

TEST_F(Table, FieldsBeyondRecordLengthReadAsBlanks) {
  auto bytes = dbf_bytes(FIELDS, records(1));
  bytes[10] = 4;  // record length 4: AGE lies past it
  write(bytes);
  table_handle* t = dbf_open(path.c_str(), 0);
  // Only the flag and "r1 " come from the file; the rest of the page is blanked, not left with
  // whatever the buffer held.
  uint8_t* r = dbf_record(t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r), 8), "r1      ");
  dbf_close(t);
}

TEST_F(Table, ReadOnlyFileFailsWithAccessErrorAndPath) {
  write(dbf_bytes(FIELDS, records(1)));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  // Root on POSIX, and root running Wine, may write any file.
  if (std::ofstream(path, std::ios::app)) GTEST_SKIP() << "this user may write a read-only file";
  try {
    dbf_open(path.c_str(), 0);
    FAIL();
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), EACCES);
    EXPECT_EQ(std::string(e.message()), path.substr(0, 79));
  }
}

// The same refusal where the test runs as root: the open is made to fail
// with the access error the host gives for a read-only file.
TEST_F(Table, RefusedOpenReportsTheHostErrorWithTheCallersPath) {
  write(dbf_bytes(FIELDS, records(1)));
  plat_fail_after(plat_call::OPEN, 0, EACCES);
  try {
    dbf_open(path.c_str(), 0);
    // Does not return from the test as FAIL would, so the reset below still runs.
    ADD_FAILURE() << "opened";
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), EACCES);
    EXPECT_EQ(std::string(e.message()), path.substr(0, 79));
  }
  plat_fail_reset();
}

TEST_F(Table, MissingFileRaisesHostError) {
  EXPECT_EQ(code_of([&] { dbf_open(dir.file("none.dbf").c_str(), 0); }), ENOENT);
}

// Each allocation of an open, a read and a close fails in turn, for good and
// alone: the work ends in 0x1008 or succeeds (without the read-ahead buffer,
// reading goes on), and nothing stays allocated or open.
TEST_F(Table, EveryAllocationFailureLeavesNothing) {
  write(dbf_bytes(FIELDS, records(2)));
  for (fault_mode mode : {fault_mode::persistent, fault_mode::one_shot}) {
    for (long n = 0;; ++n) {
      mem_fail_after(n, mode);
      error_code c = code_of([&] {
        table_handle* t = dbf_open(path.c_str(), 0);
        guarded(
            [&] {
              dbf_goto(t, 2, dbf_move::RECORD);
              dbf_record(t);
            },
            [&] { dbf_close(t); });
        dbf_close(t);
      });
      bool fired = mem_fault_fired();
      mem_fail_after(-1);
      for (mem_tag t = 0; t < MEM_TAG_COUNT; ++t) ASSERT_EQ(memory_usage(t).blocks, 0) << n;
      ASSERT_EQ(plat_open_count(), 0);
      if (!fired) {
        ASSERT_EQ(c, 0);
        break;
      }
      ASSERT_TRUE(c == 0 || c == ERR_NO_MEMORY) << n << ": " << c;
    }
  }
}

// Readers of one table on several threads each read every record as the
// table itself reads it (its bytes, its deletion mark, past the end of the
// file the same failure), never moving the table's own file position; a
// reader writes nothing and leaves the table's file open when it closes.
TEST_F(Table, ReadersReadSideBySideWithoutMovingTheTable) {
  std::vector<record_spec> many;
  auto name_of = [](uint32_t n) { return "r" + std::to_string(n); };
  auto age_of = [](uint32_t n) { return std::to_string(n % 1000); };
  for (uint32_t n = 1; n <= 3000; ++n) many.push_back({{name_of(n), age_of(n)}, n % 7 == 2});
  auto bytes = dbf_bytes(FIELDS, many);
  put_u32(bytes.data() + 4, 3005);  // the header counts 5 records the file lacks
  write(bytes);
  table_handle* t = dbf_open(path.c_str(), 0);
  dbf_goto(t, 7, dbf_move::RECORD);
  std::string seventh(reinterpret_cast<char*>(dbf_record(t)) - 1, 9);
  ASSERT_EQ(plat_seek(t->fd, 4321), 0);
  std::vector<table_handle*> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(dbf_open_reader(t));
  EXPECT_EQ(plat_open_count(), 1);
  std::vector<std::string> seen(readers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers.size(); ++i)
    threads.emplace_back([&, i] {
      table_handle* r = readers[i];
      for (uint32_t n = 1; n <= 3000; n += uint32_t(1 + i)) {
        dbf_goto(r, int32_t(n), dbf_move::RECORD);
        if (dbf_is_deleted(r)) seen[i] += "*";
        seen[i] += std::string(reinterpret_cast<char*>(dbf_record(r)), 8) + "|";
      }
    });
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < readers.size(); ++i) {
    std::string expected;
    for (uint32_t n = 1; n <= 3000; n += uint32_t(1 + i)) {
      std::string name = name_of(n), age = age_of(n);
      if (n % 7 == 2) expected += "*";
      expected += name + std::string(5 - name.size(), ' ') + std::string(3 - age.size(), ' ') +
                  age + "|";
    }
    EXPECT_EQ(seen[i], expected) << "reader " << i;
    EXPECT_EQ(dbf_record_count(readers[i]), 3005u);
  }
  dbf_goto(readers[0], 3001, dbf_move::RECORD);
  EXPECT_EQ(code_of([&] { dbf_record(readers[0]); }), ERR_EOF);
  EXPECT_EQ(raised([&] { dbf_delete(readers[1]); }).code(), EACCES);
  for (table_handle* r : readers) dbf_close(r);
  // The table's position and record are where they were; its file is open.
  long at = -1;
  {
    uint8_t byte;
    ASSERT_EQ(plat_read(t->fd, &byte, 1), 1);
    at = byte;
  }
  EXPECT_EQ(at, bytes[4321]);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dbf_record(t)) - 1, 9), seventh);
  dbf_close(t);
  EXPECT_EQ(testsupport::read_file(path), bytes);
}

}  // namespace
