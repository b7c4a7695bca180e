#include "ndxcheck/ndxcheck_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "dbcore/page_pool.h"
#include "dbcore/platform.h"
#include "expr/dates.h"
#include "expr/lex_cache.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "ndx/ndx.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_keys.h"
#include "ndx/ndx_search.h"
#include "ndx/ndx_view.h"
#include "table/dbf.h"

namespace {

void read_memory_block(void* context, uint8_t* buffer, uint32_t block) {
  std::memcpy(buffer, static_cast<const uint8_t*>(context) + uint64_t(block) * NDX_BLOCK_SIZE,
              NDX_BLOCK_SIZE);
}

std::string num(uint64_t n) { return std::to_string(n); }

// What block 0 says. Once check_header has passed it, the geometry fits a
// block: a node read by it stays inside its 512 bytes.
struct file_header {
  ndx_header h{};
  std::string expr;  // the key expression, up to its zero byte
  bool terminated = false;
};

file_header decode_header(const uint8_t* block0) {
  file_header f;
  ndx_header_decode(&f.h, block0);
  const uint8_t* text = block0 + NDX_KEY_EXPR;
  const void* zero = std::memchr(text, 0, NDX_BLOCK_SIZE - NDX_KEY_EXPR);
  f.terminated = zero != nullptr;
  size_t len =
      zero ? size_t(static_cast<const uint8_t*>(zero) - text) : NDX_BLOCK_SIZE - NDX_KEY_EXPR;
  f.expr.assign(reinterpret_cast<const char*>(text), len);
  return f;
}

ndx_fault header_fault(std::string text) { return {std::move(text), 0, -1}; }

// The kinds of note, each reported once with its count.
enum class note_kind : int {
  GROUP_LENGTH = 0,
  KEYS_PER_BLOCK = 1,
  FILE_LONGER = 2,
  UNUSED_KEY_TEXT = 3,
  EQUAL_KEYS_ORDER = 4,
  UNREACHED_BLOCKS = 5,
};

// The notes of one check. Under strict checking a note is the fault it
// would be: note() hands it back and the check ends with it.
class note_book {
 public:
  explicit note_book(bool strict) : strict_(strict) {}
  // True when the check goes on; false with *fault set when the note is a
  // fault (strict).
  bool note(note_kind kind, ndx_fault where, ndx_fault* fault, uint64_t count = 1) {
    if (strict_) {
      *fault = std::move(where);
      return false;
    }
    for (size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i] == kind) {
        notes_[i].count += count;
        return true;
      }
    }
    with_memory_raised([&] {
      kinds_.push_back(kind);
      notes_.push_back({std::move(where), count});
    });
    return true;
  }
  std::vector<ndx_note> take() { return std::move(notes_); }

 private:
  bool strict_;
  std::vector<note_kind> kinds_;
  std::vector<ndx_note> notes_;
};

