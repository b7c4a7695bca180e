// instcheck's name lookup over POSIX: the folder is read and compared
// ignoring ASCII case, since the host's names are case-sensitive.
#include "verify/host.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  }
  return *a == *b;
}

// Closes the folder stream on every path out.
struct dir_closer {
  DIR* dir;
  ~dir_closer() {
    if (dir) closedir(dir);
  }
};

}  // namespace

std::optional<std::string> host_find_entry(const char* name) {
  struct stat st;
  // lstat, so that a dangling link of exactly that name still counts as the
  // entry (and then as missing, since it is no regular file).
  if (lstat(name, &st) == 0) return std::string(name);
  dir_closer folder{opendir(".")};
  if (!folder.dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(folder.dir)) {
    if (!equal_ignoring_case(e->d_name, name)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = e->d_name;
  }
  return found;
}

std::optional<host_file> host_find_file(const char* name) {
  std::optional<std::string> entry = host_find_entry(name);
  if (!entry) return std::nullopt;
  struct stat st;
  if (stat(entry->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return host_file{*entry, int64_t(st.st_size), host_dos_date(st.st_mtime)};
}
