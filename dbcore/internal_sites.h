// Every internal consistency check of the library, in one table: the place
// its message names ("Source file %s, Line %d") and why the check fails.
//
// A check that fails is a fault of the code, never of the data it reads:
// each row says what the code got wrong. The module and line are part of
// the output (the report prints them, scripts and tests read them), so they
// are fixed values, not this file's or the caller's lines: editing the code
// around a check leaves its message as it is. No two rows name the same
// place, so a report points at one check.
#ifndef DBCORE_INTERNAL_SITES_H
#define DBCORE_INTERNAL_SITES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dbcore/error.h"

// The checks, in the order of INTERNAL_SITES.
enum class internal_check : uint8_t {
  XFREE_NOT_LIVE,
  LEVEL_OFF_PATH,
  STEP_OFF_PATH,
  KEY_OF_UNKEYED_TYPE,
  OLD_KEY_STILL_SAVED,
  VIEW_WRITE,
  UNFINISHED_RUNS,
  RANKS_SHORT,
  VALUES_CLAIMED_BELOW_STACK,
};

struct internal_site_row {
  internal_check check;
  internal_site site;
  const char* reason;  // why the check fails
};

// clang-format off
constexpr internal_site_row INTERNAL_SITES[] = {
  // dbcore/memory.cpp, xfree (0x1000).
  {internal_check::XFREE_NOT_LIVE, {"xfree", 59},
   "xfree of a block that is not live: released already, or never allocated"},
  // ndx/ndx_tree.cpp, a tree change (0x1000).
  {internal_check::LEVEL_OFF_PATH, {"ndx_tree", 47},
   "a tree change at a level outside the path of the last descent"},
  // ndx/ndx_search.cpp, ndx_step (0x1000).
  {internal_check::STEP_OFF_PATH, {"ndx_search", 143},
   "a step from a level outside the path of the last descent"},
  // ndx/ndx_keys.cpp, ndx_key_bytes (0x1000).
  {internal_check::KEY_OF_UNKEYED_TYPE, {"qeldbhut", 81},
   "key bytes asked of a value that is not numeric, date or character"},
  // workarea/workarea.cpp, the save_old_keys hook (raised as 0x300C).
  {internal_check::OLD_KEY_STILL_SAVED, {"dbmodr", 75},
   "keys saved for a change while an index still holds the saved key of the change "
   "before, which was never committed"},
  // ndx/ndx_view.cpp, the read-only view's page client (0x1000).
  {internal_check::VIEW_WRITE, {"ndxcheck", 1},
   "a write asked of the read-only view of an index: nothing fetches its blocks for "
   "writing"},
  // ndx/ndx_bulk.cpp, ndx_bulk::write_index (0x1000).
  {internal_check::UNFINISHED_RUNS, {"ndx_bulk", 573},
   "an index written from keys partly in runs on disk and partly in memory (finish "
   "was not called)"},
  // ndx/ndx_bulk_replay.cpp, bulk_insert_from_runs (0x1000).
  {internal_check::RANKS_SHORT, {"ndx_bulk", 601},
   "a run's ranks, read back from the file of runs, that are not one per key of the run"},
  // expr/parser.cpp, require_values (0x1000).
  {internal_check::VALUES_CLAIMED_BELOW_STACK, {"expr/parser.cpp", 78},
   "an operator or call that claims more values than the parse has pushed"},
};
// clang-format on

constexpr size_t INTERNAL_SITE_COUNT = sizeof INTERNAL_SITES / sizeof INTERNAL_SITES[0];
static_assert(INTERNAL_SITE_COUNT == size_t(internal_check::VALUES_CLAIMED_BELOW_STACK) + 1,
              "a row for every check");
constexpr bool rows_in_check_order() {
  for (size_t i = 0; i < INTERNAL_SITE_COUNT; ++i)
    if (INTERNAL_SITES[i].check != internal_check(i)) return false;
  return true;
}
static_assert(rows_in_check_order(), "INTERNAL_SITES is indexed by internal_check");
constexpr bool places_distinct() {
  for (size_t i = 0; i < INTERNAL_SITE_COUNT; ++i)
    for (size_t j = i + 1; j < INTERNAL_SITE_COUNT; ++j)
      if (INTERNAL_SITES[i].site.line == INTERNAL_SITES[j].site.line &&
          std::string_view(INTERNAL_SITES[i].site.module) ==
              std::string_view(INTERNAL_SITES[j].site.module))
        return false;
  return true;
}
static_assert(places_distinct(), "two checks would report the same place");

constexpr internal_site site_of(internal_check check) { return INTERNAL_SITES[size_t(check)].site; }

// Raises code with the check's "Source file %s, Line %d" as the message.
[[noreturn]] inline void raise_internal(error_code code, internal_check check) {
  raise_internal(code, site_of(check));
}

#endif  // DBCORE_INTERNAL_SITES_H
