/*
 * Turns a card's response body into a JSON object according to a command's parser. we_apdu_parse
 * answers an empty body on its own, sends any other body to the v1 rules or the v2 plan, and
 * converts the collected result. For v1, we_parser_v1_evaluate first cuts the body into records
 * (the whole body, at each marker, or at markers followed by length-prefixed segments), keeps them
 * in a we_chunks list of views into the body, then applies the rules to each record. One
 * we_parse_counters is shared through the evaluation and charges scanned bytes and record visits,
 * so work stays bounded.
 */
#include "bundle/apdu_parse.h"

#include <cstring>

#include "bundle/plan.h"
#include "bundle/rule.h"
#include "platform/alloc.h"
#include "platform/scope.h"

namespace {

// Initial capacity of a chunk list; each later growth doubles it (8, 16, 32 and so on).
inline constexpr size_t kChunksFirstCapacity = 8;

// Keeps one cut record. Only the first WE_MAX_RECORD_VISITS + 1 records can ever be
// visited (the next visit fails), so later ones are cut (their cutting errors still count)
// but not stored: memory stays bounded whatever the body holds.
bool push(we_apdu_error* error, we_chunks* chunks, const uint8_t* data, size_t length) {
  // With a limit L, records are stored while count is at most L, so L + 1 are kept; the extra one
  // makes we_count_record_visit fail instead of being skipped silently.
  if (chunks->count > WE_MAX_RECORD_VISITS) return true;
  if (we_chunks_push(chunks, data, length) != WE_APDU_OK) {
    we_apdu_error_no_memory(error);
    return false;
  }
  return true;
}

// The body is one record when it is long enough, else there is none.
bool push_whole_if_long(we_apdu_error* error, we_chunks* chunks, const uint8_t* body, size_t length) {
  // A body shorter than WE_V1_MIN_RECORD yields no record, which is not an error.
  if (length < WE_V1_MIN_RECORD) return true;
  return push(error, chunks, body, length);
}

bool cut_marker_mode(we_apdu_error* error, const we_response_desc* desc, const uint8_t* body, size_t n,
                     we_parse_counters* counters, we_chunks* chunks) {
  const size_t m = desc->markerLength;
  // A marker longer than the body cannot occur in it; this check also keeps n - m from wrapping in
  // the loop below.
  if (m > n) return push_whole_if_long(error, chunks, body, n);
  size_t q = 0;
  size_t s = 0;
  // Each record runs from one marker up to the next. With the one-byte marker M and body M a b M c
  // d (n 6), the marker at 0 equals the cursor and is skipped. The next one at 3 cuts M a b. The
  // one at 3 is then skipped. No more are found, so the tail M c d is kept if it reaches
  // WE_V1_MIN_RECORD.
  while (q <= n - m) {
    size_t t = 0;
    if (!we_find_marker(error, counters, body, n, q, desc->marker, m, &t)) return false;
    if (t == SIZE_MAX) break;
    if (t == q) {
      // A marker right at the cursor (at a record start or after another marker) cuts nothing.
      q = q + 1;
      continue;
    }
    // Bytes before the first marker form a record of their own here, with no minimum length; only
    // the tail is held to WE_V1_MIN_RECORD.
    if (!push(error, chunks, body + s, t - s)) return false;
    s = t;
    q = t;
  }
  if (n - s >= WE_V1_MIN_RECORD) return push(error, chunks, body + s, n - s);
  return true;
}

bool cut_length_mode(we_apdu_error* error, const we_response_desc* desc, const uint8_t* body, size_t n,
                     we_parse_counters* counters, we_chunks* chunks) {
  const size_t m = desc->markerLength;
  const uint64_t p = desc->lengthPos;
  size_t u = 0;
  // Bytes before the first marker become their own record when there are any; a body without a
  // marker is treated as one record if it is long enough.
  if (!we_find_marker(error, counters, body, n, 0, desc->marker, m, &u)) return false;
  if (u == SIZE_MAX) return push_whole_if_long(error, chunks, body, n);
  if (u > 0 && !push(error, chunks, body, u)) return false;
  for (;;) {
    if (!we_marker_at(body, n, u, desc->marker, m)) {
      if (n - u >= WE_V1_MIN_RECORD) return push(error, chunks, body + u, n - u);
      return true;
    }
    size_t e = 0;
    // A record starts at a marker and spans whole segments: with lengthPos 1 and a length byte of
    // 2 at u + 1, the first segment ends at u + 4.
    if (!we_segment_end(error, body, n, u, p, &e)) return false;
    // Segments that do not begin with the marker belong to the same record. Each segment
    // is at least one byte long, so this loop ends.
    while (e != n && !we_marker_at(body, n, e, desc->marker, m)) {
      if (!we_segment_end(error, body, n, e, p, &e)) return false;
    }
    if (!push(error, chunks, body + u, e - u)) return false;
    u = e;
  }
}

}  // namespace

