#include "ndx/ndx_bulk_write.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "dbcore/bytes.h"
#include "dbcore/file_io.h"
#include "dbcore/platform.h"
#include "ndx/ndx_block_writer.h"
#include "ndx/ndx_bulk_order.h"
#include "ndx/ndx_bulk_replay.h"
#include "ndx/ndx_bulk_runs.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_tree.h"

namespace {

// The blocks of a run the writer gathers: as many as the bulk build's other
// transfers move.
constexpr uint32_t RUN_BLOCKS = BULK_IO_CHUNK / NDX_BLOCK_SIZE;


// Blocks given in any order (the key order of a tree whose blocks were taken
// in insertion order: all but random), written in block order all the same.
// Each block goes, by the window of block numbers it falls in, to that
// window's chunk in memory; a full chunk is written to the file of runs, past
// all it holds, a block of its block numbers first. Then each window is made
// in memory from its chunks and written in long writes. That is a write and
// a read of every block more, in long transfers, in place of a write per
// block (a 512-byte write costs what a 60 KiB one does). All memory is taken
// at the start: two images where the process may run on two processors or
// more, so that one window is read back while the one before is written.
// Raises on failed transfers.
class block_windows {
 public:
  // fd, at: where the chunks go; blocks: the index's blocks (block 0, the
  // header, is never given); window: blocks a window, at least 1.
  block_windows(int fd, int64_t at, uint32_t blocks, uint32_t window)
      : fd_(fd),
        at_(at),
        blocks_(blocks),
        window_(window),
        chunk_blocks_(std::clamp(window / 2, 1u, CHUNK_MAX)),
        chunks_((size_t(blocks) + window - 1) / window),
        image_(size_t(std::min(window, blocks)) * NDX_BLOCK_SIZE),
        in_(size_t(chunk_blocks_ + 1) * NDX_BLOCK_SIZE) {
    for (chunk& c : chunks_) c.data.resize(in_.size());
    // On one processor a thread would only take turns with this one.
    if (chunks_.size() > 1 && plat_cpu_count() > 1) next_.resize(image_.size());
  }

  // The 512 zero bytes of block `block`, to be filled before the next call.
  uint8_t* next(uint32_t block) {
    chunk& c = chunks_[block / window_];
    if (c.count == chunk_blocks_) {
      file_seek(fd_, at_);
      write_exact(fd_, c.data.data(), uint16_t(c.data.size()));
      c.written.push_back(at_);
      at_ += int64_t(c.data.size());
      c.count = 0;
    }
    put_u32(c.data.data() + size_t(c.count) * 4, block);
    uint8_t* data = c.data.data() + size_t(++c.count) * NDX_BLOCK_SIZE;
    std::memset(data, 0, NDX_BLOCK_SIZE);
    return data;
  }

  // Writes every window, in block order. Raises ndx_corrupt's error when a
  // window did not get each of its blocks. With a second image, each window
  // is read back on a thread of its own while the one before it is written.
  // Where the thread cannot be started, or fails, the window is read here
  // after the one before it is written, so that an error is raised on the
  // build's thread, as it would be without the thread (the reading back
  // changes nothing but the image).
  void write(index_handle* index) {
    const uint32_t windows = uint32_t(chunks_.size());
    gather(index, 0, image_);
    for (uint32_t w = 0; w < windows; ++w) {
      const bool ahead = w + 1 < windows && !next_.empty();
      bool read_ahead = false;
      std::thread reader;
      if (ahead) {
        try {
          reader = std::thread([&] {
            try {
              gather(index, w + 1, next_);
              read_ahead = true;
            } catch (...) {
              // Read again on the build's thread.
            }
          });
        } catch (...) {
          // No thread: the window is read after this one is written.
        }
      }
      try {
        put(index, w, image_);
      } catch (...) {
        if (reader.joinable()) reader.join();
        throw;
      }
      if (reader.joinable()) reader.join();
      if (ahead && !read_ahead) gather(index, w + 1, next_);
      if (ahead)
        image_.swap(next_);
      else if (w + 1 < windows)
        gather(index, w + 1, image_);
    }
  }

