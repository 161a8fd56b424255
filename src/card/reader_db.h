// The reader database: a random 16-byte id for every reader from the first listing in
// which it appears, kept while a reader of that name keeps appearing, with a stable order
// (readers that stay keep their place, new ones are appended). The id travels as a
// 22-character unpadded base64url text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/pcsc_result.h"

inline constexpr size_t WE_READER_ID_BYTES = 16;
inline constexpr size_t WE_READER_ID_TEXT_LENGTH = 22;  // without the terminating NUL
inline constexpr size_t WE_ATR_MAX = 33;                // MAX_ATR_SIZE

struct we_reader_id {
  unsigned char bytes[WE_READER_ID_BYTES];
};

// True when both ids hold the same 16 bytes.
[[nodiscard]] bool we_reader_id_equal(const we_reader_id* a, const we_reader_id* b);

// One reader as callers see it. The name is borrowed from the database.
struct we_reader_entry {
  we_reader_id id;
  int32_t present;
  const char* name;
  unsigned char atr[WE_ATR_MAX];
  uint64_t atrLength;
};

// The result of the last reconcile. Valid until the next reconcile or the destruction of
// the database; read under the session snapshot lock, which is held around every listing.
struct we_reader_view {
  const we_reader_entry* entries;
  size_t count;
  const we_reader_id* added;
  size_t addedCount;
  const we_reader_id* removed;
  size_t removedCount;
};

// One observed reader handed to reconcile; a null name is the empty name.
struct we_reader_input {
  const char* name;
  int32_t present;
  const unsigned char* atr;  // may be null
  uint64_t atrLength;
};

struct we_reader_record;  // private to reader_db.cpp

struct we_reader_db {
  we_reader_record* records;  // owned
  size_t count;
  size_t capacity;
  we_reader_entry* viewEntries;  // owned, one per record, same order
  we_reader_id* added;           // owned: ids created by the last reconcile
  size_t addedCount;
  we_reader_id* removed;  // owned: ids dropped by the last reconcile
  size_t removedCount;
  we_reader_view view;
};

// All fields zero; returns 0.
int32_t we_reader_db_init(we_reader_db* db);
// Frees everything; all fields zero. Accepts null and a zeroed record; safe twice.
void we_reader_db_destroy(we_reader_db* db);
// Reconciles the database with one listing (inputs in PC/SC order). Success fills an
// all-zero result and sets *view (when given). On failure (WE_PCSC_FAILURE,
// "list_readers") the database and its previous view are left exactly as they were.
void we_reader_db_reconcile(we_pcsc_result* result, we_reader_db* db, const we_reader_input* inputs,
                            size_t inputCount, const we_reader_view** view);
// 0 and *entry (when given) for the current view entry with that id; -1 when none.
[[nodiscard]] int32_t we_reader_db_find(const we_reader_db* db, const we_reader_id* id,
                                        const we_reader_entry** entry);

// Writes the 22 characters and a NUL (23 bytes).
void we_reader_id_encode(const we_reader_id* id, char out[WE_READER_ID_TEXT_LENGTH + 1]);
// 0 and *id on success; -1 (and *id untouched) unless text is exactly one accepted id text.
[[nodiscard]] int32_t we_reader_id_decode(const char* text, size_t length, we_reader_id* id);
