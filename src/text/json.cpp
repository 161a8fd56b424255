#include "text/json.h"

#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/alloc.h"
#include "text/json_internal.h"

using we::json_detail::kPlainStringByte;
using we::json_detail::new_record;

namespace {

// A document that fails to parse may still have carried secrets (key records, decrypted
// bundles): everything it decoded is zeroed before it is freed.
void discard_string(UTF8String* string) {
  if (string->bytes != nullptr && string->capacity > 0) sodium_memzero(string->bytes, string->capacity);
  UTF8String_destroy(string);
  UTF8String_init(string);
}

void discard_pair(JsonPair* pair) {
  discard_string(&pair->key);
  JsonValue_wipe(&pair->value);
}

// Every failed allocation of the parser goes through here, so that its false can be told
// apart from bad input.
bool no_memory(JsonByteStream* stream) {
  stream->outOfMemory = true;
  return false;
}

}  // namespace

// ---- cursor ------------------------------------------------------------------

void JsonByteStream_loadFromBuffer(JsonByteStream* stream, const void* data, size_t length) {
  stream->base = static_cast<const unsigned char*>(data);
  stream->cursor = stream->base;
  stream->length = data == nullptr ? 0 : length;
  stream->remaining = stream->length;
  stream->outOfMemory = false;
}

bool JsonByteStream_peek(JsonByteStream* stream, unsigned char* out) {
  if (stream->base == nullptr || stream->remaining == 0) return false;
  *out = *stream->cursor;
  return true;
}

bool JsonByteStream_skip(JsonByteStream* stream, size_t n) {
  if (stream->remaining < n) return false;
  stream->cursor += n;
  stream->remaining -= n;
  return true;
}

bool JsonByteStream_read(JsonByteStream* stream, void* destination, size_t n) {
  if (stream->remaining < n) return false;
  if (n > 0) std::memcpy(destination, stream->cursor, n);
  stream->cursor += n;
  stream->remaining -= n;
  return true;
}

namespace {

inline bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips whitespace; false at the end of the input. Most tokens follow one another with no
// whitespace at all, so that case is decided here without a call.
inline bool skip_whitespace(JsonByteStream* stream) {
  if (stream->base == nullptr || stream->remaining == 0) return false;
  if (!is_whitespace(*stream->cursor)) return true;
  return JsonByteStream_skipWhitespace(stream);
}

}  // namespace

bool JsonByteStream_skipWhitespace(JsonByteStream* stream) {
  if (stream->base == nullptr) return false;
  const unsigned char* p = stream->cursor;
  const unsigned char* end = p + stream->remaining;
  while (p < end && is_whitespace(*p)) ++p;
  stream->remaining -= static_cast<size_t>(p - stream->cursor);
  stream->cursor = p;
  return p < end;
}

void JsonByteStream_destroy(JsonByteStream* stream) {
  stream->length = 0;
  stream->base = nullptr;
  stream->remaining = 0;
  stream->cursor = nullptr;
  stream->outOfMemory = false;
}

// ---- lifecycle -----------------------------------------------------------------

void JsonValue_init(JsonValue* value) {
  value->type = JSON_NULL;
  value->data = nullptr;
}

void JsonValue_destroy(JsonValue* value) {
  switch (value->type) {
    case JSON_STRING:
      if (value->data != nullptr && !we::json_detail::bytes_inline(static_cast<UTF8String*>(value->data))) {
        UTF8String_destroy(static_cast<UTF8String*>(value->data));
      }
      break;
    case JSON_ARRAY:
      if (value->data != nullptr) JsonArray_destroy(static_cast<JsonArray*>(value->data));
      break;
    case JSON_OBJECT:
      if (value->data != nullptr) JsonObject_destroy(static_cast<JsonObject*>(value->data));
      break;
    default:
      break;
  }
  we_free(value->data);
  value->type = JSON_NULL;
  value->data = nullptr;
}