 private:
  // The blocks of window w, lo to hi - 1 (the header is never given).
  uint32_t window_lo(uint32_t w) const { return w * window_; }
  uint32_t window_hi(uint32_t w) const {
    return uint32_t(std::min<uint64_t>(blocks_, uint64_t(window_lo(w)) + window_));
  }

  // Makes window w in image from its chunks, and gives their memory back.
  void gather(index_handle* index, uint32_t w, std::vector<uint8_t>& image) {
    chunk& c = chunks_[w];
    const uint32_t lo = window_lo(w), hi = window_hi(w), from = std::max(lo, 1u);
    size_t placed = 0;
    auto place = [&](const uint8_t* data, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t block = get_u32(data + size_t(i) * 4);
        if (block < from || block >= hi) ndx_corrupt(index);
        std::memcpy(image.data() + size_t(block - lo) * NDX_BLOCK_SIZE,
                    data + size_t(i + 1) * NDX_BLOCK_SIZE, NDX_BLOCK_SIZE);
      }
      placed += count;
    };
    place(c.data.data(), c.count);
    for (int64_t at : c.written) {
      read_exact_at(fd_, in_.data(), uint16_t(in_.size()), at);
      place(in_.data(), chunk_blocks_);
    }
    if (placed != hi - from) ndx_corrupt(index);
    std::vector<uint8_t>().swap(c.data);
  }

  // Writes window w from image.
  void put(index_handle* index, uint32_t w, const std::vector<uint8_t>& image) {
    const uint32_t lo = window_lo(w), hi = window_hi(w);
    for (uint32_t b = std::max(lo, 1u); b < hi; b += RUN_BLOCKS)
      ndx_write_blocks(index, b, image.data() + size_t(b - lo) * NDX_BLOCK_SIZE,
                       std::min(RUN_BLOCKS, hi - b));
  }

  // Blocks a chunk: with the block of their numbers, one transfer, and at
  // most half a window (a chunk never takes more memory than a window).
  static constexpr uint32_t CHUNK_MAX = BULK_IO_CHUNK / NDX_BLOCK_SIZE - 1;
  struct chunk {
    std::vector<uint8_t> data;   // the block numbers' block, then the blocks
    uint32_t count = 0;          // blocks in data
    std::vector<int64_t> written;  // where its full chunks went
  };
  int fd_;
  int64_t at_;
  uint32_t blocks_, window_, chunk_blocks_;
  std::vector<chunk> chunks_;  // per window
  std::vector<uint8_t> image_;  // a window's blocks
  std::vector<uint8_t> next_;   // the next window's, or empty (no thread)
  std::vector<uint8_t> in_;     // a chunk read back
};

// A leaf's entries are in; past its count go the entries there when it was
// last full: the ones older than the record that split it (split; 0 for a
// leaf that never split), each in the slot the split rule left it in.
void leave_behind(uint8_t* data, uint32_t keys, uint32_t split, uint16_t g, uint16_t kpp,
                  index_handle* index) {
  if (!split) return;
  int old[NDX_BLOCK_SIZE / ENTRY_KEY];
  uint32_t olds = 0;
  for (uint32_t i = 0; i < keys; ++i)
    if (get_u32(data + ndx_entry_offset(g, int(i)) + ENTRY_RECNO) < split) old[olds++] = int(i);
  if (olds != ndx_split_kept_keys(kpp, kpp, false)) ndx_corrupt(index);
  for (uint32_t j = keys; j < kpp; ++j)
    std::memcpy(data + ndx_entry_offset(g, int(j)),
                data + ndx_entry_offset(g, old[ndx_split_left_behind(j, kpp, false)]), g);
}

