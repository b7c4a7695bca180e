#include "indexer/table_notes.h"

#include <cstring>
#include <string>

#include "dbcore/ascii.h"
#include "dbcore/platform.h"
#include "indexer/run_notes.h"
#include "table/dbf.h"
#include "table/dbf_format.h"

namespace {

// The kind of table a version byte marks, where the byte is known to mark
// one in the xBase family; null for any other byte.
const char* table_kind(uint8_t version) {
  switch (version) {
    case 0x02:
    case 0xFB:
      return "a FoxBASE table";
    case 0x04:
      return "a dBASE 7 table";
    case 0x8C:
      return "a dBASE 7 table with a memo file";
    case 0x7B:
    case 0x8B:
      return "a dBASE IV table with a memo file";
    case 0x30:
    case 0x31:
    case 0x32:
      return "a Visual FoxPro table";
    case 0xF5:
      return "a FoxPro 2 table with a memo file";
    default:
      return nullptr;
  }
}

constexpr const char READ_TABLES[] = "mkindex reads dBASE III tables (version byte 0x03, or 0x83 "
                                     "with a memo file)";

struct file_start {
  bool opened = false;
  int64_t size = -1;
  uint8_t bytes[DBF_FIRST_READ] = {};
  long got = 0;
};

file_start read_start(const char* path) {
  file_start s;
  int fd = plat_open_read(path);
  if (fd < 0) return s;
  s.opened = true;
  s.size = plat_file_size(fd);
  s.got = plat_read(fd, s.bytes, sizeof s.bytes);
  plat_close(fd);
  return s;
}

}  // namespace

void notes_table_refused(const db_error& e, const char* table_file, FILE* hints) {
  if (!hints) return;
  if (e.code() != ERR_NOT_DBF && e.code() != ERR_EOF && e.code() != ERR_DBF_UNTERMINATED) return;
  file_start s = read_start(table_file);
  if (!s.opened || s.size < 0) return;
  long long size = s.size;
  if (size == 0) {
    std::fprintf(hints, "mkindex: %s is empty (0 bytes), not a table; %s\n", table_file,
                 READ_TABLES);
    return;
  }
  uint8_t version = s.bytes[DBF_VERSION];
  if (e.code() == ERR_NOT_DBF && (version & 0x7F) != 3) {
    if (const char* kind = table_kind(version)) {
      std::fprintf(hints,
                   "mkindex: %s begins with the version byte 0x%02X, which marks %s; %s: save it "
                   "as a dBASE III table in the program that wrote it\n",
                   table_file, unsigned(version), kind, READ_TABLES);
    } else {
      std::fprintf(hints,
                   "mkindex: %s (%lld bytes) is not a table: it begins with the byte 0x%02X, "
                   "which is no version byte of a dBASE table; %s\n",
                   table_file, size, unsigned(version), READ_TABLES);
    }
    return;
  }
  if (e.code() == ERR_EOF) {
    if (size < DBF_FIRST_READ) {
      std::fprintf(hints,
                   "mkindex: %s holds %lld bytes, too few to be a table (its header alone takes "
                   "at least %d)\n",
                   table_file, size, DBF_FIRST_READ);
    } else {
      unsigned header = unsigned(s.bytes[DBF_HEADER_LENGTH]) |
                        unsigned(s.bytes[DBF_HEADER_LENGTH + 1]) << 8;
      std::fprintf(hints,
                   "mkindex: %s holds %lld bytes, fewer than the %u bytes its header gives: it is "
                   "cut short, or not a table\n",
                   table_file, size, header);
    }
    return;
  }
  if (e.code() == ERR_DBF_UNTERMINATED)
    std::fprintf(hints,
                 "mkindex: %s (%lld bytes) has no end mark after its field list: it is damaged, "
                 "or not a table\n",
                 table_file, size);
}

void notes_table_records(const table_handle* table, const char* table_file, FILE* hints) {
  if (!hints || dbf_record_length(table) == 0) return;
  int64_t records = dbf_records_held(table);
  if (records < 0) return;
  uint64_t held = uint64_t(records);
  uint32_t count = dbf_record_count(table);
  if (held >= count) return;
  std::fprintf(hints,
               "mkindex: the header of %s counts %u records, but the file holds %llu: the run "
               "will stop with \"End of file encountered\" at record %llu\n",
               table_file, unsigned(count), static_cast<unsigned long long>(held),
               static_cast<unsigned long long>(held + 1));
}

void notes_table_named_with_extension(int argc, char** argv, FILE* hints) {
  if (!hints || argc < 2) return;
  std::string table = argv[1];
  if (table.size() < 4 || !ascii::iequal(table.c_str() + table.size() - 4, ".dbf")) return;
  table.resize(table.size() - 4);
  std::string command = "mkindex " + notes_shell_word(table.c_str());
  for (int i = 2; i < argc; ++i) command += " " + notes_shell_word(argv[i]);
  std::fprintf(hints,
               "mkindex: the table is named without .dbf, which mkindex appends itself: type %s\n",
               command.c_str());
}
