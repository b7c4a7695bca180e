// Paths: canonical form and extension.
//
// canonical_path_dos is the MS-DOS algorithm over a given current drive and
// directory: a drive-relative, dot-relative, root-relative or plain relative
// name becomes a full path "d:\dir\name", lower-cased (A to Z only). Only a
// leading "." or ".." is resolved.
//
// canonical_path is the form used on this host: the absolute host path, a
// relative name joined to the current directory, a leading "." or ".."
// resolved the same way, case kept (host names are case-sensitive).
#ifndef DBCORE_PATH_H
#define DBCORE_PATH_H

#include <cstddef>
#include <string>
#include <string_view>

// cwd_of(drive) gives that drive's current directory as "D:\DIR" (no trailing
// separator; "D:\" for the root). current_drive is the letter of the current
// drive.
template <typename CwdOf>
std::string canonical_path_dos(std::string_view path, char current_drive, CwdOf cwd_of);

std::string canonical_path(std::string_view path);

// Position where the extension begins (at its dot), or path.size() when the
// name has none: no dot, a dot as the first character, or a dot right after
// another dot.
size_t find_extension(std::string_view path);

// --- implementation of the template ---
std::string canonical_path_dos_impl(std::string_view path, char current_drive,
                                    std::string (*cwd_of)(void*, char), void* ctx);

template <typename CwdOf>
std::string canonical_path_dos(std::string_view path, char current_drive, CwdOf cwd_of) {
  return canonical_path_dos_impl(
      path, current_drive,
      [](void* ctx, char drive) { return std::string((*static_cast<CwdOf*>(ctx))(drive)); },
      &cwd_of);
}

#endif  // DBCORE_PATH_H
