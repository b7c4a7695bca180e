#include "indexer/mkindex_run.h"

#include "indexer/progress.h"
#include "indexer/replace_run.h"
#include "indexer/run_notes.h"
#include "indexer/table_notes.h"

#include <cstring>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dbcore/ascii.h"
#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "expr/mismatch.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "ndx/ndx.h"
#include "ndx/ndx_bulk.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_keys.h"
#include "table/dbf.h"
#include "table/dbt.h"
#include "workarea/workarea.h"

namespace {

// The open table, shared by the steps of the run.
table_handle* the_table = nullptr;

// What the run was doing, for the hint after an error.
run_facts facts;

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

// The key layout of a new index: the key is evaluated once on the current
// record to learn its type and width; a value that is not numeric, date or
// character has no key layout and is refused before anything is created.
struct key_layout {
  uint8_t numeric = 0;
  int16_t key_len = 0;
};

key_layout layout_of(table_handle* table, const char* key, FILE* hints) {
  const char* end = nullptr;  // asked for, so the parse is lenient
  const expr_value* v = expr_evaluate(key, &end, table);
  key_layout layout;
  switch (v->type) {
    case VT_NUMERIC:
    case VT_DATE:
      layout.numeric = 1;
      layout.key_len = 8;
      break;
    case VT_CHARACTER:
      layout.key_len = v->text.length;
      break;
    default:
      facts.value_type = v->type;
      facts.type_refused = true;
      raise_code(ERR_WRONG_TYPE);
  }
  facts.key_len = layout.key_len;
  // The whole text is stored as the key, but only its first expression
  // builds it: a person should see the rest, which is most likely a typo.
  std::string unread = unread_part(key, end);
  if (!unread.empty() && hints) {
    int used = int(end - key);
    while (used > 0 && ascii::is_blank(key[used - 1])) --used;
    std::fprintf(hints, "mkindex: in the key \"%s\", \"%s\" was not used: the keys are \"%.*s\"\n",
                 key, unread.c_str(), used, key);
  }
  return layout;
}

// A new index just opened into its slot: it refuses NaN keys (a NaN would
// leave an index whose other keys a search cannot find reliably), and its
// descriptor is known by the index's name for the messages.
void opened_index(table_handle* table, int16_t slot, const char* index_name) {
  index_handle* index = table->index_slots[slot];
  ndx_refuse_nan_keys(index);
  facts.files.push_back({index->fd, index_name});
}

// Creates the index of one pair and opens it into the table's first free
// slot. Returns false, with nothing created, when a file of that name
// appeared since the presence test: the create is exclusive, so two runs
// never write one file.
bool add_index(table_handle* table, const char* index_name, const char* key, FILE* hints,
               void (*after_create)(const char*)) {
  key_layout layout = layout_of(table, key, hints);
  // The file is built through the descriptor of its exclusive create, and
  // its name is never opened again: whatever is put at the name meanwhile is
  // left as it is.
  int fd = -1;
  {
    interrupts_held held;
    error_frame exists(EEXIST);
    try {
      fd = ndx_create_open(index_name, key, layout.numeric, layout.key_len, after_create);
    } catch (const db_error& e) {
      if (!exists.caught(e)) {
        // A create that failed part way (a full disk) leaves its file.
        if (plat_exists(index_name)) notes_created(index_name);
        throw;
      }
      return false;
    }
    exists.pop();
    notes_created(index_name);
  }
  int16_t slot = ndx_open_fd_in_slot(table, fd, index_name, -1);
  opened_index(table, slot, index_name);
  return true;
}

// Reads the current record before any of its keys is made: a record that
// the header counts but the file does not hold raises 0x1001 here, whatever
// the keys read, so no index ever lists a record past the file's end. A key
// that reads a field would fetch the same record and raise the same error on
// the same record.
void fetch_record(table_handle* table) { (void)dbf_record(table); }

// The table's open indexes, in slot order: the order in which a record's keys
// are made.
std::vector<index_handle*> open_indexes(table_handle* table) {
  std::vector<index_handle*> indexes;
  for (index_handle* index : table->index_slots)
    if (index) indexes.push_back(index);
  return indexes;
}

// Reads the current record, then makes its key of every index, in slot
// order, one after the other into keys, as the record by record build makes
// them. evaluated counts the keys made: after a raise, the indexes before it
// have this record's key.
void make_record_keys(table_handle* table, const std::vector<index_handle*>& indexes,
                      uint8_t* keys, size_t& evaluated) {
  evaluated = 0;
  fetch_record(table);
  for (index_handle* index : indexes) {
    ndx_index_key(index, table, keys);
    keys += index->header.key_len;
    ++evaluated;
  }
}

// The build pass record by record: every record in record order is added to
// every index in slot order. The other passes must leave the same files.
void build_record_by_record(table_handle* table, run_output& shown) {
  uint32_t counter = 0;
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
                      size_t partial_count, std::vector<uint8_t>& keys, run_output& shown) {
  constexpr uint32_t CHUNK = FILL_CHUNK;
  size_t offset = 0;
  for (size_t i = 0; i < stores.size(); ++i) {
    key_store& s = stores[i];
    shown.show("writing %s, %u of %u", s.index->name, unsigned(i + 1), unsigned(stores.size()));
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
bool make_stores(const std::vector<index_handle*>& indexes, std::vector<key_store>& stores,
                 std::vector<uint8_t>& keys, std::vector<uint8_t>& fill) {
  try {
    size_t all_keys = 0, longest = 0;
    stores.reserve(INDEX_SLOTS);
    for (index_handle* index : indexes) {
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

bool build_by_key_passes(table_handle* table, run_output& shown) {
  std::vector<index_handle*> indexes;
  std::vector<key_store> stores;
  std::vector<uint8_t> keys, fill;
  try {
    indexes = open_indexes(table);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!make_stores(indexes, stores, keys, fill)) return false;
  uint32_t records = 0;
  // An explicit frame rather than guarded(): besides the return of false from
  // the work, the handler itself may drop the error and return false (the
  // record by record build then meets it again), which guarded() never does.
  error_frame frame;
  size_t evaluated = 0;
  try {
    while (dbf_position(table) != POS_EOF) {
      shown.record(records + 1);
      make_record_keys(table, indexes, keys.data(), evaluated);
      size_t offset = 0;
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
    fill_from_stores(stores, records, keys.data(), evaluated, fill, shown);
    frame.pop();
    reraise(e);
  }
  frame.pop();
  if (!flush_all(stores)) return false;
  fill_from_stores(stores, records, nullptr, 0, fill, shown);
  return true;
}

// The bulk memory holds the keys of every index together, plus, for one
// index at a time, the sort's 32 bytes a key and half as much again for the
// merge of the parts sorted on several threads (its buffer holds the smaller
// of two parts): past it, the keys go to sorted runs on disk. With the
// default (80 MiB), a million records of any one of the benchmark's keys stay
// in memory, and ten million keep the run inside 128 MB.
constexpr size_t BULK_SORT_BYTES = 32 + 16;

// The same result as build_record_by_record, by a bulk build of each index
// (ndx/ndx_bulk.h). One pass evaluates every key of every record in the
// order of the record by record build, so that an evaluation error comes at
// the same record and index; then each index is written in turn from its
// sorted keys. On an evaluation error the keys evaluated before it are
// built, which leaves the files as the record by record build leaves them.
// Returns false, with no index touched, when the bulk build cannot be used
// (keys that cannot be kept in memory or on disk): the caller then builds
// another way. A key that is not a number never reaches it: the indexes of
// the run refuse it as they make it.
bool build_in_bulk(table_handle* table, run_output& shown, const mkindex_options& options) {
  uint32_t records = dbf_record_count(table);
  if (!ndx_bulk_fits(records)) return false;
  std::vector<index_handle*> indexes;
  std::vector<std::string> folders;  // outlive the bulks, which name them
  std::vector<std::unique_ptr<ndx_bulk>> bulks;
  std::vector<uint8_t> keys;  // the current record's, of every index
  try {
    indexes = open_indexes(table);
    if (indexes.empty()) return false;
    size_t per_key = BULK_SORT_BYTES, all_keys = 0;
    folders.reserve(indexes.size());
    for (index_handle* index : indexes) {
      folders.push_back(folder_of(index->path));
      all_keys += index->header.key_len;
    }
    per_key += all_keys;
    keys.resize(all_keys);
    size_t run = std::clamp<size_t>(options.bulk_memory / per_key, 1, std::max<uint32_t>(records, 1));
    for (size_t i = 0; i < indexes.size(); ++i) {
      bulks.push_back(
          std::make_unique<ndx_bulk>(indexes[i], folders[i].c_str(), options.bulk_image));
      if (!bulks.back()->reserve(uint32_t(run))) return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Every index holds as many keys, so all are full together; they are
  // spilled only when one more key comes, so that keys that just fit stay
  // in memory.
  auto make_room = [&] {
    if (bulks[0]->full())
      for (auto& b : bulks)
        if (!b->spill()) return false;
    return true;
  };
  auto finish_all = [&] {
    for (auto& b : bulks)
      if (!b->finish()) return false;
    return true;
  };
  uint32_t done = 0;
  // An explicit frame rather than guarded(): besides the return of false from
  // the work, the handler itself may drop the error and return false (the
  // other build then meets it again), which guarded() never does.
  error_frame frame;
  size_t evaluated = 0;
  try {
    while (dbf_position(table) != POS_EOF) {
      shown.record(done + 1);
      make_record_keys(table, indexes, keys.data(), evaluated);
      if (!make_room()) return false;
      size_t offset = 0;
      for (auto& b : bulks) {
        if (!b->add(keys.data() + offset)) return false;
        offset += b->key_len();
      }
      ++done;
      dbf_goto(table, 1, 1);
    }
  } catch (const db_error& e) {
    if (!frame.caught(e)) throw;
    if (!make_room()) return false;
    size_t offset = 0;
    for (size_t i = 0; i < evaluated; ++i) {
      if (!bulks[i]->add(keys.data() + offset)) return false;
      offset += bulks[i]->key_len();
    }
    if (!finish_all()) return false;
    if (options.built_in_bulk) *options.built_in_bulk = true;
    // The evaluation error is the one reported, as when the record by record
    // build's close meets a failing write after it.
    std::optional<db_error> ignored;
    for (auto& b : bulks) run_guarded([&] { b->write_index(); }, ignored);
    frame.pop();
    reraise(e);
  }
  frame.pop();
  if (!finish_all()) return false;
  if (options.built_in_bulk) *options.built_in_bulk = true;
  for (size_t i = 0; i < bulks.size(); ++i) {
    shown.show("writing %s, %u of %u", indexes[i]->name, unsigned(i + 1), unsigned(bulks.size()));
    bulks[i]->write_index();
    bulks[i].reset();  // its memory, before the next index's
  }
  return true;
}

// Builds the index of one pair into its temporary (replacing) and opens it
// into the table's first free slot.
void add_replacement(table_handle* table, replace_set& replacing, const char* index_name,
                     const char* key, const mkindex_options& options) {
  key_layout layout = layout_of(table, key, options.hints);
  int fd = replacing.add(index_name, key, layout.numeric, layout.key_len, options.after_create);
  int16_t slot = ndx_open_fd_in_slot(table, fd, index_name, -1);
  opened_index(table, slot, index_name);
}

constexpr const char USAGE[] =
    "usage: mkindex TABLE INDEX KEY [INDEX KEY ...]\n"
    "       mkindex --rebuild TABLE INDEX [INDEX ...]\n"
    "       mkindex --replace TABLE INDEX KEY [INDEX KEY ...]\n"
    "Builds each INDEX file (a dBASE III .ndx index, full name) over TABLE.dbf\n"
    "(the name without .dbf), keyed on the expression KEY, e.g. NAME,\n"
    "'UPPER(NAME)+CODE', 'STR(PRICE,10,2)' or 'DTOS(BORN)'. An existing index\n"
    "file is never overwritten. At most nine indexes per run.\n"
    "  --rebuild  builds each INDEX anew from the key stored in its header\n"
    "  --replace  builds each INDEX anew on KEY, whether or not it exists\n"
    "With either, the new files take the old ones' places only when all are\n"
    "built (a failure leaves every old file as it was), keeping their\n"
    "permissions.\n";

// Every pair names its index file: an empty name is refused before anything
// is opened or created.
bool index_names_given(int argc, char** argv, run_output& out, FILE* hints) {
  for (int i = 2; i < argc; i += 2) {
    if (argv[i][0] != 0) continue;
    out.text("Error: Index file name is empty\n");
    if (hints)
      std::fprintf(hints,
                   "mkindex: the index of pair %d (key \"%s\") has no file name; give each index "
                   "its file name, e.g. name.ndx\n",
                   i / 2, argv[i + 1]);
    return false;
  }
  return true;
}

// Every index of --rebuild is named (argv past the option).
bool rebuild_names_given(int argc, char** argv, run_output& out, FILE* hints) {
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] != 0) continue;
    out.text("Error: Index file name is empty\n");
    if (hints)
      std::fprintf(hints, "mkindex: index %d of --rebuild has no file name; give each index its "
                          "file name, e.g. name.ndx\n", i - 1);
    return false;
  }
  return true;
}

// The argument count is right for the mode: an ordinary run takes pairs,
// --rebuild one index or more, --replace pairs after the option.
bool count_fits(int argc, run_mode mode) {
  switch (mode) {
    case run_mode::REBUILD: return argc >= 4;
    case run_mode::REPLACE: return argc >= 5 && argc % 2 == 1;
    default: return argc >= 4 && argc % 2 == 0;
  }
}

int run(int argc, char** argv, run_output& out, const mkindex_options& options,
        replace_set& replacing) {
  facts = run_facts{};
  expr_mismatch_clear();
  notes_start();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    out.text("%s", USAGE);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    out.text("mkindex %s\n", MKINDEX_VERSION);
    return 0;
  }
  run_mode mode = run_mode_of(argc, argv);
  if (!count_fits(argc, mode)) {
    out.text("argc=%d?\n", argc);
    notes_usage(USAGE, options.hints);
    return 1;
  }
  // Past the option, the arguments are those of an ordinary run.
  if (mode != run_mode::ORDINARY) {
    --argc;
    ++argv;
  }
  if (mode == run_mode::REBUILD ? !rebuild_names_given(argc, argv, out, options.hints)
                                : !index_names_given(argc, argv, out, options.hints))
    return 1;
  out.text("dbf=%s\n", argv[1]);
  std::string table_file = std::string(argv[1]) + ".dbf";
  if (!plat_exists(table_file.c_str())) {
    out.text("  %s data file missing. Cannot create index.\n", table_file.c_str());
    notes_table_named_with_extension(argc, argv, options.hints);
    return 1;
  }
  ndx_set_pool_budget(options.pool_budget);
  facts.table_file = table_file;
  facts.opening_table = true;
  the_table = dbf_open(table_file.c_str(), 0);
  facts.opening_table = false;
  facts.files.push_back({the_table->fd, table_file});
  if (the_table->memo) facts.files.push_back({the_table->memo->fd, the_table->memo->path});
  notes_table_records(the_table->fd, table_file.c_str(), dbf_record_count(the_table),
                      dbf_header_length(the_table), dbf_record_length(the_table), options.hints);
  int pairs = (argc - 2) / 2, created = 0;
  if (mode == run_mode::REBUILD) {
    for (int i = 2; i < argc; ++i) {
      const char* index_name = argv[i];
      facts.index_name = index_name;
      std::string key = replacing.stored_key(index_name);
      out.text("creating index file:%s, key=%s\n", index_name, key.c_str());
      add_replacement(the_table, replacing, index_name, key.c_str(), options);
      ++created;
      dbf_goto(the_table, 1, 0);
    }
  }
  if (mode == run_mode::REBUILD) pairs = 0;
  for (int i = 0; i < pairs; ++i) {
    const char* index_name = argv[2 + 2 * i];
    const char* key = argv[3 + 2 * i];
    out.text("creating index file:%s, key=%s\n", index_name, key);
    facts.index_name = index_name;
    if (mode == run_mode::REPLACE) {
      add_replacement(the_table, replacing, index_name, key, options);
    } else if (plat_exists(index_name) ||
               !add_index(the_table, index_name, key, options.hints, options.after_create)) {
      out.text("  %s index already exists. Cannot create.\n", index_name);
      notes_exists(argv[1], index_name, options.hints);
      continue;
    }
    ++created;
    dbf_goto(the_table, 1, 0);
  }
  facts.index_name = nullptr;
  facts.building = true;
  if (options.built_in_bulk) *options.built_in_bulk = false;
  out.begin_count(dbf_record_count(the_table));
  bool built = false;
  if (options.key_passes && options.bulk)
    built = build_in_bulk(the_table, out, options);
  if (!built && options.key_passes) {
    dbf_goto(the_table, 1, 0);
    built = build_by_key_passes(the_table, out);
  }
  if (!built) {
    dbf_goto(the_table, 1, 0);
    build_record_by_record(the_table, out);
  }
  // Said after the last line of standard output, which a terminal shares.
  struct cut_keys {
    std::string index;
    uint32_t count;
    uint16_t longest, key_len;
  };
  std::vector<cut_keys> cuts;
  for (index_handle* index : open_indexes(the_table)) {
    uint16_t longest = 0;
    if (uint32_t count = ndx_keys_cut(index, &longest))
      cuts.push_back({index->name, count, longest, index->header.key_len});
  }
  out.show("writing the index files");
  table_handle* t = the_table;
  the_table = nullptr;
  dbf_close(t);
  if (mode != run_mode::ORDINARY) replacing.commit();
  notes_complete();
  out.finish(created);
  for (const cut_keys& c : cuts)
    notes_keys_cut(c.index.c_str(), c.count, c.longest, c.key_len, options.hints);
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

// The report of e, where standard output or (once it is closed) the hints
// go, then the hint and the list of incomplete files.
void report(const db_error& e, run_output& out, const mkindex_options& options) {
  if (FILE* to = out.report_stream()) error_report(e, to);
  notes_after_error(e, facts, the_table, options.hints);
  close_after_error();
}

}  // namespace

int mkindex_run(int argc, char** argv, FILE* out, const mkindex_options& options) {
  // A leading -q or --quiet leaves the running count out; the rest of the
  // arguments are read as without it (argv[0] is not read).
  bool quiet = argc >= 2 && (std::strcmp(argv[1], "-q") == 0 || std::strcmp(argv[1], "--quiet") == 0);
  if (quiet) {
    --argc;
    ++argv;
  }
  run_output output(out, options.hints, quiet);
  int status = 1;
  // Outlives the table: its temporaries are removed after the table's close
  // has given back the descriptors its slots held.
  replace_set replacing;
  const bool replacing_run = run_mode_of(argc, argv) != run_mode::ORDINARY;
  auto report_error = [&](const db_error& e) {
    report(e, output, options);
    if (replacing_run) replacing.notes_after_error(e, argc > 2 ? argv[2] : "", options.hints);
  };
  try {
    status = run(argc, argv, output, options, replacing);
  } catch (const db_error& e) {
    report_error(e);
  } catch (const std::bad_alloc&) {
    // The standard library's memory ran out where no library code was
    // running (the library raises 0x1008 itself): the same report.
    report_error(db_error(ERR_NO_MEMORY, nullptr, 0));
  }
  release_program_state();
  return status;
}
