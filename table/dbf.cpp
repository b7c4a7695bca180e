#include "table/dbf.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "dbcore/bytes.h"
#include "dbcore/date.h"
#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/memory.h"
#include "dbcore/path.h"
#include "dbcore/platform.h"
#include "table/dbf_format.h"
#include "table/dbf_handle.h"
#include "table/dbt.h"

namespace {

// Bytes from the deletion flag to the end of the last field: the record page
// holds at least this many, so no field reaches past the page even when the
// header's record_length is smaller than its fields.
uint32_t field_extent(const table_handle* table) {
  uint32_t end = 1;
  for (int i = 0; i < table->field_count; ++i)
    end += table->header[DBF_FILE_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * i + FD_LENGTH];
  return end;
}

}  // namespace

table_hooks dbf_hooks = {};

int dbf_fd(const table_handle* table) { return table->fd; }

int dbf_memo_fd(const table_handle* table) { return table->memo ? table->memo->fd : -1; }

const char* dbf_memo_path(const table_handle* table) {
  return table->memo ? table->memo->path : nullptr;
}

uint64_t dbf_serial(const table_handle* table) { return table->serial; }

uint16_t dbf_header_length(const table_handle* table) {
  return get_u16(table->header + DBF_HEADER_LENGTH);
}

int64_t dbf_records_held(const table_handle* table) {
  int64_t size = plat_file_size(table->fd);
  if (size < 0) return -1;
  int64_t start = dbf_header_length(table);
  uint16_t length = dbf_record_length(table);
  if (size <= start || length == 0) return 0;
  return (size - start) / length;
}

void dbf_read_header(table_handle* table) {
  uint8_t first[DBF_FIRST_READ];
  file_seek(table->fd, 0);
  read_exact(table->fd, first, DBF_FIRST_READ);
  if ((first[DBF_VERSION] & 0x7F) != 3) raise_code(ERR_NOT_DBF);
  uint16_t header_length = get_u16(first + DBF_HEADER_LENGTH);
  // Too short to hold the file header and the terminator: the terminator is
  // missing.
  if (header_length < DBF_FILE_HEADER_SIZE + 1) raise_code(ERR_DBF_UNTERMINATED);
  int16_t field_count = int16_t(header_length / DBF_DESCRIPTOR_SIZE - 1);
  table->header = static_cast<uint8_t*>(tagged_alloc(header_length, TAG_HANDLE));
  guarded(
      [&] {
        file_seek(table->fd, 0);
        read_exact(table->fd, table->header, header_length);
        uint16_t offset = 0;
        for (int i = 0; i < field_count; ++i) {
          uint8_t* d = table->header + DBF_FILE_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * i;
          // The last descriptor may be cut short by the header length; its offset
          // and length bytes must lie inside the header to be used.
          if (DBF_FILE_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * i + FD_LENGTH >= header_length) break;
          put_u16(d + FD_OFFSET, offset);
          offset = uint16_t(offset + d[FD_LENGTH]);
        }
        size_t terminator =
            size_t(DBF_FILE_HEADER_SIZE) + size_t(DBF_DESCRIPTOR_SIZE) * size_t(field_count);
        if (terminator >= header_length || table->header[terminator] != DBF_TERMINATOR)
          raise_code(ERR_DBF_UNTERMINATED);
        table->field_count = field_count;
      },
      [&] {
        xfree(table->header);
        table->header = nullptr;
      });
}

