#include "ndxcheck/ndxcheck_core.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/page_pool.h"
#include "expr/dates.h"
#include "expr/lex_cache.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "ndx/ndx.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_keys.h"
#include "ndx/ndx_search.h"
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

// The header's values as the format fixes them, each bound before the next
// relies on it; then the blocks it counts against the file's size.
std::optional<ndx_fault> check_header(const file_header& f, uint64_t size) {
  const ndx_header& h = f.h;
  if (h.key_len < 1 || h.key_len > NDX_KEY_LEN_MAX)
    return header_fault("key length " + num(h.key_len) + " outside 1 to 100");
  if (h.numeric > 1) return header_fault("numeric flag " + num(h.numeric) + ", not 0 or 1");
  if (h.numeric && h.key_len != NUMERIC_KEY_LEN)
    return header_fault("numeric keys of length " + num(h.key_len) + ", not 8");
  if (h.group_len != ndx_group_len(h.key_len))
    return header_fault("group length " + num(h.group_len) + ", not " +
                        num(ndx_group_len(h.key_len)) + " for key length " + num(h.key_len));
  if (h.keys_per_page != ndx_keys_per_page(h.group_len))
    return header_fault("keys per block " + num(h.keys_per_page) + ", not " +
                        num(ndx_keys_per_page(h.group_len)) + " for group length " +
                        num(h.group_len));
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
  if (size > counted)
    return header_fault("file longer than the " + num(h.next_free_page) +
                        " blocks the header counts: " + num(size) + " bytes");
  return std::nullopt;
}

ndx_fault no_header(uint64_t size) {
  return header_fault("file cut short: " + num(size) + " bytes, no whole header block");
}

// Reads and checks block 0. False with the fault when the file has no sound
// header.
bool read_header(const ndx_source& src, file_header* f, ndx_fault* fault) {
  if (src.size < NDX_BLOCK_SIZE) {
    *fault = no_header(src.size);
    return false;
  }
  uint8_t block0[NDX_BLOCK_SIZE];
  src.read_block(src.context, block0, 0);
  *f = decode_header(block0);
  if (auto bad = check_header(*f, src.size)) {
    *fault = *bad;
    return false;
  }
  return true;
}

// Writes are never asked of the view's client: nothing fetches its blocks
// for writing.
constexpr internal_site VIEW_WRITE = {"ndxcheck", 1};
void refuse_write(void*, uint8_t*, uint32_t) { raise_internal(ERR_INTERNAL, VIEW_WRITE); }

// An index handle over the source, for the engine's functions that take
// one: ndx_compare reads its header copy, ndx_index_key its key expression
// (block 0, through a client of the shared pool that reads the source and
// refuses writes). It is not opened with ndx_open_file and never released
// with ndx_release: nothing of it goes back to the file.
struct index_view {
  index_handle handle{};
  std::string path;
  index_view(const ndx_source& src, const file_header& f, bool with_client) : path(src.name) {
    handle.fd = -1;
    handle.path = path.data();
    handle.header = f.h;
    handle.depth = -1;
    handle.bare_field = BARE_FIELD_UNKNOWN;
    if (with_client)
      handle.client = pool_register(ndx_shared_pool(), src.context, src.read_block, refuse_write);
  }
  ~index_view() {
    // Its pages are clean: the release only forgets them.
    std::optional<db_error> ignored;
    if (handle.client) run_guarded([&] { pool_release(handle.client); }, ignored);
    expr_lex_cache_free(handle.lex_cache);
  }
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

// The walk of the tree from the root, in index order. Each block is read
// once, into the frame of its level; the hooks see a block once its key count
// is known to fit, and a leaf entry once its key and order have passed.
class tree_walk {
 public:
  // on_block(block, level, node, keys, leaf); on_entry(block, entry): false
  // with the fault set to stop the walk.
  std::function<void(uint32_t, int, const uint8_t*, uint32_t, bool)> on_block;
  std::function<bool(uint32_t, const uint8_t*, ndx_fault*)> on_entry;

