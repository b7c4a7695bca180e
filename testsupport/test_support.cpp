/*
 * Builds dBASE table images in memory and moves whole files between disk and byte vectors, with a
 * std::runtime_error when a file cannot be opened or written. Patching reads the file, changes the
 * bytes in memory and rewrites it in full through the same two functions.
 */
#include "testsupport/test_support.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::vector<uint8_t> dbf_bytes(const std::vector<field_spec>& fields,
                               const std::vector<record_spec>& records, uint8_t version) {
  // A 32-byte fixed part, a 32-byte descriptor per field and the 0x0D terminator: two fields give
  // 32 + 64 + 1 = 97.
  size_t header_length = 32 + 32 * fields.size() + 1;
  // The 1 is the deletion mark in front of each record's values.
  size_t record_length = 1;
  for (const auto& f : fields) record_length += f.length;
  std::vector<uint8_t> b(header_length, 0);
  b[0] = version;
  b[1] = 99;
  b[2] = 1;
  b[3] = 2;
  uint32_t n = uint32_t(records.size());
  // Low byte first: 300 records (0x12C) are stored as 2C 01 00 00.
  for (size_t i = 0; i < 4; ++i) b[4 + i] = uint8_t(n >> (8 * i));
  b[8] = uint8_t(header_length);
  b[9] = uint8_t(header_length >> 8);
  b[10] = uint8_t(record_length);
  b[11] = uint8_t(record_length >> 8);
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t* d = &b[32 + 32 * i];
    // At most 10 bytes, so the eleventh keeps its zero and ends the name.
    std::memcpy(d, fields[i].name.data(), std::min<size_t>(fields[i].name.size(), 10));
    d[11] = uint8_t(fields[i].type);
    d[16] = fields[i].length;
    d[17] = fields[i].decimals;
  }
  b[header_length - 1] = 0x0D;
  for (const auto& r : records) {
    b.push_back(r.deleted ? '*' : ' ');
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string v = i < r.values.size() ? r.values[i] : "";
      size_t len = fields[i].length;
      if (v.size() > len) v.resize(len);
      // The cut above must come first, or this unsigned subtraction would wrap.
      std::string pad(len - v.size(), ' ');
      bool right = fields[i].type == 'N' || fields[i].type == 'M';
      std::string cell = right ? pad + v : v + pad;
      b.insert(b.end(), cell.begin(), cell.end());
    }
  }
  b.push_back(0x1A);
  return b;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

temp_dir::~temp_dir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void patch_file(const std::string& path, size_t offset, const std::vector<uint8_t>& with) {
  std::vector<uint8_t> b = read_file(path);
  // A gap between the old end and offset is filled with zeros.
  if (b.size() < offset + with.size()) b.resize(offset + with.size());
  std::memcpy(&b[offset], with.data(), with.size());
  write_file(path, b);
}

std::string take_text(FILE* stream) {
  std::string text;
  std::fflush(stream);
  std::rewind(stream);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, stream)) text.append(buf, n);
  std::fclose(stream);
  return text;
}

}  // namespace testsupport