// The header's values, each bound before the next relies on it; then the
// blocks it counts against the file's size. Keys per block and group length
// are the file's own: a fault only where a node could not be read with them
// (the bounds the index engine's open puts on them), a note where mkindex
// would write others.
std::optional<ndx_fault> check_header(const file_header& f, uint64_t size, note_book& notes) {
  const ndx_header& h = f.h;
  if (h.key_len < 1 || h.key_len > NDX_KEY_LEN_MAX)
    return header_fault("key length " + num(h.key_len) + " outside 1 to 100");
  if (h.numeric > 1) return header_fault("numeric flag " + num(h.numeric) + ", not 0 or 1");
  if (h.numeric && h.key_len != NUMERIC_KEY_LEN)
    return header_fault("numeric keys of length " + num(h.key_len) + ", not 8");
  if (uint32_t(h.group_len) < uint32_t(h.key_len) + ENTRY_KEY)
    return header_fault("group length " + num(h.group_len) + " below key length " +
                        num(h.key_len) + " + 8");
  if (h.keys_per_page < 2)
    return header_fault("keys per block " + num(h.keys_per_page) + ", fewer than 2");
  if (uint32_t(h.keys_per_page) * h.group_len > uint32_t(NODE_ENTRY_ROOM))
    return header_fault("keys per block " + num(h.keys_per_page) + " of group length " +
                        num(h.group_len) + " do not fit a block (at most " +
                        num(ndx_keys_per_page(h.group_len)) + ")");
  ndx_fault fault;
  if (h.group_len != ndx_group_len(h.key_len) &&
      !notes.note(note_kind::GROUP_LENGTH,
                  header_fault("group length " + num(h.group_len) + ", mkindex writes " +
                               num(ndx_group_len(h.key_len)) + " for key length " +
                               num(h.key_len)),
                  &fault))
    return fault;
  if (h.keys_per_page != ndx_keys_per_page(h.group_len) &&
      !notes.note(note_kind::KEYS_PER_BLOCK,
                  header_fault("keys per block " + num(h.keys_per_page) + ", mkindex writes " +
                               num(ndx_keys_per_page(h.group_len)) + " for group length " +
                               num(h.group_len)),
                  &fault))
    return fault;
  if (!f.terminated) return header_fault("key expression not terminated");
  if (f.expr.empty()) return header_fault("key expression empty");
  if (h.root_page == 0) return header_fault("root block 0 is the header");
  if (h.root_page >= h.next_free_page)
    return header_fault("root block " + num(h.root_page) + " at or past the next free block " +
                        num(h.next_free_page));
  uint64_t counted = uint64_t(h.next_free_page) * NDX_BLOCK_SIZE;
  if (size < counted)
    return header_fault("file cut short: " + num(size) + " bytes, the header counts " +
                        num(h.next_free_page) + " blocks");
  // Bytes past the counted blocks: the engine never reads them and writes
  // its next block over them.
  if (size > counted &&
      !notes.note(note_kind::FILE_LONGER,
                  header_fault("file longer than the " + num(h.next_free_page) +
                               " blocks the header counts: " + num(size) + " bytes"),
                  &fault))
    return fault;
  return std::nullopt;
}

ndx_fault no_header(uint64_t size) {
  return header_fault("file cut short: " + num(size) + " bytes, no whole header block");
}

// Reads and checks block 0. False with the fault when the file has no sound
// header.
bool read_header(const ndx_source& src, file_header* f, ndx_fault* fault, note_book& notes) {
  if (src.size < NDX_BLOCK_SIZE) {
    *fault = no_header(src.size);
    return false;
  }
  uint8_t block0[NDX_BLOCK_SIZE];
  src.read_block(src.context, block0, 0);
  *f = decode_header(block0);
  if (auto bad = check_header(*f, src.size, notes)) {
    *fault = *bad;
    return false;
  }
  return true;
}

// The index engine's read-only view of the source (ndx/ndx_view.h), with the
// header it was made from; its pool client reads the source, made only when
// keys are to be made.
struct index_view {
  index_handle* handle;
  ndx_header header;
  index_view(const ndx_source& src, const file_header& f, bool with_client)
      : handle(ndx_view_open(src.name, f.h, src.context, with_client ? src.read_block : nullptr)),
        header(f.h) {}
  ~index_view() { ndx_view_close(handle); }
  index_view(const index_view&) = delete;
  index_view& operator=(const index_view&) = delete;
};

// Exact comparison of character keys (the whole key length) while it stands.
struct exact_keys {
  uint8_t saved = exact_compare;
  exact_keys() { set_exact(1); }
  ~exact_keys() { set_exact(saved); }
  exact_keys(const exact_keys&) = delete;
  exact_keys& operator=(const exact_keys&) = delete;
};

