/*
 * Validates one inbound frame payload into a we_inbound record. It checks UTF-8, parses JSON,
 * requires a top-level object in which no key repeats, then treats the message as a request when
 * "c" is present and as an acknowledgement when only "a" is. Validator keeps the record and the
 * parsed object, and each check returns at the first violation, so that violation alone sets the
 * error. run() wipes and frees the document on every exit, so values the record keeps ("p", "o",
 * the signature) are moved out of it and nulled in place. The we namespace holds the single-value
 * shape checks, and we_inbound_destroy wipes every owned value before freeing it.
 */
#include "protocol/inbound.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "platform/alloc.h"
#include "platform/os.h"
#include "platform/scope.h"

namespace {

// Objects up to this many members are checked for duplicate keys pairwise. Larger ones go
// through a hash table keyed with a fresh random SipHash key, so crafted keys cannot force
// collisions; if no random key can be had, member indices are sorted instead. Either way the
// work stays far below quadratic for any input.
constexpr size_t kPairwiseDuplicateLimit = 16;

// A string with null bytes reads as empty whatever its length, so it compares equal to "".
std::string_view view_of(const UTF8String* s) {
  if (s->bytes == nullptr) return {};
  return {s->bytes, s->length};
}

// The whole key is compared, length included, so a key such as "c" followed by an embedded NUL
// does not match "c".
bool key_is(const UTF8String* key, const char* name) { return view_of(key) == std::string_view(name); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_alnum(unsigned char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_base64url_char(unsigned char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_key_id_char(unsigned char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }
bool is_base64_char(unsigned char c) { return is_alnum(c) || c == '+' || c == '/'; }

// The length bounds are checked before any byte is tested. For example, reader_id_valid refuses a
// 7-character id without scanning it.
template <typename Pred>
bool all_of_length(std::string_view text, size_t min, size_t max, Pred pred) {
  if (text.size() < min || text.size() > max) return false;
  for (unsigned char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Length in bytes of the whitespace sequence starting at p (0 when none). Single bytes TAB..CR
// and space; U+00A0; U+1680; U+2000-U+200A; U+2028; U+2029; U+202F; U+205F; U+3000; U+FEFF.
size_t whitespace_at(const unsigned char* p, size_t left) {
  // p[0] is read with no length check, so left must be at least 1. packed_id_valid calls this only
  // with k < n.
  if ((p[0] >= 0x09 && p[0] <= 0x0D) || p[0] == 0x20) return 1;
  if (left >= 2 && p[0] == 0xC2 && p[1] == 0xA0) return 2;
  // Each remaining form is three bytes long, so with fewer bytes left none can match.
  if (left < 3) return 0;
  const unsigned a = p[0], b = p[1], c = p[2];
  if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
  if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
  if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
  if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
  if (a == 0xEF && b == 0xBB && c == 0xBF) return 3;
  return 0;
}

// Accepts 'v' followed by one or more digits: "v12" passes, while "v" and "v1a" fail. The upper
// bound passed is one more than the remaining length, so it never limits anything.
bool contract_version_valid(std::string_view text) {
  if (text.size() < 2 || text[0] != 'v') return false;
  return all_of_length(text.substr(1), 1, text.size(), [](unsigned char c) { return is_digit(c); });
}

// Fails when the member is absent, is not a string, or has no data. The view points into the
// parsed document and is valid only while that document lives.
bool string_member(const JsonObject* object, const char* name, std::string_view* out) {
  JsonValue value;
  if (!JsonObject_getValue(object, &value, name) || value.type != JSON_STRING || value.data == nullptr) {
    return false;
  }
  *out = view_of(static_cast<const UTF8String*>(value.data));
  return true;
}

// Both 0 and negative numbers fail, as do values that JsonValue_toIntegral will not convert.
bool bounded_integral_member(const JsonObject* object, const char* name) {
  JsonValue value;
  int64_t number = 0;
  if (!JsonObject_getValue(object, &value, name) || !JsonValue_toIntegral(&value, &number)) return false;
  return number >= 1 && number <= WE_SIGNATURE_MAX_INTEGER;
}

// Three-way byte comparison of two keys.
int compare_keys(const UTF8String* a, const UTF8String* b) {
  // memcmp runs only when n > 0 because an empty key may have null bytes. On an equal prefix the
  // shorter key sorts first, so "ab" < "abc".
  const size_t n = std::min(a->length, b->length);
  if (n > 0) {
    const int c = std::memcmp(a->bytes, b->bytes, n);
    if (c != 0) return c;
  }
  if (a->length == b->length) return 0;
  return a->length < b->length ? -1 : 1;
}

bool same_key(const UTF8String* a, const UTF8String* b) {
  // The lengths are compared first, and zero-length keys skip memcmp because their bytes may be
  // null.
  return a->length == b->length && (a->length == 0 || std::memcmp(a->bytes, b->bytes, a->length) == 0);
}

enum class DuplicateScan { kNone, kFound, kNoMemory };

// The three searches below agree: the first member, in member order, whose key appears again
// later. Equivalently, the smallest index among first occurrences of repeated keys.

DuplicateScan find_duplicate_pairwise(const JsonObject* object, size_t* first) {
  // Called only for at most 16 members, which means at most 120 comparisons. Rows are tried in
  // increasing i and the first match returns, so the result is the smallest i whose key recurs.
  const JsonPair* pairs = object->pairs;
  for (size_t i = 0; i < object->count; ++i) {
    for (size_t j = i + 1; j < object->count; ++j) {
      if (same_key(&pairs[i].key, &pairs[j].key)) {
        *first = i;
        return DuplicateScan::kFound;
      }
    }
  }
  return DuplicateScan::kNone;
}

// Member indices sorted by (key, index): equal keys form runs headed by their earliest member.
DuplicateScan find_duplicate_sorted(const JsonObject* object, size_t* first) {
  const size_t n = object->count;
  const JsonPair* pairs = object->pairs;
  // An allocation failure is reported as kNoMemory rather than as "no duplicate", so the caller
  // fails the message.
  auto* order = static_cast<size_t*>(we_calloc(n, sizeof(size_t)));
  if (order == nullptr) return DuplicateScan::kNoMemory;
  auto order_guard = we::scope_exit([&] { we_free(order); });
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Ties are broken by index, so each run of equal keys starts with its earliest member. For
  // example, "x" at indices 5 and 2 sorts as 2, 5.
  std::sort(order, order + n, [pairs](size_t a, size_t b) {
    const int c = compare_keys(&pairs[a].key, &pairs[b].key);
    return c != 0 ? c < 0 : a < b;
  });
  // n marks "none found", since it cannot be a valid index.
  size_t best = n;
  // A run longer than one is a repeated key. The sort is by key, not position, so best takes the
  // smallest run head across all runs.
  for (size_t k = 0; k + 1 < n;) {
    size_t end = k + 1;
    while (end < n && same_key(&pairs[order[k]].key, &pairs[order[end]].key)) ++end;
    if (end - k > 1 && order[k] < best) best = order[k];
    k = end;
  }
  if (best == n) return DuplicateScan::kNone;
  *first = best;
  return DuplicateScan::kFound;
}

// Eight bytes per slot keeps the table small enough to stay mostly in cache.
struct HashSlot {
  uint32_t hash;            // low half of the key's hash, to skip most key comparisons
  // Storing index + 1 lets the zeroed calloc table mean "all slots empty".
  uint32_t index_plus_one;  // 0: empty
};

// One pass over the members with an open-addressing table of first occurrences.
DuplicateScan find_duplicate_hashed(const JsonObject* object, const unsigned char* key, size_t* first) {
  const size_t n = object->count;
  const JsonPair* pairs = object->pairs;
  // Indices are stored as i + 1 in 32 bits, so a count this large cannot be represented and the
  // sorted search is used instead.
  if (n >= UINT32_MAX) return find_duplicate_sorted(object, first);
  // The capacity is the power of two at or above 2n. For example, n = 17 gives wanted 34, capacity
  // 64 and mask 63. An overflow in the multiplication or the rounding is reported as kNoMemory.
  size_t wanted = 0;
  size_t capacity = 0;
  // At most half full keeps probe runs short.
  if (we_size_mul_overflows(n, 2, &wanted) || !next_power_of_two(wanted, &capacity)) {
    return DuplicateScan::kNoMemory;
  }
  auto* table = static_cast<HashSlot*>(we_calloc(capacity, sizeof(HashSlot)));
  if (table == nullptr) return DuplicateScan::kNoMemory;
  auto table_guard = we::scope_exit([&] { we_free(table); });
  // This works as a mask only because the capacity is a power of two, so (pos + 1) & mask wraps to
  // slot 0.
  const size_t mask = capacity - 1;
  size_t best = n;
  for (size_t i = 0; i < n; ++i) {
    const UTF8String* name = &pairs[i].key;
    unsigned char digest[crypto_shorthash_BYTES];
    // An empty key may have null bytes, so it is hashed as zero bytes read from this static byte
    // instead.
    static const unsigned char kEmpty = 0;
    const auto* bytes = name->length > 0 ? reinterpret_cast<const unsigned char*>(name->bytes) : &kEmpty;
    crypto_shorthash(digest, bytes, name->length, key);
    uint64_t full = 0;
    // The low 32 bits become the stored tag and the high 32 bits choose the first slot, so the two
    // uses draw on different bits.
    std::memcpy(&full, digest, sizeof full);
    const auto hash = static_cast<uint32_t>(full);
    // This probe loop always ends: the table is at most half full, so an empty slot exists.
    for (size_t pos = static_cast<size_t>(full >> 32) & mask;; pos = (pos + 1) & mask) {
      HashSlot& slot = table[pos];
      if (slot.index_plus_one == 0) {
        slot.hash = hash;
        slot.index_plus_one = static_cast<uint32_t>(i + 1);
        break;
      }
      // Only first occurrences are inserted, so a match names the earliest member with this key.
      // Scanning continues to the end, taking the minimum. For keys a, b, b, a: i = 2 sets best 1,
      // then i = 3 sets best to min(1, 0) = 0.
      if (slot.hash == hash && same_key(&pairs[slot.index_plus_one - 1].key, name)) {
        best = std::min(best, static_cast<size_t>(slot.index_plus_one - 1));
        break;
      }
    }
  }
  if (best == n) return DuplicateScan::kNone;
  *first = best;
  return DuplicateScan::kFound;
}

DuplicateScan find_first_duplicate(const JsonObject* object, size_t* first) {
  if (object->count <= kPairwiseDuplicateLimit) return find_duplicate_pairwise(object, first);
  unsigned char key[crypto_shorthash_KEYBYTES];
  // When no random key can be had, the search falls back to sorting rather than hashing.
  if (we_os_random_bytes(key, sizeof key) != 0) return find_duplicate_sorted(object, first);
  const DuplicateScan result = find_duplicate_hashed(object, key, first);
  // The hash key is zeroed once the scan no longer needs it.
  sodium_memzero(key, sizeof key);
  return result;
}

// Moves a value out of the parsed document into its own heap slot. The document is freed
// when validation ends, so the record owns the value without copying a tree that may be
// nearly a whole frame; the document keeps a null in its place.
JsonValue* take_value(JsonValue* slot) {
  // On allocation failure the slot is left untouched, so the document still owns and frees the
  // value.
  auto* taken = static_cast<JsonValue*>(we_malloc(sizeof(JsonValue)));
  if (taken == nullptr) return nullptr;
  *taken = *slot;
  // Resetting the slot keeps the document's wipe from also freeing the data the record now owns.
  JsonValue_init(slot);
  return taken;
}

// Validates a single message: each fail call overwrites the status and error, and every check
// returns right after failing. Texts already copied into the record stay there until
// we_inbound_destroy.
class Validator {
 public:
  explicit Validator(we_inbound* inbound) : in_(inbound) {}

  void run(const void* payload, size_t length);

 private:
  // The field is cut to 63 bytes plus a terminator, and a null field leaves it empty.
  void fail(we_error_code code, const char* field, const char* reason) {
    in_->status = WE_INBOUND_INVALID;
    in_->errorCode = code;
    in_->errorField[0] = '\0';
    if (field != nullptr) {
      const size_t n = std::min(std::strlen(field), WE_INBOUND_ERROR_FIELD_SIZE - 1);
      std::memcpy(in_->errorField, field, n);
      in_->errorField[n] = '\0';
    }
    in_->errorReason = reason;
  }
  // An allocation failure is reported as an internal error with no field or reason.
  void fail_no_memory() { fail(WE_ERROR_INTERNAL_ERROR, nullptr, nullptr); }

  // The "i" member when it is a valid correlation id, else null.
  const UTF8String* valid_id() const {
    JsonValue value;
    if (!JsonObject_getValue(object_, &value, WE_KEY_CORRELATION_ID) || value.type != JSON_STRING ||
        value.data == nullptr) {
      return nullptr;
    }
    const auto* text = static_cast<const UTF8String*>(value.data);
    return we::packed_id_valid(view_of(text)) ? text : nullptr;
  }
  // Copies a valid "i" for an error reply; false only on allocation failure.
  bool keep_valid_id() {
    const UTF8String* id = valid_id();
    // A missing or invalid "i" is not an error here; the reply simply carries no id.
    if (id == nullptr) return true;
    in_->correlationId = we::copy_text(id);
    return in_->correlationId != nullptr;
  }
  // Fails with the given error after taking a valid "i" for the reply.
  void fail_with_id(we_error_code code, const char* field, const char* reason) {
    // If copying the id fails, the error becomes internal_error instead of the code asked for.
    if (!keep_valid_id()) return fail_no_memory();
    fail(code, field, reason);
  }

  bool check_duplicates();
  void request();
  void acknowledgement();

  we_inbound* in_;
  JsonObject* object_ = nullptr;  // the parsed document, freed by run()
};

void Validator::run(const void* payload, size_t length) {
  // Empty and non-UTF-8 payloads are refused before parsing, with the same error as unparsable
  // JSON.
  if (payload == nullptr || length == 0 || !we_utf8_validate(payload, length)) {
    return fail(WE_ERROR_MALFORMED_FRAME, nullptr, nullptr);
  }
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, payload, length);
  JsonValue* document = nullptr;
  const JsonParseResult parsed = JsonValue_parseDocument(&document, true, &stream);
  JsonByteStream_destroy(&stream);
  // The document may hold session values (the signature's nonce): wipe it when done.
  auto document_guard = we::scope_exit([&] {
    // This guard runs on every return below, including each fail path.
    if (document != nullptr) {
      JsonValue_wipe(document);
      we_free(document);
    }
  });
  // Running out of memory while parsing is an internal error, not a malformed frame.
  if (parsed == JSON_PARSE_NO_MEMORY) return fail_no_memory();
  if (parsed != JSON_PARSE_OK || document == nullptr) return fail(WE_ERROR_MALFORMED_FRAME, nullptr, nullptr);
  // A top-level value that is valid JSON but not an object is an invalid request rather than a
  // malformed frame.
  if (document->type != JSON_OBJECT || document->data == nullptr) {
    return fail(WE_ERROR_INVALID_REQUEST, nullptr, nullptr);
  }
  object_ = static_cast<JsonObject*>(document->data);
  // Duplicates are refused before any key is looked up, so JsonObject_getValue never has to choose
  // between two members.
  if (!check_duplicates()) return;

  JsonValue command;
  JsonValue envelope;
  // "c" takes precedence: a message with both "c" and "a" is a request, and "a" is then read as
  // its envelope.
  if (JsonObject_getValue(object_, &command, WE_KEY_COMMAND)) return request();
  if (JsonObject_getValue(object_, &envelope, WE_KEY_ENVELOPE)) return acknowledgement();
  fail_with_id(WE_ERROR_INVALID_REQUEST, WE_KEY_COMMAND, nullptr);
}

// False (with the error set) when some key occurs twice.
bool Validator::check_duplicates() {
  size_t first = 0;
  switch (find_first_duplicate(object_, &first)) {
    case DuplicateScan::kNone:
      return true;
    case DuplicateScan::kNoMemory:
      fail_no_memory();
      return false;
    case DuplicateScan::kFound:
      break;
  }
  const UTF8String* key = &object_->pairs[first].key;
  // A duplicated "i" is ambiguous, so no id is echoed then.
  if (!key_is(key, WE_KEY_CORRELATION_ID) && !keep_valid_id()) {
    fail_no_memory();
    return false;
  }
  // Only this program's own keys are named; the text is the constant, not the request's bytes.
  const char* field = nullptr;
  for (const char* name : WE_INBOUND_KEYS) {
    if (key_is(key, name)) field = name;
  }
  fail(WE_ERROR_INVALID_REQUEST, field, WE_INBOUND_REASON_DUPLICATE_KEY);
  return false;
}

void Validator::request() {
  JsonValue command_value;
  (void)JsonObject_getValue(object_, &command_value, WE_KEY_COMMAND);
  // run() already found "c", so the result of that lookup is ignored.
  int64_t command = 0;
  if (!JsonValue_toIntegral(&command_value, &command)) {
    return fail_with_id(WE_ERROR_INVALID_REQUEST, WE_KEY_COMMAND, nullptr);
  }
  // Any integral value outside these five commands is unknown_command rather than invalid_request.
  if (command != WE_COMMAND_LIST_READERS && command != WE_COMMAND_CONNECT &&
      command != WE_COMMAND_DISCONNECT && command != WE_COMMAND_TRANSCEIVE && command != WE_COMMAND_VERSION) {
    return fail_with_id(WE_ERROR_UNKNOWN_COMMAND, nullptr, nullptr);
  }
  // Once the command is known, "i" is required. A missing or invalid id fails naming "i", and no
  // id is echoed.
  const UTF8String* id = valid_id();
  if (id == nullptr) return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_CORRELATION_ID, nullptr);
  in_->correlationId = we::copy_text(id);
  if (in_->correlationId == nullptr) return fail_no_memory();
  // hasCommand is set before the remaining checks, so a later failure still reports which command
  // was sent.
  in_->hasCommand = true;
  in_->command = command;

  bool has_position = false;
  bool has_reader_id = false;
  const UTF8String* envelope = nullptr;  // checked on the original bytes, not the NUL-ended copy
  bool has_p = false;
  bool has_suppress = false;
  bool has_signature = false;
  // One pass in document order, so the first bad member decides the error. Because duplicates were
  // already refused, each branch runs at most once.
  for (size_t k = 0; k < object_->count; ++k) {
    const UTF8String* key = &object_->pairs[k].key;
    JsonValue* value = &object_->pairs[k].value;
    if (key_is(key, WE_KEY_COMMAND) || key_is(key, WE_KEY_CORRELATION_ID)) continue;

    if (key_is(key, WE_KEY_READER_POSITION)) {
      int64_t position = 0;
      // Position 0 is allowed; negative and non-integral values fail.
      if (!JsonValue_toIntegral(value, &position) || position < 0) {
        return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_READER_POSITION, nullptr);
      }
      has_position = true;
      // addressing records whichever key was seen last. Having both keys is caught after the loop.
      in_->addressing = WE_ADDRESSING_POSITION;
      in_->readerIndex = position;
    } else if (key_is(key, WE_KEY_READER_ID)) {
      if (value->type != JSON_STRING || value->data == nullptr ||
          !we::reader_id_valid(view_of(static_cast<const UTF8String*>(value->data)))) {
        return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_READER_ID, nullptr);
      }
      in_->readerId = we::copy_text(static_cast<const UTF8String*>(value->data));
      if (in_->readerId == nullptr) return fail_no_memory();
      has_reader_id = true;
      in_->addressing = WE_ADDRESSING_ID;
    } else if (key_is(key, WE_KEY_P)) {
      // "p" may be null, a string, an object or an integral number; arrays, booleans and fractions
      // fail.
      int64_t ignored = 0;
      const bool allowed = value->type == JSON_NULL || value->type == JSON_STRING ||
                           value->type == JSON_OBJECT ||
                           (value->type == JSON_NUMBER && JsonValue_toIntegral(value, &ignored));
      if (!allowed) return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_P, nullptr);
      in_->pValue = take_value(value);
      if (in_->pValue == nullptr) return fail_no_memory();
      has_p = true;
    } else if (key_is(key, WE_KEY_B)) {
      int64_t number = 0;
      // "b" may be any integral value, with no range limit.
      if (!JsonValue_toIntegral(value, &number)) return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_B, nullptr);
      in_->hasBValue = true;
      in_->bValue = number;
    } else if (key_is(key, WE_KEY_ENVELOPE)) {
      if (value->type != JSON_STRING || value->data == nullptr) {
        return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_ENVELOPE, nullptr);
      }
      // The shape check waits until the command is known, because only transceive requires a valid
      // envelope.
      envelope = static_cast<const UTF8String*>(value->data);
      in_->envelope = we::copy_text(envelope);
      if (in_->envelope == nullptr) return fail_no_memory();
    } else if (key_is(key, WE_KEY_SUPPRESS_PROMPT)) {
      if (value->type != JSON_TRUE && value->type != JSON_FALSE) {
        return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_SUPPRESS_PROMPT, nullptr);
      }
      in_->suppressExtensionPrompt = value->type == JSON_TRUE;
      has_suppress = true;
    } else if (key_is(key, WE_KEY_SIGNATURE)) {
      if (value->type != JSON_OBJECT || value->data == nullptr ||
          !we::signature_shape_valid(static_cast<const JsonObject*>(value->data))) {
        return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_SIGNATURE, nullptr);
      }
      in_->signature = static_cast<JsonObject*>(value->data);  // moved, see take_value
      // Nulling the slot keeps the document's wipe from freeing the object the record now holds.
      JsonValue_init(value);
      has_signature = true;
    } else if (key_is(key, WE_KEY_O)) {
      // "o" is taken whatever its type.
      in_->oValue = take_value(value);
      if (in_->oValue == nullptr) return fail_no_memory();
    } else {
      // An unknown key fails with a reason only; its bytes are never copied into errorField.
      return fail(WE_ERROR_INVALID_REQUEST, nullptr, WE_INBOUND_REASON_UNKNOWN_KEY);
    }
  }

  // Connect, disconnect and transceive need exactly one of "r" and "readerId": both or neither
  // fails naming "r". The other commands may carry either one, or none.
  const bool addresses_reader =
      command == WE_COMMAND_CONNECT || command == WE_COMMAND_DISCONNECT || command == WE_COMMAND_TRANSCEIVE;
  if (addresses_reader && has_position == has_reader_id) {
    return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_READER_POSITION, nullptr);
  }
  // The envelope is required, and its shape checked, only for transceive; other commands may carry
  // "a" unchecked.
  if (command == WE_COMMAND_TRANSCEIVE && (envelope == nullptr || !we::envelope_valid(view_of(envelope)))) {
    return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_ENVELOPE, nullptr);
  }
  if (has_suppress && command != WE_COMMAND_TRANSCEIVE) {
    return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_SUPPRESS_PROMPT, nullptr);
  }
  if (has_signature && command != WE_COMMAND_TRANSCEIVE) {
    return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_SIGNATURE, nullptr);
  }
  // Absent "p" means exclusive, and only the strings "exclusive" and "shared" are accepted. For
  // other commands "p" is kept as it came and shareMode stays NONE.
  if (command == WE_COMMAND_CONNECT) {
    if (!has_p) {
      in_->shareMode = WE_SHARE_MODE_EXCLUSIVE;
    } else {
      const JsonValue* p = in_->pValue;
      const std::string_view mode = p->type == JSON_STRING && p->data != nullptr
                                        ? view_of(static_cast<const UTF8String*>(p->data))
                                        : std::string_view();
      if (p->type == JSON_STRING && mode == WE_SHARE_OPTION_EXCLUSIVE) {
        in_->shareMode = WE_SHARE_MODE_EXCLUSIVE;
      } else if (p->type == JSON_STRING && mode == WE_SHARE_OPTION_SHARED) {
        in_->shareMode = WE_SHARE_MODE_SHARED;
      } else {
        return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_P, nullptr);
      }
    }
  }
  // The status becomes a request only after every check has passed.
  in_->status = WE_INBOUND_REQUEST;
}

