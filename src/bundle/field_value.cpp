/*
 * Turns raw response bytes into typed values, runs chains of conversion steps, keeps named dynamic
 * byte values, and gathers converted values into named fields that become a JSON object. A value
 * comes from we_convert, or from we_fc_apply, which passes the current value through we_convert
 * once per parsed step and replaces it each time. we_parse_result_append then groups values by
 * name through a keyed, linearly probed hash index. It also keeps a running count of the JSON
 * bytes the result will need, checked against a limit before anything changes.
 * we_parse_result_init sets the hash key, so it must run before any append;
 * we_parse_result_to_json copies the fields out in insertion order.
 */
#include "bundle/field_value.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/alloc.h"
#include "text/utf8_string.h"

namespace {

// Starting slot count of the field array; the index starts at twice this, matching the
// at-most-half-full rule in reserve_field.
constexpr size_t kResultInitialCapacity = 8;

// Replaces an empty text value's content with a copy of bytes (nothing for n == 0).
bool set_text(we_value* value, const void* bytes, size_t n) {
  // Zero bytes leave the text untouched, so no string call is made.
  if (n == 0) return true;
  return UTF8String_pushText(&value->text, static_cast<const char*>(bytes), n);
}

// Invalid UTF-8 is a data error with a reason; after validation, the only possible failure is
// memory.
int32_t set_utf8_text(we_value* out, const uint8_t* bytes, size_t n, const char** reason) {
  if (!we_utf8_validate(bytes, n)) {
    *reason = WE_REASON_TEXT_NOT_UTF8;
    return WE_APDU_DATA;
  }
  return set_text(out, bytes, n) ? WE_APDU_OK : WE_APDU_NO_MEMORY;
}

// args picks whether one or two numbers are passed to the format. A format error or a truncated
// result (48 bytes or more) is reported as no-memory rather than storing partial text.
int32_t set_printed(we_value* out, const char* format, long long a, long long b, int args) {
  char buffer[48];
  const int n = args == 1 ? std::snprintf(buffer, sizeof buffer, format, a)
                          : std::snprintf(buffer, sizeof buffer, format, a, b);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return WE_APDU_NO_MEMORY;
  return set_text(out, buffer, static_cast<size_t>(n)) ? WE_APDU_OK : WE_APDU_NO_MEMORY;
}

// Example: bytes FF FE give 0xFFFE = -2 when big-endian and 0xFEFF = -257 when little-endian.
int16_t read_i16(const uint8_t* b, bool bigEndian) {
  const uint16_t high = bigEndian ? b[0] : b[1];
  const uint16_t low = bigEndian ? b[1] : b[0];
  return static_cast<int16_t>(static_cast<uint16_t>((high << 8) | low));
}

// The six whitespace bytes of the C locale; leading ones are skipped before the sign.
bool is_c_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Hexadecimal number text to its decimal form (kind 7).
int32_t convert_dec(const uint8_t* bytes, size_t length, we_value* out, const char** reason) {
  // Parsing stops at the first NUL, if any. Trailing non-hex bytes are ignored, and no digits at
  // all yields "0". Example: " -0x1F" skips the space, takes the sign and the prefix, reads 0x1F =
  // 31 and prints "-31".
  const void* nul = length == 0 ? nullptr : std::memchr(bytes, 0, length);
  const size_t end = nul == nullptr ? length : static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes);
  size_t i = 0;
  while (i < end && is_c_space(bytes[i])) ++i;
  bool negative = false;
  if (i < end && (bytes[i] == '+' || bytes[i] == '-')) {
    negative = bytes[i] == '-';
    ++i;
  }
  if (i + 1 < end && bytes[i] == '0' && (bytes[i + 1] == 'x' || bytes[i + 1] == 'X')) i += 2;
  uint64_t value = 0;
  for (; i < end && we_hex_digit_value(bytes[i]) >= 0; ++i) {
    // A set top nibble means another shift would lose bits, so more than 16 significant hex digits
    // overflow.
    if ((value & 0xF000000000000000ull) != 0) {
      *reason = WE_REASON_NUMBER_OVERFLOW;
      return WE_APDU_DATA;
    }
    value = (value << 4) | static_cast<uint64_t>(we_hex_digit_value(bytes[i]));
  }
  constexpr uint64_t kMax = 9223372036854775807ull;
  long long printed = 0;
  if (value > kMax) {
    // Only the magnitude 2^63 with a minus sign fits; it is printed as INT64_MIN directly, because
    // negating it as a long long would overflow.
    if (!(negative && value == kMax + 1)) {
      *reason = WE_REASON_NUMBER_OVERFLOW;
      return WE_APDU_DATA;
    }
    printed = INT64_MIN;
  } else {
    printed = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
  }
  return set_printed(out, "%lld", printed, 0, 1);
}

