// An index file opened for reading only, as the checker's source of blocks.
//
// The descriptor is opened read-only, so nothing done through it can change
// the file: neither its bytes nor its modification time. Its name is looked
// up as the library looks names up (the exact name, else the one entry of its
// folder that matches ignoring case).
#ifndef NDXCHECK_INDEX_FILE_H
#define NDXCHECK_INDEX_FILE_H

#include <cstdint>
#include <string>

#include "ndxcheck/ndxcheck_core.h"

class index_file {
 public:
  index_file() = default;
  ~index_file();
  index_file(const index_file&) = delete;
  index_file& operator=(const index_file&) = delete;

  // False, with errno set, when the file cannot be opened for reading or is
  // not a regular file (as plat_open_read refuses it: EISDIR for a folder,
  // ERR_IS_FIFO, ERR_IS_DEVICE or ERR_NOT_A_FILE for the rest), never
  // waiting on it.
  bool open(const std::string& name);
  // Blocks read from the open file; a failed read raises the host error with
  // the name as message, a file that shrank meanwhile 0x3014.
  // REQUIRES: open() succeeded; valid while this object lives.
  ndx_source source();

 private:
  int fd_ = -1;
  std::string name_;
  uint64_t size_ = 0;
  static void read_block(void* context, uint8_t* buffer, uint32_t block);
};

#endif  // NDXCHECK_INDEX_FILE_H
