// The table's record reader with its read-ahead: every record read gives what
// the file holds, as a read of that record alone would, and fails where and
// as that read would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "table/dbf.h"
#include "table/dbf_format.h"
#include "table/dbf_handle.h"
#include "table/table_test_util.h"
#include "testsupport/raised.h"
#include "testsupport/test_support.h"

namespace {

using tabletest::bytes;

constexpr uint16_t HEADER_LENGTH = DBF_FIRST_READ + 1;  // one descriptor and the terminator

uint8_t pattern_byte(size_t i, uint32_t seed) { return uint8_t((i * 131 + seed) >> 3); }

// A table of one character field whose header claims `count` records of
// `length` bytes (deletion flag included), followed by `held` bytes of
// records: fewer than the header claims leave the last records cut short or
// missing.
bytes raw_table(uint32_t count, uint16_t length, size_t held) {
  bytes b(HEADER_LENGTH + held, 0);
  b[DBF_VERSION] = 3;
  put_u32(&b[DBF_RECORD_COUNT], count);
  put_u16(&b[DBF_HEADER_LENGTH], HEADER_LENGTH);
  put_u16(&b[DBF_RECORD_LENGTH], length);
  uint8_t* d = &b[DBF_FILE_HEADER_SIZE];
  d[FD_NAME] = 'F';
  d[FD_TYPE] = 'C';
  d[FD_LENGTH] = uint8_t(std::min<int>(length - 1, 255));
  b[HEADER_LENGTH - 1] = DBF_TERMINATOR;
  for (size_t i = 0; i < held; ++i) b[HEADER_LENGTH + i] = pattern_byte(i, 7);
  return b;
}

struct RecordReader : ::testing::Test {
  testsupport::temp_dir dir;
  std::string path = dir.file("r.dbf");
  tabletest::resources before = tabletest::snapshot();
  void TearDown() override {
    plat_fail_reset();
    EXPECT_EQ(tabletest::snapshot(), before);
  }
  // Record recno through the table's read callback, into a page-sized buffer.
  static bytes read(table_handle* t, uint32_t recno) {
    bytes page(pool_page_size(t->record_pool));
    dbf_read_record(t, page.data(), recno);
    page.resize(t->record_length);
    return page;
  }
};

// Record lengths and file sizes around the buffer's fills (8 KiB doubling to
// 64 KiB): the last whole record reads, the one cut short raises 0x1001, and
// so does every read of it after.
TEST_F(RecordReader, SequentialRecordsEndExactlyAtTheFileEnd) {
  struct {
    size_t held;
    uint16_t length;
  } cases[] = {{0, 1},          {1, 1},          {8191, 47},  {8192, 512},    {8193, 512},
               {65536 + 7, 47}, {200000, 47},    {200000, 65535}, {131072, 8192}, {65536, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + "/" + std::to_string(c.length));
    uint32_t whole = uint32_t(c.held / c.length);
    bytes file = raw_table(whole + 1, c.length, c.held);
    testsupport::write_file(path, file);
    table_handle* t = dbf_open(path.c_str(), 0);
    for (uint32_t r = 1; r <= whole; ++r) {
      bytes got = read(t, r);
      auto at = file.begin() + HEADER_LENGTH + long(r - 1) * c.length;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), at)) << r;
    }
    EXPECT_EQ(code_of([&] { read(t, whole + 1); }), ERR_EOF);
    EXPECT_EQ(code_of([&] { read(t, whole + 1); }), ERR_EOF);
    dbf_close(t);
  }
}

// Random runs of sequential reads, jumps, and writes of records through the
// table's callbacks, against a model of the file: every read gives the
// model's record (blanks past the record count, 0x1001 for the record the
// file cuts short), and the file ends as the model.
TEST_F(RecordReader, AgreesWithAModelOfTheFile) {
  constexpr uint16_t LENGTH = 47;
  constexpr uint32_t COUNT = 4000;
  bytes model = raw_table(COUNT, LENGTH, size_t(COUNT) * LENGTH - 5);  // the last one cut short
  testsupport::write_file(path, model);
  table_handle* t = dbf_open(path.c_str(), 0);
  std::mt19937 rng(5);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  uint32_t recno = 1;
  for (int step = 0; step < 30000; ++step) {
    SCOPED_TRACE(step);
    uint32_t op = pick(100);
    if (op < 8) recno = 1 + pick(COUNT + 3);  // a jump, now and then past the end
    if (op < 90) {
      size_t at = HEADER_LENGTH + size_t(recno - 1) * LENGTH;
      if (recno == COUNT) {
        ASSERT_EQ(code_of([&] { read(t, recno); }), ERR_EOF);
      } else if (recno > COUNT) {
        ASSERT_EQ(read(t, recno), bytes(LENGTH, ' '));
      } else {
        bytes got = read(t, recno);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + long(at)));
      }
      ++recno;
    } else {
      uint32_t target = 1 + pick(COUNT - 1);
      bytes record(LENGTH);
      for (size_t i = 0; i < LENGTH; ++i) record[i] = pattern_byte(i, uint32_t(step));
      dbf_write_record(t, record.data(), target);
      std::copy(record.begin(), record.end(),
                model.begin() + HEADER_LENGTH + long(target - 1) * LENGTH);
    }
  }
  dbf_close(t);
  EXPECT_EQ(testsupport::read_file(path), model);
}

