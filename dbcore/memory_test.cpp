#include "testsupport/raised.h"
#include "dbcore/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dbcore/error.h"

namespace {

TEST(TaggedMemory, CountsPerTagAndReleases) {
  mem_usage before = memory_usage(TAG_HANDLE);
  void* a = tagged_alloc(10, TAG_HANDLE);
  void* b = tagged_calloc(1, 30, TAG_HANDLE);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(static_cast<uint8_t*>(b)[i], 0);
  EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, before.blocks + 2);
  EXPECT_GT(memory_usage(TAG_HANDLE).bytes, before.bytes + 40);
  xfree(a);
  xfree(b);
  EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, before.blocks);
  EXPECT_EQ(memory_usage(TAG_HANDLE).bytes, before.bytes);
}

TEST(TaggedMemory, SecondReleaseRaisesInternalErrorAndCountsOnce) {
  void* a = tagged_alloc(16, TAG_POOL);
  mem_usage live = memory_usage(TAG_POOL);
  xfree(a);
  try {
    xfree(a);
    FAIL();
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ERR_INTERNAL);
    EXPECT_STREQ(e.message(), "Source file xfree, Line 59");
  }
  EXPECT_EQ(memory_usage(TAG_POOL).blocks, live.blocks - 1);
}

// Many blocks released in a shuffled order, through the growth of the table
// of live blocks: every block is released once, a released block and a
// stray address are refused, and the counts come back.
TEST(TaggedMemory, ManyBlocksReleasedInAnyOrder) {
  mem_usage before = memory_usage(TAG_HANDLE);
  std::mt19937 rng(5);
  std::vector<void*> blocks;
  for (int i = 0; i < 20000; ++i) blocks.push_back(tagged_alloc(uint32_t(1 + rng() % 40), TAG_HANDLE));
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (size_t i = 0; i < blocks.size(); i += 2) xfree(blocks[i]);
  for (size_t i = 0; i < blocks.size(); i += 2)
    ASSERT_EQ(code_of([&] { xfree(blocks[i]); }), ERR_INTERNAL) << i;
  int stray = 0;
  EXPECT_EQ(code_of([&] { xfree(&stray); }), ERR_INTERNAL);
  EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, before.blocks + 10000);
  for (size_t i = 1; i < blocks.size(); i += 2) xfree(blocks[i]);
  EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, before.blocks);
  EXPECT_EQ(memory_usage(TAG_HANDLE).bytes, before.bytes);
}

TEST(TaggedMemory, CallocProductOverflowRaises) {
  EXPECT_EQ(code_of([] { tagged_calloc(2, 0x8000, TAG_HANDLE); }), ERR_NO_MEMORY);
  EXPECT_EQ(code_of([] { xfree(tagged_calloc(2, 0x7FFF, TAG_HANDLE)); }), 0);
}

// The countdown counts every kind of allocation alike: tagged_alloc (which
// raises), tagged_try_alloc (null) and the outside ones (mem_countdown_fires).
// Persistent, every allocation after the nth fails; one-shot, only the one.
TEST(TaggedMemory, CountdownFailsAfterTheNthAllocation) {
  for (fault_mode mode : {fault_mode::persistent, fault_mode::one_shot}) {
    bool once = mode == fault_mode::one_shot;
    mem_fail_after(2, mode);
    void* a = tagged_alloc(1, TAG_HANDLE);
    EXPECT_FALSE(mem_countdown_fires());
    EXPECT_FALSE(mem_fault_fired());
    EXPECT_EQ(code_of([] { tagged_alloc(1, TAG_HANDLE); }), ERR_NO_MEMORY);
    EXPECT_TRUE(mem_fault_fired());
    void* b = tagged_try_alloc(1, TAG_HANDLE);
    EXPECT_EQ(b != nullptr, once);
    EXPECT_EQ(mem_countdown_fires(), !once);
    EXPECT_EQ(code_of([] { xfree(tagged_alloc(1, TAG_HANDLE)); }), once ? 0 : ERR_NO_MEMORY);
    mem_fail_after(-1);
    EXPECT_FALSE(mem_fault_fired());
    xfree(a);
    if (b) xfree(b);
  }
  mem_fail_after(0, fault_mode::one_shot);
  EXPECT_EQ(tagged_try_alloc(1, TAG_HANDLE), nullptr);
  EXPECT_TRUE(mem_fault_fired());
  mem_fail_after(-1);
}

// An owned block goes back on every way out of its scope, a raise included;
// a released one stays live with its next owner.
TEST(TaggedMemory, OwnedBlockIsFreedOnEveryExitUnlessReleased) {
  mem_usage before = memory_usage(TAG_SEPARATOR);
  EXPECT_EQ(code_of([&] {
              tagged_block<uint8_t> owned(tagged_alloc(40, TAG_SEPARATOR));
              EXPECT_EQ(memory_usage(TAG_SEPARATOR).blocks, before.blocks + 1);
              raise_code(ERR_EOF);
            }),
            ERR_EOF);
  EXPECT_EQ(memory_usage(TAG_SEPARATOR).blocks, before.blocks);
  uint8_t* kept;
  {
    tagged_block<uint8_t> owned(tagged_calloc(4, 10, TAG_SEPARATOR));
    kept = owned.release();
    EXPECT_EQ(owned.get(), nullptr);
  }
  EXPECT_EQ(memory_usage(TAG_SEPARATOR).blocks, before.blocks + 1);
  xfree(kept);
  EXPECT_EQ(memory_usage(TAG_SEPARATOR).bytes, before.bytes);
}

// A copy is the text's bytes, a zero byte after them, and nothing more.
TEST(TaggedMemory, StringCopyIsTerminatedAndCountedUnderItsTag) {
  mem_usage before = memory_usage(TAG_HANDLE);
  const char with_zero[] = "ab\0cd";
  for (std::string_view s : {std::string_view(), std::string_view("x.dbf"),
                             std::string_view(with_zero, sizeof with_zero - 1)}) {
    char* copy = tagged_string(s, TAG_HANDLE);
    EXPECT_EQ(std::string_view(copy, s.size()), s);
    EXPECT_EQ(copy[s.size()], 0);
    EXPECT_EQ(xfree(copy), TAG_WORD_BYTES + s.size() + 1);
  }
  EXPECT_EQ(memory_usage(TAG_HANDLE).bytes, before.bytes);
}

}  // namespace
