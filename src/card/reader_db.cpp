#include "card/reader_db.h"

#include <algorithm>
#include <cstring>

#include "platform/alloc.h"
#include "platform/os.h"
#include "platform/scope.h"

// One known reader. Names are unique within the database: reconcile never creates a second
// record for a name that is already stored.
struct we_reader_record {
  we_reader_id id;
  char* name;  // owned, NUL-terminated
  int32_t present;
  unsigned char atr[WE_ATR_MAX];
  uint64_t atrLength;
};

namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Input states during reconcile besides "matched record j".
constexpr size_t kCreate = SIZE_MAX;
constexpr size_t kSkip = SIZE_MAX - 1;
constexpr size_t kUnmatched = SIZE_MAX;

const char* input_name(const we_reader_input& input) { return input.name != nullptr ? input.name : ""; }

void set_failure(we_pcsc_result* result) {
  *result = we_pcsc_result{WE_PCSC_FAILURE, WE_PCSC_OP_LIST_READERS, 0, 0, nullptr};
}

void store_observation(we_reader_record* record, const we_reader_input& input) {
  record->present = input.present != 0 ? 1 : 0;
  uint64_t length = input.atr != nullptr ? input.atrLength : 0;
  if (length > WE_ATR_MAX) length = WE_ATR_MAX;
  std::memset(record->atr, 0, sizeof record->atr);
  if (length != 0) std::memcpy(record->atr, input.atr, length);
  record->atrLength = length;
}

// Decoded value of one base64url character, or -1.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Pairs every input with the record of the same name. Matching goes through two sorted
// index lists instead of comparing every input with every record, so a listing with many
// readers costs O(n log n) name comparisons, not O(n * m). Within a run of equal input
// names only the earliest input takes part (a name is stored once); the later ones are
// skipped, exactly as "first unmatched record of that name, else create unless the name is
// taken" works out when stored names are unique.
// inputState[i]: the matched record, kCreate or kSkip. recordMatch[j]: the input or kUnmatched.
size_t match_inputs(const we_reader_record* records, size_t recordCount, const we_reader_input* inputs,
                    size_t inputCount, size_t* inputOrder, size_t* recordOrder, size_t* inputState,
                    size_t* recordMatch) {
  for (size_t i = 0; i < inputCount; ++i) inputOrder[i] = i;
  for (size_t j = 0; j < recordCount; ++j) {
    recordOrder[j] = j;
    recordMatch[j] = kUnmatched;
  }
  std::sort(inputOrder, inputOrder + inputCount, [inputs](size_t a, size_t b) {
    const int c = std::strcmp(input_name(inputs[a]), input_name(inputs[b]));
    return c != 0 ? c < 0 : a < b;
  });
  std::sort(recordOrder, recordOrder + recordCount,
            [records](size_t a, size_t b) { return std::strcmp(records[a].name, records[b].name) < 0; });

  size_t matches = 0;
  size_t r = 0;
  for (size_t k = 0; k < inputCount;) {
    const size_t leader = inputOrder[k];
    const char* name = input_name(inputs[leader]);
    while (r < recordCount && std::strcmp(records[recordOrder[r]].name, name) < 0) ++r;
    if (r < recordCount && std::strcmp(records[recordOrder[r]].name, name) == 0) {
      inputState[leader] = recordOrder[r];
      recordMatch[recordOrder[r]] = leader;
      ++matches;
    } else {
      inputState[leader] = kCreate;
    }
    for (++k; k < inputCount && std::strcmp(input_name(inputs[inputOrder[k]]), name) == 0; ++k) {
      inputState[inputOrder[k]] = kSkip;
    }
  }
  return matches;
}

}  // namespace

bool we_reader_id_equal(const we_reader_id* a, const we_reader_id* b) {
  if (a == nullptr || b == nullptr) return false;
  return std::memcmp(a->bytes, b->bytes, WE_READER_ID_BYTES) == 0;
}

int32_t we_reader_db_init(we_reader_db* db) {
  if (db == nullptr) return -1;
  *db = we_reader_db{};
  return 0;
}

