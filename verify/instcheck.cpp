// instcheck: the installation verifier.
//
//   instcheck mask
//   instcheck --list
//   instcheck --write-manifest mask [number | first-last ...]
//
// Reads the manifest updver.dat of the current folder, verifies the files of
// every group whose bit is set in mask (groups.h) for presence, size and date,
// and writes "yes" into updver.res only when every check passed. What the
// checks find is printed on standard output, warnings for a person on
// standard error. Exit status: 0 only when "yes" was written; 1 after a failed
// check and for every fatal condition (no or malformed manifest, no argument,
// result file not writable).
//
// --list prints the file numbers with their full names, and --write-manifest
// the manifest records of an installation known to be good; neither writes a
// file, and both exit with 0 unless their arguments or standard output fail.
//
// main is the outermost point; this program shares no code with mkindex.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "verify/file_names.h"
#include "verify/groups.h"
#include "verify/host.h"
#include "verify/manifest.h"

namespace {

constexpr const char* MANIFEST_NAME = "updver.dat";
constexpr const char* RESULT_NAME = "updver.res";
constexpr char RESULT_TEXT[] = "yes";  // written without a line end

constexpr int STATUS_PASSED = 0;
constexpr int STATUS_FAILED = 1;

// The open error as the installation procedure knows it, on report; then,
// when the name is there, why, for a person on standard error: what stands at
// it (entry: the name as the folder spells it), or the host's reason.
void report_open_error(std::FILE* report, const char* name, const std::string& entry,
                       const host_failure& failure) {
  std::fprintf(report, "\n ** error opening %s **\n", name);
  switch (failure.why) {
    case host_failure::reason::absent:
      break;
    case host_failure::reason::not_regular:
      if (failure.kind == host_kind::symbolic_link) {
        std::fprintf(stderr, "instcheck: %s is a symbolic link, which is not followed\n",
                     entry.c_str());
      } else {
        std::fprintf(stderr, "instcheck: %s is %s, not a regular file\n", entry.c_str(),
                     host_kind_text(failure.kind));
      }
      break;
    case host_failure::reason::host_error:
      std::fprintf(stderr, "instcheck: %s: %s\n", entry.c_str(), failure.error.c_str());
      break;
  }
}

// Reads updver.dat into table; on failure prints why on report and returns
// false.
bool read_manifest(manifest& table, std::FILE* report) {
  std::optional<std::string> entry = host_find_entry(MANIFEST_NAME);
  host_failure failure;
  std::FILE* f = entry ? host_open_regular(entry->c_str(), failure) : nullptr;
  if (!f) {
    report_open_error(report, MANIFEST_NAME, entry.value_or(MANIFEST_NAME), failure);
    return false;
  }
  manifest_reader reader;
  int c;
  while ((c = std::getc(f)) != EOF) {
    if (!manifest_feed(reader, static_cast<unsigned char>(c))) break;
  }
  bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  if (read_failed) {
    std::fprintf(report, "\n ** error reading %s **\n", MANIFEST_NAME);
    return false;
  }
  manifest_finish(reader);
  if (reader.refused) {
    std::fprintf(report, "\n ** error in %s, record %zu: %s **\n", MANIFEST_NAME,
                 reader.refused_record, reader.reason.c_str());
    return false;
  }
  table = reader.table;
  return true;
}

// An installed file as find-first with the normal-file attribute finds it.
// When it finds none but an entry of the name is there (a folder, a FIFO),
// other says what that is; the lookup never opens it, so it never blocks.
struct installed_lookup {
  std::optional<host_file> file;
  std::optional<host_kind> other;
};
installed_lookup look_up_installed(const std::string& name) {
  installed_lookup found{host_find_file(name.c_str()), std::nullopt};
  if (found.file) return found;
  if (std::optional<std::string> entry = host_find_entry(name.c_str())) {
    found.other = host_kind_of(entry->c_str());
    if (found.other == host_kind::regular) found.other.reset();  // made meanwhile
  }
  return found;
}

// Checks one file; prints the first difference found and returns false.
bool check_file(const std::string& name, const manifest_record& rec) {
  installed_lookup lookup = look_up_installed(name);
  const std::optional<host_file>& found = lookup.file;
  if (!found) {
    if (lookup.other)
      std::fprintf(stderr, "instcheck: warning: %s is %s, not a regular file: counted as missing\n",
                   name.c_str(), host_kind_text(*lookup.other));
    std::printf("** file missing:%s **\n", name.c_str());
    return false;
  }
  if (rec.size != 0 && found->size != int64_t(rec.size)) {
    std::printf("**  size:%s,%lld,%lld\n", name.c_str(), static_cast<long long>(found->size),
                static_cast<long long>(rec.size));
    return false;
  }
  if (rec.date != 0 && found->date != rec.date) {
    std::printf("**  date:%s,%u,%u\n", name.c_str(), unsigned(found->date), unsigned(rec.date));
    return false;
  }
  return true;
}

// Verifies the files of one group, stopping at its first failure.
bool verify_group(const group_entry& group, const manifest& table) {
  std::printf("\nVerifying the %s Files...\n", group.name);
  for (size_t i = 0; i < table.count; ++i) {
    const manifest_record& rec = table.records[i];
    if ((rec.groups & group.bit) == 0) continue;
    std::string name = names_full_name(rec.file_number);
    if (!check_file(name, rec)) {
      std::printf("*** Verification failed on %s *** \n", name.c_str());
      return false;
    }
  }
  std::printf("The %s files have been installed successfully\n", group.name);
  return true;
}

// Creates or replaces updver.res with "yes". An existing entry whose name
// matches ignoring case is the one replaced, as MS-DOS would; otherwise the
// file gets exactly the name updver.res. Only a regular file is written: a
// symbolic link at the name is not followed (its target outside the folder
// would be overwritten) and a FIFO would block, so both fail as a result that
// cannot be created. A write that fails leaves no result file behind, so a
// partial "ye" can never be read as an outcome.
bool write_result() {
  std::string target = host_find_entry(RESULT_NAME).value_or(RESULT_NAME);
  host_failure failure;
  switch (host_write_regular(target.c_str(), std::string_view(RESULT_TEXT, sizeof RESULT_TEXT - 1),
                             failure)) {
    case host_write_status::written:
      return true;
    case host_write_status::not_opened:
      report_open_error(stdout, RESULT_NAME, target, failure);
      return false;
    case host_write_status::not_written:
      break;
  }
  std::printf("\n ** error writing %s **\n", RESULT_NAME);
  return false;
}

constexpr const char USAGE[] =
    "usage: instcheck MASK\n"
    "       instcheck --list\n"
    "       instcheck --write-manifest MASK [NUMBER | FIRST-LAST ...]\n"
    "       instcheck --help | --version\n";
constexpr const char HELP[] =
    "Verifies the installed files of the current folder against updver.dat and\n"
    "writes \"yes\" into updver.res only when every check passed. MASK is a decimal\n"
    "number whose bits select the groups: 1 Misc, 2 Complete Mutual Funds,\n"
    "4 Partial Mutual Funds, 8 Complete Stocks, 16 Partial Stocks, 32 Complete\n"
    "Bonds, 64 Partial Bonds (127: all). It exits with 0 only when \"yes\" was\n"
    "written, with 1 otherwise.\n"
    "\n"
    "  --list            print the 61 file numbers and their full names, one a line\n"
    "                    (number, name, and when updver.dat reads cleanly, the mask\n"
    "                    of the groups whose records name it and their names), tab-\n"
    "                    separated; changes nothing\n"
    "  --write-manifest  print a manifest record (MASK, number, size, date) for each\n"
    "                    file present of the numbers given (all 61 when none), from\n"
    "                    an installation known to be good: MASK is 1 to 127, the\n"
    "                    groups the records belong to. For example:\n"
    "                    instcheck --write-manifest 1 0-11 > updver.dat\n"
    "Both exit with 0, or with 1 after a wrong argument; --write-manifest also\n"
    "with 1 when no file of those numbers is there.\n";

// ---- Listing the names and writing a manifest ----

// The manifest's groups of every file number: the masks of the records that
// name it, together.
std::array<uint16_t, FILE_NUMBER_COUNT> groups_by_number(const manifest& table) {
  std::array<uint16_t, FILE_NUMBER_COUNT> groups{};
  for (size_t i = 0; i < table.count; ++i)
    groups[table.records[i].file_number] |= table.records[i].groups;
  return groups;
}

// Whether everything printed reached standard output; says so when not.
int finish_output() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return STATUS_PASSED;
  std::fprintf(stderr, "instcheck: standard output could not be written\n");
  return STATUS_FAILED;
}

