// Record positioning and record access.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/platform.h"
#include "table/dbf.h"
#include "table/dbf_format.h"
#include "table/dbf_handle.h"

uint32_t dbf_goto(table_handle* table, int32_t n, dbf_move mode) {
  // Record numbers and the record count are unsigned 32-bit numbers: a
  // header may count 2^31 records or more, and such a table is not empty.
  // The target is worked out in 64 bits, so that no sum wraps.
  int64_t target;
  switch (mode) {
    case dbf_move::RECORD:
      target = n;
      break;
    case dbf_move::SKIP:
      if (n == 0) return table->recno;
      target = int64_t(table->recno) + n;
      break;
    case dbf_move::FROM_END:
      target = int64_t(table->record_count) + n;
      break;
    default:
      raise_code(ERR_MOVE_MODE);
  }
  if (dbf_hooks.commit_keys) dbf_hooks.commit_keys(table);
  table->index_position_valid = 0;
  if (target <= 0) {
    if (table->position == POS_BOF) raise_code(ERR_BOF);
    dbf_goto(table, 1, dbf_move::RECORD);
    table->position = POS_BOF;
    return table->recno;
  }
  if (target <= int64_t(table->record_count)) {
    table->recno = uint32_t(target);
    table->position = POS_RECORD;
    return table->recno;
  }
  if (table->position == POS_EOF && target != 1) raise_code(ERR_EOF);
  table->recno = table->record_count + 1;
  table->position = POS_EOF;
  return table->recno;
}

uint8_t dbf_position(const table_handle* table) { return table->position; }

uint8_t dbf_found(const table_handle* table) { return table->found; }

uint8_t* dbf_record(table_handle* table) {
  return page_fetch(table->record_client, table->recno) + 1;
}

uint16_t dbf_record_length(const table_handle* table) { return table->record_length; }

uint32_t dbf_record_count(const table_handle* table) { return table->record_count; }

uint32_t dbf_recno(const table_handle* table) { return table->recno; }

double dbf_read_seconds(const table_handle* table) { return table->read_seconds; }

int dbf_is_deleted(table_handle* table) { return dbf_record(table)[-1] == DBF_DELETED ? 1 : 0; }

uint8_t* dbf_record_for_write(table_handle* table) {
  if (table->position == POS_EOF) raise_code(ERR_EOF);
  // Nothing of a table opened for reading goes back to its file.
  if (table->read_only) raise_error(error_code(EACCES), table->path);
  if (dbf_hooks.save_old_keys) dbf_hooks.save_old_keys(table);
  table->changed = 1;
  return page_fetch_for_write(table->record_client, table->recno) + 1;
}

void dbf_delete(table_handle* table) { dbf_record_for_write(table)[-1] = DBF_DELETED; }

void dbf_recall(table_handle* table) { dbf_record_for_write(table)[-1] = DBF_LIVE; }

namespace {

int64_t record_offset(const table_handle* table, uint32_t recno) {
  return int64_t(get_u16(table->header + DBF_HEADER_LENGTH)) +
         int64_t(recno - 1) * table->record_length;
}

// Adds the time from its construction to its destruction to the handle's
// read time.
class read_clock {
 public:
  explicit read_clock(table_handle* table)
      : table_(table), start_(std::chrono::steady_clock::now()) {}
  ~read_clock() {
    table_->read_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  read_clock(const read_clock&) = delete;
  read_clock& operator=(const read_clock&) = delete;

 private:
  table_handle* table_;
  std::chrono::steady_clock::time_point start_;
};

bool held(const record_ahead& a, uint32_t recno) { return recno - a.first < a.count; }

// Copies record recno (at most record_count) from the read-ahead buffer,
// filling it first when the read is sequential; false when the record is to
// be read on its own. Never raises: a failing fill leaves the buffer empty
// and the plain read meets the failure again.
bool read_ahead(table_handle* table, uint32_t recno, uint8_t* out) {
  record_ahead& a = table->ahead;
  uint16_t length = table->record_length;
  bool sequential = recno == a.next;
  a.next = recno + 1;
  if (held(a, recno)) {
    std::memcpy(out, a.buffer + size_t(recno - a.first) * length, length);
    return true;
  }
  if (!sequential) {
    a.fill = 0;
    return false;
  }
  if (!a.buffer || length == 0) return false;
  uint32_t fill = a.fill ? std::min(a.fill * 2, DBF_READ_AHEAD_MAX) : DBF_READ_AHEAD_FIRST;
  fill = std::max<uint32_t>(fill, length);
  uint64_t to_last = uint64_t(table->record_count - recno + 1) * length;
  if (to_last < fill) fill = uint32_t(to_last);
  a.fill = fill;
  a.count = 0;
  read_clock clock(table);
  long got = plat_read_at(table->fd, a.buffer, fill, record_offset(table, recno));
  if (got < long(length)) return false;
  a.first = recno;
  a.count = uint32_t(got) / length;
  std::memcpy(out, a.buffer, length);
  return true;
}

}  // namespace

void dbf_read_record(void* context, uint8_t* buffer, uint32_t recno) {
  auto* table = static_cast<table_handle*>(context);
  uint16_t page_size = pool_page_size(table->record_pool);
  if (recno <= table->record_count) {
    if (!read_ahead(table, recno, buffer)) {
      read_clock clock(table);
      read_exact_at(table->fd, buffer, table->record_length, record_offset(table, recno));
    }
    // Fields that the header places beyond record_length read as blanks.
    if (page_size > table->record_length)
      std::memset(buffer + table->record_length, ' ', page_size - table->record_length);
  } else {
    std::memset(buffer, ' ', page_size);
  }
}

void dbf_write_record(void* context, uint8_t* buffer, uint32_t recno) {
  auto* table = static_cast<table_handle*>(context);
  record_ahead& a = table->ahead;
  uint32_t count = a.count;
  bool in_buffer = held(a, recno);
  // While the write is under way (and after it fails) the buffer does not
  // say what the file holds.
  if (in_buffer) a.count = 0;
  file_seek(table->fd, record_offset(table, recno));
  write_exact(table->fd, buffer, table->record_length);
  if (in_buffer) {
    std::memcpy(a.buffer + size_t(recno - a.first) * table->record_length, buffer,
                table->record_length);
    a.count = count;
  }
}