void we_reader_db_destroy(we_reader_db* db) {
  if (db == nullptr) return;
  for (size_t j = 0; j < db->count; ++j) we_free(db->records[j].name);
  we_free(db->records);
  we_free(db->viewEntries);
  we_free(db->added);
  we_free(db->removed);
  *db = we_reader_db{};
}

// Everything that can fail (size checks, allocations, the random source) happens before the
// database is touched; the commit at the end cannot fail. A failed reconcile therefore
// leaves the records, their names and the installed view exactly as they were, so a
// reader of the previous view never meets a freed name.
void we_reader_db_reconcile(we_pcsc_result* result, we_reader_db* db, const we_reader_input* inputs,
                            size_t inputCount, const we_reader_view** view) {
  if (result == nullptr) return;
  if (db == nullptr || (inputs == nullptr && inputCount != 0)) return set_failure(result);
  const size_t recordCount = db->count;

  // Scratch: two sort orders, the state of every input and the match of every record.
  size_t scratchCount = 0;
  size_t scratchBytes = 0;
  if (we_size_add_overflows(inputCount, recordCount, &scratchCount) ||
      we_size_mul_overflows(scratchCount, 2 * sizeof(size_t), &scratchBytes)) {
    return set_failure(result);
  }
  size_t* scratch = static_cast<size_t*>(we_malloc(scratchBytes));
  if (scratch == nullptr && scratchBytes != 0) return set_failure(result);
  const we::scope_exit freeScratch([scratch] { we_free(scratch); });
  size_t* inputOrder = scratch;
  size_t* recordOrder = inputOrder + inputCount;
  size_t* inputState = recordOrder + recordCount;
  size_t* recordMatch = inputState + inputCount;

  const size_t matches = match_inputs(db->records, recordCount, inputs, inputCount, inputOrder, recordOrder,
                                      inputState, recordMatch);
  size_t created = 0;
  for (size_t i = 0; i < inputCount; ++i) created += inputState[i] == kCreate ? 1 : 0;
  const size_t removedCount = recordCount - matches;
  const size_t finalCount = matches + created;  // at most inputCount

  // New arrays. Each guard frees its array unless the commit takes it over.
  auto* removed = static_cast<we_reader_id*>(we_calloc(removedCount, sizeof(we_reader_id)));
  auto* added = static_cast<we_reader_id*>(we_calloc(created, sizeof(we_reader_id)));
  auto* entries = static_cast<we_reader_entry*>(we_calloc(finalCount, sizeof(we_reader_entry)));
  we_reader_record* grown = nullptr;
  if (db->capacity < inputCount)
    grown = static_cast<we_reader_record*>(we_calloc(inputCount, sizeof(we_reader_record)));
  we::scope_exit freeArrays([&] {
    we_free(removed);
    we_free(added);
    we_free(entries);
    we_free(grown);
  });
  if ((removed == nullptr && removedCount != 0) || (added == nullptr && created != 0) ||
      (entries == nullptr && finalCount != 0) || (grown == nullptr && db->capacity < inputCount)) {
    return set_failure(result);
  }

  // Records of new readers, in listing order: names copied and ids drawn now, appended at
  // the commit. They live in a block of their own until then because the final records
  // array may be the live one, which must not change before the commit.
  auto* fresh = static_cast<we_reader_record*>(we_calloc(created, sizeof(we_reader_record)));
  size_t freshCount = 0;
  we::scope_exit freeFresh([&] {
    for (size_t k = 0; k < freshCount; ++k) we_free(fresh[k].name);
    we_free(fresh);
  });
  if (fresh == nullptr && created != 0) return set_failure(result);
  for (size_t i = 0; i < inputCount; ++i) {
    if (inputState[i] != kCreate) continue;
    we_reader_record& record = fresh[freshCount];
    const char* name = input_name(inputs[i]);
    const size_t length = std::strlen(name);
    size_t bytes = 0;
    if (we_size_add_overflows(length, 1, &bytes)) return set_failure(result);
    record.name = static_cast<char*>(we_malloc(bytes));
    if (record.name == nullptr) return set_failure(result);
    ++freshCount;
    std::memcpy(record.name, name, bytes);
    if (we_os_random_bytes(record.id.bytes, WE_READER_ID_BYTES) != 0) return set_failure(result);
    store_observation(&record, inputs[i]);
    added[freshCount - 1] = record.id;
  }

  // Commit: nothing below can fail.
  size_t removedAt = 0;
  for (size_t j = 0; j < recordCount; ++j) {
    if (recordMatch[j] == kUnmatched) removed[removedAt++] = db->records[j].id;
  }
  we_reader_record* target = grown != nullptr ? grown : db->records;
  size_t kept = 0;
  for (size_t j = 0; j < recordCount; ++j) {
    we_reader_record& record = db->records[j];
    if (recordMatch[j] == kUnmatched) {
      we_free(record.name);
      record.name = nullptr;
      continue;
    }
    store_observation(&record, inputs[recordMatch[j]]);
    // kept <= j: moving down in place never overwrites a record not yet visited.
    if (&target[kept] != &record) target[kept] = record;
    ++kept;
  }
  for (size_t k = 0; k < freshCount; ++k) target[kept + k] = fresh[k];
  freshCount = 0;  // the names now belong to the records
  if (grown != nullptr) {
    we_free(db->records);
    db->records = grown;
    db->capacity = inputCount;
    grown = nullptr;
  }
  db->count = finalCount;

  for (size_t j = 0; j < finalCount; ++j) {
    const we_reader_record& record = db->records[j];
    we_reader_entry& entry = entries[j];
    entry.id = record.id;
    entry.present = record.present;
    entry.name = record.name;
    std::memcpy(entry.atr, record.atr, sizeof entry.atr);
    entry.atrLength = record.atrLength;
  }
  we_free(db->viewEntries);
  we_free(db->added);
  we_free(db->removed);
  db->viewEntries = entries;
  db->added = added;
  db->addedCount = created;
  db->removed = removed;
  db->removedCount = removedCount;
  entries = nullptr;
  added = nullptr;
  removed = nullptr;
  db->view = we_reader_view{db->viewEntries, finalCount, db->added, created, db->removed, removedCount};

  *result = we_pcsc_result{};
  if (view != nullptr) *view = &db->view;
}

