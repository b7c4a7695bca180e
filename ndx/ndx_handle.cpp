#include "ndx/ndx_handle.h"

#include <cstring>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "ndx/ndx.h"

void ndx_header_decode(ndx_header* header, const uint8_t* block0) {
  header->root_page = get_u32(block0 + NDX_ROOT);
  header->next_free_page = get_u32(block0 + NDX_NEXT_FREE);
  std::memcpy(header->reserved1, block0 + NDX_RESERVED1, sizeof header->reserved1);
  header->key_len = get_u16(block0 + NDX_KEY_LEN);
  header->keys_per_page = get_u16(block0 + NDX_KEYS_PER_PAGE);
  header->numeric = get_u16(block0 + NDX_NUMERIC);
  header->group_len = get_u16(block0 + NDX_GROUP_LEN);
  std::memcpy(header->reserved2, block0 + NDX_RESERVED2, sizeof header->reserved2);
}

// Bytes from 24 on, the key expression, are left as the block has them.
void ndx_header_encode(const ndx_header* header, uint8_t* block0) {
  put_u32(block0 + NDX_ROOT, header->root_page);
  put_u32(block0 + NDX_NEXT_FREE, header->next_free_page);
  std::memcpy(block0 + NDX_RESERVED1, header->reserved1, sizeof header->reserved1);
  put_u16(block0 + NDX_KEY_LEN, header->key_len);
  put_u16(block0 + NDX_KEYS_PER_PAGE, header->keys_per_page);
  put_u16(block0 + NDX_NUMERIC, header->numeric);
  put_u16(block0 + NDX_GROUP_LEN, header->group_len);
  std::memcpy(block0 + NDX_RESERVED2, header->reserved2, sizeof header->reserved2);
}

int ndx_fd(const index_handle* index) { return index->fd; }

const char* ndx_path(const index_handle* index) { return index->path; }

const char* ndx_name(const index_handle* index) { return index->name; }

uint16_t ndx_key_len(const index_handle* index) { return index->header.key_len; }

bool ndx_is_numeric(const index_handle* index) { return index->header.numeric != 0; }

void ndx_corrupt(const index_handle* index, error_code code) { raise_error(code, index->path); }

void ndx_check_geometry(const index_handle* index) {
  const ndx_header& h = index->header;
  // Each bound keeps a reader inside a block: an entry must hold its child,
  // record number and key; a node of keys_per_page keys and a trailing child
  // must fit; a split of a full leaf must leave keys on both sides; a numeric
  // compare reads 8 key bytes.
  bool sound = h.key_len >= 1 && uint32_t(h.key_len) + ENTRY_KEY <= h.group_len &&
               h.keys_per_page >= 2 &&
               uint32_t(h.keys_per_page) * h.group_len <= uint32_t(NODE_ENTRY_ROOM) &&
               (h.numeric == 0 || h.key_len == NUMERIC_KEY_LEN);
  if (!sound) ndx_corrupt(index, ERR_NDX_GEOMETRY);
  // Block 0 is the header, so it can never be a root.
  if (h.root_page == 0 || h.root_page >= h.next_free_page) ndx_corrupt(index, ERR_NDX_BLOCK_RANGE);
}

ndx_node ndx_fetch_node(index_handle* index, uint32_t block, bool for_write) {
  // Checked before the fetch, because the read callback leaves the buffer unread for blocks at or
  // past next_free_page.
  if (block == 0 || block >= index->header.next_free_page) ndx_corrupt(index, ERR_NDX_BLOCK_RANGE);
  uint8_t* data = for_write ? page_fetch_for_write(index->client, block)
                            : page_fetch(index->client, block);
  ndx_node node;
  node.data = data;
  // Compared at full width before narrowing: 65537 would otherwise pass as 1.
  uint32_t keys = get_u32(data + NODE_KEY_COUNT);
  if (keys > index->header.keys_per_page) ndx_corrupt(index, ERR_NDX_KEY_COUNT);
  node.keys = uint16_t(keys);
  // No child can be block 0, so a zero first child marks a leaf, even an empty one.
  node.leaf = get_u32(data + NODE_ENTRIES + ENTRY_CHILD) == 0;
  node.entries = uint16_t(node.leaf ? keys : keys + 1);
  return node;
}
