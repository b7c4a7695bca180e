#include "dbcore/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbcore/error_catalogue.h"
#include "dbcore/internal_sites.h"
#include "testsupport/raised.h"
#include "testsupport/test_support.h"

namespace {

// Raises inside frames nested n deep and reports which frame caught.
TEST(ErrorFrames, InnermostFrameCatchesAndPopsAbove) {
  EXPECT_EQ(frame_depth(), 0);
  error_frame outer;
  bool outer_caught = false;
  try {
    error_frame inner;
    try {
      raise_error(ERR_BOF, "x");
    } catch (const db_error& e) {
      ASSERT_TRUE(inner.caught(e));
      EXPECT_EQ(e.code(), ERR_BOF);
      EXPECT_STREQ(e.message(), "x");
      // A raise in the handler passes the frame that has caught.
      inner.pop();
      raise_code(ERR_MOVE_MODE);
    }
  } catch (const db_error& e) {
    outer_caught = outer.caught(e);
    EXPECT_EQ(e.code(), ERR_MOVE_MODE);
    EXPECT_FALSE(e.has_message());
  }
  EXPECT_TRUE(outer_caught);
  outer.pop();
  EXPECT_EQ(frame_depth(), 0);
}

TEST(ErrorFrames, HandlerRaiseBeforePopGoesToNextFrameOut) {
  error_frame outer;
  int caught_by = 0;
  try {
    error_frame inner;
    try {
      raise_code(ERR_EOF);
    } catch (const db_error& e) {
      ASSERT_TRUE(inner.caught(e));
      raise_code(ERR_NO_MEMORY);  // inner has caught: it catches nothing more
    }
  } catch (const db_error& e) {
    if (outer.caught(e)) caught_by = outer.depth();
  }
  EXPECT_EQ(caught_by, 1);
}

TEST(ErrorFrames, FiftyNinthPushRaisesAndFrame58Catches) {
  std::vector<std::unique_ptr<error_frame>> frames;
  for (int i = 0; i < FRAME_LIMIT; ++i) frames.push_back(std::make_unique<error_frame>());
  EXPECT_EQ(frame_depth(), FRAME_LIMIT);
  try {
    error_frame one_too_many;
    FAIL() << "the 59th frame was pushed";
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ERR_FRAME_LIMIT);
    EXPECT_TRUE(frames.back()->caught(e));
  }
  frames.clear();
  EXPECT_EQ(frame_depth(), 0);
}

TEST(ErrorFrames, ReraiseFindsTheNextFrameWithCodeAndMessage) {
  error_frame outer;
  try {
    error_frame inner;
    try {
      raise_error(ERR_NOT_DBF, "t.dbf");
    } catch (const db_error& e) {
      ASSERT_TRUE(inner.caught(e));
      inner.pop();
      reraise(e);
    }
  } catch (const db_error& e) {
    EXPECT_TRUE(outer.caught(e));
    EXPECT_EQ(e.code(), ERR_NOT_DBF);
    EXPECT_STREQ(e.message(), "t.dbf");
  }
}

TEST(ErrorFrames, FrameWithOneCodeLetsOthersPass) {
  error_frame outer;
  try {
    error_frame only_eof(ERR_EOF);
    try {
      raise_code(ERR_MOVE_MODE);
    } catch (const db_error& e) {
      EXPECT_FALSE(only_eof.caught(e));
      throw;
    }
  } catch (const db_error& e) {
    EXPECT_TRUE(outer.caught(e));
  }
}

// guarded(): the work's value on success; on a raise, the cleanup runs while
// the frame stands, then the same code and message reach the next frame out.
TEST(Guarded, CleansUpThenRaisesTheSameErrorOutward) {
  EXPECT_EQ(guarded([] { return 7; }, [] { FAIL() << "cleanup without a raise"; }), 7);
  EXPECT_EQ(frame_depth(), 0);

  error_frame outer;
  int depth_in_cleanup = 0;
  try {
    guarded([] { raise_error(ERR_NOT_DBF, "t.dbf"); }, [&] { depth_in_cleanup = frame_depth(); });
    FAIL() << "guarded returned after a raise";
  } catch (const db_error& e) {
    EXPECT_TRUE(outer.caught(e));
    EXPECT_EQ(e.code(), ERR_NOT_DBF);
    EXPECT_STREQ(e.message(), "t.dbf");
  }
  EXPECT_EQ(depth_in_cleanup, 2);
  EXPECT_EQ(frame_depth(), 1);
}