// The leaves in key order, with their first ranks (once every key is in,
// a leaf holds its whole range): the children of every inner node, left to
// right, from the node of code, whose range is the ranks first to last.
void leaves_in_order(const bulk_replay& tree, uint32_t code, uint32_t first, uint32_t last,
                     std::vector<std::pair<uint32_t, uint32_t>>& out) {
  if (!(code & BULK_INNER)) {
    out.push_back({tree.block_of(code), first});
    return;
  }
  uint32_t n = code & ~BULK_INNER;
  for (uint32_t i = 0; i <= tree.inner_keys(n); ++i)
    leaves_in_order(tree, tree.child(n, i), tree.child_first(n, i, first),
                    tree.child_last(n, i, last), out);
}

// Writes the tree's blocks in key order, the keys coming once, in order,
// from the sorted runs: each leaf as its keys come; each inner node from
// when the walk enters it to when it leaves it, its keys taken as they pass.
// That is enough: every rank an inner node's slots hold (live, or left
// behind by a move) lies in its own range or is the rank just below it,
// since a node's range only shrinks by its own splits, and a split leaves
// behind only entries of the part kept and (with an odd number of keys a
// block) the separator, the last key of the part given away. So the nodes
// open at once are one path, and no separator key is kept beyond it.
class key_order_writer {
 public:
  // image: the whole file in memory (blocks go there), or null (blocks go
  // to windows, or else to out, each when done).
  key_order_writer(const bulk_replay& tree, bulk_spill_file* spill, bulk_merge& source,
                   ndx_block_writer& out, uint8_t* image, block_windows* windows,
                   uint16_t key_len, uint16_t group_len, uint16_t kpp, index_handle* index)
      : tree_(tree), spill_(spill), source_(source), out_(out), image_(image),
        windows_(windows), key_len_(key_len), g_(group_len), kpp_(kpp), index_(index) {}

  // Walks the tree from its root, writing every block but the header.
  void write() {
    visit(tree_.root_code(), 0, tree_.keys() - 1);
    const uint8_t* key;
    uint32_t recno;
    if (depth_ != 0 || source_.next(&key, &recno)) ndx_corrupt(index_);
  }

 private:
  static constexpr uint32_t MAX_SLOTS = 64;  // more than kpp + 1
  struct open_node {
    uint32_t block;
    uint8_t* data;
    uint32_t wanted_rank[MAX_SLOTS];
    uint8_t wanted_slot[MAX_SLOTS];
    uint32_t wanted = 0, next = 0;
  };

  uint8_t* block_data(uint32_t block) {
    if (image_) return image_ + size_t(block) * NDX_BLOCK_SIZE;
    return windows_ ? windows_->next(block) : out_.next(block);
  }

  // The subtree of code, whose range is the ranks first to last (all
  // present: a leaf holds as many keys).
  void visit(uint32_t code, uint32_t first, uint32_t last) {
    if (code & BULK_INNER) {
      uint32_t n = code & ~BULK_INNER;
      uint32_t keys = tree_.inner_keys(n);
      uint32_t children[MAX_SLOTS];
      for (uint32_t i = 0; i <= kpp_; ++i) children[i] = tree_.child_block(n, i);
      open(tree_.block_of(code), keys, children, tree_.ranks(n));
      for (uint32_t i = 0; i <= keys; ++i)
        visit(tree_.child(n, i), tree_.child_first(n, i, first), tree_.child_last(n, i, last));
      close();
    } else if (code & BULK_SPILLED) {
      uint64_t at = tree_.spilled_at(code);
      visit_file(at);
    } else {
      leaf(tree_.block_of(code), last - first + 1, tree_.leaf_split(code));
    }
  }

