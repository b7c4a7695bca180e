#include "indexer/mkindex_run.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "ndx/ndx.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_keys.h"
#include "table/dbf.h"
#include "workarea/workarea.h"

namespace {

// The open table, shared by the steps of the run.
table_handle* the_table = nullptr;

// Creates the index of one pair and opens it into the table's first free slot.
// The key is evaluated once on the current record to learn its type and
// width; a value that is not numeric, date or character has no key layout
// and is refused before the file is created.
void add_index(table_handle* table, const char* index_name, const char* key) {
  const char* end = nullptr;  // asked for, so the parse is lenient; not looked at
  const expr_value* v = expr_evaluate(key, &end, table);
  uint8_t numeric = 0;
  int16_t key_len = 0;
  switch (v->type) {
    case VT_NUMERIC:
    case VT_DATE:
      numeric = 1;
      key_len = 8;
      break;
    case VT_CHARACTER:
      key_len = v->text.length;
      break;
    default:
      raise_code(0x4002);
  }
  ndx_create(index_name, key, numeric, key_len);
  ndx_open(table, index_name, -1);
}

// The running count: "%d " for every 25th record, each printed once even
// when a build goes over the records a second time.
struct progress {
  FILE* out;
  bool live;
  long printed = 0;
  void record(long n) {
    if (n % 25 != 0 || n <= printed) return;
    std::fprintf(out, "%ld ", n);
    printed = n;
    if (live) std::fflush(out);
  }
};

// The build pass as the design states it: every record in record order is
// added to every index in slot order.
void build_record_by_record(table_handle* table, progress& shown) {
  long counter = 0;
  while (dbf_position(table) != POS_EOF) {
    shown.record(++counter);
    mark_and_commit(table);
    dbf_goto(table, 1, 1);
  }
}

// One index's keys of every record, in record order, in an unnamed file
// (on the disk that will hold the index), written through a buffer.
struct key_store {
  index_handle* index;
  uint16_t key_len;
  int fd = -1;
  std::vector<uint8_t> pending;  // keys not written yet
  key_store(index_handle* i, uint16_t len) : index(i), key_len(len) {}
  key_store(key_store&& other) noexcept
      : index(other.index), key_len(other.key_len), fd(other.fd), pending(std::move(other.pending)) {
    other.fd = -1;
  }
  ~key_store() {
    if (fd >= 0) plat_close(fd);
  }
  // False when the keys cannot be written.
  bool put(const uint8_t* key) {
    pending.insert(pending.end(), key, key + key_len);
    return pending.size() < STORE_BUFFER || flush();
  }
  bool flush() {
    if (pending.empty()) return true;
    bool written = plat_write(fd, pending.data(), pending.size()) == long(pending.size());
    pending.clear();
    return written;
  }
  static constexpr size_t STORE_BUFFER = 1 << 16;
};

// The folder of path: where the unnamed files go.
std::string folder_of(const char* path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
}

// Writes out every store's buffered keys; false when one cannot be written.
bool flush_all(std::vector<key_store>& stores) {
  for (key_store& s : stores)
    if (!s.flush()) return false;
  return true;
}

// Adds the first `records` stored keys to each index, one index at a time;
// with `partial` (record r's keys of the indexes before slot position
// `partial_count`), also that record.
void fill_from_stores(std::vector<key_store>& stores, uint32_t records, const uint8_t* partial,
                      size_t partial_count) {
  constexpr uint32_t CHUNK = 4096;  // keys read at a time
  std::vector<uint8_t> keys;
  size_t offset = 0;
  for (size_t i = 0; i < stores.size(); ++i) {
    key_store& s = stores[i];
    keys.resize(size_t(s.key_len) * CHUNK);
    if (plat_seek(s.fd, 0) != 0) raise_os_error_plain();
    for (uint32_t done = 0; done < records;) {
      uint32_t n = records - done < CHUNK ? records - done : CHUNK;
      size_t bytes = size_t(n) * s.key_len;
      long got = plat_read(s.fd, keys.data(), bytes);
      if (got < 0) raise_os_error_plain();
      if (size_t(got) != bytes) raise_code(ERR_EOF);
      for (uint32_t k = 0; k < n; ++k)
        ndx_add_new_entry(s.index, keys.data() + size_t(k) * s.key_len, done + k + 1);
      done += n;
    }
    if (partial && i < partial_count) ndx_add_new_entry(s.index, partial + offset, records + 1);
    offset += s.key_len;
    // Written now in block order, then dropped from the pool: the next
    // index's fill starts with an empty pool, as a build of one index does.
    // Not after an evaluation error, which is the one to report: the close
    // writes what it can.
    if (!partial && i + 1 < stores.size()) {
      ndx_flush(s.index);
      ndx_pool_drop_pages();
    }
  }
}

// The same result as build_record_by_record, faster with several indexes:
// each index is filled on its own, so each has the whole page pool. A first
// pass evaluates every key of every record in the same order as the record
// by record build (so an evaluation error comes at the same record and
// index) and stores the keys; then each index takes its keys in record
// order. An index's bytes depend only on the order of its own insertions, so
// the files are the same; on an evaluation error, the keys evaluated before
// it are added first, which leaves the files as the record by record build
// leaves them. Returns false, with no index touched, when the keys cannot be
// stored: the caller then builds record by record.
bool build_by_key_passes(table_handle* table, progress& shown) {
  std::vector<key_store> stores;
  size_t all_keys = 0;
  for (index_handle* index : table->index_slots) {
    if (!index) continue;
    stores.emplace_back(index, index->header.key_len);
    all_keys += index->header.key_len;
  }
  if (stores.size() < 2) return false;
  for (key_store& s : stores)
    if ((s.fd = plat_create_unnamed(folder_of(s.index->path).c_str())) < 0) return false;
  std::vector<uint8_t> keys(all_keys);
  uint32_t records = 0;
  error_frame frame;
  size_t evaluated = 0;
  try {
    while (dbf_position(table) != POS_EOF) {
      shown.record(long(records) + 1);
      size_t offset = 0;
      for (evaluated = 0; evaluated < stores.size(); ++evaluated) {
        ndx_index_key(stores[evaluated].index, table, keys.data() + offset);
        offset += stores[evaluated].key_len;
      }
      offset = 0;
      for (key_store& s : stores) {
        if (!s.put(keys.data() + offset)) return false;
        offset += s.key_len;
      }
      ++records;
      dbf_goto(table, 1, 1);
    }
  } catch (const db_error& e) {
    if (!frame.caught(e)) throw;
    // Keys that cannot be stored leave every index untouched: the build
    // record by record meets the same error on the same record.
    if (!flush_all(stores)) return false;
    fill_from_stores(stores, records, keys.data(), evaluated);
    frame.pop();
    reraise(e);
  }
  frame.pop();
  if (!flush_all(stores)) return false;
  fill_from_stores(stores, records, nullptr, 0);
  return true;
}

int run(int argc, char** argv, FILE* out, const mkindex_options& options) {
  if (argc < 4 || argc % 2 != 0) {
    std::fprintf(out, "argc=%d?\n", argc);
    return 1;
  }
  std::fprintf(out, "dbf=%s\n", argv[1]);
  std::string table_file = std::string(argv[1]) + ".dbf";
  if (!plat_exists(table_file.c_str())) {
    std::fprintf(out, "  %s data file missing. Cannot create index.\n", table_file.c_str());
    return 1;
  }
  // On a terminal the count is shown as it goes; into a file or pipe it is
  // left to the normal buffering.
  const bool progress_live = isatty(fileno(out));
  ndx_set_pool_budget(options.pool_budget);
  the_table = dbf_open(table_file.c_str(), 0);
  int pairs = (argc - 2) / 2;
  for (int i = 0; i < pairs; ++i) {
    const char* index_name = argv[2 + 2 * i];
    const char* key = argv[3 + 2 * i];
    std::fprintf(out, "creating index file:%s, key=%s\n", index_name, key);
    if (plat_exists(index_name)) {
      std::fprintf(out, "  %s index already exists. Cannot create.\n", index_name);
      continue;
    }
    add_index(the_table, index_name, key);
    dbf_goto(the_table, 1, 0);
  }
  progress shown{out, progress_live};
  if (!options.key_passes || !build_by_key_passes(the_table, shown)) {
    dbf_goto(the_table, 1, 0);
    build_record_by_record(the_table, shown);
  }
  table_handle* t = the_table;
  the_table = nullptr;
  dbf_close(t);
  std::fprintf(out, "\n");
  return 0;
}

// The end of a run: the evaluation buffers and the shared page pool, which
// live from their first use to the end of the program, are given back.
void release_program_state() {
  expr_shutdown();
  ndx_pool_free();
}

}  // namespace

int mkindex_run(int argc, char** argv, FILE* out, const mkindex_options& options) {
  int status;
  try {
    status = run(argc, argv, out, options);
  } catch (const db_error& e) {
    error_report(e, out);
    if (table_handle* t = the_table) {
      the_table = nullptr;
      std::optional<db_error> ignored;  // the first error is the one reported
      run_guarded([&] { dbf_close(t); }, ignored);
    }
    status = 1;
  }
  release_program_state();
  return status;
}
