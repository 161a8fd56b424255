// Serialisation, copying, building, lookup, conversion and wiping of JSON trees.
#include <sodium.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/alloc.h"
#include "text/json.h"
#include "text/json_internal.h"

using we::json_detail::grow_for_one;
using we::json_detail::kPlainStringByte;
using we::json_detail::new_record;

namespace {

// Formatted numbers must leave at least one byte of this buffer unused, so a result that fills it
// exactly is treated as having no spelling; the longest expected texts (an int64 such as
// -9223372036854775808 at 20 characters, or a 17-digit double with sign and exponent) fit well
// inside.
constexpr size_t kNumberBuffer = 48;  // a formatted number must be shorter than this
constexpr char kHex[] = "0123456789ABCDEF";


// Every append in this file goes through UTF8String_pushText, whose false result is passed
// straight up so a failed push ends serialisation.
bool push(UTF8String* out, const char* text, size_t n) { return UTF8String_pushText(out, text, n); }

// The text of a number into buffer; its length, or 0 when it has no JSON spelling.
size_t format_number(const JsonNumber* number, char (&buffer)[kNumberBuffer]) {
  // Integers and non-integers take separate paths, so a JsonNumber is printed from int64Value or
  // doubleValue according to isInteger alone.
  std::to_chars_result r;
  // to_chars with general format and precision 17 prints exactly what "%.17g" prints.
  if (number->isInteger) {
    r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(number->int64Value));
  } else {
    // NaN and infinities have no JSON spelling; writing them would make the output unparsable.
    if (!std::isfinite(number->doubleValue)) return 0;
    r = std::to_chars(buffer, buffer + sizeof buffer, number->doubleValue, std::chars_format::general, 17);
  }
  // A conversion error, or a text that reaches the end of the buffer, yields 0, which every caller
  // treats as failure.
  if (r.ec != std::errc() || r.ptr >= buffer + sizeof buffer) return 0;
  return static_cast<size_t>(r.ptr - buffer);
}

// Serialising and measuring share format_number, so the length measured for a number is the length
// written.
bool number_to_string(const JsonNumber* number, UTF8String* out) {
  char buffer[kNumberBuffer];
  // A length of 0 (NaN, infinity, or a text too long for the buffer) makes serialisation fail
  // instead of writing text that would not parse back.
  const size_t n = format_number(number, buffer);
  return n > 0 && push(out, buffer, n);
}

// Adds n to *total; false on overflow.
bool add(size_t* total, size_t n) { return !we_size_add_overflows(*total, n, total); }

// Mirrors JsonString_toString byte for byte so JsonValue_measure predicts the exact output; for
// the content a, ", 0x01 the total is 2 quotes + 1 + 2 + 6 = 11.
bool measure_string(const UTF8String* string, size_t* total) {
  const auto* p = reinterpret_cast<const unsigned char*>(string->bytes);
  const size_t n = string->bytes == nullptr ? 0 : string->length;
  size_t length = 2;  // the quotes
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (kPlainStringByte[c]) {
      ++length;
      ++i;
    } else if (c >= 0x80) {
      // On entry sequence holds the bytes left; on return it holds the length of the one encoded
      // character, which is counted as written unchanged.
      size_t sequence = n - i;
      // Malformed UTF-8 makes the string unmeasurable, matching JsonString_toString, which fails
      // on the same bytes.
      if (!UTF8_validateTransformation(p + i, &sequence, nullptr)) return false;
      length += sequence;
      i += sequence;
    } else {
      const bool short_escape = c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\\';
      length += short_escape ? 2 : 6;
      ++i;
    }
  }
  return add(total, length);
}

// The whole capacity is zeroed, not just length bytes, so text left beyond the current end by
// earlier edits is cleared too.
void wipe_string(UTF8String* s) {
  if (s->bytes != nullptr && s->capacity > 0) sodium_memzero(s->bytes, s->capacity);
}

void wipe_tree(JsonValue* value);

