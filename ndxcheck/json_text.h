// JSON text for ndxcheck's lines for scripts.
//
// Names and key expressions are bytes, in no known encoding. A JSON string
// made here holds one character per byte: printable ASCII as itself (with
// '"' and '\\' escaped), every other byte b as \u00XX, that is the code
// point b. So the string is always valid JSON and valid Unicode, and a
// script gets the exact bytes back by encoding it as Latin-1 (code points 0
// to 255 as single bytes).
#ifndef NDXCHECK_JSON_TEXT_H
#define NDXCHECK_JSON_TEXT_H

#include <cstdint>
#include <string>

// bytes as a JSON string, quotes included.
std::string json_string(const std::string& bytes);

// A JSON object built member by member, in the order added.
class json_object {
 public:
  json_object& text(const char* name, const std::string& bytes);
  json_object& number(const char* name, int64_t value);
  json_object& boolean(const char* name, bool value);
  // value: JSON text already made (an object, an array).
  json_object& raw(const char* name, const std::string& value);
  std::string str() const { return body_ + "}"; }

 private:
  std::string body_ = "{";
  void name(const char* n);
};

#endif  // NDXCHECK_JSON_TEXT_H