  // The subtree written out at `at`; `at` moves past it.
  void visit_file(uint64_t& at) {
    uint32_t tag = spill_->get(at, 1)[0];
    if (tag == BULK_TAG_LEAF) {
      const uint32_t* w = spill_->get(at, 4);
      at += 4;
      leaf(w[1], w[2], w[3]);
    } else if (tag == BULK_TAG_JUMP) {
      const uint32_t* w = spill_->get(at, 3);
      uint64_t to = w[1] | uint64_t(w[2]) << 32;
      at += 3;
      visit_file(to);
    } else if (tag == BULK_TAG_INNER) {
      size_t words = 3 + size_t(kpp_) + 1 + kpp_;
      const uint32_t* w = spill_->get(at, words);
      at += words;
      uint32_t keys = w[2];
      if (keys > kpp_) ndx_corrupt(index_);
      uint32_t ranks[MAX_SLOTS];
      std::memcpy(ranks, w + 3 + kpp_ + 1, size_t(kpp_) * 4);
      open(w[1], keys, w + 3, ranks);
      for (uint32_t i = 0; i <= keys; ++i) visit_file(at);
      close();
    } else {
      ndx_corrupt(index_);
    }
  }

  void open(uint32_t block, uint32_t keys, const uint32_t* children, const uint32_t* ranks) {
    if (depth_ == NDX_MAX_DEPTH) ndx_corrupt(index_);
    open_node& o = open_[depth_];
    o.block = block;
    o.data = image_ ? block_data(block) : buffers_[depth_];
    if (!image_) std::memset(o.data, 0, NDX_BLOCK_SIZE);
    put_u32(o.data + NODE_KEY_COUNT, keys);
    for (uint32_t i = 0; i <= kpp_; ++i)
      put_u32(o.data + ndx_entry_offset(g_, int(i)) + ENTRY_CHILD, children[i]);
    // The slots by rank (a few: an insertion sort).
    o.wanted = o.next = 0;
    for (uint32_t i = 0; i < kpp_; ++i) {
      if (ranks[i] == BULK_NONE) continue;
      uint32_t j = o.wanted++;
      for (; j > 0 && o.wanted_rank[j - 1] > ranks[i]; --j) {
        o.wanted_rank[j] = o.wanted_rank[j - 1];
        o.wanted_slot[j] = o.wanted_slot[j - 1];
      }
      o.wanted_rank[j] = ranks[i];
      o.wanted_slot[j] = uint8_t(i);
    }
    // The separator of the node's last split, past its keys when the key
    // that split it went left: the key just given.
    for (; o.next < o.wanted && o.wanted_rank[o.next] + 1 == rank_; ++o.next)
      std::memcpy(o.data + ndx_entry_offset(g_, o.wanted_slot[o.next]) + ENTRY_KEY, last_key_,
                  key_len_);
    if (o.next < o.wanted && o.wanted_rank[o.next] < rank_) ndx_corrupt(index_);
    ++depth_;
    find_need();
  }

  void close() {
    open_node& o = open_[--depth_];
    if (o.next != o.wanted) ndx_corrupt(index_);
    if (!image_) std::memcpy(block_data(o.block), o.data, NDX_BLOCK_SIZE);
    find_need();
  }

  void find_need() {
    need_ = BULK_NONE;
    for (uint32_t d = 0; d < depth_; ++d)
      if (open_[d].next < open_[d].wanted)
        need_ = std::min(need_, open_[d].wanted_rank[open_[d].next]);
  }

  void leaf(uint32_t block, uint32_t keys, uint32_t split) {
    if (keys > kpp_) ndx_corrupt(index_);
    uint8_t* data = block_data(block);
    put_u32(data + NODE_KEY_COUNT, keys);
    const uint8_t* key;
    uint32_t recno;
    for (uint32_t i = 0; i < keys; ++i, ++rank_) {
      if (!source_.next(&key, &recno)) ndx_corrupt(index_);
      uint8_t* e = data + ndx_entry_offset(g_, int(i));
      put_u32(e + ENTRY_RECNO, recno);
      std::memcpy(e + ENTRY_KEY, key, key_len_);
      if (rank_ == need_) take_key(key);
      last_key_ = key;  // valid until the next key is asked for
    }
    leave_behind(data, keys, split, g_, kpp_, index_);
  }

