/*
 * Turns a command line into index checks or listings and folds the outcomes into one exit status.
 * ndxcheck_run prepares the engine and calls run, which answers help and version itself and passes
 * the rest to show, for a single index, or check, for a table with its indexes. Results go to out
 * and complaints to err. In check one table handle serves the whole list, and a db_error is caught
 * per index, so one that cannot be read does not stop those after it.
 */
#include "ndxcheck/ndxcheck_run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "ndx/ndx.h"
#include "ndxcheck/index_file.h"
#include "ndxcheck/ndxcheck_core.h"
#include "table/dbf.h"
#include "workarea/workarea.h"

#ifndef NDXCHECK_VERSION
// Used only when the build does not define the macro; --version then prints "ndxcheck unknown".
#define NDXCHECK_VERSION "unknown"
#endif

namespace {

const char USAGE[] =
    "usage: ndxcheck TABLE INDEX...\n"
    "       ndxcheck --dump INDEX\n"
    "       ndxcheck --tree INDEX\n"
    "       ndxcheck --help | --version\n";

// Printed straight after USAGE by --help alone, hence the leading newline; a usage error shows
// USAGE without it.
const char HELP[] =
    "\n"
    "Checks each index file INDEX against the table TABLE.dbf (\".dbf\" is appended)\n"
    "and writes nothing: the header, the tree's blocks, the key order (equal keys in\n"
    "record order), the separators, and that every record of the table is listed\n"
    "once under the key its expression gives now. One line per index:\n"
    "  INDEX: ok, N entries\n"
    "  INDEX: <first fault>[, block B][, record R]\n"
    "--dump prints the header and the entries (key, record number) in index order;\n"
    "--tree prints the header and every block of the tree from the root down.\n"
    "Exit status: 0 every index sound, 1 a fault, 2 wrong arguments or a file that\n"
    "cannot be read.\n";

int usage_error(FILE* err, const char* what) {
  std::fprintf(err, "ndxcheck: %s\n%s", what, USAGE);
  return NDXCHECK_TROUBLE;
}

void report(FILE* err, const std::string& name, const db_error& e) {
  std::fprintf(err, "ndxcheck: %s: %s", name.c_str(), error_text(e.code()));
  if (e.has_message()) std::fprintf(err, " (%s)", e.message());
  std::fprintf(err, "\n");
}

// Opens an index for reading; false after the message when it cannot be.
bool open_index(index_file& file, const std::string& name, FILE* err) {
  if (file.open(name)) return true;
  // errno still belongs to the failed open here, so no call that could change it may come between.
  std::fprintf(err, "ndxcheck: %s: %s\n", name.c_str(), std::strerror(errno));
  return false;
}

int show(const std::string& option, const std::string& name, FILE* out, FILE* err) {
  index_file file;
  if (!open_index(file, name, err)) return NDXCHECK_TROUBLE;
  ndx_check_result result;
  std::optional<db_error> failure;
  run_guarded(
      [&] {
        result = with_memory_raised([&] {
          return option == "--dump" ? ndxcheck_dump(file.source(), out)
                                    : ndxcheck_tree(file.source(), out);
        });
      },
      failure);
  // A failure means the listing could not be completed, which is status 2; a fault found in the
  // index is an ordinary result and gives 1 below.
  if (failure) {
    report(err, name, *failure);
    return NDXCHECK_TROUBLE;
  }
  if (result.sound) return NDXCHECK_SOUND;
  std::fprintf(out, "%s\n", ndxcheck_line(name, result).c_str());
  return NDXCHECK_FAULT;
}

int check(int count, char** names, const char* table_name, FILE* out, FILE* err) {
  // The table as mkindex finds it: the name with ".dbf" appended, looked up
  // ignoring case.
  std::string table_file = std::string(table_name) + ".dbf";
  if (!plat_exists(table_file.c_str())) {
    std::fprintf(err, "ndxcheck: %s: no such table\n", table_file.c_str());
    return NDXCHECK_TROUBLE;
  }
  // Stays null if the open fails. dbf_open releases everything itself then, so that path returns
  // without a close; once it succeeds, the loop must reach dbf_close and so uses continue, not
  // return.
  table_handle* table = nullptr;
  std::optional<db_error> failure;
  if (!run_guarded([&] { table = dbf_open(table_file.c_str(), 0); }, failure)) {
    report(err, table_file, *failure);
    return NDXCHECK_TROUBLE;
  }
  int status = NDXCHECK_SOUND;
  for (int i = 0; i < count; ++i) {
    std::string name = names[i];
    index_file file;
    if (!open_index(file, name, err)) {
      status = NDXCHECK_TROUBLE;
      continue;
    }
    ndx_check_result result;
    // The optional outlives each pass: without the reset, one index's failure would be reported
    // again for the next.
    failure.reset();
    run_guarded(
        [&] { result = with_memory_raised([&] { return ndxcheck_index(file.source(), table); }); },
        failure);
    if (failure) {
      report(err, name, *failure);
      status = NDXCHECK_TROUBLE;
      continue;
    }
    std::fprintf(out, "%s\n", ndxcheck_line(name, result).c_str());
    // Keeps the worst status: after an unreadable index (2), a faulty one gives max(2, 1) = 2,
    // while a later sound one changes nothing.
    if (!result.sound) status = std::max(status, NDXCHECK_FAULT);
  }
  // Nothing was handed out for writing, so the close writes nothing.
  failure.reset();
  // dbf_close frees the handle even when it raises, so it must not be retried; a failure here
  // gives 2 even if the indexes were sound.
  if (!run_guarded([&] { dbf_close(table); }, failure)) {
    report(err, table_file, *failure);
    status = NDXCHECK_TROUBLE;
  }
  return status;
}

int run(int argc, char** argv, FILE* out, FILE* err) {
  if (argc < 2) return usage_error(err, "a table and an index, or an option, expected");
  std::string first = argv[1];
  if (first == "--help") {
    std::fprintf(out, "%s%s", USAGE, HELP);
    return NDXCHECK_SOUND;
  }
  if (first == "--version") {
    std::fprintf(out, "ndxcheck %s\n", NDXCHECK_VERSION);
    return NDXCHECK_SOUND;
  }
  if (first == "--dump" || first == "--tree") {
    if (argc != 3) return usage_error(err, (first + " takes one index file").c_str());
    return show(first, argv[2], out, err);
  }
  // A lone "-" is not an option and is taken as a table name. This test precedes the count test,
  // so a mistyped option without further arguments is named as unknown.
  if (first.size() > 1 && first[0] == '-')
    return usage_error(err, ("unknown option " + first).c_str());
  if (argc < 3) return usage_error(err, "an index file expected after the table");
  // For "ndxcheck T A B" argc is 4, so count is 2 and names starts at A.
  return check(argc - 2, argv + 2, argv[1], out, err);
}

}  // namespace

int ndxcheck_run(int argc, char** argv, FILE* out, FILE* err) {
  // Must come before any table is opened: opening a memo file and closing a table both consult
  // these hooks.
  workarea_install_hooks();
  // Both handlers below only print, so this starting value is what they return.
  int status = NDXCHECK_TROUBLE;
  try {
    status = run(argc, argv, out, err);
  } catch (const db_error& e) {
    report(err, "ndxcheck", e);
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "ndxcheck: %s\n", error_text(ERR_NO_MEMORY));
  }
  // What the engine keeps between evaluations, and the shared page pool.
  expr_shutdown();
  ndx_pool_free();
  return status;
}