// Only keys and values are zeroed here; the pairs array itself is freed by the destroy that
// callers run afterwards.
void wipe_object_contents(JsonObject* object) {
  for (size_t i = 0; i < object->count; ++i) {
    wipe_string(&object->pairs[i].key);
    wipe_tree(&object->pairs[i].value);
  }
}

// Zeroes every string byte and number below the value (numbers may be card data); freeing
// is left to the destroy that follows.
void wipe_tree(JsonValue* value) {
  // A value with no heap record (null, true, false, or one left empty by a failed build) has
  // nothing to zero.
  if (value->data == nullptr) return;
  switch (value->type) {
    case JSON_STRING:
      wipe_string(static_cast<UTF8String*>(value->data));
      break;
    case JSON_NUMBER:
      // Both int64Value and doubleValue are zeroed, as well as the isInteger flag.
      sodium_memzero(value->data, sizeof(JsonNumber));
      break;
    case JSON_ARRAY: {
      auto* a = static_cast<JsonArray*>(value->data);
      // Recursion depth follows the tree depth, one level per nested array or object.
      for (size_t i = 0; i < a->count; ++i) wipe_tree(&a->items[i]);
      break;
    }
    case JSON_OBJECT:
      wipe_object_contents(static_cast<JsonObject*>(value->data));
      break;
    default:
      break;
  }
}

}  // namespace

// ---- serialisation -----------------------------------------------------------------

bool JsonString_toString(const UTF8String* string, UTF8String* out) {
  // Runs of plain bytes are copied in one push; only UTF-8 sequences and bytes that need escaping
  // are handled one at a time.
  if (!UTF8String_pushByte(out, '"')) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(string->bytes);
  const size_t n = string->bytes == nullptr ? 0 : string->length;
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && kPlainStringByte[p[run]]) ++run;
    if (run > i) {
      if (!push(out, reinterpret_cast<const char*>(p + i), run - i)) return false;
      i = run;
      // A string that ends with a plain run finishes here without reading past the last byte.
      if (i >= n) break;
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = n - i;
      // Invalid UTF-8 stops serialisation with the text so far already appended to out.
      if (!UTF8_validateTransformation(p + i, &len, nullptr)) return false;
      if (!push(out, reinterpret_cast<const char*>(p + i), len)) return false;
      i += len;
      continue;
    }
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    size_t escape_length = 2;
    switch (c) {
      case '\b': escape[1] = 'b'; break;
      case '\t': escape[1] = 't'; break;
      case '\n': escape[1] = 'n'; break;
      case '\f': escape[1] = 'f'; break;
      case '\r': escape[1] = 'r'; break;
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      default:
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 0x0F];
        escape_length = 6;
        break;
    }
    if (!push(out, escape, escape_length)) return false;
    ++i;
  }
  return UTF8String_pushByte(out, '"');
}

// Compound and numeric kinds fail when their record is missing; any type outside the enum is
// written as null, matching the 4 bytes that JsonValue_measure counts for it.
bool JsonValue_toString(const JsonValue* value, UTF8String* out) {
  switch (value->type) {
    case JSON_FALSE:
      return push(out, "false", 5);
    case JSON_TRUE:
      return push(out, "true", 4);
    case JSON_NUMBER:
      return value->data != nullptr && number_to_string(static_cast<const JsonNumber*>(value->data), out);
    case JSON_STRING:
      return value->data != nullptr && JsonString_toString(static_cast<const UTF8String*>(value->data), out);
    case JSON_ARRAY:
      return value->data != nullptr && JsonArray_toString(static_cast<const JsonArray*>(value->data), out);
    case JSON_OBJECT:
      return value->data != nullptr && JsonObject_toString(static_cast<const JsonObject*>(value->data), out);
    default:
      return push(out, "null", 4);
  }
}

// A failure in any element leaves the opening bracket and the elements before it in out.
bool JsonArray_toString(const JsonArray* array, UTF8String* out) {
  if (!UTF8String_pushByte(out, '[')) return false;
  for (size_t i = 0; i < array->count; ++i) {
    if (i > 0 && !UTF8String_pushByte(out, ',')) return false;
    if (!JsonValue_toString(&array->items[i], out)) return false;
  }
  return UTF8String_pushByte(out, ']');
}

