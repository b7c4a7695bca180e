// instcheck: the installation verifier.
//
//   instcheck mask
//
// Reads the manifest updver.dat of the current folder, verifies the files of
// every group whose bit is set in mask (groups.h) for presence, size and date,
// and writes "yes" into updver.res only when every check passed. Everything is
// printed on standard output. Exit status: 0 only when "yes" was written; 1
// after a failed check and for every fatal condition (no or malformed
// manifest, no argument, result file not writable).
//
// main is the outermost point; this program shares no code with mkindex.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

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

// The open error as the installation procedure knows it, then why, when the
// name is there: what stands at it (entry: the name as the folder spells it),
// or the host's reason.
void report_open_error(const char* name, const std::string& entry, const host_failure& failure) {
  std::printf("\n ** error opening %s **\n", name);
  switch (failure.why) {
    case host_failure::reason::absent:
      break;
    case host_failure::reason::not_regular:
      if (failure.kind == host_kind::symbolic_link) {
        std::printf(" ** %s is a symbolic link, which is not followed **\n", entry.c_str());
      } else {
        std::printf(" ** %s is %s, not a regular file **\n", entry.c_str(),
                    host_kind_text(failure.kind));
      }
      break;
    case host_failure::reason::host_error:
      std::printf(" ** %s: %s **\n", entry.c_str(), failure.error.c_str());
      break;
  }
}

// Reads updver.dat into table; on failure prints why and returns false.
bool read_manifest(manifest& table) {
  std::optional<std::string> entry = host_find_entry(MANIFEST_NAME);
  host_failure failure;
  std::FILE* f = entry ? host_open_regular(entry->c_str(), failure) : nullptr;
  if (!f) {
    report_open_error(MANIFEST_NAME, entry.value_or(MANIFEST_NAME), failure);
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
    std::printf("\n ** error reading %s **\n", MANIFEST_NAME);
    return false;
  }
  manifest_finish(reader);
  if (reader.refused) {
    std::printf("\n ** error in %s, record %zu: %s **\n", MANIFEST_NAME, reader.refused_record,
                reader.reason.c_str());
    return false;
  }
  table = reader.table;
  return true;
}

// The installed file name as find-first sees it, or nothing; when an entry of
// that name is no regular file, a warning says what it is (find-first with the
// normal-file attribute does not find it, so it counts as missing).
std::optional<host_file> find_installed(const std::string& name, const char* consequence) {
  std::optional<host_file> found = host_find_file(name.c_str());
  if (found) return found;
  if (std::optional<std::string> entry = host_find_entry(name.c_str())) {
    std::optional<host_kind> kind = host_kind_of(entry->c_str());
    if (kind && *kind != host_kind::regular)
      std::fprintf(stderr, "instcheck: warning: %s is %s, not a regular file: %s\n", entry->c_str(),
                   host_kind_text(*kind), consequence);
  }
  return std::nullopt;
}

// Checks one file; prints the first difference found and returns false.
bool check_file(const std::string& name, const manifest_record& rec) {
  std::optional<host_file> found = find_installed(name, "counted as missing");
  if (!found) {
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
      report_open_error(RESULT_NAME, target, failure);
      return false;
    case host_write_status::not_written:
      break;
  }
  std::printf("\n ** error writing %s **\n", RESULT_NAME);
  return false;
}

constexpr const char USAGE[] =
    "usage: instcheck MASK\n"
    "Verifies the installed files of the current folder against updver.dat and\n"
    "writes \"yes\" into updver.res only when every check passed. MASK is a decimal\n"
    "number whose bits select the groups: 1 Misc, 2 Complete Mutual Funds,\n"
    "4 Partial Mutual Funds, 8 Complete Stocks, 16 Partial Stocks, 32 Complete\n"
    "Bonds, 64 Partial Bonds (127: all).\n";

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
    return STATUS_PASSED;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("instcheck %s\n", INSTCHECK_VERSION);
    return STATUS_PASSED;
  }
  // The manifest is read first, so a missing one is reported even without an
  // argument.
  manifest table;
  if (!read_manifest(table)) return STATUS_FAILED;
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