  tree_walk(const ndx_source& src, index_view& view) : src_(src), view_(view) {}

  // False with the first fault.
  bool run(ndx_fault* fault) {
    const ndx_header& h = view_.handle.header;
    reached_.assign(h.next_free_page, false);
    reached_[h.root_page] = true;
    uint8_t largest[NDX_KEY_LEN_MAX];
    exact_keys exact;
    bool ok = visit(h.root_page, 0, largest);
    if (!ok) *fault = fault_;
    return ok;
  }
  uint32_t entries() const { return entries_; }

 private:
  const ndx_source& src_;
  index_view& view_;
  std::vector<bool> reached_;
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

  const ndx_header& header() const { return view_.handle.header; }
  int compare(const uint8_t* a, const uint8_t* b) { return ndx_compare(&view_.handle, a, b); }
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
      return fail(
          "leaves at different depths (levels " + num(uint64_t(leaf_level_)) + " and " + num(uint64_t(level)) + ")",
          block);
    if (keys == 0 && level > 0) return fail("empty leaf below the root", block);
    for (uint32_t i = 0; i < keys; ++i) {
      const uint8_t* entry = node + ndx_entry_offset(h.group_len, int(i));
      const uint8_t* key = entry + ENTRY_KEY;
      uint32_t record = get_u32(entry + ENTRY_RECNO);
      if (record == 0) return fail("record number 0", block, record);
      if (not_a_number(key)) return fail("key is not a number (NaN)", block, record);
      if (has_previous_) {
        int c = compare(key, previous_key_);
        if (c < 0) return fail("key out of order", block, record);
        if (c == 0 && record == previous_record_) return fail("record listed twice", block, record);
        if (c == 0 && record < previous_record_)
          return fail("equal keys out of record order", block, record);
      }
      if (on_entry && !on_entry(block, entry, &fault_)) return false;
      std::memcpy(previous_key_, key, h.key_len);
      previous_record_ = record;
      has_previous_ = true;
      ++entries_;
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
      if (child == 0) return fail("child block 0 is the header", block);
      if (child >= h.next_free_page)
        return fail("child block " + num(child) + " beyond the end of the file (" +
                        num(h.next_free_page) + " blocks)",
                    block);
      if (reached_[child])
        return fail("child block " + num(child) + " reached twice (a cycle or a shared child)",
                    block);
      reached_[child] = true;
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

// The key expression on the table's current record: it must give a value of
// the kind the header's numeric flag says.
std::optional<ndx_fault> check_key_type(const file_header& f, table_handle* table) {
  value_type type = VT_NONE;
  std::optional<db_error> failed;
  run_guarded(
      [&] {
        const char* end = nullptr;  // lenient, as mkindex evaluates it
        type = expr_evaluate(f.expr.c_str(), &end, table)->type;
      },
      failed);
  int64_t record = dbf_position(table) == POS_RECORD ? int64_t(table->recno) : -1;
  if (failed) return ndx_fault{"key expression fails: " + error_detail(*failed), 0, record};
  bool numeric = type == VT_NUMERIC || type == VT_DATE;
  if (!numeric && type != VT_CHARACTER)
    return ndx_fault{std::string("key expression gives ") + type_name(type) + ", not keys", 0,
                     record};
  if (numeric != (f.h.numeric != 0))
    return ndx_fault{std::string("key expression gives ") + type_name(type) + ", the header says " +
                         (f.h.numeric ? "numeric" : "character") + " keys",
                     0, record};
  return std::nullopt;
}

// Every record's key digest, in record order (record r at r - 1). False with
// the fault when the key expression fails on a record; a record that cannot
// be read raises.
bool record_digests(index_view& view, table_handle* table, std::vector<uint64_t>* digests,
                    ndx_fault* fault) {
  uint8_t key[NDX_KEY_LEN_MAX];
  const size_t key_len = view.handle.header.key_len;
  // Room for the records the header counts, up to a million: a header may
  // count more records than its file holds.
  uint32_t counted = dbf_record_count(table);
  with_memory_raised([&] { digests->reserve(counted < (1u << 20) ? counted : 1u << 20); });
  dbf_goto(table, 1, 0);
  while (dbf_position(table) != POS_EOF) {
    uint32_t record = table->recno;
    // A record the file lacks is a table that cannot be read, not a fault of
    // the index: raised, naming the record.
    std::optional<db_error> unread;
    if (!run_guarded([&] { (void)dbf_record(table); }, unread))
      raise_error(unread->code(), ("table record " + num(record)).c_str());
    std::optional<db_error> failed;
    if (!run_guarded([&] { ndx_index_key(&view.handle, table, key); }, failed)) {
      *fault = {"key expression fails on the record: " + error_detail(*failed), 0, record};
      return false;
    }
    with_memory_raised([&] { digests->push_back(key_digest(key, key_len)); });
    dbf_goto(table, 1, 1);
  }
  return true;
}

ndx_check_result finish(bool sound, const tree_walk& walk, const ndx_fault& fault) {
  ndx_check_result r;
  r.sound = sound;
  r.entries = walk.entries();
  if (!sound) r.fault = fault;
  return r;
}

ndx_check_result failed(const ndx_fault& fault) {
  ndx_check_result r;
  r.sound = false;
  r.fault = fault;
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
ndx_check_result show(const ndx_source& src, FILE* out, Hooks&& hooks) {
  if (src.size < NDX_BLOCK_SIZE) return failed(no_header(src.size));
  uint8_t block0[NDX_BLOCK_SIZE];
  src.read_block(src.context, block0, 0);
  file_header f = decode_header(block0);
  print_header(f, out);
  if (auto bad = check_header(f, src.size)) return failed(*bad);
  index_view view(src, f, false);
  tree_walk walk(src, view);
  hooks(walk, f.h);
  ndx_fault fault;
  bool sound = walk.run(&fault);
  return finish(sound, walk, fault);
}

}  // namespace

ndx_source ndx_memory_source(const char* name, const uint8_t* bytes, uint64_t size) {
  return {name, size, const_cast<uint8_t*>(bytes), read_memory_block};
}

ndx_check_result ndxcheck_index(const ndx_source& src, table_handle* table) {
  file_header f;
  ndx_fault fault;
  if (!read_header(src, &f, &fault)) return failed(fault);
  if (table) {
    if (auto bad = check_key_type(f, table)) return failed(*bad);
  }
  index_view view(src, f, table != nullptr);
  std::vector<uint64_t> digests;
  std::vector<bool> listed;
  if (table) {
    if (!record_digests(view, table, &digests, &fault)) return failed(fault);
    with_memory_raised([&] { listed.assign(digests.size() + 1, false); });
  }
  tree_walk walk(src, view);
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
  return finish(sound, walk, fault);
}

std::string ndxcheck_line(const std::string& name, const ndx_check_result& result) {
  if (result.sound) return name + ": ok, " + num(result.entries) + " entries";
  std::string line = name + ": " + result.fault.text;
  if (result.fault.block >= 0) line += ", block " + num(uint64_t(result.fault.block));
  if (result.fault.record >= 0) line += ", record " + num(uint64_t(result.fault.record));
  return line;
}

ndx_check_result ndxcheck_dump(const ndx_source& src, FILE* out) {
  return show(src, out, [out](tree_walk& walk, const ndx_header& h) {
    walk.on_entry = [out, &h](uint32_t, const uint8_t* entry, ndx_fault*) {
      std::fprintf(out, "%s %u\n", key_text(h, entry + ENTRY_KEY).c_str(),
                   get_u32(entry + ENTRY_RECNO));
      return true;
    };
  });
}

ndx_check_result ndxcheck_tree(const ndx_source& src, FILE* out) {
  return show(src, out, [out](tree_walk& walk, const ndx_header& h) {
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
