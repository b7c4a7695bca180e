#include "indexer/mkindex_run.h"

#include "indexer/build_strategies.h"
#include "indexer/progress.h"
#include "indexer/replace_run.h"
#include "indexer/run_notes.h"
#include "indexer/table_notes.h"

#include <cstring>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dbcore/ascii.h"
#include "dbcore/error.h"
#include "dbcore/phase_times.h"
#include "dbcore/platform.h"
#include "expr/mismatch.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "ndx/ndx.h"
#include "ndx/ndx_keys.h"
#include "table/dbf.h"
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
  index_handle* index = ndx_slot(table, slot);
  ndx_refuse_nan_keys(index);
  facts.files.push_back({ndx_fd(index), index_name});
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
  facts.files.push_back({dbf_fd(the_table), table_file});
  if (dbf_memo_fd(the_table) >= 0)
    facts.files.push_back({dbf_memo_fd(the_table), dbf_memo_path(the_table)});
  notes_table_records(the_table, table_file.c_str(), options.hints);
  int pairs = (argc - 2) / 2, created = 0;
  if (mode == run_mode::REBUILD) {
    for (int i = 2; i < argc; ++i) {
      const char* index_name = argv[i];
      facts.index_name = index_name;
      std::string key = replacing.stored_key(index_name);
      out.text("creating index file:%s, key=%s\n", index_name, key.c_str());
      add_replacement(the_table, replacing, index_name, key.c_str(), options);
      ++created;
      dbf_goto(the_table, 1, dbf_move::RECORD);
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
    dbf_goto(the_table, 1, dbf_move::RECORD);
  }
  facts.index_name = nullptr;
  facts.building = true;
  out.begin_count(dbf_record_count(the_table));
  build_indexes(the_table, out, options);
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
      cuts.push_back({ndx_name(index), count, longest, ndx_key_len(index)});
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

// With MKINDEX_PHASES set and not empty, one line on the hints says how
// long each phase of the run's builds took, for the benchmark; standard
// output keeps its texts.
void show_phases(FILE* hints) {
  const char* asked = plat_getenv("MKINDEX_PHASES");
  if (!hints || !asked || !*asked) return;
  std::fprintf(hints, "mkindex: phases:");
  for (int p = 0; p < BUILD_PHASES; ++p)
    std::fprintf(hints, "%s %s %.2f s", p ? "," : "", build_phase_name(build_phase(p)),
                 build_phase_seconds(build_phase(p)));
  std::fprintf(hints, ", workers %d\n", build_phase_workers());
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
  build_phase_reset();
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
  show_phases(options.hints);
  return status;
}
