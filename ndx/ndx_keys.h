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