void we_chunks_init(we_chunks* chunks) {
  chunks->count = 0;
  chunks->capacity = 0;
  chunks->items = nullptr;
}

void we_chunks_destroy(we_chunks* chunks) {
  if (chunks == nullptr) return;
  we_free(chunks->items);
  we_chunks_init(chunks);
}

// Grows before storing. Capacity goes from 0 to 8 and then doubles, with both the doubling and the
// byte size checked for overflow; items and capacity change only after the reallocation succeeds.
// Only the pointer and length are stored, so each chunk borrows the body.
int32_t we_chunks_push(we_chunks* chunks, const uint8_t* data, size_t length) {
  if (chunks->count == chunks->capacity) {
    size_t capacity = kChunksFirstCapacity;
    if (chunks->capacity != 0 && we_size_mul_overflows(chunks->capacity, 2, &capacity))
      return WE_APDU_NO_MEMORY;
    size_t bytes = 0;
    if (we_size_mul_overflows(capacity, sizeof(we_chunk), &bytes)) return WE_APDU_NO_MEMORY;
    auto* grown = static_cast<we_chunk*>(we_realloc(chunks->items, bytes));
    if (grown == nullptr) return WE_APDU_NO_MEMORY;
    chunks->items = grown;
    chunks->capacity = capacity;
  }
  chunks->items[chunks->count].data = data;
  chunks->items[chunks->count].length = length;
  chunks->count += 1;
  return WE_APDU_OK;
}

bool we_find_marker(we_apdu_error* error, we_parse_counters* counters, const uint8_t* input, size_t length,
                    size_t from, const uint8_t* marker, size_t markerLength, size_t* at) {
  *at = markerLength == 0 ? SIZE_MAX : we_bytes_find(input, length, from, marker, markerLength);
  if (from >= length) return true;
  // Work is charged for the bytes scanned. In a 10-byte body, searching from 2 with a 2-byte
  // marker found at 5 charges 5, no match charges 8, and a start at or past the end charges
  // nothing.
  const size_t scanned = *at == SIZE_MAX ? length - from : *at + markerLength - from;
  return we_parse_charge_work(error, counters, scanned);
}

bool we_marker_at(const uint8_t* input, size_t length, size_t at, const uint8_t* marker,
                  size_t markerLength) {
  // at <= length is tested first so that length - at cannot wrap, and the whole marker must fit
  // before the comparison.
  return at <= length && markerLength <= length - at && std::memcmp(input + at, marker, markerLength) == 0;
}

bool we_segment_end(we_apdu_error* error, const uint8_t* input, size_t length, size_t start,
                    uint64_t lengthPos, size_t* end) {
  // start <= length always; compare without forming start + lengthPos, which could overflow.
  if (start > length || lengthPos >= length - start) {
    we_apdu_error_data(error, WE_REASON_MISSING_LENGTH_BYTE);
    return false;
  }
  const size_t at = start + static_cast<size_t>(lengthPos);
  // The segment ends at the length byte's position plus its value plus 1: start 4, lengthPos 1 and
  // input[5] of 3 give 9, which is accepted only if the body holds at least 9 bytes.
  const size_t e = at + static_cast<size_t>(input[at]) + 1;  // at < length, so no overflow
  if (e > length) {
    we_apdu_error_data(error, WE_REASON_DECLARED_LENGTH_EXCEEDS_PAYLOAD);
    return false;
  }
  *end = e;
  return true;
}

