// Test support over Win32: temporary folders, the environment, and running a
// program with CreateProcessW, its standard output and error going to files.
#include "testsupport/test_support.h"

#include <windows.h>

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

}  // namespace

temp_dir::temp_dir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = base / ("mkidx-" + std::to_string(rng() % 1000000000u));
    if (std::filesystem::create_directory(p)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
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