int usage_error(const char* what) {
  std::fprintf(stderr, "instcheck: %s\n%s(instcheck --help tells more)\n", what, USAGE);
  return STATUS_FAILED;
}

// instcheck --list: one line per file number, "number TAB full name", then,
// when updver.dat is there and reads cleanly, "TAB mask TAB group names" of
// the groups whose records name the file (mask 0 and "-" when none do). Reads
// nothing else and writes no file.
int list_names() {
  std::optional<std::array<uint16_t, FILE_NUMBER_COUNT>> groups;
  manifest table;
  if (!host_find_entry(MANIFEST_NAME)) {
    std::fprintf(stderr, "instcheck: note: there is no %s here: the groups are not listed\n",
                 MANIFEST_NAME);
  } else if (read_manifest(table, stderr)) {
    groups = groups_by_number(table);
  } else {
    std::fprintf(stderr, "instcheck: note: the groups are not listed\n");
  }
  for (int i = 0; i < FILE_NUMBER_COUNT; ++i) {
    std::printf("%d\t%s", i, names_full_name(i).c_str());
    if (groups) {
      uint16_t mask = (*groups)[size_t(i)];
      std::printf("\t%u\t%s", unsigned(mask), mask ? groups_names(mask).c_str() : "-");
    }
    std::printf("\n");
  }
  return finish_output();
}

