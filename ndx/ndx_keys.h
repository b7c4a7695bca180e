// Key building: turning a key expression into key bytes, and bringing one
// index up to date with a changed record; the work area remembers each
// index's key before a record changes and commits every index afterwards
// (save_old_keys, record_for_write, commit_keys and mark_and_commit in
// workarea/workarea.h).
//
// Kept true:
//   - An entry's key is exactly key_len bytes: a double for numeric and date
//     values (a date as its Julian day number), otherwise the value's bytes
//     cut at key_len and followed by zero bytes. The same bytes serve as the
//     search key, so nothing is read past a value.
//   - A commit whose keys did not change touches no index block; one whose
//     key changed inserts the new entry, then deletes the old one.
#ifndef NDX_NDX_KEYS_H
#define NDX_NDX_KEYS_H

#include <cstdint>

#include "expr/value.h"

struct expr_engine;
struct index_handle;
struct table_handle;

// Character values longer than the key length, cut to it: how many records
// gave one (each counted once, however often its key is made), the last of
// them and the longest value met.
struct ndx_cut_count {
  uint32_t records;
  uint32_t last_record;
  uint16_t longest;
};

// The key bytes of a value made by engine e: the double inside a numeric
// value, a date's Julian day number in the engine's date_key (overwritten by
// the next date), a character value as zero-terminated text (in e's string
// space when it needs a terminator). Other types: 0x1000 (qeldbhut 81).
const uint8_t* ndx_key_bytes(expr_engine& e, const expr_value* value);
// The index's key of the current record, evaluated on engine e (the default
// engine in the form without one), as key_len bytes into key. Raises
// 0x4002 (message: the index's name) when the value is character and the
// index's keys numeric or date, or the other way round, and when a numeric
// value is not a number (NaN) for an index whose nan_keys is not
// NAN_KEYS_KEPT (the index is then marked NAN_KEY_MET).
void ndx_index_key(expr_engine& e, index_handle* index, table_handle* table, uint8_t* key);
void ndx_index_key(index_handle* index, table_handle* table, uint8_t* key);
// From now on, making a key of the index that is not a number (NaN) raises
// 0x4002 with the index's name: for a build, whose index would otherwise
// hold a key that a search cannot pass reliably.
void ndx_refuse_nan_keys(index_handle* index);
// True when a key of the index was refused for being NaN.
bool ndx_refused_nan_key(const index_handle* index);
// How many records' character values were longer than the key length and
// cut to it, each record counted once; longest: the longest value met.
uint32_t ndx_keys_cut(const index_handle* index, uint16_t* longest);

// One thread's maker of an index's keys, for a build that makes the keys of
// its records on several threads: what ndx_index_key reads and keeps in the
// index (the key text, the bare field, the parse cache, the cut count) is the
// maker's own, so that makers on several threads, each over its own table
// handle (dbf_open_reader), make keys of one index side by side. A maker's
// key is the one ndx_index_key makes on the same record, and it raises what
// ndx_index_key raises, except that a refused NaN key does not mark the
// index (the build's thread makes that record's keys again).
struct ndx_key_maker;
// Made on the thread that owns the index, over table (the maker's table
// handle, for the bare field). Raises 0x1008 when memory runs out.
ndx_key_maker* ndx_key_maker_new(index_handle* index, table_handle* table);
void ndx_key_maker_free(ndx_key_maker* maker);
// The key of table's current record into key (key_len bytes), on engine e.
void ndx_make_key(expr_engine& e, ndx_key_maker* maker, table_handle* table, uint8_t* key);
// Adds the records the maker counted as cut to its index's count (keep:
// they come after every record the index counted), or forgets them (their
// records count for nothing); the maker counts from zero again. On the
// thread that owns the index, with the maker's thread done.
void ndx_key_maker_settle(ndx_key_maker* maker, bool keep);

// Adds an entry for a record that the index does not list yet (the build):
// its place is found by one descent to the first greater key, after every
// equal key. key is key_len bytes as ndx_index_key gives them.
void ndx_add_new_entry(index_handle* index, const uint8_t* key, uint32_t recno);

// The key remembered before the current record's first change (key_len
// bytes), or null when none is.
const uint8_t* ndx_old_key(const index_handle* index);
// Gives the index the key remembered before a change: key_len bytes in a
// tagged block, which the index owns from now on (commit_index frees it).
// REQUIRES: no key remembered.
void ndx_keep_old_key(index_handle* index, uint8_t* key);
// Forgets the search path and frees the remembered key, if any: what a
// commit that failed part-way leaves to each index.
void ndx_drop_old_key(index_handle* index);

// Brings one index up to date with the table's current record: when its key
// is not the remembered old_key (or none is remembered), the entry under the
// new key goes in and the one under old_key comes out; old_key is freed.
// fresh_record: the record is not listed yet (the build pass), so its entry
// goes after every equal key by one descent.
void commit_index(index_handle* index, table_handle* table, bool fresh_record);

#endif  // NDX_NDX_KEYS_H