namespace {

// A number no other table handle of the process had.
uint64_t next_serial() {
  static std::atomic<uint64_t> opened{0};
  return opened.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The record page and the read-ahead buffer of a table whose header is read.
void make_record_page(table_handle* table, uint32_t page_size) {
  // Reading goes on without it when there is no memory for it.
  table->ahead.buffer = static_cast<uint8_t*>(tagged_try_alloc(DBF_READ_AHEAD_MAX, TAG_HANDLE));
  table->ahead.next = 1;
  table->record_pool = pool_create(uint16_t(page_size), 0, 0);
  table->record_client = pool_register(table->record_pool, table, dbf_read_record, dbf_write_record);
}

table_handle* open_table(const char* path, uint16_t min_page_size, bool read_only) {
  // The frame comes first so that a full frame stack cannot strand the handle;
  // the allocation is inside its guard so that the frame's catch gets its
  // failure.
  table_handle* table = nullptr;
  guarded(
      [&] {
        table = static_cast<table_handle*>(tagged_calloc(1, sizeof(table_handle), TAG_HANDLE));
        table->serial = next_serial();
        table->fd = -1;
        table->controlling_slot = 1;
        table->read_only = read_only ? 1 : 0;
        table->path = tagged_string(path, TAG_HANDLE);
        table->fd =
            with_memory_raised([&] { return read_only ? plat_open_read(path) : plat_open_rw(path); });
        if (table->fd < 0) raise_os_error(path);
        std::string canonical =
            with_memory_raised([&] { return canonical_path(plat_resolve_name(path)); });
        xfree(table->path);
        table->path = nullptr;
        table->path = tagged_string(canonical, TAG_HANDLE);
        dbf_read_header(table);
        table->record_count = get_u32(table->header + DBF_RECORD_COUNT);
        table->record_length = get_u16(table->header + DBF_RECORD_LENGTH);
        uint32_t page_size = table->record_length;
        if (page_size < min_page_size) page_size = min_page_size;
        uint32_t extent = field_extent(table);
        if (page_size < extent) page_size = extent;
        // A record page is at most 65535 bytes: fields reaching beyond cannot
        // belong to a dBASE III record.
        if (page_size > 0xFFFF) raise_code(ERR_NOT_DBF);
        make_record_page(table, page_size);
        dbf_goto(table, 1, dbf_move::RECORD);
        if (table->header[DBF_VERSION] & DBF_MEMO_FLAG) dbt_open(table);
      },
      [&] {
        std::optional<db_error> ignored;  // the first failure is the one reported
        if (table) run_guarded([&] { dbf_close(table); }, ignored);
      });
  return table;
}

}  // namespace

table_handle* dbf_open(const char* path, uint16_t min_page_size) {
  return open_table(path, min_page_size, false);
}

table_handle* dbf_open_read(const char* path, uint16_t min_page_size) {
  return open_table(path, min_page_size, true);
}

table_handle* dbf_open_reader(const table_handle* source) {
  table_handle* table = nullptr;
  guarded(
      [&] {
        table = static_cast<table_handle*>(tagged_calloc(1, sizeof(table_handle), TAG_HANDLE));
        table->serial = next_serial();
        table->fd = source->fd;
        table->shares_file = 1;
        table->read_only = 1;
        table->controlling_slot = 1;
        table->found = source->found;
        table->path = tagged_string(source->path, TAG_HANDLE);
        uint16_t header_length = dbf_header_length(source);
        table->header = static_cast<uint8_t*>(tagged_alloc(header_length, TAG_HANDLE));
        std::memcpy(table->header, source->header, header_length);
        table->field_count = source->field_count;
        table->record_count = source->record_count;
        table->record_length = source->record_length;
        make_record_page(table, pool_page_size(source->record_pool));
        dbf_goto(table, 1, dbf_move::RECORD);
      },
      [&] {
        std::optional<db_error> ignored;
        if (table) run_guarded([&] { dbf_close(table); }, ignored);
      });
  return table;
}

void dbf_close(table_handle* table) {
  // Every step runs even after an earlier one failed, so that nothing stays
  // allocated or open; the first failure is raised at the end.
  std::optional<db_error> first;
  if (dbf_hooks.close_slot)
    for (int16_t slot = 0; slot < INDEX_SLOTS; ++slot)
      run_guarded([&] { dbf_hooks.close_slot(table, slot); }, first);
  if (page_pool* pool = table->record_pool) {
    table->record_pool = nullptr;
    table->record_client = nullptr;
    if (!run_guarded([&] { pool_destroy(pool); }, first)) pool_discard(pool);
  }
  if (table->header) {
    if (table->changed && !table->read_only && !first) {
      run_guarded(
          [&] {
            system_date_t today = system_date();
            table->header[DBF_UPDATE_YEAR] = uint8_t(today.year - 1900);
            table->header[DBF_UPDATE_MONTH] = uint8_t(today.month);
            table->header[DBF_UPDATE_DAY] = uint8_t(today.day);
            file_seek(table->fd, 0);
            write_exact(table->fd, table->header, dbf_header_length(table));
          },
          first);
    }
    xfree(table->header);
    table->header = nullptr;
  }
  if (table->fd != -1 && !table->shares_file) {
    file_close(table->fd);
    table->fd = -1;
  }
  if (memo_handle* memo = table->memo) {
    table->memo = nullptr;
    run_guarded([&] { dbt_close(memo); }, first);
  }
  if (table->ahead.buffer) xfree(table->ahead.buffer);
  if (table->path) xfree(table->path);
  xfree(table);
  if (first) reraise(*first);
}

int16_t dbf_fields(table_handle* table, uint8_t** first_descriptor) {
  *first_descriptor = table->header + DBF_FILE_HEADER_SIZE;
  return table->field_count;
}