int32_t we_reader_db_find(const we_reader_db* db, const we_reader_id* id, const we_reader_entry** entry) {
  if (db == nullptr || id == nullptr) return -1;
  for (size_t k = 0; k < db->view.count; ++k) {
    if (we_reader_id_equal(&db->viewEntries[k].id, id)) {
      if (entry != nullptr) *entry = &db->viewEntries[k];
      return 0;
    }
  }
  return -1;
}

void we_reader_id_encode(const we_reader_id* id, char out[WE_READER_ID_TEXT_LENGTH + 1]) {
  const unsigned char* b = id->bytes;
  size_t o = 0;
  for (size_t i = 0; i + 3 <= WE_READER_ID_BYTES; i += 3) {
    const uint32_t group = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out[o++] = kBase64Url[(group >> 18) & 0x3F];
    out[o++] = kBase64Url[(group >> 12) & 0x3F];
    out[o++] = kBase64Url[(group >> 6) & 0x3F];
    out[o++] = kBase64Url[group & 0x3F];
  }
  const unsigned char last = b[WE_READER_ID_BYTES - 1];
  out[o++] = kBase64Url[last >> 2];
  out[o++] = kBase64Url[(last & 0x3) << 4];
  out[o] = '\0';
}

int32_t we_reader_id_decode(const char* text, size_t length, we_reader_id* id) {
  if (text == nullptr || length != WE_READER_ID_TEXT_LENGTH) return -1;
  unsigned char bytes[WE_READER_ID_BYTES];
  size_t produced = 0;
  uint32_t bits = 0;
  int32_t bitCount = 0;
  for (size_t k = 0; k < length; ++k) {
    const int value = base64url_value(text[k]);
    if (value < 0) return -1;
    // The last character carries two bits; set low bits would give a second text for one id.
    if (k == length - 1 && (value & 0xF) != 0) return -1;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      if (produced == WE_READER_ID_BYTES) return -1;
      bytes[produced++] = static_cast<unsigned char>(bits >> bitCount);
      bits &= (uint32_t{1} << bitCount) - 1;
    }
  }
  if (produced != WE_READER_ID_BYTES) return -1;
  if (id != nullptr) std::memcpy(id->bytes, bytes, WE_READER_ID_BYTES);
  return 0;
}
