// Test support: fixture tables written by the tests themselves, a fresh
// temporary folder per test, the environment, and running a built program as
// a user would. The host parts are test_support_posix.cpp and
// test_support_win.cpp; on Windows a program runs with its output captured,
// but without an address-space limit, a signal or a terminal (those runs
// throw there, and the tests that need them are skipped).
#ifndef TESTSUPPORT_TEST_SUPPORT_H
#define TESTSUPPORT_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

struct field_spec {
  std::string name;  // up to 10 characters
  char type;         // 'C', 'N', 'D', 'L', 'M' (or anything, for bad tables)
  uint8_t length;
  uint8_t decimals = 0;
};

struct record_spec {
  std::vector<std::string> values;  // one per field, padded/cut to the length
  bool deleted = false;
};

// Bytes of a dBASE III table: character values are left-aligned and padded
// with blanks, every other value right-aligned (numbers) or left-aligned
// (dates "YYYYMMDD", logicals, memo numbers right-aligned) exactly as given.
std::vector<uint8_t> dbf_bytes(const std::vector<field_spec>& fields,
                               const std::vector<record_spec>& records, uint8_t version = 0x03);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);
// Overwrites bytes of a file in place, from offset on (the file grows when
// they reach past its end).
void patch_file(const std::string& path, size_t offset, const std::vector<uint8_t>& with);
// Everything written to the stream (a temporary file), which it closes.
std::string take_text(FILE* stream);
// A new temporary file open for update, removed when it is closed; safe with
// many test processes at once. Throws when none can be made.
FILE* temp_stream();

// A fresh temporary folder, removed with its contents by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets or removes a variable of the process environment.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

struct run_result {
  int status;       // exit status, or 128 + signal
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};
// Runs program with args (argv[1..]) in folder cwd; with address_space
// above 0, the program's address space is limited to that many bytes.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, uint64_t address_space = 0);

// Runs program as run_program does and sends it signal_number as soon as
// the file `appears` exists (the run has gone that far).
run_result run_program_until(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd, const std::string& appears,
                             int signal_number);
// Runs program with a pseudo-terminal as its standard output (and standard
// error); out holds what the terminal received, with its "\r\n" line ends.
// Throws no_terminal where the machine gives none (a bare chroot).
struct no_terminal : std::runtime_error {
  no_terminal() : std::runtime_error("no pseudo-terminal") {}
};
run_result run_program_on_terminal(const std::string& program,
                                   const std::vector<std::string>& args, const std::string& cwd);

}  // namespace testsupport

#endif  // TESTSUPPORT_TEST_SUPPORT_H
