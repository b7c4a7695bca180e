#include "ndxcheck/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "ndx/ndx_format.h"

index_file::~index_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool index_file::open(const std::string& name) {
  name_ = name;
  std::string resolved = plat_resolve_name(name.c_str());
  fd_ = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  int err = fstat(fd_, &st) != 0  ? errno
            : S_ISREG(st.st_mode) ? 0
            : S_ISDIR(st.st_mode) ? EISDIR
                                  : EINVAL;
  if (err != 0) {
    ::close(fd_);
    fd_ = -1;
    errno = err;
    return false;
  }
  size_ = uint64_t(st.st_size);
  return true;
}

ndx_source index_file::source() { return {name_.c_str(), size_, this, read_block}; }

void index_file::read_block(void* context, uint8_t* buffer, uint32_t block) {
  auto* f = static_cast<index_file*>(context);
  off_t at = off_t(block) * NDX_BLOCK_SIZE;
  size_t done = 0;
  while (done < NDX_BLOCK_SIZE) {
    ssize_t n = pread(f->fd_, buffer + done, NDX_BLOCK_SIZE - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_os_error(f->name_.c_str());
    if (n == 0) raise_error(ERR_NDX_TRUNCATED, f->name_.c_str());
    done += size_t(n);
  }
}