// A raise inside the cleanup passes the frame that has caught and replaces
// the first error; a full frame stack refuses before the work runs.
TEST(Guarded, CleanupRaiseAndFullStack) {
  error_frame outer;
  try {
    guarded([] { raise_code(ERR_EOF); }, [] { raise_code(ERR_NO_MEMORY); });
  } catch (const db_error& e) {
    EXPECT_TRUE(outer.caught(e));
    EXPECT_EQ(e.code(), ERR_NO_MEMORY);
  }
  outer.pop();

  std::vector<std::unique_ptr<error_frame>> frames;
  for (int i = 0; i < FRAME_LIMIT; ++i) frames.push_back(std::make_unique<error_frame>());
  bool ran = false;
  try {
    guarded([&] { ran = true; }, [&] { ran = true; });
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ERR_FRAME_LIMIT);
    EXPECT_TRUE(frames.back()->caught(e));
  }
  EXPECT_FALSE(ran);
  frames.clear();
  EXPECT_EQ(frame_depth(), 0);
}

TEST(ErrorReport, MessageCutTo79Characters) {
  std::string long_message(100, 'm');
  try {
    raise_error(ERR_EOF, long_message.c_str());
  } catch (const db_error& e) {
    EXPECT_EQ(std::string(e.message()), std::string(79, 'm'));
  }
}

// The report as a file receives it (every host has files; not every one has
// memory streams).
std::string report_of(error_code code, const char* message) {
  testsupport::temp_dir dir;
  FILE* f = std::fopen(dir.file("report").c_str(), "wb");
  try {
    raise_error(code, message);
  } catch (const db_error& e) {
    error_report(e, f);
  }
  std::fclose(f);
  std::vector<uint8_t> bytes = testsupport::read_file(dir.file("report"));
  return std::string(bytes.begin(), bytes.end());
}

TEST(ErrorReport, LinesAndTexts) {
  struct {
    error_code code;
    const char* message;
    std::string expected;
  } cases[] = {
      {0x1001, nullptr, "Error: End of file encountered\n"},
      {0x300E, "t.dbf", "Error: Not a dBASE III table\nMessage: t.dbf\n"},
      {ENOENT, "x.dbf", std::string("Error: ") + std::strerror(ENOENT) + "\nMessage: x.dbf\n"},
      {0x2345, nullptr, "Error: Unknown exception: 2345\n"},
      {0x1ABC, nullptr, "Error: Unknown exception: 1ABC\n"},
      {300, nullptr, "Error: Unknown exception: 12C\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_of(c.code, c.message), c.expected) << c.code;
}

// Every code of the list reads as its own non-empty text; every other code
// above the host's error numbers is unknown and reads as the unknown-exception
// text with the code in capital hexadecimal.
TEST(ErrorCatalogue, ListedCodesHaveTheirTextsAndOthersAreUnknown) {
  struct listed {
    error_code code;
    const char* text;
  };
  const listed codes[] = {
#define LISTED_CODE(name, value, text) {name, text},
      DB_ERROR_CODES(LISTED_CODE)
#undef LISTED_CODE
  };
  std::set<int> known;
  for (const listed& c : codes) {
    EXPECT_GT(std::strlen(c.text), 0u) << std::hex << c.code;
    EXPECT_STREQ(error_text(c.code), c.text) << std::hex << c.code;
    EXPECT_TRUE(error_in_catalogue(c.code)) << std::hex << c.code;
    known.insert(c.code);
  }
  for (int c = OS_ERROR_LIMIT; c <= INT16_MAX; ++c) {
    if (known.count(c)) continue;
    char expected[32];
    std::snprintf(expected, sizeof expected, "Unknown exception: %X", unsigned(c));
    ASSERT_FALSE(error_in_catalogue(error_code(c))) << std::hex << c;
    ASSERT_STREQ(error_text(error_code(c)), expected);
  }
}

// The messages of the internal checks are output that reports and scripts
// carry: each check names its own fixed place, whatever the code around it.
TEST(InternalSites, EachCheckRaisesItsFixedPlace) {
  const struct {
    internal_check check;
    const char* message;
  } cases[] = {
      {internal_check::XFREE_NOT_LIVE, "Source file xfree, Line 59"},
      {internal_check::LEVEL_OFF_PATH, "Source file ndx_tree, Line 47"},
      {internal_check::STEP_OFF_PATH, "Source file ndx_search, Line 143"},
      {internal_check::KEY_OF_UNKEYED_TYPE, "Source file qeldbhut, Line 81"},
      {internal_check::OLD_KEY_STILL_SAVED, "Source file dbmodr, Line 75"},
      {internal_check::VIEW_WRITE, "Source file ndxcheck, Line 1"},
      {internal_check::UNFINISHED_RUNS, "Source file ndx_bulk, Line 573"},
      {internal_check::RANKS_SHORT, "Source file ndx_bulk, Line 601"},
      {internal_check::VALUES_CLAIMED_BELOW_STACK, "Source file expr/parser.cpp, Line 78"},
  };
  static_assert(std::size(cases) == INTERNAL_SITE_COUNT);
  for (const auto& c : cases) {
    db_error e = raised([&] { raise_internal(ERR_INTERNAL, c.check); });
    EXPECT_EQ(e.code(), ERR_INTERNAL);
    EXPECT_STREQ(e.message(), c.message);
    EXPECT_STRNE(INTERNAL_SITES[size_t(c.check)].reason, "");
  }
}

}  // namespace