// Records the buffer holds are copies: no read reaches the file until the
// buffer runs out. A read that fails there fails as the plain read does,
// at that record, and nothing is held from it.
TEST_F(RecordReader, ReadsInsideTheBufferReachNoFile) {
  constexpr uint16_t LENGTH = 100;
  bytes file = raw_table(1000, LENGTH, 1000 * LENGTH);
  testsupport::write_file(path, file);
  table_handle* t = dbf_open(path.c_str(), 0);
  read(t, 1);  // fills 8 KiB: records 1 to 81
  plat_fail_after(plat_call::READ, 0, EIO);
  plat_fail_after(plat_call::SEEK, 0, EIO);
  for (uint32_t r = 2; r <= 81; ++r) ASSERT_EQ(code_of([&] { read(t, r); }), 0) << r;
  EXPECT_EQ(code_of([&] { read(t, 82); }), EIO);
  plat_fail_reset();
  plat_fail_after(plat_call::READ, 0, EIO);
  EXPECT_EQ(code_of([&] { read(t, 82); }), EIO);
  plat_fail_reset();
  bytes got = read(t, 82);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + HEADER_LENGTH + 81 * LENGTH));
  // A fill that fails once is retried as the plain read, which succeeds.
  for (uint32_t r = 83; r <= 163; ++r) read(t, r);  // one fill: records 83 to 163
  plat_fail_after(plat_call::READ, 0, EIO, fault_mode::one_shot);
  for (uint32_t r = 164; r <= 170; ++r) {
    got = read(t, r);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), file.begin() + HEADER_LENGTH + (r - 1) * LENGTH))
        << r;
  }
  EXPECT_TRUE(plat_fault_fired(plat_call::READ));
  dbf_close(t);
}

// A record written through the table while the buffer holds it is read back
// as written, through the record page as a user reads it.
TEST_F(RecordReader, RecordsWrittenThroughTheTableReadBackAsWritten) {
  constexpr uint16_t LENGTH = 11;
  testsupport::write_file(path, raw_table(50, LENGTH, 50 * LENGTH));
  table_handle* t = dbf_open(path.c_str(), 0);
  dbf_record(t);  // records 1 to 50 held
  dbf_goto(t, 3, dbf_move::RECORD);
  std::fill_n(dbf_record_for_write(t), LENGTH - 1, uint8_t('x'));
  dbf_goto(t, 4, dbf_move::RECORD);
  dbf_record(t);  // the page of record 3 is written back
  bytes got = read(t, 3);
  EXPECT_EQ(bytes(got.begin() + 1, got.end()), bytes(LENGTH - 1, 'x'));
  dbf_close(t);
  EXPECT_EQ(testsupport::read_file(path)[HEADER_LENGTH + 2 * LENGTH + 5], 'x');
}

// Record offsets past 4 GiB: a sparse table whose last records lie beyond,
// read in sequence and written back.
TEST_F(RecordReader, OffsetsBeyondFourGigabytes) {
  constexpr uint16_t LENGTH = 1000;
  constexpr uint32_t COUNT = 5'000'000;
  testsupport::write_file(path, raw_table(COUNT, LENGTH, 0));
  const int64_t last = HEADER_LENGTH + int64_t(COUNT - 1) * LENGTH;
  ASSERT_GT(last, int64_t(1) << 32);
  bytes tail = raw_table(2, LENGTH, 2 * LENGTH);
  tail.erase(tail.begin(), tail.begin() + HEADER_LENGTH);
  int fd = plat_open_rw(path.c_str());
  file_seek(fd, last - LENGTH);
  write_exact(fd, tail.data(), 2 * LENGTH);
  file_close(fd);

  table_handle* t = dbf_open(path.c_str(), 0);
  EXPECT_EQ(read(t, COUNT - 2), bytes(LENGTH, 0));  // a hole reads as zero bytes
  EXPECT_EQ(read(t, COUNT - 1), bytes(tail.begin(), tail.begin() + LENGTH));
  EXPECT_EQ(read(t, COUNT), bytes(tail.begin() + LENGTH, tail.end()));
  bytes record(LENGTH, 'z');
  dbf_write_record(t, record.data(), COUNT);
  EXPECT_EQ(read(t, COUNT), record);
  dbf_close(t);
  fd = plat_open_rw(path.c_str());
  file_seek(fd, last);
  bytes back(LENGTH);
  read_exact(fd, back.data(), LENGTH);
  file_close(fd);
  EXPECT_EQ(back, record);
}

}  // namespace
