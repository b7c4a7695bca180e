// Program tests of instcheck: each test makes an installation in a
// fresh temporary folder (manifest, files with chosen sizes and local dates),
// runs the built program there and compares its whole standard output, its
// exit status and the bytes of updver.res.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {

using testsupport::run_result;

// Builds small installations on disk, runs the instcheck program in them and compares what it
// prints, returns and writes with expectations computed here. The expected texts come from small
// helpers such as heading, missing and refused, and the file names from full_name, so a change to
// the program's wording or naming has to be repeated here. An installation is filled first, then
// run, then inspected while the object still exists. Many tests go through expect_outcome, which
// takes a function that fills an installation rather than a finished one, because it builds the
// same installation twice.
const std::string PROGRAM = INSTCHECK_PATH;

// ---- What the program is expected to know, written down independently ----

const char* const GROUP_NAMES[7] = {
    "Misc",           "Complete Mutual Funds", "Partial Mutual Funds", "Complete Stocks",
    "Partial Stocks", "Complete Bonds",        "Partial Bonds",
};

// The base names as shipped in verify/names.txt.
const std::vector<std::string>& base_names() {
  // The list is read once, on the first call, by a lambda that is run on the spot; later calls
  // return the same vector. If the file cannot be opened the list is empty, and full_name then
  // throws from at().
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    std::ifstream f(INSTCHECK_NAMES_TXT);
    std::string line;
    while (std::getline(f, line)) {
      // getline removes only the line feed, so a names file with CR LF line ends would otherwise
      // leave a carriage return inside each name.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // An empty line is kept as an empty name, because the position in the list is the file
      // number and dropping one would shift those after it.
      v.push_back(line);
    }
    return v;
  }();
  return names;
}

// Full name of file number i, from the naming rules.
std::string full_name(int i) {
  // The prefix depends on the number alone. The ranges leave gaps: 11, 23, 24, 43 to 48 and 58 to
  // 60 get no prefix although their neighbours do.
  std::string prefix = (i >= 12 && i <= 22)   ? "mut_"
                       : (i >= 25 && i <= 42) ? "stk_"
                       : (i >= 49 && i <= 57) ? "bnd_"
                                              : "";
  auto among = [i](std::initializer_list<int> numbers) {
    return std::find(numbers.begin(), numbers.end(), i) != numbers.end();
  };
  // Numbers named in no list fall through to .ndx. For example 12 becomes mut_ plus its base name
  // plus .ndx, 11 gets .dat without a prefix, and 4 keeps its base name unchanged because that
  // already holds an extension.
  std::string ext = among({0, 3, 11, 24, 48})                      ? ".dat"
                    : among({23, 43, 44, 45, 47, 58})              ? ".dbf"
                    : among({1, 2, 4, 6, 7, 8, 9, 10, 46, 59, 60}) ? ""       // its own
                                                                   : ".ndx";  // 5 and prefixed
  return prefix + base_names().at(size_t(i)) + ext;
}