// The key goes through the same escaping as string values, so keys with quotes or control bytes
// serialise correctly.
bool JsonPair_toString(const JsonPair* pair, UTF8String* out) {
  return JsonString_toString(&pair->key, out) && UTF8String_pushByte(out, ':') &&
         JsonValue_toString(&pair->value, out);
}

// Members are written in stored order, duplicates included.
bool JsonObject_toString(const JsonObject* object, UTF8String* out) {
  if (!UTF8String_pushByte(out, '{')) return false;
  for (size_t i = 0; i < object->count; ++i) {
    if (i > 0 && !UTF8String_pushByte(out, ',')) return false;
    if (!JsonPair_toString(&object->pairs[i], out)) return false;
  }
  return UTF8String_pushByte(out, '}');
}

// ---- measuring ---------------------------------------------------------------------

bool JsonValue_measure(const JsonValue* value, size_t* length) {
  // Each case adds exactly the bytes the matching serialiser branch writes, and any overflow of
  // *length makes the whole measurement fail.
  switch (value->type) {
    case JSON_FALSE:
      return add(length, 5);
    case JSON_TRUE:
      return add(length, 4);
    case JSON_NUMBER: {
      if (value->data == nullptr) return false;
      char buffer[kNumberBuffer];
      const size_t n = format_number(static_cast<const JsonNumber*>(value->data), buffer);
      return n > 0 && add(length, n);
    }
    case JSON_STRING:
      return value->data != nullptr && measure_string(static_cast<const UTF8String*>(value->data), length);
    case JSON_ARRAY: {
      if (value->data == nullptr) return false;
      const auto* array = static_cast<const JsonArray*>(value->data);
      // Two brackets plus count - 1 commas is count + 1; for three items, [a,b,c] has 4 bytes of
      // punctuation.
      if (!add(length, array->count == 0 ? 2 : array->count + 1)) return false;  // brackets and commas
      for (size_t i = 0; i < array->count; ++i) {
        if (!JsonValue_measure(&array->items[i], length)) return false;
      }
      return true;
    }
    case JSON_OBJECT:
      return value->data != nullptr && JsonObject_measure(static_cast<const JsonObject*>(value->data), length);
    default:
      return add(length, 4);
  }
}

// For {"a":1} this adds 2 for the braces, 3 for the quoted key, 1 for the colon and 1 for the
// value, 7 in all.
bool JsonObject_measure(const JsonObject* object, size_t* length) {
  // Braces and commas, then each key, its colon and its value.
  if (!add(length, object->count == 0 ? 2 : object->count + 1)) return false;
  for (size_t i = 0; i < object->count; ++i) {
    if (!measure_string(&object->pairs[i].key, length) || !add(length, 1) ||
        !JsonValue_measure(&object->pairs[i].value, length)) {
      return false;
    }
  }
  return true;
}

// ---- copying -----------------------------------------------------------------------

bool JsonValue_copy(JsonValue* destination, const JsonValue* source) {
  // Initialising first means every early false return leaves the destination as an empty null
  // value.
  JsonValue_init(destination);
  switch (source->type) {
    case JSON_NULL:
    case JSON_FALSE:
    case JSON_TRUE:
      destination->type = source->type;
      return true;
    case JSON_STRING: {
      auto* s = new_record<UTF8String>();
      if (s == nullptr) return false;
      // A null source record for a string or number is not checked before it is read here or
      // below.
      if (!UTF8String_copy(s, static_cast<const UTF8String*>(source->data))) {
        we_free(s);
        return false;
      }
      destination->type = JSON_STRING;
      destination->data = s;
      return true;
    }
    case JSON_NUMBER: {
      auto* n = new_record<JsonNumber>();
      if (n == nullptr) return false;
      *n = *static_cast<const JsonNumber*>(source->data);
      destination->type = JSON_NUMBER;
      destination->data = n;
      return true;
    }
    case JSON_ARRAY: {
      auto* a = new_record<JsonArray>();
      if (a == nullptr) return false;
      if (!JsonArray_copy(a, static_cast<const JsonArray*>(source->data))) {
        we_free(a);  // the failed copy wiped and released its partial contents
        return false;
      }
      destination->type = JSON_ARRAY;
      destination->data = a;
      return true;
    }
    case JSON_OBJECT: {
      auto* o = new_record<JsonObject>();
      if (o == nullptr) return false;
      if (!JsonObject_copy(o, static_cast<const JsonObject*>(source->data))) {
        we_free(o);  // the failed copy wiped and released its partial contents
        return false;
      }
      destination->type = JSON_OBJECT;
      destination->data = o;
      return true;
    }
    default:
      // Types outside the enum cannot be copied, and the destination stays an empty null.
      return false;
  }
}

