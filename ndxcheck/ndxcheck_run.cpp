#include "ndxcheck/ndxcheck_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "ndx/ndx.h"
#include "ndxcheck/index_file.h"
#include "ndxcheck/json_text.h"
#include "ndxcheck/ndxcheck_core.h"
#include "table/dbf.h"
#include "workarea/workarea.h"

#ifndef NDXCHECK_VERSION
// Used only when the build does not define the macro; --version then prints "ndxcheck unknown".
#define NDXCHECK_VERSION "unknown"
#endif

namespace {

const char USAGE[] =
    "usage: ndxcheck [--strict] [--json] TABLE INDEX...\n"
    "       ndxcheck [--strict] [--json] --header INDEX...\n"
    "       ndxcheck [--strict] --dump INDEX\n"
    "       ndxcheck [--strict] --tree INDEX\n"
    "       ndxcheck --help | --version\n";

const char HELP[] =
    "\n"
    "Checks each index file INDEX against the table TABLE.dbf (\".dbf\" is appended)\n"
    "and writes nothing: the header, the tree's blocks, the key order, the\n"
    "separators, and that every record of the table is listed once under the key\n"
    "its expression gives now. One line per index, then a line per note:\n"
    "  INDEX: ok, N entries\n"
    "  INDEX: <first fault>[, block B][, record R]\n"
    "  INDEX: note: <what>[, block B][, record R][ (first of N)]\n"
    "A note is something the index engine reads and keeps but mkindex never\n"
    "writes (equal keys out of record order, blocks no path reaches, keys per\n"
    "block or a group length of another program, unused text after the key).\n"
    "--strict   every note is a fault\n"
    "--json     one JSON object per index instead of the lines, for scripts\n"
    "--header   the header of each INDEX alone, without reading the entries\n"
    "--dump     the header and the entries (key, record number) in index order\n"
    "--tree     the header and every block of the tree from the root down\n"
    "Exit status: 0 every index sound (notes allowed), 1 a fault, 2 wrong\n"
    "arguments or a file that cannot be read.\n";

enum class run_mode { CHECK, HEADER, DUMP, TREE };

struct run_options {
  run_mode mode = run_mode::CHECK;
  bool strict = false;
  bool json = false;
};

int usage_error(FILE* err, const std::string& what) {
  std::fprintf(err, "ndxcheck: %s\n%s", what.c_str(), USAGE);
  return NDXCHECK_TROUBLE;
}

// The error's text, and its message where it adds to the name.
std::string error_detail(const db_error& e, const std::string& name) {
  std::string text = error_text(e.code());
  if (e.has_message() && name != e.message()) text += std::string(" (") + e.message() + ")";
  return text;
}

// A name as a shell reads it back: as it is when it holds only characters
// no shell treats specially, else in single quotes.
std::string shell_word(const std::string& name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("._/+-:,@%", c) != nullptr;
  });
  if (plain) return name;
  std::string s = "'";
  for (char c : name) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// One line on a terminal's standard error, rewritten in place, at most five
// times a second; erased before anything else is written. Nothing at all
// when standard error is not a terminal.
class progress_line {
 public:
  explicit progress_line(FILE* err) : err_(err), on_(isatty(fileno(err)) != 0) {}
  ~progress_line() { clear(); }
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // force: shown whatever the time (a new index or phase).
  void show(const std::string& text, bool force) {
    if (!on_) return;
    clock::time_point now = clock::now();
    if (!force && now < next_) return;
    next_ = now + std::chrono::milliseconds(200);
    std::string line = "\r" + text;
    if (text.size() < shown_) line += std::string(shown_ - text.size(), ' ') + "\r" + text;
    std::fputs(line.c_str(), err_);
    std::fflush(err_);
    shown_ = text.size();
  }
  void clear() {
    if (!on_ || shown_ == 0) return;
    std::fprintf(err_, "\r%s\r", std::string(shown_, ' ').c_str());
    std::fflush(err_);
    shown_ = 0;
  }

 private:
  using clock = std::chrono::steady_clock;
  FILE* err_;
  bool on_;
  size_t shown_ = 0;
  clock::time_point next_ = clock::now();
};

// What a run writes: the lines (or JSON objects) on out, messages for a
// person on err, with the progress line erased before either.
class reporter {
 public:
  reporter(const run_options& options, FILE* out, FILE* err)
      : options_(options), out_(out), err_(err), progress_(err) {}

