// The single entry that turns a card response body into named JSON fields, and the v1
// record cutting ("Split", "SplitLengthPos").
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/apdu_bundle.h"
#include "bundle/field_value.h"
#include "bundle/parse_status.h"
#include "text/json.h"

// Reason words of record cutting and per-parse limits (status 2).
inline constexpr char WE_REASON_MISSING_LENGTH_BYTE[] = "missing_length_byte";
inline constexpr char WE_REASON_DECLARED_LENGTH_EXCEEDS_PAYLOAD[] = "declared_length_exceeds_payload";
inline constexpr char WE_REASON_RECORD_VISITS_EXCEEDED[] = "record_visits_exceeded";

inline constexpr uint32_t WE_MAX_RECORD_VISITS = 1024;
// A trailing or uncut record shorter than this is dropped in v1 cutting.
inline constexpr size_t WE_V1_MIN_RECORD = 3;

// A borrowed range of the response; valid only during the parse call.
struct we_chunk {
  const uint8_t* data;
  size_t length;
};

// Records of one input: starts at 8 slots, doubles.
struct we_chunks {
  size_t count;
  size_t capacity;
  we_chunk* items;
};

void we_chunks_init(we_chunks* chunks);
// Null allowed; safe twice.
void we_chunks_destroy(we_chunks* chunks);
// 0 when appended, 3 when the array cannot grow (nothing changed).
[[nodiscard]] int32_t we_chunks_push(we_chunks* chunks, const uint8_t* data, size_t length);

// Marker search for record cutting: *at is the first occurrence at or after from, or
// SIZE_MAX. The bytes passed over are charged to the parse's work budget, since plans may
// search the same bytes once per split node; false with "work_limit_exceeded" past it.
[[nodiscard]] bool we_find_marker(we_apdu_error* error, we_parse_counters* counters, const uint8_t* input,
                                  size_t length, size_t from, const uint8_t* marker, size_t markerLength,
                                  size_t* at);
// True when the whole marker sits at offset at.
bool we_marker_at(const uint8_t* input, size_t length, size_t at, const uint8_t* marker, size_t markerLength);
// End of the segment starting at start whose length byte is at start + lengthPos (the byte
// counts what follows it). Fails with "missing_length_byte" or
// "declared_length_exceeds_payload" (status 2); never overflows.
[[nodiscard]] bool we_segment_end(we_apdu_error* error, const uint8_t* input, size_t length, size_t start,
                                  uint64_t lengthPos, size_t* end);

// Counts one record visit; fills error with "record_visits_exceeded" past the limit.
[[nodiscard]] bool we_count_record_visit(we_apdu_error* error, we_parse_counters* counters);

// *out is set to null first. Empty body (length 0 or a null body): an object with one
// empty-named empty array.
// Success with fields: a new object the caller frees (JsonObject_destroy + we_free).
// Success without fields: no object. Failure: the evaluation's error, no object.
void we_apdu_parse(we_apdu_error* error, const we_response_parser* parser, const uint8_t* body, size_t length,
                   JsonObject** out);

void we_parser_v1_evaluate(we_apdu_error* error, const we_response_desc* desc, we_response_type defaultType,
                           const uint8_t* body, size_t length, we_parse_counters* counters,
                           we_parse_result* result);