// An acknowledgement needs a valid "i" and a string "a", and may carry no other key. The
// envelope's shape is not checked here.
void Validator::acknowledgement() {
  const UTF8String* id = valid_id();
  if (id == nullptr) return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_CORRELATION_ID, nullptr);
  in_->correlationId = we::copy_text(id);
  if (in_->correlationId == nullptr) return fail_no_memory();
  JsonValue envelope;
  (void)JsonObject_getValue(object_, &envelope, WE_KEY_ENVELOPE);
  // run() already found "a", so only its type is checked here.
  if (envelope.type != JSON_STRING || envelope.data == nullptr) {
    return fail(WE_ERROR_INVALID_REQUEST, WE_KEY_ENVELOPE, nullptr);
  }
  for (size_t k = 0; k < object_->count; ++k) {
    const UTF8String* key = &object_->pairs[k].key;
    if (!key_is(key, WE_KEY_ENVELOPE) && !key_is(key, WE_KEY_CORRELATION_ID)) {
      return fail(WE_ERROR_INVALID_REQUEST, nullptr, WE_INBOUND_REASON_UNKNOWN_KEY);
    }
  }
  in_->envelope = we::copy_text(static_cast<const UTF8String*>(envelope.data));
  if (in_->envelope == nullptr) return fail_no_memory();
  in_->status = WE_INBOUND_ACK;
}

}  // namespace