  // The key of rank rank_ into every open node's slots that hold it.
  void take_key(const uint8_t* key) {
    for (uint32_t d = 0; d < depth_; ++d) {
      open_node& o = open_[d];
      for (; o.next < o.wanted && o.wanted_rank[o.next] == rank_; ++o.next)
        std::memcpy(o.data + ndx_entry_offset(g_, o.wanted_slot[o.next]) + ENTRY_KEY, key,
                    key_len_);
    }
    find_need();
  }

  const bulk_replay& tree_;
  bulk_spill_file* spill_;
  bulk_merge& source_;
  ndx_block_writer& out_;
  uint8_t* image_;
  block_windows* windows_;
  uint16_t key_len_, g_, kpp_;
  index_handle* index_;
  open_node open_[NDX_MAX_DEPTH];
  uint8_t buffers_[NDX_MAX_DEPTH][NDX_BLOCK_SIZE];
  uint32_t depth_ = 0;
  uint32_t rank_ = 0;     // of the next key to come
  uint32_t need_ = BULK_NONE;  // the smallest rank an open node still wants
  const uint8_t* last_key_ = nullptr;  // of rank rank_ - 1
};

// The blocks that a build from keys in memory makes before it writes them,
// on two processors or more: a few megabytes, so that the threads that make
// them have enough to do.
constexpr size_t STRETCH_BYTES = size_t(4) << 20;

// The blocks from to to - 1 of a tree replayed without a file, each filled
// at sink.next(block) (512 zero bytes): per leaf block, its first rank and
// key count are first and count.
template <typename Sink>
void fill_blocks(Sink& sink, uint32_t from, uint32_t to, const bulk_geometry& shape,
                 const bulk_replay& tree, const std::vector<uint8_t>& keys,
                 const std::vector<uint32_t>& order, const std::vector<uint32_t>& first,
                 const std::vector<uint8_t>& count, index_handle* index) {
  const uint16_t key_len = shape.key_len, g = shape.group_len, kpp = shape.keys_per_page;
  auto key_of_rank = [&](uint32_t r) { return keys.data() + size_t(order[r]) * key_len; };
  for (uint32_t block = from; block < to; ++block) {
    uint8_t* data = sink.next(block);
    uint32_t n = tree.node(block);
    if (n & BULK_INNER) {
      n &= ~BULK_INNER;
      put_u32(data + NODE_KEY_COUNT, tree.inner_keys(n));
      const uint32_t* ranks = tree.ranks(n);
      for (uint32_t i = 0; i <= kpp; ++i) {
        uint8_t* e = data + ndx_entry_offset(g, int(i));
        put_u32(e + ENTRY_CHILD, tree.child_block(n, i));
        if (i < kpp && ranks[i] != BULK_NONE)
          std::memcpy(e + ENTRY_KEY, key_of_rank(ranks[i]), key_len);
      }
      continue;
    }
    uint32_t leaf_keys = count[block];
    put_u32(data + NODE_KEY_COUNT, leaf_keys);
    for (uint32_t i = 0; i < leaf_keys; ++i) {
      uint32_t at = order[first[block] + i];
      uint8_t* e = data + ndx_entry_offset(g, int(i));
      put_u32(e + ENTRY_RECNO, at + 1);
      std::memcpy(e + ENTRY_KEY, keys.data() + size_t(at) * key_len, key_len);
    }
    leave_behind(data, leaf_keys, tree.leaf_split(n), g, kpp, index);
  }
}

// Blocks from lo on, in memory.
struct stretch_sink {
  uint8_t* base;
  uint32_t lo;
  uint8_t* next(uint32_t block) {
    uint8_t* data = base + size_t(block - lo) * NDX_BLOCK_SIZE;
    std::memset(data, 0, NDX_BLOCK_SIZE);
    return data;
  }
};

}  // namespace