// The blocks a walk has reached, of up to 2^32: a bit per block, kept in
// chunks of 2^16 blocks made as blocks in them are reached, so that a header
// counting millions of blocks (a sparse file) costs only what is walked.
class block_set {
 public:
  explicit block_set(uint32_t blocks) {
    with_memory_raised([&] { chunks_.resize((size_t(blocks) >> CHUNK_BITS) + 1); });
  }
  // False when the block was reached before.
  bool insert(uint32_t block) {
    auto& chunk = chunks_[block >> CHUNK_BITS];
    if (!chunk) with_memory_raised([&] { chunk.reset(new uint64_t[CHUNK_WORDS]()); });
    uint32_t bit = block & (CHUNK_BLOCKS - 1);
    uint64_t mask = uint64_t(1) << (bit & 63);
    if (chunk[bit >> 6] & mask) return false;
    chunk[bit >> 6] |= mask;
    ++count_;
    return true;
  }
  bool contains(uint32_t block) const {
    const auto& chunk = chunks_[block >> CHUNK_BITS];
    uint32_t bit = block & (CHUNK_BLOCKS - 1);
    return chunk && (chunk[bit >> 6] >> (bit & 63) & 1);
  }
  uint64_t count() const { return count_; }
  // The first block from `from` below `end` that was not reached; end when
  // every one was.
  uint32_t first_missing(uint32_t from, uint32_t end) const {
    for (uint32_t b = from; b < end; ++b) {
      if (!chunks_[b >> CHUNK_BITS]) return b;
      if (!contains(b)) return b;
    }
    return end;
  }

 private:
  static constexpr uint32_t CHUNK_BITS = 16;
  static constexpr uint32_t CHUNK_BLOCKS = 1u << CHUNK_BITS;
  static constexpr uint32_t CHUNK_WORDS = CHUNK_BLOCKS / 64;
  std::vector<std::unique_ptr<uint64_t[]>> chunks_;
  uint64_t count_ = 0;
};

// How often the walk and the record pass report progress.
constexpr uint32_t PROGRESS_EVERY = 1u << 16;

// The walk of the tree from the root, in index order. Each block is read
// once, into the frame of its level; the hooks see a block once its key count
// is known to fit, and a leaf entry once its key and order have passed.
class tree_walk {
 public:
  // on_block(block, level, node, keys, leaf); on_entry(block, entry): false
  // with the fault set to stop the walk.
  std::function<void(uint32_t, int, const uint8_t*, uint32_t, bool)> on_block;
  std::function<bool(uint32_t, const uint8_t*, ndx_fault*)> on_entry;
  // Called every PROGRESS_EVERY entries with the entries walked.
  std::function<void(uint32_t)> on_progress;

  tree_walk(const ndx_source& src, index_view& view, note_book& notes)
      : src_(src), view_(view), notes_(notes), reached_(view.header.next_free_page) {}

  // False with the first fault. After the tree, the blocks the header counts
  // that no path reached are a note.
  bool run(ndx_fault* fault) {
    const ndx_header& h = view_.header;
    reached_.insert(h.root_page);
    uint8_t largest[NDX_KEY_LEN_MAX];
    bool ok;
    {
      exact_keys exact;
      ok = visit(h.root_page, 0, largest);
    }
    uint64_t unreached = uint64_t(h.next_free_page - 1) - reached_.count();
    if (ok && unreached > 0) {
      uint32_t first = reached_.first_missing(1, h.next_free_page);
      ok = notes_.note(note_kind::UNREACHED_BLOCKS,
                       {"blocks no path reaches: " + num(unreached) + " of " +
                            num(h.next_free_page - 1),
                        int64_t(first), -1},
                       &fault_);
    }
    if (!ok) *fault = fault_;
    return ok;
  }
  uint32_t entries() const { return entries_; }

 private:
  const ndx_source& src_;
  index_view& view_;
  note_book& notes_;
  block_set reached_;
  int leaf_level_ = -1;
  uint32_t entries_ = 0;
  bool has_previous_ = false;
  uint8_t previous_key_[NDX_KEY_LEN_MAX] = {};
  uint32_t previous_record_ = 0;
  ndx_fault fault_;

  bool fail(std::string text, int64_t block, int64_t record = -1) {
    fault_ = {std::move(text), block, record};
    return false;
  }

