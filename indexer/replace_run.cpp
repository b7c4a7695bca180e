#include "indexer/replace_run.h"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <string>

#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "indexer/run_notes.h"
#include "ndx/ndx.h"
#include "ndx/ndx_format.h"

namespace {

// What a name holds, as the hint says it.
const char* kind_text(plat_kind kind) {
  switch (kind) {
    case plat_kind::NONE: return "no file is at that name";
    case plat_kind::REGULAR: return "it is a regular file";
    case plat_kind::FOLDER: return "it is a folder";
    case plat_kind::LINK: return "it is a symbolic link (name the file it points to)";
    case plat_kind::FIFO: return "it is a FIFO";
    case plat_kind::DEVICE: return "it is a device";
    default: return "it is not a regular file";
  }
}

}  // namespace

std::string folder_of(const char* path) {
  std::string dir(path);
#ifdef _WIN32
  size_t slash = dir.find_last_of("/\\");
  // "C:\x.ndx" is in "C:\", not in "C:" (that drive's current folder).
  if (slash != std::string::npos && slash > 0 && dir[slash - 1] == ':')
    return dir.substr(0, slash + 1);
#else
  size_t slash = dir.rfind('/');
#endif
  return slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
}

run_mode run_mode_of(int argc, char** argv) {
  if (argc < 2) return run_mode::ORDINARY;
  if (std::strcmp(argv[1], "--rebuild") == 0) return run_mode::REBUILD;
  if (std::strcmp(argv[1], "--replace") == 0) return run_mode::REPLACE;
  return run_mode::ORDINARY;
}

replace_set::~replace_set() {
  for (entry& e : entries_) plat_temp_discard(e.temp);
}

std::string replace_set::stored_key(const char* name) {
  problem_.clear();
  stored_index_ = name;
  stored_text_.clear();
  std::string target = plat_resolve_name(name);
  plat_file_info at;
  if (plat_stat_name(target.c_str(), at) != 0) raise_os_error(name);
  if (at.kind != plat_kind::REGULAR) {
    problem_ = kind_text(at.kind);
    raise_error(ERR_NDX_KEY_UNREADABLE, name);
  }
  // Opened without following a link or waiting, and checked to be the file
  // just looked at: a FIFO or a link put there meanwhile is never read.
  int fd = plat_open_read_here(target.c_str());
  if (fd < 0) raise_os_error(name);
  uint8_t block[NDX_BLOCK_SIZE];
  long got = 0;
  plat_file_info opened;
  guarded(
      [&] {
        if (plat_stat_fd(fd, opened) != 0) raise_os_error(name);
        if (opened.kind != plat_kind::REGULAR || !(opened.id == at.id)) {
          problem_ = "it changed while it was opened";
          raise_error(ERR_NDX_KEY_UNREADABLE, name);
        }
        got = plat_read(fd, block, sizeof block);
        if (got < 0) raise_os_error(name);
      },
      [&] { file_close(fd); });
  file_close(fd);
  size_t have = size_t(got);
  const uint8_t* text = block + NDX_KEY_EXPR;
  const void* end = have > size_t(NDX_KEY_EXPR) ? std::memchr(text, 0, have - NDX_KEY_EXPR) : nullptr;
  if (!end) {
    char why[128];
    if (have < NDX_BLOCK_SIZE)
      std::snprintf(why, sizeof why, "the file is %lld bytes, too short to hold it",
                    static_cast<long long>(opened.size));
    else
      std::snprintf(why, sizeof why, "its text has no end in the header block");
    problem_ = why;
    raise_error(ERR_NDX_KEY_UNREADABLE, name);
  }
  if (end == text) {
    problem_ = "the header holds no key expression";
    raise_error(ERR_NDX_KEY_UNREADABLE, name);
  }
  stored_text_.assign(reinterpret_cast<const char*>(text),
                      size_t(static_cast<const uint8_t*>(end) - text));
  return stored_text_;
}