// A null record is ignored. Otherwise every field is zeroed and the status set to invalid, so a
// record counts as invalid until validation succeeds.
void we_inbound_init(we_inbound* inbound) {
  if (inbound == nullptr) return;
  *inbound = we_inbound{};
  inbound->status = WE_INBOUND_INVALID;
}

void we_validate_inbound(const void* payload, size_t length, we_inbound* inbound) {
  if (inbound == nullptr) return;
  // Resetting first means that after a failure the record holds only the fields set before that
  // failure.
  we_inbound_init(inbound);
  Validator(inbound).run(payload, length);
}

namespace {

// Zeroes strlen(text) bytes, without the terminator, and then frees the text.
void wipe_text(char* text) {
  if (text == nullptr) return;
  sodium_memzero(text, std::strlen(text));
  we_free(text);
}

void wipe_value(JsonValue* value) {
  if (value == nullptr) return;
  JsonValue_wipe(value);
  we_free(value);
}

}  // namespace

void we_inbound_destroy(we_inbound* inbound) {
  if (inbound == nullptr) return;
  // The signature carries the session nonce and card identity; the other values are wiped
  // too, so that no part of a request outlives it in the heap.
  wipe_text(inbound->correlationId);
  wipe_text(inbound->readerId);
  wipe_text(inbound->envelope);
  wipe_value(inbound->pValue);
  wipe_value(inbound->oValue);
  if (inbound->signature != nullptr) {
    JsonObject_wipe(inbound->signature);
    we_free(inbound->signature);
  }
  // The record is re-initialised, so a second destroy finds only nulls and does nothing.
  we_inbound_init(inbound);
}