  const ndx_header& header() const { return view_.header; }
  int compare(const uint8_t* a, const uint8_t* b) { return ndx_compare(view_.handle, a, b); }
  // A NaN compares equal to every key: no search could rely on the order.
  bool not_a_number(const uint8_t* key) const {
    return header().numeric && std::isnan(get_f64(key));
  }

  // Walks the subtree of block at level; its largest key goes to largest
  // (key_len bytes). REQUIRES: block within 1 .. next_free_page - 1.
  bool visit(uint32_t block, int level, uint8_t* largest) {
    if (level >= NDX_MAX_DEPTH) return fail("tree deeper than 24 levels", block);
    const ndx_header& h = header();
    uint8_t node[NDX_BLOCK_SIZE];
    src_.read_block(src_.context, node, block);
    uint32_t keys = get_u32(node + NODE_KEY_COUNT);
    // With the header's bounds checked, a node of at most keys_per_page keys
    // (and its trailing child number) lies inside its block.
    if (keys > h.keys_per_page)
      return fail("key count " + num(keys) + " above " + num(h.keys_per_page) + " per block",
                  block);
    bool leaf = get_u32(node + NODE_ENTRIES + ENTRY_CHILD) == 0;
    if (on_block) on_block(block, level, node, keys, leaf);
    return leaf ? visit_leaf(block, level, node, keys, largest)
                : visit_inner(block, level, node, keys, largest);
  }

  bool visit_leaf(uint32_t block, int level, const uint8_t* node, uint32_t keys, uint8_t* largest) {
    const ndx_header& h = header();
    if (leaf_level_ < 0) leaf_level_ = level;
    if (level != leaf_level_)
      return fail("leaves at different depths (levels " + num(uint64_t(leaf_level_)) + " and " +
                      num(uint64_t(level)) + ")",
                  block);
    if (keys == 0 && level > 0) return fail("empty leaf below the root", block);
    // A leaf is known by its first entry's child 0: a child number anywhere
    // else in it would make the node read as a leaf by one reader and lead
    // another to that block.
    uint32_t trailing = get_u32(node + ndx_entry_offset(h.group_len, int(keys)) + ENTRY_CHILD);
    if (keys > 0 && trailing != 0)
      return fail("leaf with trailing child block " + num(trailing), block);
    for (uint32_t i = 0; i < keys; ++i) {
      const uint8_t* entry = node + ndx_entry_offset(h.group_len, int(i));
      const uint8_t* key = entry + ENTRY_KEY;
      uint32_t record = get_u32(entry + ENTRY_RECNO);
      uint32_t child = get_u32(entry + ENTRY_CHILD);
      if (child != 0) return fail("leaf entry with child block " + num(child), block, record);
      if (record == 0) return fail("record number 0", block, record);
      if (not_a_number(key)) return fail("key is not a number (NaN)", block, record);
      if (has_previous_) {
        int c = compare(key, previous_key_);
        if (c < 0) return fail("key out of order", block, record);
        if (c == 0 && record == previous_record_) return fail("record listed twice", block, record);
        // The engine's search finds the first of equal keys and walks them
        // all, whatever their records' order.
        if (c == 0 && record < previous_record_ &&
            !notes_.note(note_kind::EQUAL_KEYS_ORDER,
                         {"equal keys out of record order", int64_t(block), int64_t(record)},
                         &fault_))
          return false;
      }
      if (on_entry && !on_entry(block, entry, &fault_)) return false;
      std::memcpy(previous_key_, key, h.key_len);
      previous_record_ = record;
      has_previous_ = true;
      if (++entries_ % PROGRESS_EVERY == 0 && on_progress) on_progress(entries_);
    }
    if (keys > 0)
      std::memcpy(largest, node + ndx_entry_offset(h.group_len, int(keys - 1)) + ENTRY_KEY,
                  h.key_len);
    return true;
  }