// libsodium's keyed short hash over the name, using the result's 16-byte key; its whole 8-byte
// output is taken as the hash in native byte order.
uint64_t name_hash(const uint8_t key[16], const char* name, size_t length) {
  uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const uint8_t*>(name), length, key);
  uint64_t h = 0;
  std::memcpy(&h, out, sizeof h);
  return h;
}

// Example: 7 gives 1, 42 gives 2, 200 gives 3; used to size byte arrays as JSON.
size_t decimal_digits(uint8_t b) { return b >= 100 ? 3 : (b >= 10 ? 2 : 1); }

// Index of the field with this name, or SIZE_MAX.
size_t find_field(const we_parse_result* result, const char* name, size_t length, uint64_t hash) {
  // Slots hold a field index plus one, so 0 marks an empty slot. The probe always ends, because
  // reserve_field keeps the power-of-two table at most half full.
  if (result->indexCapacity == 0) return SIZE_MAX;
  const size_t mask = result->indexCapacity - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = result->index[i];
    if (slot == 0) return SIZE_MAX;
    const we_parse_field* f = &result->fields[slot - 1];
    if (f->hash == hash && f->nameLength == length &&
        (length == 0 || std::memcmp(f->name, name, length) == 0)) {
      return slot - 1;
    }
  }
}

// The caller must have made room; the loop relies on a free slot existing.
void index_insert(uint32_t* index, size_t capacity, uint64_t hash, uint32_t slot) {
  const size_t mask = capacity - 1;
  size_t i = static_cast<size_t>(hash) & mask;
  while (index[i] != 0) i = (i + 1) & mask;
  index[i] = slot;
}

// Makes room for one more field in the array and the index; nothing changes on failure.
bool reserve_field(we_parse_result* result) {
  // Keeps every slot number (index + 1) within uint32_t, since 0 is reserved for empty slots.
  if (result->count == UINT32_MAX - 1) return false;
  if (result->count == result->capacity) {
    // Capacity goes 0, 8, 16, 32 and so on; the byte count is checked for overflow before the
    // realloc.
    const size_t capacity = result->capacity == 0 ? kResultInitialCapacity : result->capacity * 2;
    size_t bytes = 0;
    if (we_size_mul_overflows(capacity, sizeof(we_parse_field), &bytes)) return false;
    auto* fields = static_cast<we_parse_field*>(we_realloc(result->fields, bytes));
    if (fields == nullptr) return false;
    result->fields = fields;
    result->capacity = capacity;
  }
  // Keep the index at most half full.
  if ((result->count + 1) * 2 > result->indexCapacity) {
    // Example: with a 16-slot index, adding a ninth field gives (8 + 1) * 2 = 18 > 16, so a
    // 32-slot table is built and every field is reinserted. The old table is freed only after the
    // new one exists.
    const size_t capacity =
        result->indexCapacity == 0 ? kResultInitialCapacity * 2 : result->indexCapacity * 2;
    auto* index = static_cast<uint32_t*>(we_calloc(capacity, sizeof(uint32_t)));
    if (index == nullptr) return false;
    for (size_t i = 0; i < result->count; ++i) {
      index_insert(index, capacity, result->fields[i].hash, static_cast<uint32_t>(i + 1));
    }
    we_free(result->index);
    result->index = index;
    result->indexCapacity = capacity;
  }
  return true;
}

// Byte values become a JSON array of numbers and text becomes a string; empty text passes a
// literal empty string instead of the text buffer.
bool append_to_array(JsonArray* values, const we_value* value) {
  if (value->kind == WE_VALUE_BYTES) return JsonArray_appendBytes(values, value->bytes, value->bytesLength);
  if (value->text.length == 0) return JsonArray_appendString(values, "", 0);
  return JsonArray_appendString(values, value->text.bytes, value->text.length);
}