  progress_line& progress() { return progress_; }

  void message(const std::string& name, const std::string& text) {
    progress_.clear();
    std::fprintf(err_, "ndxcheck: %s: %s\n", name.c_str(), text.c_str());
  }

  // An index that could not be checked: the message, and for scripts an
  // object that says why.
  void unchecked(const std::string& index, const std::string& table, const std::string& about,
                 const std::string& text, bool say = true) {
    if (say) message(about, text);
    if (!options_.json) return;
    json_object o;
    o.text("index", index);
    if (!table.empty()) o.text("table", table);
    o.text("error", about == index ? text : about + ": " + text);
    line(o.str());
  }

  void result(const std::string& index, const std::string& table, const ndx_check_result& r,
              const std::string& header_json = "") {
    if (!options_.json) {
      line(ndxcheck_line(index, r));
      for (const auto& n : ndxcheck_note_lines(index, r)) line(n);
    } else {
      json_object o;
      o.text("index", index);
      if (!table.empty()) o.text("table", table);
      if (!header_json.empty()) o.raw("header", header_json);
      o.boolean("sound", r.sound);
      if (options_.mode != run_mode::HEADER) o.number("entries", r.entries);
      if (!r.sound) o.raw("fault", place(r.fault, nullptr));
      std::string notes = "[";
      for (const ndx_note& n : r.notes) {
        if (notes.size() > 1) notes += ',';
        notes += place(n.first, &n.count);
      }
      o.raw("notes", notes + "]");
      line(o.str());
    }
    if (!r.sound) faulty_.push_back(index);
  }

  void line(const std::string& text) {
    progress_.clear();
    std::fprintf(out_, "%s\n", text.c_str());
  }

  // After the results: how to build the faulty indexes anew.
  void hint(const std::string& table) {
    if (faulty_.empty()) return;
    progress_.clear();
    std::string names;
    for (const auto& f : faulty_) names += " " + shell_word(f);
    std::string t = table.empty() ? "TABLE" : shell_word(table);
    std::fprintf(err_,
                 "ndxcheck: to build a faulty index anew from the key stored in it: "
                 "mkindex --rebuild %s%s\n"
                 "ndxcheck: or with a key of your own: mkindex --replace %s %s KEY\n",
                 t.c_str(), names.c_str(), t.c_str(), shell_word(faulty_.front()).c_str());
  }

 private:
  const run_options& options_;
  FILE* out_;
  FILE* err_;
  progress_line progress_;
  std::vector<std::string> faulty_;

  static std::string place(const ndx_fault& f, const uint64_t* count) {
    json_object o;
    o.text("text", f.text);
    if (f.block >= 0) o.number("block", f.block);
    if (f.record >= 0) o.number("record", f.record);
    if (count) o.number("count", int64_t(*count));
    return o.str();
  }
};

// Opens an index for reading; false after the message when it cannot be.
bool open_index(index_file& file, const std::string& name, const std::string& table,
                reporter& report) {
  if (file.open(name)) return true;
  report.unchecked(name, table, name, error_text(error_code(errno)));
  return false;
}

ndx_check_options check_options(const run_options& options) {
  ndx_check_options o;
  o.strict = options.strict;
  return o;
}

// The index's header, as a line for a person or a JSON object.
std::string header_text(const ndx_header_info& h) {
  std::string kind = h.numeric == 0   ? "character"
                     : h.numeric == 1 ? "numeric"
                                      : "numeric flag " + std::to_string(h.numeric);
  return "key " + ndxcheck_quoted(h.expr) + (h.terminated ? "" : " (not terminated)") + ", " +
         kind + " keys of length " + std::to_string(h.key_len) + ", " +
         std::to_string(h.keys_per_block) + " keys per block, group length " +
         std::to_string(h.group_len) + ", root block " + std::to_string(h.root) + ", " +
         std::to_string(h.next_free) + " blocks";
}

std::string header_json(const ndx_header_info& h) {
  json_object o;
  o.text("key", h.expr);
  o.boolean("terminated", h.terminated);
  o.text("type", h.numeric == 0 ? "character" : h.numeric == 1 ? "numeric" : "unknown");
  o.number("numeric", h.numeric);
  o.number("key_length", h.key_len);
  o.number("keys_per_block", h.keys_per_block);
  o.number("group_length", h.group_len);
  o.number("root", h.root);
  o.number("blocks", h.next_free);
  o.number("file_bytes", int64_t(h.file_size));
  return o.str();
}

