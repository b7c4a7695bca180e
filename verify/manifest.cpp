#include "verify/manifest.h"

#include <cstdio>
#include <string>
#include <utility>

namespace {

constexpr unsigned char END_OF_TEXT = 0x1A;  // Ctrl-Z, the MS-DOS text end mark

struct field_rule {
  const char* name;
  uint32_t limit;
};
// The largest value each field takes. The file number's limit is the size of
// the file-name table, not its 16-bit width.
constexpr field_rule FIELD_RULES[MANIFEST_FIELDS] = {
    {"group mask", 65535},
    {"file number", 60},
    {"size", 4294967295u},
    {"date", 65535},
};

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void refuse(manifest_reader& r, std::string reason) {
  r.refused = true;
  r.stopped = true;
  r.refused_record = r.table.count + 1;
  r.reason = std::move(reason);
}

std::string describe_byte(unsigned char c) {
  char text[48];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(text, sizeof text, "'%c' is not part of an unsigned number", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X is not part of an unsigned number", c);
  }
  return text;
}

// Ends the number in progress; the record is stored when it was the fourth.
void end_number(manifest_reader& r) {
  r.in_number = false;
  r.fields[r.field] = uint32_t(r.value);
  if (++r.field < MANIFEST_FIELDS) return;
  manifest_record& rec = r.table.records[r.table.count++];
  rec.groups = uint16_t(r.fields[0]);
  rec.file_number = uint16_t(r.fields[1]);
  rec.size = r.fields[2];
  rec.date = uint16_t(r.fields[3]);
  r.field = 0;
}

}  // namespace

bool manifest_feed(manifest_reader& r, unsigned char c) {
  if (r.stopped) return false;
  if (c == END_OF_TEXT) {
    r.stopped = true;
    return false;
  }
  if (is_space(c)) {
    if (r.in_number) end_number(r);
    return true;
  }
  if (!r.in_number && r.field == 0 && r.table.count == MANIFEST_MAX_RECORDS) {
    // Checked before anything of a 259th record is taken, whatever it starts with.
    refuse(r, "more than 258 records");
    return false;
  }
  if (c < '0' || c > '9') {
    refuse(r, describe_byte(c));
    return false;
  }
  if (!r.in_number) {
    r.in_number = true;
    r.value = 0;
  }
  r.value = r.value * 10 + (c - '0');
  const field_rule& rule = FIELD_RULES[r.field];
  if (r.value > rule.limit) {
    // Stops at the first digit too many, so the value never grows further.
    refuse(r, r.field == 1 ? std::string("file number outside 0 to 60")
                           : std::string(rule.name) + " above " + std::to_string(rule.limit));
    return false;
  }
  return true;
}

void manifest_finish(manifest_reader& r) {
  if (r.refused) return;
  r.stopped = true;
  if (r.in_number) end_number(r);
  if (r.field != 0) {
    refuse(r, "cut short: " + std::to_string(r.field) + " of its 4 numbers before the end of " +
                  "the file");
  }
}

std::string manifest_record_line(const manifest_record& rec) {
  char line[64];
  std::snprintf(line, sizeof line, "%u %u %lu %u\n", unsigned(rec.groups),
                unsigned(rec.file_number), static_cast<unsigned long>(rec.size),
                unsigned(rec.date));
  return line;
}