void JsonValue_free(JsonValue* value) {
  if (value == nullptr) return;
  JsonValue_destroy(value);
  we_free(value);
}

void JsonArray_init(JsonArray* array) {
  array->count = 0;
  array->capacity = 0;
  array->items = nullptr;
}

void JsonArray_destroy(JsonArray* array) {
  for (size_t i = 0; i < array->count; ++i) JsonValue_destroy(&array->items[i]);
  we_free(array->items);
  array->items = nullptr;
  array->count = 0;
  array->capacity = 0;
}

void JsonObject_init(JsonObject* object) {
  object->count = 0;
  object->capacity = 0;
  object->pairs = nullptr;
}

void JsonObject_destroy(JsonObject* object) {
  for (size_t i = 0; i < object->count; ++i) JsonPair_destroy(&object->pairs[i]);
  we_free(object->pairs);
  object->pairs = nullptr;
  object->count = 0;
  object->capacity = 0;
}

void JsonPair_init(JsonPair* pair) {
  UTF8String_init(&pair->key);
  JsonValue_init(&pair->value);
}

void JsonPair_destroy(JsonPair* pair) {
  UTF8String_destroy(&pair->key);
  UTF8String_init(&pair->key);
  JsonValue_destroy(&pair->value);
}

namespace {

bool expect_literal(JsonByteStream* s, const char* word, size_t n) {
  if (s->remaining < n || std::memcmp(s->cursor, word, n) != 0) return false;
  s->cursor += n;
  s->remaining -= n;
  return true;
}


}  // namespace

// ---- parser ----------------------------------------------------------------------