void bulk_write_from_memory(index_handle* index, const bulk_geometry& shape,
                            const bulk_replay& tree, const std::vector<uint8_t>& keys,
                            const std::vector<uint32_t>& order) {
  const uint16_t kpp = shape.keys_per_page;
  const uint32_t total = tree.keys(), blocks = tree.next_free();
  // Per leaf block, its first rank and key count.
  std::vector<uint32_t> first(blocks, 0);
  std::vector<uint8_t> count(blocks, 0);
  {
    std::vector<std::pair<uint32_t, uint32_t>> leaves;  // block, first rank
    leaves_in_order(tree, tree.root_code(), 0, total - 1, leaves);
    for (size_t i = 0; i < leaves.size(); ++i) {
      uint32_t end = i + 1 < leaves.size() ? leaves[i + 1].second : total;
      if (end - leaves[i].second > kpp) ndx_corrupt(index);
      first[leaves[i].first] = leaves[i].second;
      count[leaves[i].first] = uint8_t(end - leaves[i].second);
    }
  }
  if (plat_cpu_count() < 2) {
    // One processor: each block made where the writer gathers it.
    ndx_block_writer out(index, RUN_BLOCKS);
    fill_blocks(out, 1, blocks, shape, tree, keys, order, first, count, index);
    out.flush();
    return;
  }
  // The blocks are made a stretch at a time, the stretch's parts side by
  // side (their keys come from all over memory: most of the time is
  // waiting for them), then written in long writes. Where a part fails, the
  // stretch is made again here, so that the error is raised on the build's
  // thread (making a block changes nothing but the block).
  const uint32_t per_stretch = uint32_t(STRETCH_BYTES / NDX_BLOCK_SIZE);
  std::vector<uint8_t> stretch(size_t(std::min(per_stretch, blocks)) * NDX_BLOCK_SIZE);
  for (uint32_t lo = 1; lo < blocks; lo += per_stretch) {
    const uint32_t n = std::min(per_stretch, blocks - lo);
    auto make = [&](size_t from, size_t to) {
      stretch_sink sink{stretch.data(), lo};
      fill_blocks(sink, lo + uint32_t(from), lo + uint32_t(to), shape, tree, keys, order, first,
                  count, index);
    };
    std::atomic<bool> failed{false};
    bulk_in_parts(n, [&](size_t from, size_t to) {
      try {
        make(from, to);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
      }
    });
    if (failed.load(std::memory_order_relaxed)) make(0, n);
    for (uint32_t b = 0; b < n; b += RUN_BLOCKS)
      ndx_write_blocks(index, lo + b, stretch.data() + size_t(b) * NDX_BLOCK_SIZE,
                       std::min(RUN_BLOCKS, n - b));
  }
}

void bulk_write_in_key_order(index_handle* index, const bulk_geometry& shape,
                             const bulk_replay& tree, bulk_spill_file& spill, bulk_merge& merge,
                             size_t image_max) {
  ndx_block_writer out(index, RUN_BLOCKS);
  const uint32_t blocks = tree.next_free();
  std::vector<uint8_t> image;
  std::optional<block_windows> windows;
  // When that memory cannot be had, a write per block it is: the bytes are
  // the same.
  try {
    if (size_t(blocks) * NDX_BLOCK_SIZE <= image_max)
      image.resize(size_t(blocks) * NDX_BLOCK_SIZE);
    else if (image_max >= NDX_BLOCK_SIZE)
      windows.emplace(spill.fd(), spill.end(), blocks,
                      uint32_t(std::min(image_max, BULK_WINDOW_MAX) / NDX_BLOCK_SIZE));
  } catch (const std::bad_alloc&) {
    std::vector<uint8_t>().swap(image);
    windows.reset();
  }
  merge.restart();
  key_order_writer writer(tree, &spill, merge, out, image.empty() ? nullptr : image.data(),
                          windows ? &*windows : nullptr, shape.key_len, shape.group_len,
                          shape.keys_per_page, index);
  writer.write();
  if (windows) windows->write(index);
  for (uint32_t block = 1; block < blocks && !image.empty(); block += RUN_BLOCKS)
    ndx_write_blocks(index, block, image.data() + size_t(block) * NDX_BLOCK_SIZE,
                     std::min(RUN_BLOCKS, blocks - block));
  out.flush();
}