// A copy that runs out of memory may already hold copies of secrets: the partial copy is
// wiped before it is released, and the destination is left empty.

bool JsonArray_copy(JsonArray* destination, const JsonArray* source) {
  // An empty source gives an array with no storage, with nothing allocated and nothing to fail.
  JsonArray_init(destination);
  if (source->count == 0) return true;
  // The storage is sized exactly to the source count, so the copy never reallocates and leaves no
  // stale copies of moved items behind.
  destination->items = static_cast<JsonValue*>(we_calloc(source->count, sizeof(JsonValue)));
  if (destination->items == nullptr) return false;
  destination->capacity = source->count;
  for (size_t i = 0; i < source->count; ++i) {
    if (!JsonValue_copy(&destination->items[i], &source->items[i])) {
      // Only the items counted so far are complete copies; the item that failed was already
      // emptied by JsonValue_copy.
      for (size_t k = 0; k < destination->count; ++k) JsonValue_wipe(&destination->items[k]);
      // The wiped items are now destroyed records; this destroy relies on accepting them, then
      // releases the item storage.
      JsonArray_destroy(destination);
      return false;
    }
    ++destination->count;
  }
  return true;
}

bool JsonPair_copy(JsonPair* destination, const JsonPair* source) {
  JsonPair_init(destination);
  // A failed key copy leaves nothing to undo, since the value has not been touched.
  if (!UTF8String_copy(&destination->key, &source->key)) return false;
  if (!JsonValue_copy(&destination->value, &source->value)) {
    // The key may itself be sensitive, so it is zeroed before release and re-initialised so the
    // pair is left empty.
    wipe_string(&destination->key);
    UTF8String_destroy(&destination->key);
    UTF8String_init(&destination->key);
    return false;
  }
  return true;
}

bool JsonObject_copy(JsonObject* destination, const JsonObject* source) {
  JsonObject_init(destination);
  if (source->count == 0) return true;
  destination->pairs = static_cast<JsonPair*>(we_calloc(source->count, sizeof(JsonPair)));
  if (destination->pairs == nullptr) return false;
  destination->capacity = source->count;
  for (size_t i = 0; i < source->count; ++i) {
    if (!JsonPair_copy(&destination->pairs[i], &source->pairs[i])) {
      // Wipes and releases only the pairs counted so far; the failing pair was already emptied by
      // JsonPair_copy.
      JsonObject_wipe(destination);
      return false;
    }
    ++destination->count;
  }
  return true;
}

// ---- building ----------------------------------------------------------------------

bool JsonArray_append(JsonArray* array, const JsonValue* value) {
  // Room for one more slot is made first; if the copy then fails, count is unchanged and the grown
  // capacity simply stays unused.
  if (!grow_for_one(&array->items, array->count, &array->capacity)) return false;
  if (!JsonValue_copy(&array->items[array->count], value)) return false;
  ++array->count;
  return true;
}

bool JsonValue_initString(JsonValue* value, const char* text, size_t count) {
  JsonValue_init(value);
  auto* s = new_record<UTF8String>();
  if (s == nullptr) return false;
  // On failure the string record is released without zeroing, since it never holds the caller's
  // complete text.
  if (!UTF8String_pushText(s, text, count)) {
    UTF8String_destroy(s);
    we_free(s);
    return false;
  }
  value->type = JSON_STRING;
  value->data = s;
  return true;
}