  bool visit_inner(uint32_t block, int level, const uint8_t* node, uint32_t keys,
                   uint8_t* largest) {
    const ndx_header& h = header();
    uint8_t below[NDX_KEY_LEN_MAX];
    // keys keyed entries, then the keyless one: its child number alone.
    for (uint32_t i = 0; i <= keys; ++i) {
      const uint8_t* entry = node + ndx_entry_offset(h.group_len, int(i));
      uint32_t child = get_u32(entry + ENTRY_CHILD);
      if (i < keys && get_u32(entry + ENTRY_RECNO) != 0)
        return fail("inner entry with record number " + num(get_u32(entry + ENTRY_RECNO)), block);
      if (child == 0) return fail("child block 0 is the header", block);
      if (child >= h.next_free_page)
        return fail("child block " + num(child) + " beyond the end of the file (" +
                        num(h.next_free_page) + " blocks)",
                    block);
      if (!reached_.insert(child))
        return fail("child block " + num(child) + " reached twice (a cycle or a shared child)",
                    block);
      if (!visit(child, level + 1, below)) return false;
      if (i < keys) {
        const uint8_t* separator = entry + ENTRY_KEY;
        if (not_a_number(separator)) return fail("separator is not a number (NaN)", block);
        if (compare(separator, below) != 0)
          return fail("separator is not the largest key of its subtree", block);
      }
    }
    std::memcpy(largest, below, h.key_len);
    return true;
  }
};

// A digest of key bytes, one per record, so that a million records' keys
// take 8 MB whatever the key length: a key of up to 8 bytes is its own
// digest (numeric and date keys compare exactly); a longer one is hashed to
// 64 bits, so a changed key goes unnoticed only by a chance of 2^-64.
uint64_t key_digest(const uint8_t* key, size_t len) {
  uint64_t word = 0;
  if (len <= 8) {
    std::memcpy(&word, key, len);
    return word;
  }
  uint64_t h = 0x9E3779B97F4A7C15u ^ len;
  for (size_t i = 0; i < len; i += 8) {
    word = 0;
    std::memcpy(&word, key + i, len - i < 8 ? len - i : 8);
    h ^= word;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 32;
  }
  h *= 0xC4CEB9FE1A85EC53u;
  return h ^ (h >> 29);
}

std::string error_detail(const db_error& e) {
  std::string text = error_text(e.code());
  if (e.has_message()) text += std::string(" (") + e.message() + ")";
  return text;
}

const char* type_name(value_type type) {
  switch (type) {
    case VT_NUMERIC:
      return "numbers";
    case VT_DATE:
      return "dates";
    case VT_CHARACTER:
      return "text";
    case VT_LOGICAL:
      return "logical values";
    case VT_MEMO:
      return "memo fields";
    default:
      return "no value";
  }
}

// Text after the complete expression that the lenient parse stopped at,
// without the blanks around it.
std::string unused_part(const std::string& expr, size_t used) {
  size_t from = used, to = expr.size();
  while (from < to && (expr[from] == ' ' || expr[from] == '\t')) ++from;
  while (to > from && (expr[to - 1] == ' ' || expr[to - 1] == '\t')) --to;
  return expr.substr(from, to - from);
}

