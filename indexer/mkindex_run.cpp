#include "indexer/mkindex_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dbcore/ascii.h"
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

// The part of a key text that the lenient parse left unread, without the
// blanks around it; empty when only blanks are left.
std::string unread_part(const char* key, const char* end) {
  if (!end) return "";
  const char* from = end;
  const char* to = key + std::strlen(key);
  while (from < to && ascii::is_blank(*from)) ++from;
  while (to > from && ascii::is_blank(to[-1])) --to;
  return std::string(from, size_t(to - from));
}

// Creates the index of one pair and opens it into the table's first free slot.
// The key is evaluated once on the current record to learn its type and
// width; a value that is not numeric, date or character has no key layout
// and is refused before the file is created. Returns false, with nothing
// created, when a file of that name appeared since the presence test: the
// create is exclusive, so two runs never write one file.
bool add_index(table_handle* table, const char* index_name, const char* key, FILE* hints) {
  const char* end = nullptr;  // asked for, so the parse is lenient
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
      raise_code(ERR_WRONG_TYPE);
  }
  // The whole text is stored as the key, but only its first expression
  // builds it: a person should see the rest, which is most likely a typo.
  std::string unread = unread_part(key, end);
  if (!unread.empty() && hints) {
    int used = int(end - key);
    while (used > 0 && ascii::is_blank(key[used - 1])) --used;
    std::fprintf(hints, "mkindex: in the key \"%s\", \"%s\" was not used: the keys are \"%.*s\"\n",
                 key, unread.c_str(), used, key);
  }
  error_frame exists(EEXIST);
  try {
    ndx_create(index_name, key, numeric, key_len);
  } catch (const db_error& e) {
    if (!exists.caught(e)) throw;
    return false;
  }
  exists.pop();
  ndx_open(table, index_name, -1);
  return true;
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

// Reads the current record before any of its keys is made: a record that
// the header counts but the file does not hold raises 0x1001 here, whatever
// the keys read, so no index ever lists a record past the file's end. A key
// that reads a field would fetch the same record and raise the same error on
// the same record.
void fetch_record(table_handle* table) { (void)dbf_record(table); }

// The build pass as the design states it: every record in record order is
// added to every index in slot order.
void build_record_by_record(table_handle* table, progress& shown) {
  long counter = 0;
  while (dbf_position(table) != POS_EOF) {
    shown.record(++counter);
    fetch_record(table);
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
  // Room for the buffer, taken before the pass so that storing a key never
  // allocates; false when there is no memory for it.
  bool reserve() {
    try {
      pending.reserve(STORE_BUFFER + key_len);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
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
// keys has room for FILL_CHUNK keys of the longest key length.
constexpr uint32_t FILL_CHUNK = 4096;  // keys read at a time
void fill_from_stores(std::vector<key_store>& stores, uint32_t records, const uint8_t* partial,
                      size_t partial_count, std::vector<uint8_t>& keys) {
  constexpr uint32_t CHUNK = FILL_CHUNK;
  size_t offset = 0;
  for (size_t i = 0; i < stores.size(); ++i) {
    key_store& s = stores[i];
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
// The stores of the table's indexes, their buffers, the keys of one record
// and the fill buffer, all taken before the pass (false: no memory for them,
// or a store that cannot be made).
bool make_stores(table_handle* table, std::vector<key_store>& stores, std::vector<uint8_t>& keys,
                 std::vector<uint8_t>& fill) {
  try {
    size_t all_keys = 0, longest = 0;
    stores.reserve(INDEX_SLOTS);
    for (index_handle* index : table->index_slots) {
      if (!index) continue;
      stores.emplace_back(index, index->header.key_len);
      all_keys += index->header.key_len;
      longest = std::max<size_t>(longest, index->header.key_len);
    }
    if (stores.size() < 2) return false;
    keys.resize(all_keys);
    fill.resize(longest * FILL_CHUNK);
    for (key_store& s : stores) {
      if (!s.reserve()) return false;
      if ((s.fd = plat_create_unnamed(folder_of(s.index->path).c_str())) < 0) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool build_by_key_passes(table_handle* table, progress& shown) {
  std::vector<key_store> stores;
  std::vector<uint8_t> keys, fill;
  if (!make_stores(table, stores, keys, fill)) return false;
  uint32_t records = 0;
  // An explicit frame rather than guarded(): besides the return of false from
  // the work, the handler itself may drop the error and return false (the
  // record by record build then meets it again), which guarded() never does.
  error_frame frame;
  size_t evaluated = 0;
  try {
    while (dbf_position(table) != POS_EOF) {
      shown.record(long(records) + 1);
      evaluated = 0;  // no key of this record is made until it is read
      fetch_record(table);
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
    fill_from_stores(stores, records, keys.data(), evaluated, fill);
    frame.pop();
    reraise(e);
  }
  frame.pop();
  if (!flush_all(stores)) return false;
  fill_from_stores(stores, records, nullptr, 0, fill);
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
    if (plat_exists(index_name) || !add_index(the_table, index_name, key, options.hints)) {
      std::fprintf(out, "  %s index already exists. Cannot create.\n", index_name);
      continue;
    }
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

// After the report of an error: the table and everything it holds.
void close_after_error() {
  if (table_handle* t = the_table) {
    the_table = nullptr;
    std::optional<db_error> ignored;  // the first error is the one reported
    run_guarded([&] { dbf_close(t); }, ignored);
  }
}

}  // namespace

int mkindex_run(int argc, char** argv, FILE* out, const mkindex_options& options) {
  int status = 1;
  try {
    status = run(argc, argv, out, options);
  } catch (const db_error& e) {
    error_report(e, out);
    close_after_error();
  } catch (const std::bad_alloc&) {
    // The standard library's memory ran out where no library code was
    // running (the library raises 0x1008 itself): the same report.
    error_report(db_error(ERR_NO_MEMORY, nullptr, 0), out);
    close_after_error();
  }
  release_program_state();
  return status;
}