bool JsonValue_initInt64(JsonValue* value, int64_t number) {
  JsonValue_init(value);
  auto* n = new_record<JsonNumber>();
  if (n == nullptr) return false;
  n->isInteger = true;
  n->int64Value = number;
  // doubleValue is also filled so that comparisons that fall back to doubles, such as
  // JsonValue_equals between an integer and a non-integer, see the same value.
  n->doubleValue = static_cast<double>(number);
  value->type = JSON_NUMBER;
  value->data = n;
  return true;
}

bool JsonValue_initDouble(JsonValue* value, double number) {
  JsonValue_init(value);
  auto* n = new_record<JsonNumber>();
  if (n == nullptr) return false;
  // Marking the value non-integer sends it through the double path of format_number and makes
  // JsonValue_toInt64 reject it.
  n->isInteger = false;
  n->doubleValue = number;
  value->type = JSON_NUMBER;
  value->data = n;
  return true;
}

// Booleans need no record, so this constructor cannot fail.
void JsonValue_initBool(JsonValue* value, bool flag) {
  value->type = flag ? JSON_TRUE : JSON_FALSE;
  value->data = nullptr;
}

// The new array and object records come from new_record and are not given further set-up here.
bool JsonValue_initArray(JsonValue* value) {
  JsonValue_init(value);
  auto* a = new_record<JsonArray>();
  if (a == nullptr) return false;
  value->type = JSON_ARRAY;
  value->data = a;
  return true;
}

bool JsonValue_initObject(JsonValue* value) {
  JsonValue_init(value);
  auto* o = new_record<JsonObject>();
  if (o == nullptr) return false;
  value->type = JSON_OBJECT;
  value->data = o;
  return true;
}

bool JsonArray_appendString(JsonArray* array, const char* text, size_t count) {
  JsonValue v;
  if (!JsonValue_initString(&v, text, count)) return false;
  // If no slot can be made, the fresh string is wiped, because its text may be sensitive.
  if (!grow_for_one(&array->items, array->count, &array->capacity)) {
    JsonValue_wipe(&v);
    return false;
  }
  array->items[array->count++] = v;  // moved: the fresh value needs no second copy
  return true;
}

// The byte values may be secret, so every failure path after items are written wipes them rather
// than just destroying them.
bool JsonArray_appendBytes(JsonArray* array, const unsigned char* bytes, size_t count) {
  JsonValue v;
  if (!JsonValue_initArray(&v)) return false;
  auto* inner = static_cast<JsonArray*>(v.data);
  if (count > 0) {
    // Storage is sized exactly to count, so building the element never reallocates and leaves no
    // stray copies of the bytes.
    inner->items = static_cast<JsonValue*>(we_calloc(count, sizeof(JsonValue)));
    if (inner->items == nullptr) {
      // Nothing has been written yet, so a plain destroy is enough.
      JsonValue_destroy(&v);
      return false;
    }
    inner->capacity = count;
    for (size_t i = 0; i < count; ++i) {
      // Each byte becomes an integer number; bytes 0x01 and 0xFF give the element [1,255].
      if (!JsonValue_initInt64(&inner->items[i], bytes[i])) {
        JsonValue_wipe(&v);
        return false;
      }
      // Counting each item only once it is built lets the wipe on failure cover exactly the items
      // that exist.
      ++inner->count;
    }
  }
  if (!grow_for_one(&array->items, array->count, &array->capacity)) {
    JsonValue_wipe(&v);
    return false;
  }
  array->items[array->count++] = v;
  return true;
}

bool JsonObject_appendPair(JsonObject* object, const JsonPair* pair) {
  if (!grow_for_one(&object->pairs, object->count, &object->capacity)) return false;
  if (!JsonPair_copy(&object->pairs[object->count], pair)) return false;
  ++object->count;
  return true;
}

