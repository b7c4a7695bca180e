#include "dbcore/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Raises inside frames nested n deep and reports which frame caught.
TEST(ErrorFrames, InnermostFrameCatchesAndPopsAbove) {
  EXPECT_EQ(frame_depth(), 0);
  error_frame outer;
  bool outer_caught = false;
  try {
    error_frame inner;
    try {
      raise_error(0x3005, "x");
    } catch (const db_error& e) {
      ASSERT_TRUE(inner.caught(e));
      EXPECT_EQ(e.code(), 0x3005);
      EXPECT_STREQ(e.message(), "x");
      // A raise in the handler passes the frame that has caught.
      inner.pop();
      raise_code(0x3004);
    }
  } catch (const db_error& e) {
    outer_caught = outer.caught(e);
    EXPECT_EQ(e.code(), 0x3004);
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
      raise_code(0x1001);
    } catch (const db_error& e) {
      ASSERT_TRUE(inner.caught(e));
      raise_code(0x1008);  // inner has caught: it catches nothing more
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
      raise_error(0x300E, "t.dbf");
    } catch (const db_error& e) {
      ASSERT_TRUE(inner.caught(e));
      inner.pop();
      reraise(e);
    }
  } catch (const db_error& e) {
    EXPECT_TRUE(outer.caught(e));
    EXPECT_EQ(e.code(), 0x300E);
    EXPECT_STREQ(e.message(), "t.dbf");
  }
}

TEST(ErrorFrames, FrameWithOneCodeLetsOthersPass) {
  error_frame outer;
  try {
    error_frame only_eof(ERR_EOF);
    try {
      raise_code(0x3004);
    } catch (const db_error& e) {
      EXPECT_FALSE(only_eof.caught(e));
      throw;
    }
  } catch (const db_error& e) {
    EXPECT_TRUE(outer.caught(e));
  }
}

TEST(ErrorReport, MessageCutTo79Characters) {
  std::string long_message(100, 'm');
  try {
    raise_error(0x1001, long_message.c_str());
  } catch (const db_error& e) {
    EXPECT_EQ(std::string(e.message()), std::string(79, 'm'));
  }
}

std::string report_of(error_code code, const char* message) {
  char buf[512] = {};
  FILE* f = fmemopen(buf, sizeof buf - 1, "w");
  try {
    raise_error(code, message);
  } catch (const db_error& e) {
    error_report(e, f);
  }
  std::fclose(f);
  return buf;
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

TEST(ErrorCatalogue, HoldsEveryLibraryCode) {
  std::vector<int> codes = {0x1000, 0x1001, 0x1008, 0x1009, 0x100A, 0x100B, 0x100C,
                            0x12C1, 0x12C2, 0x12C3, 0x12C4, 0x3001};
  for (int c = 0x3004; c <= 0x3015; ++c) codes.push_back(c);
  auto range = [&](int a, int b) {
    for (int c = a; c <= b; ++c) codes.push_back(c);
  };
  range(0x4001, 0x4010);
  range(0x4012, 0x4018);
  range(0x401A, 0x4021);
  range(0x4023, 0x4025);
  range(0x4028, 0x402B);
  range(0x402D, 0x4033);
  range(0x4044, 0x404D);
  EXPECT_EQ(codes.size(), 85u);
  for (int c : codes) {
    EXPECT_TRUE(error_in_catalogue(error_code(c))) << std::hex << c;
    EXPECT_EQ(std::string(error_text(error_code(c))).find("Unknown exception"), std::string::npos);
  }
  for (int c : {0x1002, 0x3002, 0x4011, 0x4019, 0x4022, 0x402C, 0x4043, 0x404E})
    EXPECT_FALSE(error_in_catalogue(error_code(c))) << std::hex << c;
}

}  // namespace