// instcheck --write-manifest MASK [NUMBER | FIRST-LAST ...]: the manifest
// records of the installed files of those numbers, in number order, each of
// the groups MASK, with the size and date found. A file that is not there,
// or no regular file, gets no record; a note on standard error names it.
// Status 1, and nothing printed, when no file of those numbers is there.
int write_manifest(int argc, char** argv) {
  if (argc < 1) return usage_error("--write-manifest needs a MASK");
  std::optional<uint16_t> mask = groups_mask_strict(argv[0]);
  if (!mask) return usage_error("the MASK of --write-manifest must be a decimal number, 1 to 127");
  file_number_set numbers;
  for (int i = 1; i < argc; ++i) {
    if (!names_parse_numbers(argv[i], numbers)) {
      std::string what = std::string("\"") + argv[i] +
                         "\" is not a file number (0 to 60) or a range of them (12-22)";
      return usage_error(what.c_str());
    }
  }
  if (argc == 1) numbers.set();
  std::string records;
  for (int i = 0; i < FILE_NUMBER_COUNT; ++i) {
    if (!numbers.test(size_t(i))) continue;
    std::string name = names_full_name(i);
    installed_lookup lookup = look_up_installed(name);
    if (!lookup.file) {
      std::string why = lookup.other
                            ? std::string(host_kind_text(*lookup.other)) + ", not a regular file"
                            : std::string("not here");
      std::fprintf(stderr, "instcheck: note: file %d, %s, is %s: no record\n", i, name.c_str(),
                   why.c_str());
      continue;
    }
    manifest_record rec{*mask, uint16_t(i), uint32_t(lookup.file->size), lookup.file->date};
    if (lookup.file->size > int64_t(UINT32_MAX)) {
      rec.size = 0;
      std::fprintf(stderr,
                   "instcheck: note: file %d, %s, has %lld bytes, more than a record holds: "
                   "its size is written as 0 (not checked)\n",
                   i, name.c_str(), static_cast<long long>(lookup.file->size));
    } else if (rec.size == 0) {
      std::fprintf(stderr,
                   "instcheck: note: file %d, %s, is empty: its size, 0, reads as not checked\n", i,
                   name.c_str());
    }
    records += manifest_record_line(rec);
  }
  if (records.empty()) {
    std::fprintf(stderr, "instcheck: no file of those numbers is here: no record written\n");
    return STATUS_FAILED;
  }
  std::fputs(records.c_str(), stdout);
  return finish_output();
}

// Warnings for a person on standard error: a mask that is not what it was
// probably meant to be, and a selected group the manifest says nothing of.
// What is checked and written does not change.
void warn_about_mask(const char* text, uint16_t mask, const manifest& table) {
  if (!groups_mask_is_decimal(text))
    std::fprintf(stderr,
                 "instcheck: warning: the mask \"%s\" is not a decimal number; read as %u\n", text,
                 unsigned(mask));
  bool selects = false;
  for (const group_entry& group : GROUPS) {
    if ((mask & group.bit) == 0) continue;
    selects = true;
    bool listed = false;
    for (size_t i = 0; i < table.count && !listed; ++i)
      listed = (table.records[i].groups & group.bit) != 0;
    if (!listed)
      std::fprintf(stderr, "instcheck: warning: %s has no record for the %s files\n", MANIFEST_NAME,
                   group.name);
  }
  if (!selects)
    std::fprintf(stderr, "instcheck: warning: the mask %u selects no group: nothing is verified\n",
                 unsigned(mask));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes as on POSIX on standard output and error: a line ends in
  // "\n" alone (a console shows it as any line end).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(USAGE, stdout);
    std::fputs(HELP, stdout);
    return STATUS_PASSED;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("instcheck %s\n", INSTCHECK_VERSION);
    return STATUS_PASSED;
  }
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) return list_names();
  if (argc >= 2 && std::strcmp(argv[1], "--list") == 0)
    return usage_error("--list takes no argument");
  if (argc >= 2 && std::strcmp(argv[1], "--write-manifest") == 0)
    return write_manifest(argc - 2, argv + 2);
  // The manifest is read first, so a missing one is reported even without an
  // argument.
  manifest table;
  if (!read_manifest(table, stdout)) return STATUS_FAILED;
  if (argc < 2) {
    std::printf("no argument");
    return STATUS_FAILED;
  }
  uint16_t mask = groups_mask_from_text(argv[1]);
  warn_about_mask(argv[1], mask, table);
  bool failed = false;
  for (const group_entry& group : GROUPS) {
    if ((mask & group.bit) != 0 && !verify_group(group, table)) failed = true;
  }
  if (failed) return STATUS_FAILED;
  return write_result() ? STATUS_PASSED : STATUS_FAILED;
}
