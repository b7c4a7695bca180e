#include "dbcore/path.h"

#include "dbcore/ascii.h"
#include "dbcore/platform.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

void lower_ascii(std::string& s) {
  for (char& c : s)
    c = ascii::to_lower(c);
}

// Cuts a directory text at its last separator (its last component goes).
void drop_last_component(std::string& dir) {
  size_t cut = dir.find_last_of("/\\");
  if (cut != std::string::npos) dir.resize(cut);
}

}  // namespace

std::string canonical_path_dos_impl(std::string_view path, char current_drive,
                                    std::string (*cwd_of)(void*, char), void* ctx) {
  std::string out;
  if (path.size() >= 2 && path[1] == ':') {
    if (path.size() >= 3 && is_sep(path[2])) {
      out = std::string(path);
    } else {
      out = cwd_of(ctx, path[0]);
      std::string_view rest = path.substr(2);
      if (out.size() > 3 && !rest.empty()) out += '\\';
      out += rest;
    }
  } else if (!path.empty() && path[0] == '.') {
    out = cwd_of(ctx, current_drive);
    std::string_view rest;
    if (path.size() >= 2 && path[1] == '.') {
      rest = path.substr(2);
      if (out.size() > 3) drop_last_component(out);
    } else {
      rest = path.substr(1);
    }
    out += rest;
  } else if (!path.empty() && is_sep(path[0])) {
    out = std::string(1, current_drive) + ":" + std::string(path);
  } else {
    out = cwd_of(ctx, current_drive);
    if (out.size() > 3) out += '\\';
    out += path;
  }
  lower_ascii(out);
  return out;
}

#ifdef _WIN32
namespace {

// On Windows: a name with a drive and a root ("C:\x"), a network name
// ("\\server\x") and a drive-relative one ("C:x", which the host resolves
// against that drive's folder) stay as they are; a root-relative name gets
// the current drive; a leading "." or ".." is resolved as on POSIX, and a
// relative name is joined to the current directory with a backslash.
std::string canonical_path_windows(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return std::string(path);
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) return std::string(path);
  std::string out = plat_cwd();
  if (!path.empty() && is_sep(path[0])) return out.substr(0, 2) + std::string(path);
  auto leading = [&](std::string_view dots) {
    return path.substr(0, dots.size()) == dots &&
           (path.size() == dots.size() || is_sep(path[dots.size()]));
  };
  // "C:\" is a root, which ".." leaves as it is.
  bool root = out.size() <= 3;
  std::string_view rest = path;
  if (leading("..")) {
    if (!root) drop_last_component(out);
    if (out.size() == 2) out += '\\';
    rest = path.substr(2);
  } else if (leading(".")) {
    rest = path.substr(1);
  }
  if (!rest.empty() && is_sep(rest[0])) rest = rest.substr(1);
  if (out.empty() || !is_sep(out.back())) {
    if (rest.empty()) return out;
    out += '\\';
  }
  out += rest;
  return out;
}

}  // namespace
#endif

std::string canonical_path(std::string_view path) {
#ifdef _WIN32
  return canonical_path_windows(path);
#else
  // The host's form: absolute, case kept. A leading "." or ".." is resolved
  // against the current directory as the MS-DOS algorithm resolves it, but
  // only as a whole component: ".profile.dbf" is a name, not "." + name.
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string out = plat_cwd();
  auto leading = [&](std::string_view dots) {
    return path.substr(0, dots.size()) == dots &&
           (path.size() == dots.size() || path[dots.size()] == '/');
  };
  std::string_view rest;
  if (leading("..")) {
    if (out.size() > 1) {
      drop_last_component(out);
      if (out.empty()) out = "/";
    }
    rest = path.substr(2);
  } else if (leading(".")) {
    rest = path.substr(1);
  } else {
    if (out.size() > 1) out += '/';
    out += path;
    return out;
  }
  if (out.size() == 1 && !rest.empty()) rest = rest.substr(1);  // "/" + "/x"
  out += rest;
  return out;
#endif
}

size_t find_extension(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || path[dot - 1] == '.') return path.size();
  // A dot in a folder name is no extension of the file.
  size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep > dot) return path.size();
  return dot;
}