// An empty result: no fields, no index, the size of "{}". The hash key is left alone.
void reset_result(we_parse_result* result) {
  result->count = 0;
  result->capacity = 0;
  result->fields = nullptr;
  result->total = 2;
  result->index = nullptr;
  result->indexCapacity = 0;
}

}  // namespace

// Null is ignored; otherwise all four counters start from zero for a new parse.
void we_parse_counters_init(we_parse_counters* counters) {
  if (counters == nullptr) return;
  counters->recordVisits = 0;
  counters->ruleApplications = 0;
  counters->subBlockDepth = 0;
  counters->work = 0;
}

bool we_parse_charge_work(we_apdu_error* error, we_parse_counters* counters, uint64_t units) {
  // The limit is compared against the limit minus units, so the sum never overflows. On failure
  // work is pinned above the limit, so every later charge on these counters fails too.
  if (units > WE_MAX_PARSE_WORK || counters->work > WE_MAX_PARSE_WORK - units) {
    counters->work = WE_MAX_PARSE_WORK + 1;
    we_apdu_error_set(error, WE_APDU_DATA, nullptr, WE_REASON_WORK_LIMIT_EXCEEDED);
    return false;
  }
  counters->work += units;
  return true;
}

// An initialized value is empty text with no byte buffer; we_value_destroy returns a value to this
// state, so it can be reused.
void we_value_init(we_value* value) {
  value->kind = WE_VALUE_TEXT;
  UTF8String_init(&value->text);
  value->bytes = nullptr;
  value->bytesLength = 0;
}

void we_value_destroy(we_value* value) {
  if (value == nullptr) return;
  UTF8String_destroy(&value->text);
  we_free(value->bytes);
  we_value_init(value);
}

bool we_value_is_empty(const we_value* value) {
  return value->kind == WE_VALUE_BYTES ? value->bytesLength == 0 : value->text.length == 0;
}

// Text is handed back as raw bytes, so a conversion step can read any earlier value whatever its
// kind.
const uint8_t* we_value_data(const we_value* value, size_t* length) {
  if (value->kind == WE_VALUE_BYTES) {
    *length = value->bytesLength;
    return value->bytes;
  }
  *length = value->text.length;
  return reinterpret_cast<const uint8_t*>(value->text.bytes);
}

void we_dynamics_init(we_dynamics* dynamics) { std::memset(dynamics, 0, sizeof *dynamics); }

void we_dynamics_destroy(we_dynamics* dynamics) {
  if (dynamics == nullptr) return;
  // Only entries that copied their data are freed; view entries are only cleared. The slot bound
  // also limits the loop if count is out of range.
  for (size_t i = 0; i < dynamics->count && i < WE_DYNAMICS_SLOTS; ++i) {
    we_dynamic_entry* e = &dynamics->entries[i];
    if (e->owned) we_free(e->data);
    e->data = nullptr;
    e->length = 0;
    e->owned = false;
  }
  dynamics->count = 0;
}

namespace {

// Returns 1 for a null or empty name, a name longer than WE_DYNAMIC_NAME_MAX, or a full table.
// copy decides whether data is duplicated and owned or only referenced. Zero-length data is stored
// as a null pointer and is never owned.
int32_t dynamics_add(we_dynamics* dynamics, const char* name, size_t nameLength, const uint8_t* data,
                     size_t length, bool copy) {
  if (dynamics == nullptr || name == nullptr || nameLength == 0 || nameLength > WE_DYNAMIC_NAME_MAX ||
      dynamics->count >= WE_DYNAMICS_SLOTS) {
    return 1;
  }
  uint8_t* stored = nullptr;
  if (length > 0) {
    if (copy) {
      stored = static_cast<uint8_t*>(we_malloc(length));
      if (stored == nullptr) return WE_APDU_NO_MEMORY;
      std::memcpy(stored, data, length);
    } else {
      stored = const_cast<uint8_t*>(data);
    }
  }
  we_dynamic_entry* e = &dynamics->entries[dynamics->count++];
  std::memcpy(e->name, name, nameLength);
  e->name[nameLength] = '\0';
  e->data = stored;
  e->length = length;
  e->owned = copy && stored != nullptr;
  return 0;
}

}  // namespace

int32_t we_dynamics_add(we_dynamics* dynamics, const char* name, size_t nameLength, const uint8_t* data,
                        size_t length) {
  return dynamics_add(dynamics, name, nameLength, data, length, true);
}

