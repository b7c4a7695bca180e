#include "ndx/ndx_keys.h"

#include <cmath>
#include <cstring>

#include "dbcore/ascii.h"
#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "dbcore/memory.h"
#include "expr/engine.h"
#include "expr/lex_cache.h"
#include "expr/lexer.h"
#include "expr/parser.h"
#include "expr/result.h"
#include "ndx/ndx.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_search.h"
#include "ndx/ndx_tree.h"
#include "table/dbf.h"
#include "table/dbf_field.h"

namespace {

constexpr uint8_t KEY_TYPES = VT_NUMERIC | VT_DATE | VT_CHARACTER;  // 0x15

expr_value* eval_value(expr_engine& e, table_handle* table, const char* key_expr,
                       expr_lex_cache* cache) {
  // The text is copied out of block 0 so that it stays put whatever the
  // evaluation fetches.
  char text[NDX_BLOCK_SIZE - NDX_KEY_EXPR];
  size_t len = strnlen(key_expr, sizeof text - 1);
  std::memcpy(text, key_expr, len);
  text[len] = 0;
  const char* end = nullptr;
  return check_type(e, expr_evaluate_cached(e, text, &end, table, cache), KEY_TYPES);
}

// The scratch buffer's bytes, zero-filled.
uint8_t* zeroed(stack_scratch& scratch, size_t size) {
  uint8_t* p = scratch.data();
  if (!p) raise_code(ERR_NO_MEMORY);
  std::memset(p, 0, size);
  return p;
}

// Inserts a zeroed leaf entry whose key is filled in, for a record the index
// does not list yet: one descent to the first greater key, after every equal
// key. That is where the locate and its walk over the equal keys put it while
// the keys are ordered. Once a NaN key is in, the locate itself decides for
// other keys; a NaN key compares equal to every key in the locate, whose walk
// then ends past the last entry, where the descent for it goes as well.
void add_new_entry(index_handle* index, uint8_t* entry, uint32_t recno) {
  put_u32(entry + ENTRY_RECNO, recno);
  bool nan_key = index->header.numeric && std::isnan(get_f64(entry + ENTRY_KEY));
  if (nan_key) index->unordered_keys = 1;
  if (index->unordered_keys && !nan_key) {
    if (!ndx_locate(index, entry + ENTRY_KEY, recno)) ndx_insert(index, index->depth, entry);
  } else {
    ndx_descend_ordered(index, ndx_compare_after, entry + ENTRY_KEY);
    ndx_insert(index, index->depth, entry);
  }
  index->depth = -1;
}

}  // namespace

const uint8_t* ndx_old_key(const index_handle* index) { return index->old_key; }

void ndx_keep_old_key(index_handle* index, uint8_t* key) { index->old_key = key; }

void ndx_drop_old_key(index_handle* index) {
  index->depth = -1;
  if (uint8_t* key = index->old_key) {
    index->old_key = nullptr;
    xfree(key);
  }
}

// fresh_record: the record is being added by the build pass and is not in any
// index yet, so a new entry's place is found by one descent to the first
// greater key rather than by walking every equal key in search of the record.
void commit_index(index_handle* index, table_handle* table, bool fresh_record) {
  ndx_check_geometry(index);
  const uint16_t key_len = index->header.key_len;
  stack_scratch scratch(index->header.group_len);
  uint8_t* entry = zeroed(scratch, index->header.group_len);
  uint8_t* key = entry + ENTRY_KEY;
  ndx_index_key(index, table, key);

  uint8_t* old_key = index->old_key;
  if (!old_key || std::memcmp(old_key, key, key_len) != 0) {
    if (fresh_record && !old_key) {
      add_new_entry(index, entry, dbf_recno(table));
    } else if (!ndx_locate(index, key, dbf_recno(table))) {
      // An entry for the record under its new key already there is not
      // added twice.
      put_u32(entry + ENTRY_CHILD, 0);
      put_u32(entry + ENTRY_RECNO, dbf_recno(table));
      ndx_insert(index, index->depth, entry);
    }
    index->depth = -1;
    if (old_key && ndx_locate(index, old_key, dbf_recno(table))) ndx_delete(index, index->depth);
    index->depth = -1;
  }
  if (old_key) {
    index->old_key = nullptr;
    xfree(old_key);
  }
}

void ndx_add_new_entry(index_handle* index, const uint8_t* key, uint32_t recno) {
  ndx_check_geometry(index);
  stack_scratch scratch(index->header.group_len);
  uint8_t* entry = zeroed(scratch, index->header.group_len);
  std::memcpy(entry + ENTRY_KEY, key, index->header.key_len);
  add_new_entry(index, entry, recno);
}

const uint8_t* ndx_key_bytes(expr_engine& e, const expr_value* value) {
  switch (value->type) {
    case VT_NUMERIC:
      return reinterpret_cast<const uint8_t*>(&value->number);
    case VT_DATE:
      e.date_key = double(value->day) + JULIAN_DAY_OFFSET;
      return reinterpret_cast<const uint8_t*>(&e.date_key);
    case VT_CHARACTER:
      return reinterpret_cast<const uint8_t*>(make_terminated(e, value->text));
    default:
      raise_internal(ERR_INTERNAL, internal_check::KEY_OF_UNKEYED_TYPE);
  }
}

void ndx_refuse_nan_keys(index_handle* index) { index->nan_keys = NAN_KEYS_REFUSED; }

bool ndx_refused_nan_key(const index_handle* index) { return index->nan_keys == NAN_KEY_MET; }

uint32_t ndx_keys_cut(const index_handle* index, uint16_t* longest) {
  *longest = index->cut.longest;
  return index->cut.records;
}

