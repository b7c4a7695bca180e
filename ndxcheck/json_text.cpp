#include "ndxcheck/json_text.h"

#include <cstdio>

std::string json_string(const std::string& bytes) {
  std::string s = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += char(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
      s += escape;
    }
  }
  return s + "\"";
}

void json_object::name(const char* n) {
  if (body_.size() > 1) body_ += ',';
  body_ += json_string(n);
  body_ += ':';
}

json_object& json_object::text(const char* n, const std::string& bytes) {
  name(n);
  body_ += json_string(bytes);
  return *this;
}

json_object& json_object::number(const char* n, int64_t value) {
  name(n);
  body_ += std::to_string(value);
  return *this;
}

json_object& json_object::boolean(const char* n, bool value) {
  name(n);
  body_ += value ? "true" : "false";
  return *this;
}

json_object& json_object::raw(const char* n, const std::string& value) {
  name(n);
  body_ += value;
  return *this;
}