// The referenced bytes must stay valid for as long as the entry is read; destroy does not free
// them.
int32_t we_dynamics_add_view(we_dynamics* dynamics, const char* name, size_t nameLength, const uint8_t* data,
                             size_t length) {
  return dynamics_add(dynamics, name, nameLength, data, length, false);
}

// Linear scan where the first match wins, so a name added twice always resolves to its first
// entry. On a miss, *length is not written.
const uint8_t* we_dynamics_get(const we_dynamics* dynamics, const char* name, size_t* length) {
  if (dynamics == nullptr || name == nullptr || length == nullptr) return nullptr;
  for (size_t i = 0; i < dynamics->count; ++i) {
    if (std::strcmp(dynamics->entries[i].name, name) == 0) {
      *length = dynamics->entries[i].length;
      return dynamics->entries[i].data;
    }
  }
  return nullptr;
}

int32_t we_convert(we_response_type kind, const uint8_t* bytes, size_t length, uint8_t leftPadding,
                   uint8_t rightPadding, bool bigEndian, int64_t lengthArg, we_value* out,
                   const char** reason) {
  // A null reason is redirected so every case can write one. Null bytes become a one-byte static
  // buffer with length 0, so the cases never dereference null.
  const char* ignored = nullptr;
  if (reason == nullptr) reason = &ignored;
  *reason = nullptr;
  static const uint8_t kNoBytes[1] = {0};
  if (bytes == nullptr) {
    bytes = kNoBytes;  // an empty value has no buffer
    length = 0;
  }
  int32_t rc = WE_APDU_OK;
  switch (kind) {
    // At most one padding byte is dropped from each end. Example: "FABF" with both paddings 'F'
    // gives "AB".
    case WE_TYPE_STRING: {
      size_t start = 0;
      size_t end = length;
      if (end > start && bytes[start] == leftPadding) ++start;
      if (end > start && bytes[end - 1] == rightPadding) --end;
      rc = set_utf8_text(out, bytes + start, end - start, reason);
      break;
    }
    case WE_TYPE_SMALL_INT:
      // Only the first two bytes are read; any extra bytes are ignored.
      if (length < 2) {
        *reason = WE_REASON_SHORT_FIELD;
        return WE_APDU_DATA;
      }
      rc = set_printed(out, "%lld", read_i16(bytes, bigEndian), 0, 1);
      break;
    case WE_TYPE_HEX:
      // Hex doubles the size; a value beyond the result limit could never be stored.
      if (length > WE_VALUE_MAX_BYTES / 2) {
        *reason = WE_REASON_RESULT_TOO_LARGE;
        return WE_APDU_DATA;
      }
      if (length > 0 && !UTF8String_pushBytesAsHex(&out->text, length, bytes)) rc = WE_APDU_NO_MEMORY;
      break;
    // Two signed 16-bit numbers are printed back to back with no separator; example: 00 01 00 02
    // big-endian gives "12".
    case WE_TYPE_DOUBLE_INT:
      if (length < 4) {
        *reason = WE_REASON_SHORT_FIELD;
        return WE_APDU_DATA;
      }
      rc = set_printed(out, "%lld%lld", read_i16(bytes, bigEndian), read_i16(bytes + 2, bigEndian), 2);
      break;
    case WE_TYPE_BYTES:
      // The kind is switched before the copy and set back to text if allocation fails, so the
      // value is still in a valid state for the caller.
      out->kind = WE_VALUE_BYTES;
      if (length > 0) {
        out->bytes = static_cast<uint8_t*>(we_malloc(length));
        if (out->bytes == nullptr) {
          out->kind = WE_VALUE_TEXT;
          return WE_APDU_NO_MEMORY;
        }
        std::memcpy(out->bytes, bytes, length);
        out->bytesLength = length;
      }
      break;
    case WE_TYPE_BOOL:
      if (length == 0) {
        *reason = WE_REASON_SHORT_FIELD;
        return WE_APDU_DATA;
      }
      // Only the first byte counts: nonzero gives "1", zero gives "0".
      rc = set_text(out, bytes[0] != 0 ? "1" : "0", 1) ? WE_APDU_OK : WE_APDU_NO_MEMORY;
      break;
    case WE_TYPE_USER_INFO:
      rc = set_utf8_text(out, bytes, length, reason);
      break;
    case WE_TYPE_DEC:
      // The bytes are read as hexadecimal number text and printed in decimal.
      rc = convert_dec(bytes, length, out, reason);
      break;
    case WE_TYPE_LEFT:
    case WE_TYPE_RIGHT: {
      size_t start = 0;
      size_t taken = length;
      // A negative lengthArg (-1 means no argument) or one at least the length keeps every byte.
      // Example: "ABCDE" with 2 gives "AB" for LEFT and "DE" for RIGHT; the part kept must still
      // be valid UTF-8.
      if (lengthArg >= 0 && length > static_cast<uint64_t>(lengthArg)) {
        taken = static_cast<size_t>(lengthArg);
        if (kind == WE_TYPE_RIGHT) start = length - taken;
      }
      rc = set_utf8_text(out, bytes + start, taken, reason);
      break;
    }
    default:
      *reason = WE_REASON_UNREGISTERED_TYPE;
      return WE_APDU_DATA;
  }
  // Frees partial output after a failed conversion; the early returns above leave out unchanged.
  if (rc != WE_APDU_OK) we_value_destroy(out);
  return rc;
}