// Seven bits of years since 1980, four of month and five of day. 15 June 2020 gives 40 * 512 + 6 *
// 32 + 15 = 20687. The years that fit are 1980 to 2107; the function does not check this, so
// callers must stay inside the range.
uint16_t packed(int year, int month, int day) {
  return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

std::string heading(int group) {
  return std::string("\nVerifying the ") + GROUP_NAMES[group] + " Files...\n";
}
std::string success(int group) {
  return std::string("The ") + GROUP_NAMES[group] + " files have been installed successfully\n";
}
std::string passed(int group) { return heading(group) + success(group); }
std::string missing(const std::string& name) { return "** file missing:" + name + " **\n"; }
std::string failed_on(const std::string& name) {
  return "*** Verification failed on " + name + " *** \n";
}
std::string refused(int record, const std::string& reason) {
  return "\n ** error in updver.dat, record " + std::to_string(record) + ": " + reason + " **\n";
}
const std::string OPEN_MANIFEST_ERROR = "\n ** error opening updver.dat **\n";
const std::string OPEN_RESULT_ERROR = "\n ** error opening updver.res **\n";
// The line on standard error after an open error that says what stands at
// the name.
std::string not_regular(const std::string& name, const std::string& kind) {
  return "instcheck: " + name + " is " + kind + ", not a regular file\n";
}
std::string link_refused(const std::string& name) {
  return "instcheck: " + name + " is a symbolic link, which is not followed\n";
}

// ---- The installation folder ----

struct date {
  // Calendar values as a person writes them: the month runs from 1 to 12 and the year is complete.
  // touch converts them to what std::tm wants.
  int year, month, day;
  // Noon by default, far from both ends of the day, so that a test that cares only about the date
  // is not near a change of day.
  int hour = 12;
  int minute = 0;
};

class installation {
 public:
  void manifest(const std::string& text) { put("updver.dat", text); }
  void put(const std::string& name, const std::string& bytes) {
    testsupport::write_file(dir_.file(name), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  // A file of size bytes whose last write is at local time d.
  void file(const std::string& name, size_t size, date d = {2020, 6, 15}) {
    put(name, std::string(size, 'x'));
    touch(name, d);
  }
  void touch(const std::string& name, date d) {
    std::tm t{};
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = d.hour;
    t.tm_min = d.minute;
    t.tm_isdst = -1;
    std::time_t moment = std::mktime(&t);
    ASSERT_NE(moment, std::time_t(-1));
    std::error_code failed;
    std::filesystem::last_write_time(
        dir_.file(name),
        std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(moment)), failed);
    ASSERT_FALSE(failed) << name << ": " << failed.message();
  }
  void folder(const std::string& name) {
    ASSERT_TRUE(std::filesystem::create_directory(dir_.file(name)));
  }
  // A symbolic link at name to target; false where the host makes none (on
  // Windows a link needs a privilege).
  bool link(const std::string& name, const std::string& target) {
    std::error_code failed;
    std::filesystem::create_symlink(target, dir_.file(name), failed);
    return !failed;
  }
#ifndef _WIN32
  void fifo(const std::string& name) { ASSERT_EQ(mkfifo(dir_.file(name).c_str(), 0644), 0); }
#endif
  run_result run(const std::vector<std::string>& args) {
    return testsupport::run_program(PROGRAM, args, dir_.path());
  }
#ifndef _WIN32
  // Runs the program under a time limit, for runs that might block: status
  // 124 when it had to be stopped.
  run_result run_within(const std::vector<std::string>& args, int seconds = 10) {
    std::vector<std::string> limited = {std::to_string(seconds), PROGRAM};
    limited.insert(limited.end(), args.begin(), args.end());
    return testsupport::run_program(TIMEOUT_PROGRAM, limited, dir_.path());
  }
#endif
  const std::string& path() const { return dir_.path(); }
  std::filesystem::file_time_type mtime(const std::string& name) const {
    return std::filesystem::last_write_time(dir_.file(name));
  }
  // The names of the folder's entries, as the folder spells them.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool exists(const std::string& name) const { return testsupport::file_exists(dir_.file(name)); }
  std::string read(const std::string& name) const {
    std::vector<uint8_t> b = testsupport::read_file(dir_.file(name));
    return std::string(b.begin(), b.end());
  }
  // The result file's bytes, or nothing when there is none.
  std::optional<std::string> result() const {
    if (!exists("updver.res")) return std::nullopt;
    return read("updver.res");
  }

 private:
  testsupport::temp_dir dir_;
};

// Runs the same installation twice: without a result file, and with an old
// one. A run that must not pass leaves no result file and the old one as it
// was; a run that passes writes exactly "yes" in both.
struct outcome {
  int status;
  std::string out;
};
void expect_outcome(const std::function<void(installation&)>& make,
                    const std::vector<std::string>& args, const outcome& expected,
                    const std::string& label) {
  const std::string old_result = "an older result\r\n";
  for (bool with_old : {false, true}) {
    installation inst;
    make(inst);
    if (with_old) inst.put("updver.res", old_result);
    run_result r = inst.run(args);
    std::string where = label + (with_old ? " (old result file)" : " (no result file)");
    EXPECT_EQ(r.out, expected.out) << where;
    // Standard error holds lines for a person at most (tested below).
    for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1)
      EXPECT_EQ(r.err.compare(at, 11, "instcheck: "), 0) << where << ": " << r.err;
    EXPECT_EQ(r.status, expected.status) << where;
    if (expected.status == 0) {
      EXPECT_EQ(inst.result(), std::optional<std::string>("yes")) << where;
    } else if (with_old) {
      EXPECT_EQ(inst.result(), std::optional<std::string>(old_result)) << where;
    } else {
      EXPECT_FALSE(inst.exists("updver.res")) << where;
    }
  }
}

// ---- Fatal conditions ----

TEST(InstcheckFatal, NoManifestOrNoArgument) {
  struct fatal_case {
    const char* label;
    std::function<void(installation&)> make;
    std::vector<std::string> args;
    std::string out;
  };
  // The cases fix the order of the program's checks. Without a manifest the complaint is about the
  // manifest even when the argument is missing too; "no argument" appears only once the manifest
  // could be read, and it is printed without a line end. A folder named updver.dat counts as a
  // manifest that cannot be opened.
  const std::vector<fatal_case> cases = {
      {"no manifest, no argument", [](installation&) {}, {}, OPEN_MANIFEST_ERROR},
      {"no manifest, argument 127", [](installation&) {}, {"127"}, OPEN_MANIFEST_ERROR},
      {"no manifest, argument 0", [](installation&) {}, {"0"}, OPEN_MANIFEST_ERROR},
      {"manifest is a folder",
       [](installation& i) { i.folder("updver.dat"); },
       {"1"},
       OPEN_MANIFEST_ERROR},
      {"manifest, no argument",
       [](installation& i) { i.manifest("1 0 0 0\n"); },
       {},
       "no argument"},
      {"empty manifest, no argument", [](installation& i) { i.manifest(""); }, {}, "no argument"},
  };
  for (const fatal_case& c : cases) expect_outcome(c.make, c.args, {1, c.out}, c.label);
}

// The manifest is stored in upper case and must still be found. Where the file system itself
// ignores case this holds anyway; elsewhere the program has to search the folder.
TEST(InstcheckManifest, FoundIgnoringCase) {
  installation inst;
  inst.put("UPDVER.DAT", "1 0 0 0\n");
  inst.file(full_name(0), 3);
  run_result r = inst.run({"1"});
  EXPECT_EQ(r.out, passed(0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(inst.result(), std::optional<std::string>("yes"));
}

TEST(InstcheckFatal, ResultFileCannotBeCreated) {
  installation inst;
  inst.manifest("");
  inst.folder("updver.res");
  run_result r = inst.run({"0"});
  EXPECT_EQ(r.out, OPEN_RESULT_ERROR);
  EXPECT_NE(r.err.find(not_regular("updver.res", "a folder")), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(inst.path() + "/updver.res"));
}

// ---- The mask ----

// An installation in which every group has one file, all present and right.
void complete_installation(installation& inst) {
  std::string text;
  // One file number for each group, spread over the naming rules. Which group a file belongs to is
  // decided by the mask in its record and not by its number, so any seven different numbers would
  // do.
  const int numbers[7] = {1, 11, 21, 31, 41, 51, 60};
  for (int g = 0; g < 7; ++g) {
    int number = numbers[g];
    // Bit g selects group g, so the masks run from 1 for Misc to 64 for Partial Bonds. The first
    // record reads "1 1 10 20687": group mask, file number, size, packed date.
    text += std::to_string(1 << g) + " " + std::to_string(number) + " 10 " +
            std::to_string(packed(2020, 6, 15)) + "\n";
    inst.file(full_name(number), 10, {2020, 6, 15});
  }
  inst.manifest(text);
}

TEST(InstcheckMask, SelectsGroupsInTableOrder) {
  struct mask_case {
    std::string text;
    std::vector<int> groups;
  };
  // The masks are read as leading white space, an optional sign and digits up to the first other
  // character. The low seven bits then select groups: 80 is 64 + 16 and gives groups 4 and 6, -1
  // has all bits set, and 65537 is 65536 + 1, of which only the 1 remains.
  const std::vector<mask_case> cases = {
      {"0", {}},
      {"abc", {}},
      {"", {}},
      {"0x10", {}},  // atoi stops at the x: 0
      {"-0", {}},
      {"128", {}},  // bits above 0x40 select nothing
      {"1", {0}},
      {"  2", {1}},
      {"\t 4x", {2}},
      {"+8", {3}},
      {"16", {4}},
      {"32 ", {5}},
      {"64", {6}},
      {"3", {0, 1}},
      {"80", {4, 6}},
      {"127", {0, 1, 2, 3, 4, 5, 6}},
      {"255", {0, 1, 2, 3, 4, 5, 6}},
      {"-1", {0, 1, 2, 3, 4, 5, 6}},  // 0xFFFF as a 16-bit int
      {"65537", {0}},                 // taken modulo 65536
  };
  for (const mask_case& c : cases) {
    std::string out;
    // Groups are expected in the order of the table, whatever the mask; a mask that selects
    // nothing gives no output at all and still passes.
    for (int g : c.groups) out += passed(g);
    expect_outcome(complete_installation, {c.text}, {0, out}, "mask \"" + c.text + "\"");
  }
}

TEST(InstcheckMask, OnlyTheFirstArgumentCounts) {
  expect_outcome(complete_installation, {"1", "2"}, {0, passed(0)}, "two arguments");
}

TEST(InstcheckMask, MaskZeroTouchesNothingButTheResult) {
  installation inst;
  // The record carries mask 127 and so belongs to all seven groups; any selected group would
  // report the missing file.
  inst.manifest("127 0 5 0\n");  // file 0 missing: would fail if checked
  run_result r = inst.run({"0"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(inst.result(), std::optional<std::string>("yes"));
  EXPECT_EQ(inst.read("updver.dat"), "127 0 5 0\n");
}

// A mask that is probably not what was meant, and a selected group the
// manifest has no record of, are warned about on standard error; what is
// checked, printed and written stays as it is.
TEST(InstcheckMask, WarningsOnStandardErrorOnly) {
  // The whole of standard error is compared. White space and a plus sign in front of the digits
  // are accepted silently, whereas "1x" is used as 1 but reported. "abc" gives two lines, one for
  // the misreading and one for the resulting mask 0.
  struct {
    std::string mask, warnings;
  } cases[] = {
      {"1", ""},
      {" +1", ""},
      {"3", "instcheck: warning: updver.dat has no record for the Complete Mutual Funds files\n"},
      {"abc",
       "instcheck: warning: the mask \"abc\" is not a decimal number; read as 0\n"
       "instcheck: warning: the mask 0 selects no group: nothing is verified\n"},
      {"",
       "instcheck: warning: the mask \"\" is not a decimal number; read as 0\n"
       "instcheck: warning: the mask 0 selects no group: nothing is verified\n"},
      {"--help", ""},  // as the only argument: the usage
      {"1x", "instcheck: warning: the mask \"1x\" is not a decimal number; read as 1\n"},
      {"128", "instcheck: warning: the mask 128 selects no group: nothing is verified\n"},
  };
  for (const auto& c : cases) {
    installation inst;
    complete_installation(inst);
    // Replaces the seven-record manifest with a single Misc record. That is why mask 3 warns about
    // the Complete Mutual Funds group, which now has no record, while its exit status remains 0.
    inst.manifest("1 1 0 0\n");  // the Misc file that complete_installation made
    run_result r = inst.run({c.mask});
    EXPECT_EQ(r.err, c.warnings) << c.mask;
    EXPECT_EQ(r.status, 0) << c.mask;
  }
}

TEST(InstcheckMask, HelpAndVersionDoNothingElse) {
  for (std::string arg : {"--help", "--version"}) {
    installation inst;
    run_result r = inst.run({arg});  // no manifest: nothing is read
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(arg == "--help" ? "usage: instcheck MASK\n" : "instcheck ", 0), 0u);
    if (arg == "--help") {
      EXPECT_NE(r.out.find("instcheck --list\n"), std::string::npos);
      EXPECT_NE(r.out.find("instcheck --write-manifest MASK"), std::string::npos);
    }
    EXPECT_FALSE(inst.exists("updver.res"));
  }
}

// ---- Groups ----

TEST(InstcheckGroups, EmptyManifestPassesEveryGroup) {
  // Byte 0x1A ends the manifest text, so what follows it is ignored and even "garbage" is not
  // refused. White space alone also counts as an empty manifest.
  const std::string ctrl_z(1, '\x1a');
  for (const std::string& text :
       {std::string(), std::string(" \r\n\r\n\t "), ctrl_z, ctrl_z + "garbage"}) {
    std::string out;
    for (int g = 0; g < 7; ++g) out += passed(g);
    expect_outcome([&](installation& i) { i.manifest(text); }, {"127"}, {0, out}, "empty manifest");
  }
}

TEST(InstcheckGroups, RecordInTwoSelectedGroupsIsCheckedInEach) {
  std::string name = full_name(0);
  // Mask 3 is 1 + 2, so the record belongs to groups 0 and 1. With both selected the same missing
  // file is reported twice, once under each heading; with mask 4 it is not looked at and the run
  // passes.
  auto absent = [](installation& i) { i.manifest("3 0 0 0\n"); };
  expect_outcome(absent, {"3"},
                 {1, heading(0) + missing(name) + failed_on(name) + heading(1) + missing(name) +
                         failed_on(name)},
                 "two groups, file absent");
  expect_outcome(absent, {"2"}, {1, heading(1) + missing(name) + failed_on(name)},
                 "one of its groups selected");
  expect_outcome(absent, {"4"}, {0, passed(2)}, "none of its groups selected");
  auto present = [&](installation& i) {
    i.manifest("3 0 0 0\n");
    i.file(name, 1);
  };
  expect_outcome(present, {"3"}, {0, passed(0) + passed(1)}, "two groups, file present");
}

// Failure ends a group but not the run. File 3 is missing too, yet it must not appear in the
// output because file 0 has already ended the Misc group. One failed group is enough for status 1,
// even though others print success.
TEST(InstcheckGroups, GroupStopsAtFirstFailureLaterGroupsStillRun) {
  auto make = [](installation& i) {
    i.manifest(
        "1 0 0 0\n"     // missing: Misc fails here
        "1 3 0 0\n"     // missing too, but never checked
        "2 11 0 0\n"    // present
        "4 23 0 0\n"    // missing: Partial Mutual Funds fails
        "8 24 0 0\n");  // present
    i.file(full_name(11), 1);
    i.file(full_name(24), 1);
  };
  std::string out = heading(0) + missing(full_name(0)) + failed_on(full_name(0)) + passed(1) +
                    heading(2) + missing(full_name(23)) + failed_on(full_name(23)) + passed(3);
  // Mask 15 is 1 + 2 + 4 + 8, the first four groups. The label counts groups from one; as indexes
  // into the table the failing ones are 0 and 2.
  expect_outcome(make, {"15"}, {1, out}, "failures in groups 1 and 3");
}

// ---- Checks of a file ----

TEST(InstcheckFile, PresenceSizeAndDate) {
  const std::string name = full_name(4);  // readme.txt: carries its own extension
  // The two dates are one day apart and pack to 20071 and 20072, the smallest difference a date
  // check has to notice.
  const uint16_t right_date = packed(2019, 3, 7);
  const uint16_t other_date = packed(2019, 3, 8);
  struct check_case {
    const char* label;
    uint32_t size;        // in the manifest
    uint16_t date;        // in the manifest
    std::string failure;  // the line printed, or "" when the file passes
  };
  // A 0 in the manifest switches that check off. The size is checked before the date and a wrong
  // size ends the check, so a file with both wrong prints one line. Both lines give the value
  // found first and the value from the manifest second: 1234 bytes against a wanted 1235 prints
  // ",1234,1235".
  const std::vector<check_case> cases = {
      {"size 0 and date 0: presence only", 0, 0, ""},
      {"right size and date", 1234, right_date, ""},
      {"right size, date not checked", 1234, 0, ""},
      {"size not checked, right date", 0, right_date, ""},
      {"wrong size", 1235, right_date, "**  size:" + name + ",1234,1235\n"},
      {"wrong size, date not checked", 1, 0, "**  size:" + name + ",1234,1\n"},
      {"wrong date", 1234, other_date,
       "**  date:" + name + "," + std::to_string(right_date) + "," + std::to_string(other_date) +
           "\n"},
      {"size not checked, wrong date", 0, other_date,
       "**  date:" + name + "," + std::to_string(right_date) + "," + std::to_string(other_date) +
           "\n"},
      {"wrong size and wrong date: only the size", 4294967295u, other_date,
       "**  size:" + name + ",1234,4294967295\n"},
  };
  for (const check_case& c : cases) {
    auto make = [&](installation& i) {
      i.manifest("1 4 " + std::to_string(c.size) + " " + std::to_string(c.date) + "\n");
      i.file(name, 1234, {2019, 3, 7, 9, 30});
    };
    // An empty failure text stands for a file that passes, and it decides both the expected output
    // and the expected status in the next line.
    std::string out = c.failure.empty() ? passed(0) : heading(0) + c.failure + failed_on(name);
    expect_outcome(make, {"1"}, {c.failure.empty() ? 0 : 1, out}, c.label);
  }
}

TEST(InstcheckFile, TimeOfDayIsNeverCompared) {
  // The first and the last minute of one day. Both must match the packed date 11051, which also
  // shows that the program uses local time: a conversion to another zone would push one of them
  // into a neighbouring day.
  for (date d : {date{2001, 9, 11, 0, 0}, date{2001, 9, 11, 23, 59}}) {
    auto make = [&](installation& i) {
      i.manifest("1 0 0 " + std::to_string(packed(2001, 9, 11)) + "\n");
      i.file(full_name(0), 0, d);
    };
    expect_outcome(make, {"1"}, {0, passed(0)}, "time " + std::to_string(d.hour));
  }
}

TEST(InstcheckFile, DatesOutsideThePackableRangeAreClamped) {
  struct clamp_case {
    date when;
    uint16_t found;
  };
  // The ends of the range are 33 for 1 January 1980 and 65439 for 31 December 2107. Earlier and
  // later dates are expected to count as these.
  const uint16_t first = packed(1980, 1, 1), last = packed(2107, 12, 31);
  // The list has days on both sides of each limit. It starts at 2 January 1970, since noon on that
  // day lies after the epoch in every time zone.
  const std::vector<clamp_case> cases = {
      {{1970, 1, 2}, first},  {{1979, 12, 31}, first},
      {{1980, 1, 1}, first},  {{1980, 1, 2}, packed(1980, 1, 2)},
      {{2107, 12, 31}, last}, {{2108, 1, 1}, last},
      {{2200, 7, 4}, last},
  };
  const std::string name = full_name(5);
  for (const clamp_case& c : cases) {
    std::string label = "year " + std::to_string(c.when.year);
    // The clamped date is what the file is compared with and what is printed.
    auto same = [&](installation& i) {
      i.manifest("1 5 0 " + std::to_string(c.found) + "\n");
      i.file(name, 0, c.when);
    };
    expect_outcome(same, {"1"}, {0, passed(0)}, label + " matches its clamped date");
    auto other = [&](installation& i) {
      // Date 1 is not 0, so the check is made, but it has month 0 and no real date packs to it.
      // The check therefore fails for each case and prints the date found; for 1970 the line ends
      // in ",33,1".
      i.manifest("1 5 0 1\n");
      i.file(name, 0, c.when);
    };
    expect_outcome(other, {"1"},
                   {1, heading(0) + "**  date:" + name + "," + std::to_string(c.found) + ",1\n" +
                           failed_on(name)},
                   label + " printed clamped");
  }
}

TEST(InstcheckFile, LookupIgnoresCaseRegularFilesOnly) {
  const std::string name = full_name(12);  // mut_name.ndx
  std::string upper = name;
  // toupper is defined only for values of unsigned char and EOF, so a plain char, which may be
  // negative, is converted first.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  std::string mixed = upper;
  // Upper case except for the first letter, which gives a third spelling that differs from both
  // the exact name and the upper case one.
  mixed[0] = char(std::tolower(static_cast<unsigned char>(mixed[0])));
  struct lookup_case {
    const char* label;
    std::function<void(installation&)> files;
    bool passes;
  };
  // The manifest asks for size 7, so the sizes 7 and 8 show which of two files the program picked:
  // it passes only when it picked the one with 7 bytes. An exact spelling wins even when it has
  // the wrong size. Folders and longer names never stand in for the file.
  const std::vector<lookup_case> cases = {
      {"exact name", [&](installation& i) { i.file(name, 7); }, true},
      {"upper case", [&](installation& i) { i.file(upper, 7); }, true},
#ifndef _WIN32
      // Two spellings of one name are two files on POSIX only: a Windows
      // folder holds one file for both.
      {"exact name wins over a case variant",
       [&](installation& i) {
         i.file(name, 7);
         i.file(upper, 8);
       },
       true},
      {"exact name of the wrong size wins over a right case variant",
       [&](installation& i) {
         i.file(name, 8);
         i.file(upper, 7);
       },
       false},
      {"two case variants, neither exact: ambiguous",
       [&](installation& i) {
         i.file(upper, 7);
         i.file(mixed, 7);
       },
       false},
#endif
      {"a folder of that name", [&](installation& i) { i.folder(name); }, false},
      {"a folder of that name in upper case", [&](installation& i) { i.folder(upper); }, false},
      {"a similar name only", [&](installation& i) { i.file(name + "x", 7); }, false},
  };
  for (const lookup_case& c : cases) {
    auto make = [&](installation& i) {
      i.manifest("1 12 7 0\n");
      c.files(i);
    };
    run_result r;
    {
      installation inst;
      make(inst);
      r = inst.run({"1"});
    }
    // The failing cases have different texts, so here only the status is compared; the texts for a
    // folder and for an exact name of the wrong size follow below.
    EXPECT_EQ(r.status, c.passes ? 0 : 1) << c.label << "\n" << r.out;
    if (c.passes) {
      EXPECT_EQ(r.out, passed(0)) << c.label;
    }
  }
  // The outputs of the failing lookups.
  expect_outcome(
      [&](installation& i) {
        i.manifest("1 12 7 0\n");
        i.folder(name);
      },
      {"1"}, {1, heading(0) + missing(name) + failed_on(name)}, "folder");
#ifndef _WIN32
  // The printed size 8 belongs to the exact name, which proves that the 7-byte case variant was
  // not used in its place.
  expect_outcome(
      [&](installation& i) {
        i.manifest("1 12 7 0\n");
        i.file(name, 8);
        i.file(upper, 7);
      },
      {"1"}, {1, heading(0) + "**  size:" + name + ",8,7\n" + failed_on(name)}, "exact first");
#endif
}

TEST(InstcheckFile, EveryFileNumberHasItsFullName) {
  ASSERT_EQ(base_names().size(), 61u);
  // Nothing is installed, so the message about the missing file spells out the name the program
  // built for this number. Each manifest ends without a line feed, which is accepted.
  for (int i = 0; i <= 60; ++i) {
    std::string name = full_name(i);
    expect_outcome([&](installation& inst) { inst.manifest("1 " + std::to_string(i) + " 0 0"); },
                   {"1"}, {1, heading(0) + missing(name) + failed_on(name)},
                   "file number " + std::to_string(i));
  }
  // And all of them present, each in every group.
  auto all = [](installation& inst) {
    std::string text;
    for (int i = 0; i <= 60; ++i) {
      // The sizes run from 1 to 61, all different, so a number that led to another file's name
      // would fail the size check. They start at 1 because size 0 would switch that check off.
      text += "127 " + std::to_string(i) + " " + std::to_string(i + 1) + " 0\n";
      inst.file(full_name(i), size_t(i + 1));
    }
    inst.manifest(text);
  };
  std::string out;
  for (int g = 0; g < 7; ++g) out += passed(g);
  expect_outcome(all, {"127"}, {0, out}, "all 61 present");
}

// ---- Malformed manifests ----

std::string records(int n) {
  std::string text;
  // The remainder keeps the file number within 0 to 60 however many records are asked for; record
  // 62 uses file 0 again. This way a long manifest can be refused only for its length.
  for (int i = 0; i < n; ++i) text += "1 " + std::to_string(i % 61) + " 0 0\n";
  return text;
}

TEST(InstcheckManifest, MalformedManifestsAreRefused) {
  struct malformed_case {
    std::string text;
    int record;
    std::string reason;
  };
  const std::string not_number = " is not part of an unsigned number";
  // Each case names the first offending record and the reason. The string with a zero byte needs
  // its length of 17 spelled out, or it would end at that byte. 18446744073709551616 is 2 to the
  // 64th and would wrap to 0, a legal size, in plain 64-bit arithmetic. In the last of the three
  // long manifests but one, the limit of 258 is reported and not the stray "y" behind it.
  const std::vector<malformed_case> cases = {
      {"1 0 0 x\n", 1, "'x'" + not_number},
      {"x", 1, "'x'" + not_number},
      {"1 0 0 0\n1 0 0 0\n1 0 12a 0\n", 3, "'a'" + not_number},
      {"1 0 0 0x1\n", 1, "'x'" + not_number},
      {"-1 0 0 0\n", 1, "'-'" + not_number},
      {"+1 0 0 0\n", 1, "'+'" + not_number},
      {"1 0 1.5 0\n", 1, "'.'" + not_number},
      {"1,0,0,0\n", 1, "','" + not_number},
      {std::string("1 0 0 0\n1 0\0 0 0\n", 17), 2, "byte 0x00" + not_number},
      {"1 0 0 0\n\x1b", 2, "byte 0x1B" + not_number},
      {"1 0 0\n", 1, "cut short: 3 of its 4 numbers before the end of the file"},
      {"1 0 0 0\n2", 2, "cut short: 1 of its 4 numbers before the end of the file"},
      {"1 0 0 0\n2 0\n", 2, "cut short: 2 of its 4 numbers before the end of the file"},
      {"1 0\x1a 0 0\n", 1, "cut short: 2 of its 4 numbers before the end of the file"},
      {records(258) + "1 0 0 0\n", 259, "more than 258 records"},
      {records(258) + "y", 259, "more than 258 records"},
      {records(1000), 259, "more than 258 records"},
      {"1 61 0 0\n", 1, "file number outside 0 to 60"},
      {"1 65535 0 0\n", 1, "file number outside 0 to 60"},
      {"1 99999999999999999999 0 0\n", 1, "file number outside 0 to 60"},
      {"65536 0 0 0\n", 1, "group mask above 65535"},
      {"1 0 4294967296 0\n", 1, "size above 4294967295"},
      {"1 0 18446744073709551616 0\n", 1, "size above 4294967295"},
      {"1 0 0 65536\n", 1, "date above 65535"},
      {"1 0 0 0\n1 0 0 100000\n", 2, "date above 65535"},
  };
  for (const malformed_case& c : cases) {
    // Some manifests have hundreds of records, so the label shows no more than the first 40
    // characters.
    std::string label = "manifest \"" + c.text.substr(0, 40) + "\"";
    auto make = [&](installation& i) { i.manifest(c.text); };
    // Refused before anything is checked, and before the argument is looked at.
    expect_outcome(make, {"127"}, {1, refused(c.record, c.reason)}, label);
    // Without an argument the message is the same, not "no argument": the manifest is read
    // completely before the argument is considered.
    expect_outcome(make, {}, {1, refused(c.record, c.reason)}, label + " without argument");
  }
}

TEST(InstcheckManifest, BoundariesAccepted) {
  // The largest accepted values: 258 records, mask and date 65535, file 60 and size 4294967295.
  // The last text is joined from two pieces because a hexadecimal escape takes in all the digits
  // that follow it, so a 1 directly after \x1a would become part of that character.
  const std::vector<std::string> cases = {
      records(258),
      "65535 60 4294967295 65535\n",
      "0001 0060 0004294967295 065535",      // leading zeros; no final line end
      "1\t0\r\n0\f0\v",                      // any white space separates
      "1 0 0 0\x1a" + std::string("1 0 x"),  // Ctrl-Z ends the text
  };
  for (const std::string& text : cases) {
    // None of the listed files exist. Mask 0 keeps them from being checked, so the run passes as
    // soon as the manifest is accepted.
    expect_outcome([&](installation& i) { i.manifest(text); }, {"0"}, {0, ""},
                   "manifest \"" + text.substr(0, 40) + "\"");
  }
}

// ---- The result file ----

TEST(InstcheckResult, ExactlyYesReplacingAnOlderFile) {
  installation inst;
  inst.manifest("");
  // Writing three bytes over this text without shortening the file would leave "yesuch longer
  // older result" behind.
  inst.put("updver.res", "a much longer older result\n");
  run_result r = inst.run({"0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(inst.read("updver.res"), "yes");  // three bytes, no line end
}

TEST(InstcheckResult, AnOlderResultInAnotherCaseIsTheOneReplaced) {
  installation inst;
  inst.manifest("");
  inst.put("UPDVER.RES", "old");
  run_result r = inst.run({"0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(inst.read("UPDVER.RES"), "yes");
  // Where the file system tells upper from lower case, a new updver.res beside the old file would
  // show up here as a third entry.
  EXPECT_EQ(inst.entries(), (std::vector<std::string>{"UPDVER.RES", "updver.dat"}));
}

TEST(InstcheckResult, UntouchedAfterAFailedCheck) {
  installation inst;
  inst.manifest("1 0 0 0\n");
  inst.put("updver.res", "yes");  // from an earlier, passing run
  // The old content is the same "yes" a passing run would write, so the bytes alone could not
  // reveal a rewrite. An old time stamp can: any rewrite would move it to the present.
  inst.touch("updver.res", {2015, 5, 5});
  auto before = inst.mtime("updver.res");
  run_result r = inst.run({"1"});
  EXPECT_EQ(r.status, 1);
  // Neither rewritten nor removed: the caller removes it before the run.
  EXPECT_EQ(inst.read("updver.res"), "yes");
  EXPECT_EQ(inst.mtime("updver.res"), before);
}

// A symbolic link at the result's name, dangling or not, is never written
// through: the run fails as when the result cannot be created, and the link
// and its target stay as they were (no target appears for a dangling one).
TEST(InstcheckResult, SymbolicLinkAtTheNameIsRefused) {
  struct link_case {
    const char* label;
    std::string name;
    bool target_exists;
  };
  const std::vector<link_case> cases = {
      {"link to a file outside the folder", "updver.res", true},
      {"dangling link", "updver.res", false},
      {"link in another case", "UPDVER.RES", true},
  };
  for (const link_case& c : cases) {
    testsupport::temp_dir outside;
    const std::string target = outside.file("target");
    const std::string precious = "not to be touched\n";
    if (c.target_exists) testsupport::write_file(target, {precious.begin(), precious.end()});
    installation inst;
    inst.manifest("");
    if (!inst.link(c.name, target)) GTEST_SKIP() << "no symbolic links here";
    run_result r = inst.run({"0"});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, OPEN_RESULT_ERROR) << c.label;
    EXPECT_TRUE(r.err.ends_with(link_refused(c.name))) << c.label << ": " << r.err;
    const std::string at = inst.path() + "/" + c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(at)) << c.label;
    EXPECT_EQ(std::filesystem::read_symlink(at).string(), target) << c.label;
    if (c.target_exists) {
      std::vector<uint8_t> kept = testsupport::read_file(target);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), precious) << c.label;
    } else {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << c.label;
    }
  }
}

// ---- Names that are not regular files ----

#ifndef _WIN32
// A FIFO or a folder at any name instcheck opens is refused at once, saying
// what it is; nothing blocks (the run is stopped, status 124, if it does). An
// installed file that is no regular file counts as missing, as find-first
// with the normal-file attribute finds none, and a warning says what it is.
TEST(InstcheckNotRegular, RefusedWithoutBlocking) {
  if (!std::filesystem::exists(TIMEOUT_PROGRAM)) GTEST_SKIP() << "no timeout program";
  const std::string name = full_name(0);
  struct odd_case {
    const char* label;
    std::function<void(installation&)> make;
    std::string mask;
    std::string out;
    std::string err;
  };
  const std::vector<odd_case> cases = {
      {"manifest is a FIFO", [](installation& i) { i.fifo("UPDVER.DAT"); }, "0",
       OPEN_MANIFEST_ERROR, not_regular("UPDVER.DAT", "a FIFO")},
      {"result is a FIFO",
       [](installation& i) {
         i.manifest("");
         i.fifo("updver.res");
       },
       "0", OPEN_RESULT_ERROR,
       "instcheck: warning: the mask 0 selects no group: nothing is verified\n" +
           not_regular("updver.res", "a FIFO")},
      {"installed file is a FIFO",
       [&](installation& i) {
         i.manifest("1 0 0 0\n");
         i.fifo(name);
       },
       "1", heading(0) + missing(name) + failed_on(name),
       "instcheck: warning: " + name + " is a FIFO, not a regular file: counted as missing\n"},
      {"installed file is a folder",
       [&](installation& i) {
         i.manifest("1 0 0 0\n");
         i.folder(name);
       },
       "1", heading(0) + missing(name) + failed_on(name),
       "instcheck: warning: " + name + " is a folder, not a regular file: counted as missing\n"},
  };
  for (const odd_case& c : cases) {
    installation inst;
    c.make(inst);
    run_result r = inst.run_within({c.mask});
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_FALSE(testsupport::file_exists(inst.path() + "/updver.res") &&
                 std::filesystem::is_regular_file(inst.path() + "/updver.res"))
        << c.label;
  }
}
#endif

// ---- Listing the names ----

// --list prints every file number with its full name, then, when the manifest
// reads cleanly, the mask of the groups whose records name it and their
// names; it writes no file and leaves an old result as it was.
TEST(InstcheckList, EveryNumberWithItsFullNameAndGroups) {
  struct list_case {
    const char* label;
    std::optional<std::string> manifest;
    std::function<std::string(int)> columns;  // after "number TAB name"
    std::string err;
  };
  const std::vector<list_case> cases = {
      {"no manifest", std::nullopt, [](int) { return std::string(); },
       "instcheck: note: there is no updver.dat here: the groups are not listed\n"},
      {"a clean manifest", std::string("3 0 0 0\n4 0 0 0\n64 60 5 0\n"),
       [](int i) {
         return std::string(i == 0    ? "\t7\tMisc, Complete Mutual Funds, Partial Mutual Funds"
                            : i == 60 ? "\t64\tPartial Bonds"
                                      : "\t0\t-");
       },
       ""},
      {"a malformed manifest", std::string("1 0 x\n"), [](int) { return std::string(); },
       refused(1, "'x' is not part of an unsigned number") +
           "instcheck: note: the groups are not listed\n"},
  };
  for (const list_case& c : cases) {
    installation inst;
    if (c.manifest) inst.manifest(*c.manifest);
    inst.put("updver.res", "old");
    std::vector<std::string> before = inst.entries();
    run_result r = inst.run({"--list"});
    std::string expected;
    for (int i = 0; i <= 60; ++i)
      expected += std::to_string(i) + "\t" + full_name(i) + c.columns(i) + "\n";
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(r.out, expected) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(inst.entries(), before) << c.label;
    EXPECT_EQ(inst.read("updver.res"), "old") << c.label;
  }
}

// ---- Writing a manifest ----

// A good installation: four files of numbers 0, 4, 12 and 60, of chosen sizes
// and dates, and a folder at number 5's name.
const int GOOD_NUMBERS[] = {0, 4, 12, 60};
const size_t GOOD_SIZES[] = {10, 1234, 7, 1};
const date GOOD_DATES[] = {{2019, 3, 7}, {2001, 9, 11, 23, 59}, {1999, 12, 31, 0, 1}, {2030, 1, 2}};
void good_installation(installation& inst) {
  for (size_t k = 0; k < std::size(GOOD_NUMBERS); ++k)
    inst.file(full_name(GOOD_NUMBERS[k]), GOOD_SIZES[k], GOOD_DATES[k]);
  inst.folder(full_name(5));
}
std::string good_records(int mask) {
  std::string text;
  for (size_t k = 0; k < std::size(GOOD_NUMBERS); ++k) {
    const date& d = GOOD_DATES[k];
    text += std::to_string(mask) + " " + std::to_string(GOOD_NUMBERS[k]) + " " +
            std::to_string(GOOD_SIZES[k]) + " " + std::to_string(packed(d.year, d.month, d.day)) +
            "\n";
  }
  return text;
}

// The records written of an installation known to be good are those of its
// files, read back by instcheck, which then passes on it and fails on it once
// one file's size or date has changed.
TEST(InstcheckWriteManifest, RecordsOfAGoodInstallationReadBack) {
  installation inst;
  good_installation(inst);
  run_result written = inst.run({"--write-manifest", "6"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, good_records(6));
  EXPECT_FALSE(inst.exists("updver.res"));
  // One note per number without a record: 57 of them.
  EXPECT_EQ(std::count(written.err.begin(), written.err.end(), '\n'), 57) << written.err;
  EXPECT_NE(
      written.err.find("instcheck: note: file 1, " + full_name(1) + ", is not here: no record\n"),
      std::string::npos)
      << written.err;
  EXPECT_NE(written.err.find("instcheck: note: file 5, " + full_name(5) +
                             ", is a folder, not a regular file: no record\n"),
            std::string::npos)
      << written.err;
  expect_outcome(
      [&](installation& i) {
        good_installation(i);
        i.manifest(written.out);
      },
      {"6"}, {0, passed(1) + passed(2)}, "the written manifest");

  struct change_case {
    const char* label;
    std::function<void(installation&)> change;
    std::string line;  // what the check prints
  };
  const std::string name4 = full_name(4), name12 = full_name(12);
  const std::vector<change_case> changes = {
      {"one byte more", [&](installation& i) { i.file(name4, 1235, GOOD_DATES[1]); },
       "**  size:" + name4 + ",1235,1234\n"},
      {"written a day later",
       [&](installation& i) {
         i.touch(name12, {2000, 1, 1, 0, 1});
       },
       "**  date:" + name12 + "," + std::to_string(packed(2000, 1, 1)) + "," +
           std::to_string(packed(1999, 12, 31)) + "\n"},
  };
  for (const change_case& c : changes) {
    std::string name = c.line.substr(c.line.find(':') + 1);
    name = name.substr(0, name.find(','));
    std::string group = c.line + failed_on(name);
    expect_outcome(
        [&](installation& i) {
          good_installation(i);
          i.manifest(written.out);
          c.change(i);
        },
        {"6"}, {1, heading(1) + group + heading(2) + group}, c.label);
  }
}

// The numbers given select the files, each once, in number order; a file too
// large for a record gets size 0 (not checked), an empty one too, with a note.
TEST(InstcheckWriteManifest, NumbersGivenSelectTheFiles) {
  installation inst;
  good_installation(inst);
  inst.file(full_name(1), 0, {2020, 6, 15});
  run_result r = inst.run({"--write-manifest", "1", "12", "0-4", "4"});
  EXPECT_EQ(r.status, 0);
  std::string date0 = std::to_string(packed(2019, 3, 7));
  EXPECT_EQ(r.out, "1 0 10 " + date0 + "\n1 1 0 " + std::to_string(packed(2020, 6, 15)) +
                       "\n1 4 1234 " + std::to_string(packed(2001, 9, 11)) + "\n1 12 7 " +
                       std::to_string(packed(1999, 12, 31)) + "\n");
  EXPECT_EQ(r.err, "instcheck: note: file 1, " + full_name(1) +
                       ", is empty: its size, 0, reads as not checked\n"
                       "instcheck: note: file 2, " +
                       full_name(2) +
                       ", is not here: no record\n"
                       "instcheck: note: file 3, " +
                       full_name(3) + ", is not here: no record\n");
#ifndef _WIN32
  // A sparse file of 5 GiB: its size does not fit the record's 32 bits.
  std::filesystem::resize_file(inst.path() + "/" + full_name(0), uint64_t(5) << 30);
  inst.touch(full_name(0), {2019, 3, 7});
  r = inst.run({"--write-manifest", "1", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1 0 0 " + date0 + "\n");
  EXPECT_EQ(r.err, "instcheck: note: file 0, " + full_name(0) +
                       ", has 5368709120 bytes, more than a record holds: its size is written as 0 "
                       "(not checked)\n");
#endif
}

// Wrong arguments, and numbers of which no file is there, print no record and
// touch no file.
TEST(InstcheckWriteManifest, WrongArgumentsWriteNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--write-manifest"},
      {"--write-manifest", "0"},
      {"--write-manifest", "128"},
      {"--write-manifest", "+1"},
      {"--write-manifest", "1x"},
      {"--write-manifest", "1", "61"},
      {"--write-manifest", "1", "5-3"},
      {"--write-manifest", "1", "3-"},
      {"--write-manifest", "1", ""},
      {"--write-manifest", "1", "1-3"},  // none of them there
      {"--list", "1"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string label = args.size() > 1
                            ? args[0] + " " + args[1] + (args.size() > 2 ? " " + args[2] : "")
                            : args[0];
    installation inst;
    good_installation(inst);
    inst.manifest("1 0 0 0\n");
    std::vector<std::string> before = inst.entries();
    run_result r = inst.run(args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err.rfind("instcheck: ", 0), 0u) << label << ": " << r.err;
    EXPECT_EQ(inst.entries(), before) << label;
  }
}

}  // namespace