// The key expression on the table's current record: it must give a value of
// the kind the header's numeric flag says. Text after the expression, which
// mkindex stores and the engine never evaluates, is a note.
std::optional<ndx_fault> check_key_type(const file_header& f, table_handle* table,
                                        note_book& notes) {
  value_type type = VT_NONE;
  size_t used = f.expr.size();
  std::optional<db_error> failed;
  run_guarded(
      [&] {
        const char* end = nullptr;  // lenient, as mkindex evaluates it
        type = expr_evaluate(f.expr.c_str(), &end, table)->type;
        if (end) used = size_t(end - f.expr.c_str());
      },
      failed);
  int64_t record = dbf_position(table) == POS_RECORD ? int64_t(dbf_recno(table)) : -1;
  if (failed) return ndx_fault{"key expression fails: " + error_detail(*failed), 0, record};
  bool numeric = type == VT_NUMERIC || type == VT_DATE;
  if (!numeric && type != VT_CHARACTER)
    return ndx_fault{std::string("key expression gives ") + type_name(type) + ", not keys", 0,
                     record};
  if (numeric != (f.h.numeric != 0))
    return ndx_fault{std::string("key expression gives ") + type_name(type) + ", the header says " +
                         (f.h.numeric ? "numeric" : "character") + " keys",
                     0, record};
  std::string unused = unused_part(f.expr, used);
  ndx_fault fault;
  if (!unused.empty() &&
      !notes.note(note_kind::UNUSED_KEY_TEXT,
                  header_fault("key expression " + ndxcheck_quoted(f.expr.substr(0, used)) +
                               " followed by unused text " + ndxcheck_quoted(unused)),
                  &fault))
    return fault;
  return std::nullopt;
}

// Every record's key digest, in record order (record r at r - 1). False with
// the fault when the key expression fails on a record; a record that cannot
// be read raises.
bool record_digests(index_view& view, table_handle* table, std::vector<uint64_t>* digests,
                    ndx_fault* fault, const ndx_check_options& options) {
  uint8_t key[NDX_KEY_LEN_MAX];
  const size_t key_len = view.header.key_len;
  // Room for exactly the records the header counts, once (a vector grown by
  // doubling would hold half as much again, and both copies while it
  // moves), but no more than the file holds: a header may count more.
  uint32_t counted = dbf_record_count(table);
  uint64_t room = std::min<uint64_t>(counted, ndxcheck_records_held(table));
  with_memory_raised([&] { digests->reserve(size_t(room)); });
  dbf_goto(table, 1, dbf_move::RECORD);
  while (dbf_position(table) != POS_EOF) {
    if (options.progress && dbf_recno(table) % PROGRESS_EVERY == 0)
      options.progress("reading the table", dbf_recno(table), counted);
    uint32_t record = dbf_recno(table);
    // A record the file lacks is a table that cannot be read, not a fault of
    // the index: raised, naming the record.
    std::optional<db_error> unread;
    if (!run_guarded([&] { (void)dbf_record(table); }, unread))
      raise_error(unread->code(), (NDXCHECK_TABLE_RECORD + num(record)).c_str());
    std::optional<db_error> failed;
    if (!run_guarded([&] { ndx_index_key(view.handle, table, key); }, failed)) {
      *fault = {"key expression fails on the record: " + error_detail(*failed), 0, record};
      return false;
    }
    with_memory_raised([&] { digests->push_back(key_digest(key, key_len)); });
    dbf_goto(table, 1, dbf_move::SKIP);
  }
  return true;
}

ndx_check_result finish(bool sound, const tree_walk& walk, const ndx_fault& fault,
                        note_book& notes) {
  ndx_check_result r;
  r.sound = sound;
  r.entries = walk.entries();
  if (!sound) r.fault = fault;
  r.notes = notes.take();
  return r;
}

ndx_check_result failed(const ndx_fault& fault, note_book& notes) {
  ndx_check_result r;
  r.sound = false;
  r.fault = fault;
  r.notes = notes.take();
  return r;
}

