// Little-endian integers in byte buffers: the one place that knows the file
// formats' byte order. Nothing else casts a buffer to an integer.
#ifndef DBCORE_BYTES_H
#define DBCORE_BYTES_H

#include <cstdint>
#include <cstring>

inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
// An IEEE double stored as 8 little-endian bytes (the host is little-endian).
inline double get_f64(const uint8_t* p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

#endif  // DBCORE_BYTES_H