namespace {

// The field a key expression names when it is nothing but a field name
// (blanks around it allowed) of a character, numeric or date field. Its
// evaluation is then that field's value and nothing else: the parse would
// read the name, resolve it to the same field and give back the name's
// string space, and no text of at most 255 characters can overflow it.
int16_t bare_field_of(table_handle* table, const char* text) {
  const char* p = text;
  while (ascii::is_blank(*p)) ++p;
  const char* start = p;
  if (!(ascii::is_alpha(*p) || *p == '_')) return BARE_FIELD_NO;
  while (ascii::is_name_char(*p)) ++p;
  size_t len = size_t(p - start);
  while (ascii::is_blank(*p)) ++p;
  if (*p != 0) return BARE_FIELD_NO;
  // The first field of that name is the one the parse would find.
  int16_t n = dbf_find_field(table, start, len);
  if (n < 0) return BARE_FIELD_NO;
  char type = dbf_decode_field(dbf_field_descriptor(table, n)).type;
  return type == 'C' || type == 'N' || type == 'D' ? n : BARE_FIELD_NO;
}

// A value cut to the key length, on a record not counted yet (a build may
// make the keys of its records a second time, in record order).
void count_cut(ndx_cut_count& cut, uint32_t recno, size_t length) {
  if (cut.records > 0 && recno <= cut.last_record) return;
  ++cut.records;
  cut.last_record = recno;
  if (length > cut.longest) cut.longest = uint16_t(length);
}

// The key of the current record: bare_field's value, or key_expr evaluated
// (through cache, which may be null). nan_mark: where a refused NaN key is
// marked (null: nowhere).
void make_key(expr_engine& e, const index_handle* index, const char* key_expr, int16_t bare_field,
              expr_lex_cache* cache, ndx_cut_count& cut, uint8_t* nan_mark, table_handle* table,
              uint8_t* key) {
  const expr_value* value = bare_field >= 0 ? field_value(e, table, bare_field)
                                            : eval_value(e, table, key_expr, cache);
  // A character value cannot be a numeric or date key, nor a number or date
  // a character key: its bytes would not be a key of this index (a number
  // copied into a longer character key would be read past its 8 bytes).
  bool character = value->type == VT_CHARACTER;
  bool number = value->type == VT_NUMERIC || value->type == VT_DATE;
  if ((character && index->header.numeric) || (number && !index->header.numeric))
    raise_error(ERR_WRONG_TYPE, index->name);
  if (index->nan_keys != NAN_KEYS_KEPT && value->type == VT_NUMERIC && std::isnan(value->number)) {
    if (nan_mark) *nan_mark = NAN_KEY_MET;
    raise_error(ERR_WRONG_TYPE, index->name);
  }
  const uint8_t* bytes = ndx_key_bytes(e, value);
  size_t have = value->type == VT_CHARACTER ? size_t(value->text.length) : NUMERIC_KEY_LEN;
  size_t key_len = index->header.key_len;
  if (have > key_len) count_cut(cut, dbf_recno(table), have);
  size_t n = have < key_len ? have : key_len;
  std::memcpy(key, bytes, n);
  std::memset(key + n, 0, key_len - n);
}

}  // namespace

void ndx_index_key(expr_engine& e, index_handle* index, table_handle* table, uint8_t* key) {
  if (index->bare_field == BARE_FIELD_UNKNOWN)
    index->bare_field = bare_field_of(table, ndx_key_expr(index));
  if (index->bare_field < 0 && !index->lex_cache_tried) {
    index->lex_cache_tried = 1;
    index->lex_cache = expr_lex_cache_new();
  }
  make_key(e, index, index->bare_field >= 0 ? nullptr : ndx_key_expr(index), index->bare_field,
           index->lex_cache, index->cut, &index->nan_keys, table, key);
}

void ndx_index_key(index_handle* index, table_handle* table, uint8_t* key) {
  ndx_index_key(expr_default_engine(), index, table, key);
}

struct ndx_key_maker {
  index_handle* index;  // read only, on the maker's thread
  int16_t bare_field;
  expr_lex_cache* cache;  // null: none (no memory for it, or a bare field)
  ndx_cut_count cut;
  char text[NDX_BLOCK_SIZE - NDX_KEY_EXPR];  // the key expression, copied
};

ndx_key_maker* ndx_key_maker_new(index_handle* index, table_handle* table) {
  // What may raise (the key text's block read) comes before the maker is
  // made, so that a raise leaves nothing behind.
  const char* text = ndx_key_expr(index);
  auto* maker = static_cast<ndx_key_maker*>(tagged_calloc(1, sizeof(ndx_key_maker), TAG_HANDLE));
  maker->index = index;
  std::memcpy(maker->text, text, strnlen(text, sizeof maker->text - 1));
  maker->bare_field = bare_field_of(table, maker->text);
  if (maker->bare_field < 0) maker->cache = expr_lex_cache_new();
  return maker;
}

void ndx_key_maker_free(ndx_key_maker* maker) {
  if (!maker) return;
  expr_lex_cache_free(maker->cache);
  xfree(maker);
}

void ndx_make_key(expr_engine& e, ndx_key_maker* maker, table_handle* table, uint8_t* key) {
  make_key(e, maker->index, maker->text, maker->bare_field, maker->cache, maker->cut, nullptr,
           table, key);
}

void ndx_key_maker_settle(ndx_key_maker* maker, bool keep) {
  ndx_cut_count& from = maker->cut;
  ndx_cut_count& to = maker->index->cut;
  if (keep && from.records > 0) {
    to.records += from.records;
    if (from.last_record > to.last_record) to.last_record = from.last_record;
    if (from.longest > to.longest) to.longest = from.longest;
  }
  from = ndx_cut_count{};
}