int replace_set::add(const char* name, const char* key, uint8_t numeric, int16_t key_len,
                     void (*after_create)(const char* name)) {
  problem_.clear();
  entry e;
  e.given = name;
  e.target = plat_resolve_name(name);
  if (plat_stat_name(e.target.c_str(), e.old) != 0) raise_os_error(name);
  if (e.old.kind != plat_kind::NONE && e.old.kind != plat_kind::REGULAR) {
    problem_ = kind_text(e.old.kind);
    raise_error(ERR_NDX_NOT_REGULAR, name);
  }
  e.mode = e.old.kind == plat_kind::REGULAR ? e.old.mode : plat_new_file_mode();
  entries_.push_back(std::move(e));
  entry& added = entries_.back();
  {
    // On Windows the console's handler waits meanwhile, so that it never
    // misses the name (the POSIX layer holds the signals itself).
    interrupts_held held;
    if (plat_temp_create(folder_of(added.target.c_str()).c_str(), added.temp) != 0)
      raise_os_error(name);
  }
  if (after_create) after_create(name);
  ndx_write_empty(added.temp.fd, name, key, numeric, key_len);
  int slot_fd = plat_dup(added.temp.fd);
  if (slot_fd < 0) raise_os_error(name);
  stored_index_.clear();
  return slot_fd;
}

void replace_set::commit() {
  for (entry& e : entries_) {
    if (plat_set_mode(e.temp.fd, e.mode) != 0) raise_os_error(e.given.c_str());
    if (plat_sync(e.temp.fd) != 0) raise_os_error(e.given.c_str());
  }
  // From the first name given to the last folder flushed, an interrupt
  // waits: the renames are not cut short by one.
  interrupts_held held;
  for (entry& e : entries_) {
    plat_file_info now;
    if (plat_stat_name(e.target.c_str(), now) != 0) raise_os_error(e.given.c_str());
    if (!now.same_as(e.old)) raise_error(ERR_NDX_CHANGED, e.given.c_str());
  }
  // A temporary gets its name right before its rename: that instant is the
  // only one at which SIGKILL can leave one in the folder, and at most one.
  for (entry& e : entries_) {
    if (plat_temp_link(e.temp) != 0) raise_os_error(e.given.c_str());
    if (plat_temp_replace(e.temp, e.target.c_str()) != 0) raise_os_error(e.given.c_str());
    ++replaced_;
  }
  std::vector<std::string> folders;
  for (entry& e : entries_) {
    std::string folder = folder_of(e.target.c_str());
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    if (plat_sync_folder(folder.c_str()) != 0) raise_os_error(e.given.c_str());
    folders.push_back(folder);
  }
}

void replace_set::notes_after_error(const db_error& e, const char* table, FILE* hints) const {
  if (!hints) return;
  if (e.code() == ERR_NDX_KEY_UNREADABLE && !problem_.empty()) {
    std::fprintf(hints,
                 "mkindex: the key expression in the header of %s cannot be read: %s; give its "
                 "key instead: mkindex --replace %s %s KEY\n",
                 stored_index_.c_str(), problem_.c_str(), table, stored_index_.c_str());
  } else if (e.code() == ERR_NDX_NOT_REGULAR && !problem_.empty() && e.has_message()) {
    std::fprintf(hints, "mkindex: %s is not replaced: %s; only a regular file is\n", e.message(),
                 problem_.c_str());
  } else if (e.code() == ERR_NDX_CHANGED && e.has_message()) {
    std::fprintf(hints,
                 "mkindex: another file was put at %s while the run built its replacement; run "
                 "again when nothing else writes there\n",
                 e.message());
  } else if (!stored_index_.empty()) {
    std::fprintf(hints,
                 "mkindex: the key \"%s\" stored in %s does not give a key on this table; give a "
                 "key instead: mkindex --replace %s %s KEY\n",
                 stored_text_.c_str(), stored_index_.c_str(), table, stored_index_.c_str());
  }
  if (replaced_ == 0) {
    std::fprintf(hints, "mkindex: no index file was changed\n");
    return;
  }
  std::fprintf(hints,
               "mkindex: these index files were replaced before the error; the others are as "
               "they were:\n");
  for (size_t i = 0; i < replaced_; ++i) std::fprintf(hints, "  %s\n", entries_[i].given.c_str());
}
