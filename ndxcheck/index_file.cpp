/*
 * Opens an index file for reading and serves it block by block through a callback.
 */
#include "ndxcheck/index_file.h"

#include <cerrno>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "ndx/ndx_format.h"

index_file::~index_file() {
  if (fd_ >= 0) plat_close(fd_);
}

bool index_file::open(const std::string& name) {
  name_ = name;
  fd_ = plat_open_read(name.c_str());
  if (fd_ < 0) return false;
  int64_t size = plat_file_size(fd_);
  if (size < 0) {
    // Closing may change errno, so the size failure's code is restored after it.
    int err = errno;
    plat_close(fd_);
    fd_ = -1;
    errno = err;
    return false;
  }
  size_ = uint64_t(size);
  return true;
}

// The source holds this object's address, so the object must outlive it.
ndx_source index_file::source() { return {name_.c_str(), size_, this, read_block}; }

void index_file::read_block(void* context, uint8_t* buffer, uint32_t block) {
  auto* f = static_cast<index_file*>(context);
  if (plat_seek(f->fd_, int64_t(block) * NDX_BLOCK_SIZE) != 0) raise_os_error(f->name_.c_str());
  long n = plat_read(f->fd_, buffer, NDX_BLOCK_SIZE);
  if (n < 0) raise_os_error(f->name_.c_str());
  // A block wholly past the end reads 0 bytes and also counts as truncated.
  if (n < long(NDX_BLOCK_SIZE)) raise_error(ERR_NDX_TRUNCATED, f->name_.c_str());
}
