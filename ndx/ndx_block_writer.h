// Writes of an index's blocks to its file. Every block write of an index
// goes through ndx_write_blocks: the page pool's write-backs, a new file's
// first blocks, and the bulk build, which makes its blocks outside the pool
// and writes them through an ndx_block_writer. A failed transfer raises as
// write_exact does.
#ifndef NDX_NDX_BLOCK_WRITER_H
#define NDX_NDX_BLOCK_WRITER_H

#include <cstdint>
#include <vector>

#include "ndx/ndx_format.h"

struct index_handle;

// The most blocks one write moves (a transfer is under 64 KiB).
constexpr uint32_t NDX_WRITE_MAX_BLOCKS = 0xFFFF / NDX_BLOCK_SIZE;

// Writes count blocks (count * 512 bytes at data) at block `first` on, in
// one write. REQUIRES: 1 <= count <= NDX_WRITE_MAX_BLOCKS.
void ndx_write_blocks(index_handle* index, uint32_t first, const uint8_t* data, uint32_t count);

// Gathers blocks given in any order into runs of consecutive numbers, and
// writes each run in one write (up to run_blocks blocks) once it ends.
// Copies are not allowed.
class ndx_block_writer {
 public:
  explicit ndx_block_writer(index_handle* index, uint32_t run_blocks);
  ndx_block_writer(const ndx_block_writer&) = delete;
  ndx_block_writer& operator=(const ndx_block_writer&) = delete;

  // The 512 zero bytes of the next block to write, `block`, to be filled
  // before the next call; writes the run before it when block does not
  // follow it or the run is full. Raises as ndx_write_blocks does.
  uint8_t* next(uint32_t block);
  // Writes the blocks not written yet. Raises as ndx_write_blocks does.
  void flush();

 private:
  index_handle* index_;
  uint32_t run_blocks_;
  std::vector<uint8_t> buffer_;
  uint32_t first_ = 0, count_ = 0;
};

#endif  // NDX_NDX_BLOCK_WRITER_H
