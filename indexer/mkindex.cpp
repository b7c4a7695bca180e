// mkindex: builds new index files over a table.
//
//   mkindex table index1 key1 [index2 key2 ...]
#include <cstdio>

#include "indexer/mkindex_run.h"
#include "indexer/run_notes.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// The arguments in UTF-8, the platform layer's form of names, from the wide
// command line: the C library's argv is in the ANSI code page, which holds
// only some of the names a folder may hold. Empty when they cannot be had.
std::vector<std::string> utf8_arguments() {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!wide) return args;
  for (int i = 0; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size_t(n > 0 ? n : 1), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();
    args.push_back(arg);
  }
  LocalFree(wide);
  return args;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes as on POSIX on standard output and error: a line ends in
  // "\n" alone (a console shows it as any line end).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args = utf8_arguments();
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  if (!args.empty()) {
    argc = int(args.size());
    argv = pointers.data();
  }
#endif
  // An interrupted run lists the index files it leaves incomplete.
  notes_catch_interrupts();
  int status = mkindex_run(argc, argv, stdout);
  std::fflush(stdout);
  return status;
}