// Texts of keys for people.
std::string quoted_text(const uint8_t* bytes, size_t len) {
  while (len > 0 && bytes[len - 1] == 0) --len;
  std::string s = "\"";
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += char(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s + "\"";
}

// The shortest of %.15g and %.17g that reads back as the same double.
std::string number_text(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  if (std::strtod(buf, nullptr) != d && !std::isnan(d)) std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

constexpr double FIRST_SHOWN_DAY = 1721426.0;  // 0001-01-01 as a Julian day number
constexpr double LAST_SHOWN_DAY = 5373484.0;   // 9999-12-31

std::string key_text(const ndx_header& h, const uint8_t* key) {
  if (!h.numeric) return quoted_text(key, h.key_len);
  double d = get_f64(key);
  std::string s = number_text(d);
  // The header does not tell dates from numbers: a value that can be a day
  // is shown as one too.
  if (d == JULIAN_DAY_OFFSET) return s + " (blank date)";
  if (d >= FIRST_SHOWN_DAY && d <= LAST_SHOWN_DAY && d == std::floor(d)) {
    int y, m, day;
    daynum_to_date(int32_t(d - JULIAN_DAY_OFFSET), &y, &m, &day);
    char date[32];
    std::snprintf(date, sizeof date, " (%04d-%02d-%02d)", y, m, day);
    s += date;
  }
  return s;
}

void print_header(const file_header& f, FILE* out) {
  const ndx_header& h = f.h;
  std::fprintf(out, "root block %u, next free block %u\n", h.root_page, h.next_free_page);
  std::fprintf(out, "key length %u, keys per block %u, group length %u, numeric %u\n", h.key_len,
               h.keys_per_page, h.group_len, h.numeric);
  std::string text = quoted_text(reinterpret_cast<const uint8_t*>(f.expr.data()), f.expr.size());
  std::fprintf(out, "key expression %s%s\n", text.c_str(), f.terminated ? "" : " (not terminated)");
}

// Shows the header, then walks the file alone with the given hooks.
template <typename Hooks>
ndx_check_result show(const ndx_source& src, FILE* out, const ndx_check_options& options,
                      Hooks&& hooks) {
  note_book notes(options.strict);
  if (src.size < NDX_BLOCK_SIZE) return failed(no_header(src.size), notes);
  uint8_t block0[NDX_BLOCK_SIZE];
  src.read_block(src.context, block0, 0);
  file_header f = decode_header(block0);
  print_header(f, out);
  if (auto bad = check_header(f, src.size, notes)) return failed(*bad, notes);
  index_view view(src, f, false);
  tree_walk walk(src, view, notes);
  hooks(walk, f.h);
  ndx_fault fault;
  bool sound = walk.run(&fault);
  return finish(sound, walk, fault, notes);
}

std::string place_text(const ndx_fault& fault) {
  std::string text = fault.text;
  if (fault.block >= 0) text += ", block " + num(uint64_t(fault.block));
  if (fault.record >= 0) text += ", record " + num(uint64_t(fault.record));
  return text;
}

}  // namespace

ndx_source ndx_memory_source(const char* name, const uint8_t* bytes, uint64_t size) {
  return {name, size, const_cast<uint8_t*>(bytes), read_memory_block};
}

uint64_t ndxcheck_records_held(table_handle* table) {
  int64_t held = dbf_records_held(table);
  return held < 0 ? 0 : uint64_t(held);
}

ndx_check_result ndxcheck_index(const ndx_source& src, table_handle* table,
                                const ndx_check_options& options) {
  file_header f;
  ndx_fault fault;
  note_book notes(options.strict);
  if (!read_header(src, &f, &fault, notes)) return failed(fault, notes);
  if (table) {
    if (auto bad = check_key_type(f, table, notes)) return failed(*bad, notes);
  }
  index_view view(src, f, table != nullptr);
  std::vector<uint64_t> digests;
  std::vector<bool> listed;
  if (table) {
    if (!record_digests(view, table, &digests, &fault, options)) return failed(fault, notes);
    with_memory_raised([&] { listed.assign(digests.size() + 1, false); });
  }
  tree_walk walk(src, view, notes);
  const size_t key_len = f.h.key_len;
  if (table) {
    walk.on_entry = [&](uint32_t block, const uint8_t* entry, ndx_fault* out) {
      uint32_t record = get_u32(entry + ENTRY_RECNO);
      if (record > digests.size()) {
        *out = {"record beyond the table (" + num(digests.size()) + " records)", block, record};
        return false;
      }
      if (listed[record]) {
        *out = {"record listed twice", block, record};
        return false;
      }
      if (key_digest(entry + ENTRY_KEY, key_len) != digests[record - 1]) {
        *out = {"key does not match the record", block, record};
        return false;
      }
      listed[record] = true;
      return true;
    };
  }
  if (options.progress) {
    uint64_t total = table ? digests.size() : 0;
    walk.on_progress = [&](uint32_t done) { options.progress("walking the tree", done, total); };
  }
  bool sound = walk.run(&fault);
  if (sound && table) {
    for (size_t r = 1; r <= digests.size(); ++r) {
      if (!listed[r]) {
        sound = false;
        fault = {"record missing from the index", -1, int64_t(r)};
        break;
      }
    }
  }
  return finish(sound, walk, fault, notes);
}

std::string ndxcheck_quoted(const std::string& bytes) {
  return quoted_text(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string ndxcheck_line(const std::string& name, const ndx_check_result& result) {
  if (result.sound) return name + ": ok, " + num(result.entries) + " entries";
  return name + ": " + place_text(result.fault);
}

std::vector<std::string> ndxcheck_note_lines(const std::string& name,
                                             const ndx_check_result& result) {
  std::vector<std::string> lines;
  for (const ndx_note& n : result.notes) {
    std::string line = name + ": note: " + place_text(n.first);
    if (n.count > 1) line += " (first of " + num(n.count) + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

ndx_check_result ndxcheck_header(const ndx_source& src, ndx_header_info* info, bool* has_header,
                                 const ndx_check_options& options) {
  note_book notes(options.strict);
  *info = ndx_header_info{};
  info->file_size = src.size;
  *has_header = src.size >= NDX_BLOCK_SIZE;
  if (!*has_header) return failed(no_header(src.size), notes);
  uint8_t block0[NDX_BLOCK_SIZE];
  src.read_block(src.context, block0, 0);
  file_header f = decode_header(block0);
  info->expr = f.expr;
  info->terminated = f.terminated;
  info->key_len = f.h.key_len;
  info->keys_per_block = f.h.keys_per_page;
  info->group_len = f.h.group_len;
  info->numeric = f.h.numeric;
  info->root = f.h.root_page;
  info->next_free = f.h.next_free_page;
  ndx_check_result r;
  if (auto bad = check_header(f, src.size, notes)) return failed(*bad, notes);
  r.notes = notes.take();
  return r;
}

ndx_check_result ndxcheck_dump(const ndx_source& src, FILE* out,
                               const ndx_check_options& options) {
  return show(src, out, options, [out](tree_walk& walk, const ndx_header& h) {
    walk.on_entry = [out, &h](uint32_t, const uint8_t* entry, ndx_fault*) {
      std::fprintf(out, "%s %u\n", key_text(h, entry + ENTRY_KEY).c_str(),
                   get_u32(entry + ENTRY_RECNO));
      return true;
    };
  });
}

ndx_check_result ndxcheck_tree(const ndx_source& src, FILE* out,
                               const ndx_check_options& options) {
  return show(src, out, options, [out](tree_walk& walk, const ndx_header& h) {
    walk.on_block = [out, &h](uint32_t block, int level, const uint8_t* node, uint32_t keys,
                              bool leaf) {
      std::fprintf(out, "block %u: level %d, %s, %u key%s\n", block, level, leaf ? "leaf" : "inner",
                   keys, keys == 1 ? "" : "s");
      for (uint32_t i = 0; i < keys; ++i) {
        const uint8_t* entry = node + ndx_entry_offset(h.group_len, int(i));
        std::string key = key_text(h, entry + ENTRY_KEY);
        if (leaf)
          std::fprintf(out, "  %s %u\n", key.c_str(), get_u32(entry + ENTRY_RECNO));
        else
          std::fprintf(out, "  child %u, largest %s\n", get_u32(entry + ENTRY_CHILD), key.c_str());
      }
      if (!leaf)
        std::fprintf(out, "  child %u\n",
                     get_u32(node + ndx_entry_offset(h.group_len, int(keys)) + ENTRY_CHILD));
    };
  });
}