bool we_count_record_visit(we_apdu_error* error, we_parse_counters* counters) {
  // The count rises before the test, so visit number WE_MAX_RECORD_VISITS + 1 is the first one
  // refused.
  counters->recordVisits += 1;
  if (counters->recordVisits > WE_MAX_RECORD_VISITS) {
    we_apdu_error_data(error, WE_REASON_RECORD_VISITS_EXCEEDED);
    return false;
  }
  return true;
}

void we_parser_v1_evaluate(we_apdu_error* error, const we_response_desc* desc, we_response_type defaultType,
                           const uint8_t* body, size_t length, we_parse_counters* counters,
                           we_parse_result* result) {
  we_apdu_error_clear(error);
  we_chunks chunks;
  we_chunks_init(&chunks);
  we::scope_exit release([&] { we_chunks_destroy(&chunks); });

  bool cut = true;
  // Without a split, the whole body is a single record whatever its length.
  if (!desc->hasSplit) {
    cut = push(error, &chunks, body, length);
  } else if (!desc->hasLengthPos) {
    cut = cut_marker_mode(error, desc, body, length, counters, &chunks);
  } else {
    cut = cut_length_mode(error, desc, body, length, counters, &chunks);
  }
  // error already holds the cutting fault; the scope guard frees the chunk list on every return.
  if (!cut) return;

  for (size_t i = 0; i < chunks.count; ++i) {
    // Each record is charged a visit before its rules run, and the first rule fault stops the
    // loop.
    if (!we_count_record_visit(error, counters)) return;
    we_parser_v1_apply_rules(error, desc->rules, desc->ruleCount, defaultType, desc->leftPadding,
                             desc->rightPadding, desc->bigEndian, chunks.items[i].data,
                             chunks.items[i].length, result, counters);
    if (error->status != WE_APDU_OK) return;
  }
}

void we_apdu_parse(we_apdu_error* error, const we_response_parser* parser, const uint8_t* body, size_t length,
                   JsonObject** out) {
  *out = nullptr;
  we_apdu_error_clear(error);
  // An empty or null body never reaches a parser. It always yields an object with one member,
  // named by the empty string and holding an empty array, even when the parser is null.
  if (length == 0 || body == nullptr) {
    // An empty answer still yields an object: one empty-named empty array.
    auto* object = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
    if (object == nullptr) return we_apdu_error_no_memory(error);
    JsonObject_init(object);
    JsonValue empty;
    JsonValue_init(&empty);
    if (!JsonValue_initArray(&empty)) {
      we_free(object);
      return we_apdu_error_no_memory(error);
    }
    const bool appended = JsonObject_appendKeyValue(object, "", &empty);
    JsonValue_destroy(&empty);
    if (!appended) {
      JsonObject_destroy(object);
      we_free(object);
      return we_apdu_error_no_memory(error);
    }
    *out = object;
    return;
  }

  // A nonempty body needs a parser that holds a description or a plan.
  if (parser == nullptr || (!parser->hasDesc && !parser->hasPlan)) {
    return we_apdu_error_invalid(error, nullptr, WE_REASON_NO_PLAN);
  }

  we_parse_result result;
  we_parse_result_init(&result);
  we::scope_exit release([&] { we_parse_result_destroy(&result); });
  we_parse_counters counters;
  we_parse_counters_init(&counters);

  // A description wins when both flags are set; parse_command sets only one of them.
  if (parser->hasDesc) {
    we_parser_v1_evaluate(error, &parser->desc, parser->defaultType, body, length, &counters, &result);
  } else {
    we_parser_v2_evaluate(error, &parser->plan, parser->defaultType, body, length, &counters, &result);
  }
  if (error->status != WE_APDU_OK) return;
  // An empty result returns with *out still null and error clear, so callers must accept a null
  // object on success.
  if (we_parse_result_is_empty(&result)) return;

  // The scope guard frees the result whether or not the conversion succeeds.
  auto* object = static_cast<JsonObject*>(we_malloc(sizeof(JsonObject)));
  if (object == nullptr) return we_apdu_error_no_memory(error);
  JsonObject_init(object);
  if (we_parse_result_to_json(&result, object) != WE_APDU_OK) {
    JsonObject_destroy(object);
    we_free(object);
    return we_apdu_error_no_memory(error);
  }
  *out = object;
}
