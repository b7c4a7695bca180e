/*
 * Writes a table in one forward pass: a header built from the field list, then fixed-width
 * records, then one end byte. Three draws from a seeded generator decide a whole record, so the
 * same count and seed give the same bytes. Records gather in a buffer, and a failed write stops
 * the loop but still reaches the close.
 */
#include "indexer/sample_table.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat soonest, so the top 31 are used.
    return uint32_t(s >> 33);
  }
};

constexpr const char* FIRST[] = {"Alpha", "Bravo",  "Cedar",  "Delta", "Ember", "Fjord",
                                 "Grove", "Harbor", "Indigo", "Juniper", "Kestrel", "Lumen"};
constexpr const char* SECOND[] = {"Growth", "Income", "Value", "Bond", "Equity", "Index",
                                  "Global", "Select", "Balanced", "Capital"};

void put_u16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

bool write_sample_table(const std::string& path, uint32_t records, uint32_t seed) {
  struct field {
    const char* name;
    char type;
    uint8_t length, decimals;
  } fields[] = {{"NAME", 'C', 20, 0}, {"CODE", 'C', 8, 0}, {"PRICE", 'N', 10, 2}, {"BORN", 'D', 8, 0}};
  constexpr int FIELDS = 4;
  constexpr uint32_t HEADER = 32 + 32 * FIELDS + 1;
  // Repeats the lengths in fields; changing one also moves the offsets 1, 21, 29 and 39 below.
  constexpr uint32_t RECORD = 1 + 20 + 8 + 10 + 8;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  uint8_t header[HEADER] = {};
  header[0] = 0x03;
  header[1] = 126;
  header[2] = 12;
  header[3] = 1;
  for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t(records >> (8 * i));
  put_u16(header + 8, HEADER);
  put_u16(header + 10, RECORD);
  for (int i = 0; i < FIELDS; ++i) {
    uint8_t* d = header + 32 + 32 * i;
    // The zeroed header ends the name, which must stay within 10 bytes, before the type at 11.
    std::memcpy(d, fields[i].name, std::strlen(fields[i].name));
    d[11] = uint8_t(fields[i].type);
    d[16] = fields[i].length;
    d[17] = fields[i].decimals;
  }
  header[HEADER - 1] = 0x0D;
  bool ok = std::fwrite(header, 1, HEADER, f) == HEADER;
  rng r{seed};
  std::vector<char> buf(RECORD * 4096);
  size_t used = 0;
  for (uint32_t n = 1; n <= records && ok; ++n) {
    // Fields are filled left to right: each snprintf's final zero lands on the next field's first
    // byte, and the last one needs the extra byte.
    char rec[RECORD + 1];
    uint32_t a = r.next(), b = r.next(), c = r.next();
    rec[0] = (a % 50 == 0) ? '*' : ' ';
    char name[32];
    if (a % 97 == 0)
      std::snprintf(name, sizeof name, "%s", "");  // a blank name
    else
      std::snprintf(name, sizeof name, "%s %s %u", FIRST[a % 12], SECOND[b % 10], (c % 500));
    std::snprintf(rec + 1, 21, "%-20.20s", name);
    char code[16];
    std::snprintf(code, sizeof code, "%c%c%04u", 'A' + int(b % 26), 'A' + int(c % 26), a % 3000);
    std::snprintf(rec + 21, 9, "%-8.8s", code);
    // Otherwise from -500.00 to 9499.99: b = 12345 gives -376.55.
    if (c % 89 == 0)
      std::snprintf(rec + 29, 11, "%10s", "");
    else
      std::snprintf(rec + 29, 11, "%10.2f", double(b % 1000000) / 100.0 - 500.0);
    // Days stop at 28, so every month has them.
    if (b % 73 == 0)
      std::snprintf(rec + 39, 9, "%8s", "");
    else
      std::snprintf(rec + 39, 9, "%04u%02u%02u", 1930 + a % 90, 1 + b % 12, 1 + c % 28);
    std::memcpy(buf.data() + used, rec, RECORD);
    used += RECORD;
    // Met exactly, as the buffer holds 4096 whole records.
    if (used == buf.size()) {
      ok = std::fwrite(buf.data(), 1, used, f) == used;
      used = 0;
    }
  }
  if (ok && used) ok = std::fwrite(buf.data(), 1, used, f) == used;
  char eof = 0x1A;
  if (ok) ok = std::fwrite(&eof, 1, 1, f) == 1;
  // Closes first, so the file is released even after a failure and an error in the last flush
  // counts.
  return std::fclose(f) == 0 && ok;
}