bool JsonObject_appendKeyValue(JsonObject* object, const char* key, const JsonValue* value) {
  // The new pair is built in the slot just past count and only counted once both its key and value
  // succeed, so a failure leaves the object's members unchanged.
  if (!grow_for_one(&object->pairs, object->count, &object->capacity)) return false;
  JsonPair* pair = &object->pairs[object->count];
  JsonPair_init(pair);
  if (!UTF8String_pushText(&pair->key, key, 0)) {
    UTF8String_destroy(&pair->key);
    return false;
  }
  if (!JsonValue_copy(&pair->value, value)) {
    wipe_string(&pair->key);
    UTF8String_destroy(&pair->key);
    return false;
  }
  ++object->count;
  return true;
}

// The value is taken on every path: wiped on failure, moved into the new pair on success.
bool JsonObject_takeKeyValue(JsonObject* object, const char* key, JsonValue* value) {
  auto taken = [&] { JsonValue_init(value); };
  if (!grow_for_one(&object->pairs, object->count, &object->capacity)) {
    JsonValue_wipe(value);
    return false;
  }
  JsonPair* pair = &object->pairs[object->count];
  JsonPair_init(pair);
  if (!UTF8String_pushText(&pair->key, key, 0)) {
    UTF8String_destroy(&pair->key);
    JsonValue_wipe(value);
    return false;
  }
  // A shallow move: the pair now owns the records that value pointed to.
  pair->value = *value;
  // Resetting the caller's value means the moved records have exactly one owner and cannot be
  // destroyed twice.
  taken();
  ++object->count;
  return true;
}

bool JsonArray_take(JsonArray* array, JsonValue* value) {
  if (!grow_for_one(&array->items, array->count, &array->capacity)) {
    JsonValue_wipe(value);
    return false;
  }
  // The item is moved by struct copy, and value is reset so that only the array owns its records.
  array->items[array->count++] = *value;
  JsonValue_init(value);
  return true;
}

bool JsonObject_takePairs(JsonObject* destination, JsonObject* source) {
  // An empty source is only destroyed, so its storage is released even when nothing moves.
  if (source->count == 0) {
    JsonObject_destroy(source);
    return true;
  }
  size_t wanted = 0;
  // Overflow checks come before any change, so a false return leaves both objects as they were.
  if (we_size_add_overflows(destination->count, source->count, &wanted)) return false;
  if (wanted > destination->capacity) {
    size_t bytes = 0;
    if (we_size_mul_overflows(wanted, sizeof(JsonPair), &bytes)) return false;
    // Growing to exactly the combined count means at most one reallocation; with 2 pairs in
    // destination and 3 in source, it becomes room for 5.
    auto* grown = static_cast<JsonPair*>(we_realloc(destination->pairs, bytes));
    if (grown == nullptr) return false;
    destination->pairs = grown;
    destination->capacity = wanted;
  }
  // The pair records hold only pointers and lengths: moving them copies no text.
  std::memcpy(destination->pairs + destination->count, source->pairs, source->count * sizeof(JsonPair));
  // Setting source->count to zero before destroying it keeps destroy from releasing the keys and
  // values now owned by destination.
  destination->count = wanted;
  source->count = 0;
  JsonObject_destroy(source);
  return true;
}

// ---- lookup and conversion -----------------------------------------------------------

bool JsonObject_getValue(const JsonObject* object, JsonValue* out, const char* name) {
  // The length test rejects most keys before UTF8String_matches is called; the forward scan
  // returns the first of any duplicates.
  const size_t n = std::strlen(name);
  for (size_t i = 0; i < object->count; ++i) {
    const UTF8String& key = object->pairs[i].key;
    if (key.length == n && UTF8String_matches(&key, name)) {
      *out = object->pairs[i].value;
      return true;
    }
  }
  return false;
}

bool JsonObject_getFirstValue(const JsonObject* object, JsonValue* out) {
  // With members kept in order of appearance, this is the first member parsed or appended.
  if (object->count == 0) return false;
  *out = object->pairs[0].value;
  return true;
}

