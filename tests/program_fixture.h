// The small table the program tests index: three fields (a text, a number
// and a date), records whose names repeat every seven and of which every
// fifth is deleted.
#ifndef TESTS_PROGRAM_FIXTURE_H
#define TESTS_PROGRAM_FIXTURE_H

#include <string>
#include <vector>

#include "testsupport/test_support.h"

namespace program_fixture {

inline const std::vector<testsupport::field_spec> FIELDS = {
    {"NAME", 'C', 10}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}};

// Records 1 to n of the table.
inline std::vector<testsupport::record_spec> records(int n) {
  std::vector<testsupport::record_spec> r;
  for (int i = 1; i <= n; ++i)
    r.push_back({{"name" + std::to_string(i % 7), std::to_string(i * 3 % 11) + ".50", "19900115"},
                 i % 5 == 0});
  return r;
}

}  // namespace program_fixture

#endif  // TESTS_PROGRAM_FIXTURE_H