namespace we {

// Accepts one or more digits, a '.', then at least one byte with no NUL or whitespace. "12.ab"
// passes; "12.", ".ab" and "12.a b" fail.
bool packed_id_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (n == 0 || !is_digit(p[0])) return false;
  size_t k = 1;
  while (k < n && is_digit(p[k])) ++k;
  if (k == n || p[k] != '.' || k + 1 == n) return false;
  // whitespace_at matches multi-byte sequences at each position, so the tag may hold further dots
  // and other UTF-8 but no Unicode space.
  for (++k; k < n; ++k) {
    // A NUL would cut the id short when it is echoed as text, so it is refused too.
    if (p[k] == 0 || whitespace_at(p + k, n - k) != 0) return false;
  }
  return true;
}

bool reader_id_valid(std::string_view text) { return all_of_length(text, 8, 64, is_base64url_char); }

// 24 lowercase hex characters followed by Base64 in groups of four. The minimum of 48 means the
// Base64 part is at least 24 characters long.
bool envelope_valid(std::string_view text) {
  if (text.size() < 48) return false;
  for (size_t k = 0; k < 24; ++k) {
    if (!is_lower_hex(static_cast<unsigned char>(text[k]))) return false;
  }
  const std::string_view b64 = text.substr(24);
  if (b64.size() % 4 != 0) return false;
  // '=' only at the end of the last group: "xx==" or "xxx=".
  size_t padding = 0;
  // The Base64 part has at least 24 characters, so back() and size() - 2 stay in range. A '='
  // elsewhere fails the character loop: for "x=x=", padding is 1 and the '=' at index 1 fails.
  if (b64.back() == '=') padding = b64[b64.size() - 2] == '=' ? 2 : 1;
  for (size_t k = 0; k < b64.size() - padding; ++k) {
    if (!is_base64_char(static_cast<unsigned char>(b64[k]))) return false;
  }
  return true;
}