// '(', ')' and '|' only separate tokens, and nesting has no meaning. Each token is a type name,
// optionally followed by ':' and either "@name" or a signed decimal integer. Capacity is capped at
// WE_FC_MAX_STEPS, and exceeding it is an invalid-input error. Empty text gives zero steps.
int32_t we_fc_parse(const char* text, size_t length, we_fc_step* steps, size_t capacity, size_t* count,
                    const char** reason) {
  const char* ignored = nullptr;
  if (reason == nullptr) reason = &ignored;
  *reason = nullptr;
  *count = 0;
  if (capacity > WE_FC_MAX_STEPS) capacity = WE_FC_MAX_STEPS;
  size_t i = 0;
  while (i < length) {
    const char c = text[i];
    if (c == '(' || c == ')' || c == '|') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < length && text[end] != '(' && text[end] != ')' && text[end] != '|') ++end;
    const char* token = text + i;
    const size_t tokenLength = end - i;
    i = end;
    if (*count >= capacity) {
      *reason = WE_REASON_WRONG_TYPE;
      return WE_APDU_INVALID;
    }
    const void* colon = std::memchr(token, ':', tokenLength);
    size_t nameLength = tokenLength;
    if (colon != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(colon) - token);
      if (at + 1 < tokenLength) nameLength = at;  // a trailing colon stays part of the name
    }
    we_fc_step step;
    std::memset(&step, 0, sizeof step);
    if (!we_response_type_parse(token, nameLength, &step.type)) {
      *reason = WE_REASON_UNREGISTERED_TYPE;
      return WE_APDU_INVALID;
    }
    if (nameLength < tokenLength) {
      const char* arg = token + nameLength + 1;
      const size_t argLength = tokenLength - nameLength - 1;
      step.hasArg = true;
      if (arg[0] == '@') {
        // A bare "@" or a name that would not fit the dynamic-name limit is rejected.
        if (argLength - 1 == 0 || argLength - 1 > WE_DYNAMIC_NAME_MAX) {
          *reason = WE_REASON_WRONG_TYPE;
          return WE_APDU_INVALID;
        }
        step.isDynamic = true;
        std::memcpy(step.dynamicName, arg + 1, argLength - 1);
        step.dynamicName[argLength - 1] = '\0';
      } else {
        size_t k = 0;
        bool negative = false;
        if (arg[0] == '+' || arg[0] == '-') {
          negative = arg[0] == '-';
          k = 1;
        }
        if (k == argLength) {
          *reason = WE_REASON_WRONG_TYPE;
          return WE_APDU_INVALID;
        }
        // Accumulate as a negative number so that INT64_MIN fits.
        int64_t value = 0;
        for (; k < argLength; ++k) {
          const char d = arg[k];
          // (INT64_MIN + digit) / 10 is the smallest running value that can still be multiplied by
          // 10 and have the digit subtracted without going below INT64_MIN.
          if (d < '0' || d > '9' || value < (INT64_MIN + (d - '0')) / 10) {
            *reason = WE_REASON_WRONG_TYPE;
            return WE_APDU_INVALID;
          }
          value = value * 10 - (d - '0');
        }
        if (!negative) {
          // A positive 9223372036854775808 accumulates to INT64_MIN, which has no positive
          // counterpart, so it is rejected.
          if (value == INT64_MIN) {
            *reason = WE_REASON_WRONG_TYPE;
            return WE_APDU_INVALID;
          }
          value = -value;
        }
        step.number = value;
      }
    }
    steps[(*count)++] = step;
  }
  return WE_APDU_OK;
}