// Only the first member with this name is replaced; an absent name returns false without adding a
// member.
bool JsonObject_setValue(JsonObject* object, const char* name, const JsonValue* value) {
  const size_t n = std::strlen(name);
  for (size_t i = 0; i < object->count; ++i) {
    const UTF8String& key = object->pairs[i].key;
    if (key.length == n && UTF8String_matches(&key, name)) {
      JsonValue copy;
      // Copying before touching the member means an allocation failure leaves the old value in
      // place.
      if (!JsonValue_copy(&copy, value)) return false;
      JsonValue_wipe(&object->pairs[i].value);  // the replaced value may have been a secret
      object->pairs[i].value = copy;
      return true;
    }
  }
  return false;
}

bool JsonValue_isInteger(const JsonValue* value) {
  // A null record counts as not an integer, so JsonValue_toInt64 refuses it too.
  return value->type == JSON_NUMBER && value->data != nullptr && static_cast<const JsonNumber*>(value->data)->isInteger;
}

bool JsonValue_toInt64(const JsonValue* value, int64_t* out) {
  if (!JsonValue_isInteger(value)) return false;
  *out = static_cast<const JsonNumber*>(value->data)->int64Value;
  return true;
}

bool JsonValue_toIntegral(const JsonValue* value, int64_t* out) {
  if (value->type != JSON_NUMBER || value->data == nullptr) return false;
  const auto* n = static_cast<const JsonNumber*>(value->data);
  if (n->isInteger) {
    *out = n->int64Value;
    return true;
  }
  // Every integer up to 2^53 in magnitude is exactly representable as a double, and the cast to
  // int64 below is defined across this range.
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  const double d = n->doubleValue;
  // Fractions, NaN, infinities and larger magnitudes are rejected; 3.0 gives 3 while 2.5 and 1e300
  // give false.
  if (std::isnan(d) || d < -kLimit || d > kLimit || d != std::trunc(d)) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool JsonValue_equals(const JsonValue* a, const JsonValue* b) {
  // Values of different kinds never compare equal, so true and false differ even though neither
  // has a record.
  if (a->type != b->type) return false;
  switch (a->type) {
    case JSON_STRING:
      return UTF8String_equals(static_cast<const UTF8String*>(a->data), static_cast<const UTF8String*>(b->data));
    case JSON_NUMBER: {
      const auto* x = static_cast<const JsonNumber*>(a->data);
      const auto* y = static_cast<const JsonNumber*>(b->data);
      if (x->isInteger && y->isInteger) return x->int64Value == y->int64Value;
      // When either side is not an integer, the doubles are compared, so 1 and 1.0 are equal if
      // the integer's doubleValue holds its value.
      return x->doubleValue == y->doubleValue;
    }
    case JSON_ARRAY: {
      const auto* x = static_cast<const JsonArray*>(a->data);
      const auto* y = static_cast<const JsonArray*>(b->data);
      if (x->count != y->count) return false;
      for (size_t i = 0; i < x->count; ++i) {
        if (!JsonValue_equals(&x->items[i], &y->items[i])) return false;
      }
      return true;
    }
    case JSON_OBJECT: {
      const auto* x = static_cast<const JsonObject*>(a->data);
      const auto* y = static_cast<const JsonObject*>(b->data);
      if (x->count != y->count) return false;
      // Members are compared position by position, so the same members in a different order, or an
      // extra duplicate, make objects unequal.
      for (size_t i = 0; i < x->count; ++i) {
        if (!UTF8String_equals(&x->pairs[i].key, &y->pairs[i].key) ||
            !JsonValue_equals(&x->pairs[i].value, &y->pairs[i].value)) {
          return false;
        }
      }
      return true;
    }
    default:
      // Null, true and false carry no record, so equal types are equal values.
      return true;
  }
}

// ---- wiping ------------------------------------------------------------------------

void JsonValue_wipe(JsonValue* value) {
  // Null is accepted; otherwise all strings and numbers below the value are zeroed before its
  // records are released.
  if (value == nullptr) return;
  wipe_tree(value);
  JsonValue_destroy(value);
}

// Zeroes every key and value in the object, then releases them and the pairs storage.
void JsonObject_wipe(JsonObject* object) {
  if (object == nullptr) return;
  wipe_object_contents(object);
  JsonObject_destroy(object);
}
