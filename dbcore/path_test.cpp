/*
 * Checks path canonicalisation and extension lookup against tables of inputs and expected results.
 * The MS-DOS form runs against a made-up drive layout, so its results don't depend on the host.
 * The host form is compared with the process's own current directory, with separate cases for
 * Windows and POSIX.
 */
#include "dbcore/path.h"

#include <gtest/gtest.h>

#include "dbcore/platform.h"

namespace {

std::string dos(std::string_view path) {
  // Current drive C:, directory C:\DATA\DBF; drive D: at its root.
  return canonical_path_dos(path, 'C', [](char drive) -> std::string {
    if (drive == 'c' || drive == 'C') return "C:\\DATA\\DBF";
    // Clearing bit 0x20 makes a lowercase ASCII letter uppercase, so 'd' gives "D:\", a root that
    // already ends in its separator: "d:y.dbf" becomes "d:\y.dbf" with no second backslash.
    return std::string(1, char(drive & ~0x20)) + ":\\";
  });
}

TEST(CanonicalPathDos, Examples) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"x.dbf", "c:\\data\\dbf\\x.dbf"},  {"..\\x.dbf", "c:\\data\\x.dbf"},
      {"\\x.dbf", "c:\\x.dbf"},           {"C:X.DBF", "c:\\data\\dbf\\x.dbf"},
      {"D:\\A\\B.DBF", "d:\\a\\b.dbf"},   {".\\X.DBF", "c:\\data\\dbf\\x.dbf"},
      {"d:y.dbf", "d:\\y.dbf"},           {"c:", "c:\\data\\dbf"},
      {"/x.dbf", "c:/x.dbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(dos(c.in), c.out) << c.in;
}

#ifdef _WIN32
TEST(CanonicalPathHost, WindowsFormsWithCaseKept) {
  std::string cwd = plat_cwd();  // "C:\DIR", or "C:\" at a root
  std::string in = cwd.back() == '\\' ? cwd : cwd + "\\";
  std::string parent = cwd.substr(0, cwd.find_last_of("\\/"));
  // From "C:\DIR" or "C:\" the cut leaves just "C:", so the root's backslash is put back; ".." at
  // a root stays there.
  if (parent.size() <= 2) parent = cwd.substr(0, 2) + "\\";
  if (parent.back() != '\\') parent += '\\';
  struct {
    std::string in, out;
  } cases[] = {
      {"C:\\A\\B.dbf", "C:\\A\\B.dbf"},
      {"d:/a/b.dbf", "d:/a/b.dbf"},
      {"\\\\server\\share\\t.dbf", "\\\\server\\share\\t.dbf"},
      {"C:rel.dbf", "C:rel.dbf"},
      {"\\A\\B.dbf", cwd.substr(0, 2) + "\\A\\B.dbf"},
      {"Funds.dbf", in + "Funds.dbf"},
      {".\\Funds.dbf", in + "Funds.dbf"},
      {"./Funds.dbf", in + "Funds.dbf"},
      {".hidden.dbf", in + ".hidden.dbf"},
      {"..\\x.dbf", parent + "x.dbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path(c.in), c.out) << c.in;
}
#else
TEST(CanonicalPathHost, AbsoluteWithCaseKept) {
  std::string cwd = plat_cwd();
  EXPECT_EQ(canonical_path("/A/B.dbf"), "/A/B.dbf");
  EXPECT_EQ(canonical_path("Funds.dbf"), cwd + "/Funds.dbf");
  EXPECT_EQ(canonical_path("./Funds.dbf"), cwd + "/Funds.dbf");
  EXPECT_EQ(canonical_path(".hidden.dbf"), cwd + "/.hidden.dbf");
  std::string parent = cwd.substr(0, cwd.rfind('/'));
  if (parent.empty()) parent = "/";
  EXPECT_EQ(canonical_path("../x.dbf"), (parent == "/" ? "" : parent) + "/x.dbf");
}
#endif

// "/a.b/file" and "/a.b/file.ndx" both give 9 for different reasons: the first is the path's
// length, since its dot belongs to a folder, the second is the index of the extension's dot.
TEST(FindExtension, Positions) {
  struct {
    const char* path;
    size_t pos;
  } cases[] = {
      {"c:\\data\\x.dbf", 9}, {"..\\x", 4}, {"name", 4}, {".profile", 8},
      {"/a.b/file", 9},        {"/a.b/file.ndx", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(find_extension(c.path), c.pos) << c.path;
}

}  // namespace