// Steps run in order, and each converts the current value's bytes into a new value that replaces
// it. The argument is the first byte (0 to 255) of the named dynamic value, the step's own number,
// or -1 when the step has none. On any failure the current value is left as it was and stays owned
// by the caller.
int32_t we_fc_apply(const we_fc_step* steps, size_t count, const we_dynamics* dynamics, uint8_t leftPadding,
                    uint8_t rightPadding, bool bigEndian, we_value* value, const char** reason) {
  const char* ignored = nullptr;
  if (reason == nullptr) reason = &ignored;
  *reason = nullptr;
  for (size_t s = 0; s < count; ++s) {
    const we_fc_step* step = &steps[s];
    int64_t arg = -1;
    if (step->hasArg && step->isDynamic) {
      size_t n = 0;
      const uint8_t* data = we_dynamics_get(dynamics, step->dynamicName, &n);
      if (data == nullptr || n == 0) {
        *reason = WE_REASON_DYNAMIC_UNRESOLVED;
        return WE_APDU_DATA;
      }
      arg = data[0];
    } else if (step->hasArg) {
      arg = step->number;
    }
    size_t n = 0;
    const uint8_t* data = we_value_data(value, &n);
    we_value next;
    we_value_init(&next);
    const int32_t rc =
        we_convert(step->type, data, n, leftPadding, rightPadding, bigEndian, arg, &next, reason);
    if (rc != WE_APDU_OK) return rc;
    // A non-negative argument also caps the converted result at that many bytes, whatever the
    // step's type.
    if (arg >= 0) {
      const uint64_t limit = static_cast<uint64_t>(arg);
      if (next.kind == WE_VALUE_BYTES && next.bytesLength > limit) {
        next.bytesLength = static_cast<size_t>(limit);
        if (next.bytesLength == 0) {
          we_free(next.bytes);
          next.bytes = nullptr;
        }
      } else if (next.kind == WE_VALUE_TEXT && next.text.length > limit) {
        // A byte cut can split a multi-byte character, so the kept prefix is validated before the
        // string is shortened.
        if (!we_utf8_validate(next.text.bytes, static_cast<size_t>(limit))) {
          we_value_destroy(&next);
          *reason = WE_REASON_TEXT_NOT_UTF8;
          return WE_APDU_DATA;
        }
        next.text.length = static_cast<size_t>(limit);
        // Keeps the shortened text NUL-terminated at its new length.
        next.text.bytes[next.text.length] = '\0';
      }
    }
    we_value_destroy(value);
    *value = next;
  }
  return WE_APDU_OK;
}

// Bytes count as "[a,b]": two brackets, a comma between items and each item's decimal digits; {1,
// 200} gives 2 + 1 + 1 + 3 = 7. Text counts two quotes, two bytes for each quote, backslash or the
// five short-escaped controls, six bytes for any other control byte, and one byte for everything
// else.
size_t we_value_json_size(const we_value* value) {
  if (value->kind == WE_VALUE_BYTES) {
    if (value->bytesLength == 0) return 2;
    size_t size = 2 + (value->bytesLength - 1);
    for (size_t i = 0; i < value->bytesLength; ++i) size += decimal_digits(value->bytes[i]);
    return size;
  }
  size_t size = 2;
  for (size_t i = 0; i < value->text.length; ++i) {
    const auto c = static_cast<uint8_t>(value->text.bytes[i]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 2;
    } else if (c < 0x20) {
      size += 6;
    } else {
      size += 1;
    }
  }
  return size;
}

void we_parse_result_init(we_parse_result* result) {
  reset_result(result);
  // A per-result random hash key keeps the name index linear even for crafted names.
  if (sodium_init() < 0) {
    // Without the library's generator the index still works, only with a fixed key.
    std::memset(result->hashKey, 0x5A, sizeof result->hashKey);
    return;
  }
  randombytes_buf(result->hashKey, sizeof result->hashKey);
}

