#include "expr/lex_cache.h"

#include <cstring>

#include "dbcore/memory.h"
#include "expr/engine.h"
#include "expr/lexer.h"
#include "expr/parse_state.h"
#include "expr/parser.h"
#include "table/dbf.h"

namespace {

// Distinct names one text can be asked about, and room for their bytes: a
// name token's characters are characters of the text, so the names of the
// text itself fit twice its length with their terminators.
constexpr int NAME_SLOTS = 64;
constexpr size_t NAME_BYTES = 2 * (LEX_CACHE_TEXT_MAX + 1);

struct name_slot {
  uint16_t at;        // in names
  int16_t field;      // the field it reads, or -1 until asked
  int16_t function;   // the function it calls, or -1 until asked
};

struct cached_operand {
  uint8_t known;
  operand_token token;  // a name's text is in the cache's names
};

}  // namespace

struct expr_lex_cache {
  table_handle* table;
  uint64_t serial;  // the table's, when the cache was filled (0: none)
  size_t length;          // of text; above LEX_CACHE_TEXT_MAX while empty
  char text[LEX_CACHE_TEXT_MAX + 1];
  int8_t op[LEX_CACHE_TEXT_MAX + 1];  // operator row, -1 for none, LEX_UNKNOWN
  cached_operand operand[LEX_CACHE_TEXT_MAX + 1];
  char names[NAME_BYTES];
  size_t names_used;
  name_slot slots[NAME_SLOTS];
  int slot_count;
};

namespace {

void forget_all(expr_lex_cache* c, const char* text, size_t length, table_handle* table) {
  c->table = table;
  c->serial = table ? dbf_serial(table) : 0;
  c->length = length;
  std::memcpy(c->text, text, length + 1);
  std::memset(c->op, LEX_UNKNOWN, sizeof c->op);
  for (cached_operand& m : c->operand) m.known = 0;
  c->names_used = 0;
  c->slot_count = 0;
}

// The entry for the top-level parse's cursor, or -1.
ptrdiff_t offset_of(const expr_engine& e, const char* cursor) {
  const parse_state& ps = e.parse;
  if (e.active_cache == nullptr || ps.cache_text == nullptr) return -1;
  ptrdiff_t at = cursor - ps.cache_text;
  return at >= 0 && size_t(at) <= e.active_cache->length ? at : -1;
}

name_slot* slot_of(expr_engine& e, const char* name, bool add) {
  expr_lex_cache* c = e.active_cache;
  if (c == nullptr) return nullptr;
  for (int i = 0; i < c->slot_count; ++i)
    if (std::strcmp(c->names + c->slots[i].at, name) == 0) return &c->slots[i];
  if (!add) return nullptr;
  size_t n = std::strlen(name) + 1;
  if (c->slot_count == NAME_SLOTS || c->names_used + n > NAME_BYTES) return nullptr;
  name_slot& s = c->slots[c->slot_count++];
  s = {uint16_t(c->names_used), -1, -1};
  std::memcpy(c->names + c->names_used, name, n);
  c->names_used += n;
  return &s;
}

// Installs a cache on the engine for one evaluation and takes it away on
// every exit.
class cache_scope {
 public:
  cache_scope(expr_engine& e, expr_lex_cache* cache, const char* text)
      : e_(e), saved_cache_(e.active_cache), saved_text_(e.pending_text) {
    e.active_cache = cache;
    e.pending_text = cache ? text : nullptr;
  }
  ~cache_scope() {
    e_.active_cache = saved_cache_;
    e_.pending_text = saved_text_;
  }
  cache_scope(const cache_scope&) = delete;
  cache_scope& operator=(const cache_scope&) = delete;

 private:
  expr_engine& e_;
  expr_lex_cache* saved_cache_;
  const char* saved_text_;
};

}  // namespace

expr_lex_cache* expr_lex_cache_new() {
  auto* c = static_cast<expr_lex_cache*>(tagged_try_alloc(sizeof(expr_lex_cache), TAG_LEX_CACHE));
  if (c != nullptr) c->length = LEX_CACHE_TEXT_MAX + 1;
  return c;
}

void expr_lex_cache_free(expr_lex_cache* cache) {
  if (cache != nullptr) xfree(cache);
}

expr_value* expr_evaluate_cached(expr_engine& e, const char* text, const char** end_out,
                                 table_handle* table, expr_lex_cache* cache) {
  size_t length = std::strlen(text);
  if (cache != nullptr && length > LEX_CACHE_TEXT_MAX) cache = nullptr;
  if (cache != nullptr &&
      (cache->length != length || cache->table != table ||
       cache->serial != (table ? dbf_serial(table) : 0) ||
       std::memcmp(cache->text, text, length) != 0))
    forget_all(cache, text, length, table);
  cache_scope scope(e, cache, text);
  return expr_evaluate(e, text, end_out, table);
}

expr_value* expr_evaluate_cached(const char* text, const char** end_out, table_handle* table,
                                 expr_lex_cache* cache) {
  return expr_evaluate_cached(expr_default_engine(), text, end_out, table, cache);
}

const char* lex_cache_take_text(expr_engine& e, const char* text) {
  if (e.pending_text == nullptr || e.pending_text != text) return nullptr;
  e.pending_text = nullptr;
  return text;
}

int lex_cache_operator(expr_engine& e, const char* cursor) {
  ptrdiff_t at = offset_of(e, cursor);
  return at < 0 ? LEX_UNKNOWN : e.active_cache->op[at];
}

void lex_cache_store_operator(expr_engine& e, const char* cursor, int k) {
  ptrdiff_t at = offset_of(e, cursor);
  if (at >= 0) e.active_cache->op[at] = int8_t(k);
}

const operand_token* lex_cache_operand(expr_engine& e, const char* cursor) {
  ptrdiff_t at = offset_of(e, cursor);
  if (at < 0 || !e.active_cache->operand[at].known) return nullptr;
  return &e.active_cache->operand[at].token;
}

void lex_cache_store_operand(expr_engine& e, const char* cursor, const operand_token& token) {
  ptrdiff_t at = offset_of(e, cursor);
  if (at < 0) return;
  cached_operand& m = e.active_cache->operand[at];
  m.token = token;
  if (token.kind == OPERAND_NAME) {
    name_slot* s = slot_of(e, token.name, true);
    if (s == nullptr) return;
    m.token.name = e.active_cache->names + s->at;
  }
  m.known = 1;
}

int lex_cache_function(expr_engine& e, const char* name) {
  name_slot* s = slot_of(e, name, false);
  return s ? s->function : -1;
}

void lex_cache_store_function(expr_engine& e, const char* name, int function) {
  if (name_slot* s = slot_of(e, name, true)) s->function = int16_t(function);
}

int16_t lex_cache_field(expr_engine& e, const table_handle* table, const char* name) {
  if (e.active_cache == nullptr || table != e.active_cache->table) return -1;
  name_slot* s = slot_of(e, name, false);
  return s ? s->field : int16_t(-1);
}

void lex_cache_store_field(expr_engine& e, const table_handle* table, const char* name,
                           int16_t field) {
  if (e.active_cache == nullptr || table != e.active_cache->table) return;
  if (name_slot* s = slot_of(e, name, true)) s->field = field;
}