int header(const std::vector<std::string>& names, const run_options& options, reporter& report) {
  int status = NDXCHECK_SOUND;
  for (const auto& name : names) {
    index_file file;
    if (!open_index(file, name, "", report)) {
      status = NDXCHECK_TROUBLE;
      continue;
    }
    ndx_header_info info;
    bool has_header = false;
    ndx_check_result r;
    std::optional<db_error> failure;
    run_guarded(
        [&] {
          r = with_memory_raised(
              [&] { return ndxcheck_header(file.source(), &info, &has_header, check_options(options)); });
        },
        failure);
    if (failure) {
      report.unchecked(name, "", name, error_detail(*failure, name));
      status = NDXCHECK_TROUBLE;
      continue;
    }
    if (options.json) {
      report.result(name, "", r, has_header ? header_json(info) : "");
    } else {
      if (has_header) report.line(name + ": " + header_text(info));
      // The header line says it all for a sound header; a fault or a note
      // gets its line.
      if (!r.sound || !r.notes.empty()) {
        if (r.sound) {
          for (const auto& n : ndxcheck_note_lines(name, r)) report.line(n);
        } else {
          report.result(name, "", r);
        }
      }
    }
    if (!r.sound) status = std::max(status, NDXCHECK_FAULT);
  }
  report.hint("");
  return status;
}

int show(const std::string& name, const run_options& options, FILE* out, reporter& report) {
  index_file file;
  if (!open_index(file, name, "", report)) return NDXCHECK_TROUBLE;
  ndx_check_result r;
  std::optional<db_error> failure;
  run_guarded(
      [&] {
        r = with_memory_raised([&] {
          return options.mode == run_mode::DUMP
                     ? ndxcheck_dump(file.source(), out, check_options(options))
                     : ndxcheck_tree(file.source(), out, check_options(options));
        });
      },
      failure);
  if (failure) {
    report.unchecked(name, "", name, error_detail(*failure, name));
    return NDXCHECK_TROUBLE;
  }
  // The entries were the lines; the result line is only for a fault.
  if (r.sound) {
    for (const auto& n : ndxcheck_note_lines(name, r)) report.line(n);
    return NDXCHECK_SOUND;
  }
  report.result(name, "", r);
  report.hint("");
  return NDXCHECK_FAULT;
}

int check(const std::vector<std::string>& names, const std::string& table_name,
          const run_options& options, reporter& report) {
  // The table as mkindex finds it: the name with ".dbf" appended, looked up
  // ignoring case.
  std::string table_file = table_name + ".dbf";
  // The table's trouble, said once; for scripts, an object per index.
  auto none_checked = [&](const std::string& text) {
    report.message(table_file, text);
    for (const auto& name : names) report.unchecked(name, table_file, table_file, text, false);
    return NDXCHECK_TROUBLE;
  };
  if (!plat_exists(table_file.c_str())) return none_checked("no such table");
  table_handle* table = nullptr;
  std::optional<db_error> failure;
  // Opened for reading only: a table this user may not write is checked
  // all the same, and nothing can go back to it.
  if (!run_guarded([&] { table = dbf_open_read(table_file.c_str(), 0); }, failure))
    return none_checked(error_detail(*failure, table_file));
  int status = NDXCHECK_SOUND;
  // A header that counts records the file does not hold: every index would
  // seem to lack them, or the pass would stop at the first; the table is
  // what must be mended.
  uint32_t counted = dbf_record_count(table);
  uint64_t held = ndxcheck_records_held(table);
  bool table_short = counted > held;
  if (table_short) {
    std::string text = "table cut short: its header counts " + std::to_string(counted) +
                       " records, the file holds " + std::to_string(held) +
                       "; no index was checked against it";
    status = none_checked(text);
  }
  for (size_t i = 0; i < names.size() && !table_short; ++i) {
    const std::string& name = names[i];
    std::string which = "ndxcheck: " + name + " (" + std::to_string(i + 1) + " of " +
                        std::to_string(names.size()) + ")";
    report.progress().show(which, true);
    index_file file;
    if (!open_index(file, name, table_file, report)) {
      status = NDXCHECK_TROUBLE;
      continue;
    }
    ndx_check_options o = check_options(options);
    const char* last_phase = nullptr;
    o.progress = [&](const char* phase, uint64_t done, uint64_t total) {
      std::string text = which + ": " + phase + ", " + std::to_string(done);
      if (total > 0)
        text += " of " + std::to_string(total) + " (" + std::to_string(done * 100 / total) + "%)";
      report.progress().show(text, phase != last_phase);
      last_phase = phase;
    };
    ndx_check_result result;
    failure.reset();
    run_guarded(
        [&] { result = with_memory_raised([&] { return ndxcheck_index(file.source(), table, o); }); },
        failure);
    if (failure) {
      // A record the table cannot give is the table's trouble, not a fault
      // of the index.
      const char* m = failure->has_message() ? failure->message() : "";
      size_t prefix = std::strlen(NDXCHECK_TABLE_RECORD);
      if (std::strncmp(m, NDXCHECK_TABLE_RECORD, prefix) == 0) {
        report.unchecked(name, table_file, table_file,
                         std::string(error_text(failure->code())) + " at record " +
                             (m + prefix) + "; " + name + " was not checked");
      } else {
        report.unchecked(name, table_file, name, error_detail(*failure, name));
      }
      status = NDXCHECK_TROUBLE;
      continue;
    }
    report.result(name, table_file, result);
    if (!result.sound) status = std::max(status, NDXCHECK_FAULT);
  }
  // Nothing was handed out for writing, so the close writes nothing.
  failure.reset();
  if (!run_guarded([&] { dbf_close(table); }, failure)) {
    report.message(table_file, error_detail(*failure, table_file));
    status = NDXCHECK_TROUBLE;
  }
  report.hint(table_name);
  return status;
}