namespace {

// Value of four hexadecimal digits at p (either case); false when one is not a digit.
inline bool hex4_at(const unsigned char* p, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = we_hex_digit_value(p[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// Writes the UTF-8 form of a code point already known to be a scalar value; returns the end.
inline char* put_codepoint(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The closing double quote of a string whose content starts at p, or null when the input
// ends first. A quote ends the string unless an odd run of backslashes stands before it
// (each backslash escapes the byte after it, so pairs of backslashes cancel out).
const unsigned char* find_closing_quote(const unsigned char* p, const unsigned char* end) {
  const unsigned char* const start = p;
  while (p < end) {
    const auto* quote = static_cast<const unsigned char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (quote == nullptr) return nullptr;
    const unsigned char* b = quote;
    while (b > start && b[-1] == '\\') --b;
    if (((quote - b) & 1) == 0) return quote;
    p = quote + 1;
  }
  return nullptr;
}

}  // namespace

bool JsonString_readHex4(JsonByteStream* stream, uint32_t* out) {
  if (stream->remaining < 4 || !hex4_at(stream->cursor, out)) return false;
  stream->cursor += 4;
  stream->remaining -= 4;
  return true;
}

namespace {

// The string at the cursor (its opening quote), whose closing quote has been found.
bool decode_string(UTF8String* string, JsonByteStream* stream, const unsigned char* quote) {
  const unsigned char* p = stream->cursor + 1;
  const unsigned char* const end = stream->cursor + stream->remaining;
  const size_t span = static_cast<size_t>(quote - p);
  // The decoded text is never longer than its spelling: reserve that once and decode
  // straight into the buffer, so the string is not reallocated while it grows (no partial
  // copies of secrets are left behind in freed blocks, and one allocation serves it all).
  if (span > 0 && !UTF8String_reserve(string, span)) return no_memory(stream);
  char* out = string->bytes == nullptr ? nullptr : string->bytes + string->length;
  // Every exit records what was decoded and where reading stopped.
  auto finish = [&](bool ok) {
    if (out != nullptr) {
      string->length = static_cast<size_t>(out - string->bytes);
      string->bytes[string->length] = '\0';
    }
    stream->remaining -= static_cast<size_t>(p - stream->cursor);
    stream->cursor = p;
    return ok;
  };
  while (p < quote) {
    // Copy a run of plain bytes at once.
    const unsigned char* run = p;
    while (run < quote && kPlainStringByte[*run]) ++run;
    if (run > p) {
      std::memcpy(out, p, static_cast<size_t>(run - p));
      out += run - p;
      p = run;
      if (p == quote) break;
    }
    const unsigned char c = *p;
    if (c < 0x20) return finish(false);
    if (c >= 0x80) {
      size_t n = static_cast<size_t>(end - p);
      if (!UTF8_validateTransformation(p, &n, nullptr)) return finish(false);
      std::memcpy(out, p, n);
      out += n;
      p += n;
      continue;
    }
    // Backslash escape; the closing quote lies beyond it, so its letter is in the input.
    const unsigned char e = p[1];
    p += 2;
    switch (e) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '/': *out++ = '/'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (end - p < 4 || !hex4_at(p, &cp)) return finish(false);
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return finish(false);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return finish(false);
          p += 2;
          if (!hex4_at(p, &low) || low < 0xDC00 || low > 0xDFFF) return finish(false);
          p += 4;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        out = put_codepoint(out, cp);
        break;
      }
      default:
        return finish(false);
    }
  }
  ++p;  // the closing quote
  return finish(true);
}

// The closing quote of the string at the cursor, or null when there is none.
const unsigned char* string_end(const JsonByteStream* stream) {
  if (stream->remaining == 0 || *stream->cursor != '"') return nullptr;
  return find_closing_quote(stream->cursor + 1, stream->cursor + stream->remaining);
}

// A string value's record with room for `span` bytes and the terminator in the same block:
// parsed strings are never grown, and one allocation instead of two is a large share of
// parsing. The capacity is what UTF8String_reserve would have chosen. An empty string gets
// no bytes, as before.
UTF8String* new_string_record(size_t span) {
  if (span == 0) return new_record<UTF8String>();
  size_t capacity = 0;
  size_t bytes = 0;
  if (!next_power_of_two(span + 1, &capacity) || we_size_add_overflows(sizeof(UTF8String), capacity, &bytes)) {
    return nullptr;
  }
  auto* record = static_cast<UTF8String*>(we_malloc(bytes));
  if (record == nullptr) return nullptr;
  record->length = 0;
  record->capacity = capacity;
  record->bytes = reinterpret_cast<char*>(record + 1);
  record->bytes[0] = '\0';
  return record;
}

}  // namespace

bool JsonString_parseInto(UTF8String* string, JsonByteStream* stream) {
  const unsigned char* const quote = string_end(stream);
  if (quote == nullptr) return false;
  return decode_string(string, stream, quote);
}

namespace {

enum class NumberState { Start, Sign, Zero, Integer, Dot, Fraction, Exponent, ExponentSign, ExponentDigits };

inline bool is_terminator(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ']' || c == '}';
}

// Decimal integer token (optional '-', digits) into int64; false on overflow, like strtoll's ERANGE.
bool token_to_int64(const char* token, size_t n, int64_t* out) {
  const bool negative = token[0] == '-';
  size_t i = negative ? 1 : 0;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; i < n; ++i) {
    const uint64_t d = static_cast<uint64_t>(token[i] - '0');
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

bool JsonValue_parseNumber(JsonValue* value, JsonByteStream* stream) {
  char token[WE_JSON_MAX_NUMBER_TOKEN + 1];
  size_t n = 0;
  bool fractional = false;
  NumberState state = NumberState::Start;
  const unsigned char* p = stream->cursor;
  const unsigned char* end = p + stream->remaining;
  for (; p < end; ++p) {
    const unsigned char c = *p;
    const bool digit = c >= '0' && c <= '9';
    NumberState next;
    switch (state) {
      case NumberState::Start:
      case NumberState::Sign:
        if (c == '0') next = NumberState::Zero;
        else if (digit) next = NumberState::Integer;
        else if (c == '-' && state == NumberState::Start) next = NumberState::Sign;
        else return false;
        break;
      case NumberState::Zero:
      case NumberState::Integer:
        if (digit) {
          if (state == NumberState::Zero) return false;
          next = NumberState::Integer;
        } else if (c == '.') {
          next = NumberState::Dot;
        } else if (c == 'e' || c == 'E') {
          next = NumberState::Exponent;
        } else if (is_terminator(c)) {
          goto done;
        } else {
          return false;
        }
        break;
      case NumberState::Dot:
        if (!digit) return false;
        next = NumberState::Fraction;
        break;
      case NumberState::Fraction:
        if (digit) next = NumberState::Fraction;
        else if (c == 'e' || c == 'E') next = NumberState::Exponent;
        else if (is_terminator(c)) goto done;
        else return false;
        break;
      case NumberState::Exponent:
        if (digit) next = NumberState::ExponentDigits;
        else if (c == '+' || c == '-') next = NumberState::ExponentSign;
        else return false;
        break;
      case NumberState::ExponentSign:
        if (!digit) return false;
        next = NumberState::ExponentDigits;
        break;
      case NumberState::ExponentDigits:
        if (digit) next = NumberState::ExponentDigits;
        else if (is_terminator(c)) goto done;
        else return false;
        break;
    }
    if (n == WE_JSON_MAX_NUMBER_TOKEN) return false;
    token[n++] = static_cast<char>(c);
    if (c == '.' || c == 'e' || c == 'E') fractional = true;
    state = next;
  }
done:
  if (state != NumberState::Zero && state != NumberState::Integer && state != NumberState::Fraction &&
      state != NumberState::ExponentDigits) {
    return false;
  }
  token[n] = '\0';
  JsonNumber number{};
  if (!fractional && token_to_int64(token, n, &number.int64Value)) {
    number.isInteger = true;
    number.doubleValue = static_cast<double>(number.int64Value);
  } else {
    errno = 0;
    char* rest = nullptr;
    const double d = std::strtod(token, &rest);
    if (errno != 0 || rest != token + n) return false;
    number.isInteger = false;
    number.int64Value = 0;
    number.doubleValue = d;
  }
  auto* record = new_record<JsonNumber>();
  if (record == nullptr) return no_memory(stream);
  *record = number;
  stream->cursor += n;
  stream->remaining -= n;
  value->type = JSON_NUMBER;
  value->data = record;
  return true;
}

bool JsonValue_parseDepth(JsonValue* value, JsonByteStream* stream, uint32_t depth) {
  JsonValue_init(value);
  if (!skip_whitespace(stream)) return false;
  const unsigned char c = *stream->cursor;
  bool ok = false;
  switch (c) {
    case '"': {
      const unsigned char* const quote = string_end(stream);
      if (quote == nullptr) return false;
      auto* s = new_string_record(static_cast<size_t>(quote - stream->cursor - 1));
      if (s == nullptr) return no_memory(stream);
      if (!decode_string(s, stream, quote)) {
        JsonValue partial{JSON_STRING, s};
        JsonValue_wipe(&partial);  // frees the record too
        return false;
      }
      value->type = JSON_STRING;
      value->data = s;
      ok = true;
      break;
    }
    case '[': {
      JsonArray* a = nullptr;
      ok = JsonArray_parseDepth(&a, stream, depth);
      if (ok) {
        value->type = JSON_ARRAY;
        value->data = a;
      }
      break;
    }
    case '{': {
      JsonObject* o = nullptr;
      ok = JsonObject_parseDepth(&o, stream, depth);
      if (ok) {
        value->type = JSON_OBJECT;
        value->data = o;
      }
      break;
    }
    case 't':
      ok = expect_literal(stream, "true", 4);
      if (ok) value->type = JSON_TRUE;
      break;
    case 'f':
      ok = expect_literal(stream, "false", 5);
      if (ok) value->type = JSON_FALSE;
      break;
    case 'n':
      ok = expect_literal(stream, "null", 4);
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) ok = JsonValue_parseNumber(value, stream);
      break;
  }
  if (!ok) return false;
  if (skip_whitespace(stream)) {
    const unsigned char after = *stream->cursor;
    if (after != ',' && after != ']' && after != '}') {
      JsonValue_wipe(value);
      return false;
    }
  }
  return true;
}

bool JsonPair_parseInto(JsonPair* pair, JsonByteStream* stream, uint32_t depth) {
  JsonPair_init(pair);
  if (!skip_whitespace(stream)) return false;
  if (!JsonString_parseInto(&pair->key, stream)) {
    discard_pair(pair);
    return false;
  }
  if (!skip_whitespace(stream) || *stream->cursor != ':') {
    discard_pair(pair);
    return false;
  }
  ++stream->cursor;
  --stream->remaining;
  if (!JsonValue_parseDepth(&pair->value, stream, depth)) {
    discard_pair(pair);
    return false;
  }
  return true;
}

namespace {

// Items of one container as they are parsed: in a small buffer on the stack, moved to the
// heap only when there are more. The record then receives them in one block, sized as
// growth by doubling would have left it: most containers cost one allocation for their
// items instead of one per doubling.
constexpr size_t kInlineItems = 8;

template <typename Item>
struct ItemBuffer {
  Item inline_items[kInlineItems];
  Item* items = inline_items;
  size_t count = 0;
  size_t capacity = kInlineItems;

  bool on_heap() const { return items != inline_items; }

  // Moves *item in (leaving it empty); false when the buffer cannot grow.
  bool take(Item* item, void (*init)(Item*)) {
    if (count == capacity) {
      size_t wanted = 0;
      size_t bytes = 0;
      if (we_size_mul_overflows(capacity, 2, &wanted) || we_size_mul_overflows(wanted, sizeof(Item), &bytes)) {
        return false;
      }
      auto* grown = static_cast<Item*>(we_malloc(bytes));
      if (grown == nullptr) return false;
      std::memcpy(grown, items, count * sizeof(Item));
      if (on_heap()) we_free(items);
      items = grown;
      capacity = wanted;
    }
    items[count++] = *item;
    init(item);
    return true;
  }

  // The items in a block of their own (capacity: the power of two at or above count), or
  // null when that cannot be allocated; the buffer is left empty either way on success.
  Item* release(size_t* block_capacity) {
    size_t wanted = 0;
    if (!next_power_of_two(count, &wanted)) return nullptr;
    if (on_heap() && wanted == capacity) {
      Item* block = items;
      items = inline_items;
      count = 0;
      *block_capacity = wanted;
      return block;
    }
    size_t bytes = 0;
    if (we_size_mul_overflows(wanted, sizeof(Item), &bytes)) return nullptr;
    auto* block = static_cast<Item*>(we_malloc(bytes));
    if (block == nullptr) return nullptr;
    std::memcpy(block, items, count * sizeof(Item));
    if (on_heap()) we_free(items);
    items = inline_items;
    count = 0;
    *block_capacity = wanted;
    return block;
  }

  // Wipes and releases every item held.
  void discard(void (*discard_item)(Item*)) {
    for (size_t i = 0; i < count; ++i) discard_item(&items[i]);
    if (on_heap()) we_free(items);
    items = inline_items;
    count = 0;
  }
};

void hand_over(JsonArray* array, JsonValue* items, size_t count, size_t capacity) {
  array->items = items;
  array->count = count;
  array->capacity = capacity;
}

void hand_over(JsonObject* object, JsonPair* pairs, size_t count, size_t capacity) {
  object->pairs = pairs;
  object->count = count;
  object->capacity = capacity;
}

// The one loop of arrays and objects: `open`, items separated by single commas with no
// trailing one, `close`. A failure wipes everything parsed so far, the record included.
template <typename Record, typename Item>
bool parse_container(Record** out, JsonByteStream* stream, uint32_t depth, JsonType type, unsigned char open,
                     unsigned char close, bool (*parse_item)(Item*, JsonByteStream*, uint32_t),
                     void (*init)(Item*), void (*discard)(Item*)) {
  *out = nullptr;
  if (depth > WE_JSON_MAX_DEPTH) return false;
  if (stream->remaining == 0 || *stream->cursor != open) return false;
  auto* record = new_record<Record>();
  if (record == nullptr) return no_memory(stream);
  ItemBuffer<Item> buffer;
  auto fail = [&] {
    buffer.discard(discard);
    JsonValue partial{type, record};
    JsonValue_wipe(&partial);  // frees the record too
    return false;
  };
  ++stream->cursor;
  --stream->remaining;
  if (!skip_whitespace(stream)) return fail();
  if (*stream->cursor == close) {
    ++stream->cursor;
    --stream->remaining;
    *out = record;
    return true;
  }
  for (;;) {
    Item item;
    // Elements and member values sit one level below their container.
    if (!parse_item(&item, stream, depth + 1)) return fail();
    if (!buffer.take(&item, init)) {
      discard(&item);
      no_memory(stream);
      return fail();
    }
    if (!skip_whitespace(stream)) return fail();
    const unsigned char c = *stream->cursor;
    ++stream->cursor;
    --stream->remaining;
    if (c == close) break;
    if (c != ',') return fail();
    if (!skip_whitespace(stream) || *stream->cursor == close) return fail();
  }
  const size_t count = buffer.count;
  size_t capacity = 0;
  Item* items = buffer.release(&capacity);
  if (items == nullptr) {
    no_memory(stream);
    return fail();
  }
  hand_over(record, items, count, capacity);
  *out = record;
  return true;
}

}  // namespace

bool JsonArray_parseDepth(JsonArray** out, JsonByteStream* stream, uint32_t depth) {
  return parse_container(out, stream, depth, JSON_ARRAY, '[', ']', JsonValue_parseDepth, JsonValue_init,
                         JsonValue_wipe);
}

bool JsonObject_parseDepth(JsonObject** out, JsonByteStream* stream, uint32_t depth) {
  return parse_container(out, stream, depth, JSON_OBJECT, '{', '}', JsonPair_parseInto, JsonPair_init,
                         discard_pair);
}

JsonParseResult JsonValue_parseDocument(JsonValue** value, bool allocate, JsonByteStream* stream) {
  stream->outOfMemory = false;
  JsonValue* target = nullptr;
  if (allocate) {
    *value = nullptr;
    target = new_record<JsonValue>();
    if (target == nullptr) return JSON_PARSE_NO_MEMORY;
  } else {
    target = *value;
  }
  const bool ok = JsonValue_parseDepth(target, stream, 1) && !skip_whitespace(stream);
  if (!ok) {
    JsonValue_wipe(target);
    if (allocate) we_free(target);
    return stream->outOfMemory ? JSON_PARSE_NO_MEMORY : JSON_PARSE_MALFORMED;
  }
  if (allocate) *value = target;
  return JSON_PARSE_OK;
}

bool JsonValue_parse(JsonValue** value, bool allocate, JsonByteStream* stream) {
  return JsonValue_parseDocument(value, allocate, stream) == JSON_PARSE_OK;
}

bool JsonObject_parse(JsonObject** object, JsonByteStream* stream) {
  *object = nullptr;
  if (stream->base == nullptr || stream->remaining == 0 || *stream->cursor != '{') return false;
  return JsonObject_parseDepth(object, stream, 1);
}

bool JsonArray_parse(JsonArray** array, JsonByteStream* stream) {
  *array = nullptr;
  if (stream->base == nullptr || stream->remaining == 0 || *stream->cursor != '[') return false;
  return JsonArray_parseDepth(array, stream, 1);
}