bool key_id_valid(std::string_view text) { return all_of_length(text, 1, 64, is_key_id_char); }

bool nonce_valid(std::string_view text) { return all_of_length(text, 43, 43, is_base64url_char); }

// Requires exactly 36 characters, with dashes at positions 8, 13, 18 and 23 and lowercase hex
// everywhere else; uppercase is refused.
bool identity_valid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t k = 0; k < 36; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    const bool dash_position = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash_position ? c != '-' : !is_lower_hex(c)) return false;
  }
  return true;
}

// Strips trailing '=' and then requires a non-empty body with at most two of them, so "abc==="
// fails. The length need not be a multiple of four.
bool signature_value_valid(std::string_view text) {
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  if (body == 0 || text.size() - body > 2) return false;
  for (size_t k = 0; k < body; ++k) {
    if (!is_base64_char(static_cast<unsigned char>(text[k]))) return false;
  }
  return true;
}

bool signature_shape_valid(const JsonObject* signature) {
  // Exactly ten members, each with a known name. Since all ten lookups below must then succeed, no
  // name can repeat.
  if (signature == nullptr || signature->count != WE_SIGNATURE_MEMBER_COUNT) return false;
  for (size_t k = 0; k < signature->count; ++k) {
    bool known = false;
    for (const char* name : WE_SIGNATURE_MEMBERS) {
      if (key_is(&signature->pairs[k].key, name)) known = true;
    }
    if (!known) return false;
  }
  std::string_view text;
  if (!string_member(signature, WE_SIGNATURE_ALGORITHM, &text) ||
      text != WE_SIGNATURE_ALGORITHM_RSA_PSS_SHA256) {
    return false;
  }
  if (!string_member(signature, WE_SIGNATURE_SIGNING_KEY_ID, &text) || !key_id_valid(text)) return false;
  if (!string_member(signature, WE_SIGNATURE_ENVELOPE_KEY_ID, &text) || !key_id_valid(text)) return false;
  if (!string_member(signature, WE_SIGNATURE_CONTRACT_VERSION, &text) || !contract_version_valid(text)) {
    return false;
  }
  if (!string_member(signature, WE_SIGNATURE_SESSION_NONCE, &text) || !nonce_valid(text)) return false;
  // The counter and the expiry must both lie between 1 and 2^53 - 1.
  if (!bounded_integral_member(signature, WE_SIGNATURE_SESSION_COUNTER)) return false;
  if (!string_member(signature, WE_SIGNATURE_CARD_UUID, &text) || !identity_valid(text)) return false;
  if (!string_member(signature, WE_SIGNATURE_ZEMO_ID, &text) || !identity_valid(text)) return false;
  if (!bounded_integral_member(signature, WE_SIGNATURE_EXPIRES_AT)) return false;
  if (!string_member(signature, WE_SIGNATURE_VALUE, &text) || !signature_value_valid(text)) return false;
  return true;
}

// A null text or null bytes gives a new empty string. The size n + 1 is checked for overflow
// before allocating.
char* copy_text(const UTF8String* text) {
  const size_t n = text == nullptr || text->bytes == nullptr ? 0 : text->length;
  size_t size = 0;
  if (we_size_add_overflows(n, 1, &size)) return nullptr;
  auto* copy = static_cast<char*>(we_malloc(size));
  if (copy == nullptr) return nullptr;
  if (n > 0) std::memcpy(copy, text->bytes, n);
  copy[n] = '\0';
  return copy;
}

JsonValue* clone_value(const JsonValue* value) {
  if (value == nullptr) return nullptr;
  auto* copy = static_cast<JsonValue*>(we_malloc(sizeof(JsonValue)));
  if (copy == nullptr) return nullptr;
  // On copy failure, whatever was partly copied is destroyed before the holder is freed.
  if (!JsonValue_copy(copy, value)) {
    JsonValue_destroy(copy);
    we_free(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace we