int run(int argc, char** argv, FILE* out, FILE* err) {
  if (argc < 2) return usage_error(err, "a table and an index, or an option, expected");
  run_options options;
  int at = 1;
  for (; at < argc; ++at) {
    std::string a = argv[at];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--help") {
      std::fprintf(out, "%s%s", USAGE, HELP);
      return NDXCHECK_SOUND;
    }
    if (a == "--version") {
      std::fprintf(out, "ndxcheck %s\n", NDXCHECK_VERSION);
      return NDXCHECK_SOUND;
    }
    run_mode mode = run_mode::CHECK;
    if (a == "--strict") {
      options.strict = true;
      continue;
    } else if (a == "--json") {
      options.json = true;
      continue;
    } else if (a == "--header") {
      mode = run_mode::HEADER;
    } else if (a == "--dump") {
      mode = run_mode::DUMP;
    } else if (a == "--tree") {
      mode = run_mode::TREE;
    } else {
      return usage_error(err, "unknown option " + a);
    }
    if (options.mode != run_mode::CHECK) return usage_error(err, "one of --header, --dump and --tree");
    options.mode = mode;
  }
  std::vector<std::string> names(argv + at, argv + argc);
  reporter report(options, out, err);
  switch (options.mode) {
    case run_mode::HEADER:
      if (names.empty()) return usage_error(err, "--header takes index files");
      return header(names, options, report);
    case run_mode::DUMP:
    case run_mode::TREE: {
      const char* option = options.mode == run_mode::DUMP ? "--dump" : "--tree";
      if (names.size() != 1) return usage_error(err, std::string(option) + " takes one index file");
      if (options.json) return usage_error(err, std::string(option) + " has no JSON form");
      return show(names[0], options, out, report);
    }
    case run_mode::CHECK:
      break;
  }
  if (names.empty()) return usage_error(err, "a table and an index, or an option, expected");
  if (names.size() < 2) return usage_error(err, "an index file expected after the table");
  std::string table = names[0];
  names.erase(names.begin());
  return check(names, table, options, report);
}

}  // namespace

int ndxcheck_run(int argc, char** argv, FILE* out, FILE* err) {
  workarea_install_hooks();
  int status = NDXCHECK_TROUBLE;
  try {
    status = run(argc, argv, out, err);
  } catch (const db_error& e) {
    std::fprintf(err, "ndxcheck: %s\n", error_detail(e, "").c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "ndxcheck: %s\n", error_text(ERR_NO_MEMORY));
  }
  // What the engine keeps between evaluations, and the shared page pool.
  expr_shutdown();
  ndx_pool_free();
  return status;
}