void we_parse_field_destroy(we_parse_field* field) {
  if (field == nullptr) return;
  we_free(field->name);
  field->name = nullptr;
  field->nameLength = 0;
  JsonArray_destroy(&field->values);
}

// Frees each field's name and array, then both tables; the result is left empty but keeps its hash
// key, so it can be reused.
void we_parse_result_destroy(we_parse_result* result) {
  if (result == nullptr) return;
  for (size_t i = 0; i < result->count; ++i) we_parse_field_destroy(&result->fields[i]);
  we_free(result->fields);
  we_free(result->index);
  reset_result(result);
}

int32_t we_parse_result_append(we_parse_result* result, const char* name, size_t nameLength,
                               const we_value* value, const char** reason) {
  const char* ignored = nullptr;
  if (reason == nullptr) reason = &ignored;
  *reason = nullptr;
  // A null name is treated as the empty name, which is a valid field name of its own.
  if (name == nullptr) nameLength = 0;
  const uint64_t hash = name_hash(result->hashKey, name, nameLength);
  const size_t found = find_field(result, name, nameLength, hash);
  const size_t size = we_value_json_size(value);
  // Growth is computed before any change. A new field adds its name + 5 (two quotes, colon, two
  // brackets) + the value, plus one byte for a comma when other fields exist. A repeated name adds
  // the value plus a comma when its array is not empty. Example: "ab" with value "x" (size 3) on
  // an empty result gives 2 + 5 + 3 = 10, and total 2 + 10 = 12, the length of {"ab":["x"]}.
  size_t growth = 0;
  bool overflow = false;
  if (found != SIZE_MAX) {
    growth = size + (result->fields[found].values.count > 0 ? 1 : 0);
  } else {
    overflow = we_size_add_overflows(nameLength, 5, &growth) ||
               we_size_add_overflows(growth, size, &growth) ||
               we_size_add_overflows(growth, result->count > 0 ? 1 : 0, &growth);
  }
  size_t total = 0;
  if (overflow || we_size_add_overflows(result->total, growth, &total) || total > WE_PARSE_RESULT_MAX_BYTES) {
    *reason = WE_REASON_RESULT_TOO_LARGE;
    return WE_APDU_DATA;
  }
  if (found != SIZE_MAX) {
    // total changes only once the value is stored.
    if (!append_to_array(&result->fields[found].values, value)) return WE_APDU_NO_MEMORY;
    result->total = total;
    return WE_APDU_OK;
  }
  // Room is reserved before the name is allocated, so a later failure never leaves a half-inserted
  // field in the index.
  if (!reserve_field(result)) return WE_APDU_NO_MEMORY;
  we_parse_field field;
  field.name = static_cast<char*>(we_malloc(nameLength + 1));
  if (field.name == nullptr) return WE_APDU_NO_MEMORY;
  if (nameLength > 0) std::memcpy(field.name, name, nameLength);
  field.name[nameLength] = '\0';
  field.nameLength = nameLength;
  field.hash = hash;
  JsonArray_init(&field.values);
  if (!append_to_array(&field.values, value)) {
    we_parse_field_destroy(&field);
    return WE_APDU_NO_MEMORY;
  }
  // The field becomes visible only after every allocation has succeeded; its slot number is its
  // index plus one.
  result->fields[result->count] = field;
  index_insert(result->index, result->indexCapacity, hash, static_cast<uint32_t>(result->count + 1));
  ++result->count;
  result->total = total;
  return WE_APDU_OK;
}

// A null result counts as empty.
bool we_parse_result_is_empty(const we_parse_result* result) {
  return result == nullptr || result->count == 0;
}

int32_t we_parse_result_to_json(const we_parse_result* result, JsonObject* destination) {
  // Fields are copied in insertion order, one pair per distinct name. On a memory failure, pairs
  // already added stay in destination.
  for (size_t i = 0; i < result->count; ++i) {
    const we_parse_field* f = &result->fields[i];
    JsonPair pair;
    // Borrowed views: JsonObject_appendPair stores a deep copy.
    pair.key.length = f->nameLength;
    pair.key.capacity = f->nameLength + 1;
    pair.key.bytes = f->name;
    pair.value.type = JSON_ARRAY;
    pair.value.data = const_cast<JsonArray*>(&f->values);
    if (!JsonObject_appendPair(destination, &pair)) return WE_APDU_NO_MEMORY;
  }
  return WE_APDU_OK;
}
