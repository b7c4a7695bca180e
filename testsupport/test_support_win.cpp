// Test support over Win32: temporary folders, the environment, and running a
// program with CreateProcessW, its standard output and error going to files.
#include "testsupport/test_support.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) throw std::runtime_error("not UTF-8: " + s);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(size_t(n - 1));
  return w;
}

// One argument as the C library's command-line parser reads it back: quoted
// when it is empty or holds blanks or quotes; a quote, and the backslashes
// just before a quote or the closing quote, are escaped.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

// A file the child inherits as its output.
HANDLE inheritable_output(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
  return h;
}

std::string contents(const std::string& path) {
  std::vector<uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// A new name for a temporary file or folder: the process's own id keeps it
// apart from those of other test processes running at the same time, and a
// random number from those this process made before.
std::filesystem::path temp_name(const char* suffix) {
  static std::mt19937 rng = [] {
    std::random_device seed;
    std::seed_seq mixed{seed(), unsigned(GetCurrentProcessId()), unsigned(GetTickCount())};
    return std::mt19937(mixed);
  }();
  return std::filesystem::temp_directory_path() /
         ("mkidx-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(rng() % 1000000000u) + suffix);
}

}  // namespace

temp_dir::temp_dir() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = temp_name("");
    if (std::filesystem::create_directory(p)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

// The C library's own tmpfile names its files in the drive's root by a
// counter of the process, so two processes at once can meet on one name.
FILE* temp_stream() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = temp_name(".tmp").wstring();
    int fd = _wopen(name.c_str(),
                    _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_SHORT_LIVED,
                    _S_IREAD | _S_IWRITE);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    FILE* f = _fdopen(fd, "w+b");
    if (f) return f;
    _close(fd);
    break;
  }
  throw std::runtime_error("no temporary file");
}

void set_env(const std::string& name, const std::string& value) {
  // _putenv_s removes a variable set to the empty text; no test sets one so.
  if (_putenv_s(name.c_str(), value.c_str()) != 0) throw std::runtime_error("_putenv_s failed");
}

void unset_env(const std::string& name) { _putenv_s(name.c_str(), ""); }

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, uint64_t address_space) {
  if (address_space > 0) throw std::runtime_error("no address-space limit on Windows");
  temp_dir capture;
  std::string out_path = capture.file("out"), err_path = capture.file("err");
  std::wstring command = quoted(widen(program));
  for (const std::string& a : args) command += L" " + quoted(widen(a));
  HANDLE out = inheritable_output(out_path);
  HANDLE err = inheritable_output(err_path);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION child{};
  BOOL started = CreateProcessW(widen(program).c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                nullptr, widen(cwd).c_str(), &start, &child);
  CloseHandle(out);
  CloseHandle(err);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!started) throw std::runtime_error("cannot run " + program);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return run_result{int(status), contents(out_path), contents(err_path)};
}

run_result run_program_until(const std::string&, const std::vector<std::string>&,
                             const std::string&, const std::string&, int) {
  throw std::runtime_error("no signals on Windows");
}

run_result run_program_on_terminal(const std::string&, const std::vector<std::string>&,
                                   const std::string&) {
  throw std::runtime_error("no pseudo-terminal on Windows");
}

}  // namespace testsupport
