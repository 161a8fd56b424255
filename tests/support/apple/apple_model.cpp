// The model of CoreFoundation and the Security keychain item calls (see apple_model.h).
// Semantics modelled, from the public documentation:
// - Create and Copy rule results belong to the caller, who releases them once; Get rule
//   results belong to their owner. Objects are freed with their last reference.
// - CFRelease and CFRetain of NULL crash in CoreFoundation: here they are recorded misuses.
// - Dictionaries made with kCFTypeDictionaryKeyCallBacks / ValueCallBacks retain their keys
//   and values and release them when freed; keys compare by value (CFEqual).
// - SecItemCopyMatching with kSecReturnData returns one match (the default match limit) as a
//   new CFData; no match is errSecItemNotFound (-25300). SecItemAdd of an item whose service
//   and account exist already is errSecDuplicateItem (-25299). SecItemUpdate and
//   SecItemDelete act on every match, errSecItemNotFound when there is none. Malformed
//   dictionaries (missing class, wrong value types, return keys where they make no sense,
//   the class among the attributes to update) are errSecParam.
#include "support/apple/apple_model.h"

#include <Security/Security.h>

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/alloc.h"

namespace {

using we::apple_model::Call;

// These enumerator values are what CFGetTypeID and the CF...GetTypeID functions return for each
// kind.
enum class Kind : uint32_t { kString = 7, kData = 20, kDictionary = 18, kBoolean = 21 };
// magic is written kAlive when an object is made and kDead in destroy; the model itself judges
// liveness by the live set, not by magic.
constexpr uint32_t kAlive = 0xCF0B1EC7u;
constexpr uint32_t kDead = 0xDEADCF00u;

// Base of every modelled CF object: refs starts at 1 for the caller's reference from a Create
// call, and constant objects skip retain and release altogether.
struct Object {
  uint32_t magic = kAlive;
  Kind kind;
  CFIndex refs = 1;
  bool constant = false;
  explicit Object(Kind k, bool is_constant = false) : kind(k), constant(is_constant) {}
  virtual ~Object() = default;
};

struct String : Object {
  std::string text;
  const char* name = nullptr;  // the constant's name, for reports
  // The two-argument form makes a named constant that describe prints by name; the other form
  // makes an ordinary counted string.
  String(const char* t, const char* n) : Object(Kind::kString, true), text(t), name(n) {}
  explicit String(std::string t) : Object(Kind::kString), text(std::move(t)) {}
};

struct Data : Object {
  unsigned char* block = nullptr;  // kDataStorageTag, then the bytes (product allocator)
  size_t length = 0;
  Data() : Object(Kind::kData) {}
  // The bytes start after a tag prefix of kDataStorageOffset bytes, which is how is_data_storage
  // recognises these blocks.
  const unsigned char* bytes() const { return block + we::apple_model::kDataStorageOffset; }
};

struct Dictionary : Object {
  bool is_mutable = false;
  // Kept in insertion order; lookups are linear and compare keys by value with equal.
  std::vector<std::pair<const Object*, const Object*>> entries;
  Dictionary() : Object(Kind::kDictionary) {}
};

struct BooleanObject : Object {
  bool value;
  explicit BooleanObject(bool v) : Object(Kind::kBoolean, true), value(v) {}
};

// Constants: they live forever and ignore retain and release.
String g_class{"class", "kSecClass"};
String g_generic{"genp", "kSecClassGenericPassword"};
String g_service{"svce", "kSecAttrService"};
String g_account{"acct", "kSecAttrAccount"};
String g_accessible{"pdmn", "kSecAttrAccessible"};
String g_when_unlocked_this_device{"aku", "kSecAttrAccessibleWhenUnlockedThisDeviceOnly"};
String g_value_data{"v_Data", "kSecValueData"};
String g_return_data{"r_Data", "kSecReturnData"};
BooleanObject g_true{true};
BooleanObject g_false{false};
// is_constant checks addresses against this table, so constants never need to be in the live set.
const Object* const kConstants[] = {&g_class,       &g_generic,     &g_service,     &g_account, &g_accessible,
                                    &g_when_unlocked_this_device, &g_value_data, &g_return_data, &g_true,
                                    &g_false};

// Makes the occurrence-th invocation of call (counted from 0 per call) return status without doing
// anything else.
struct FailRule {
  Call call;
  int64_t occurrence;
  OSStatus status;
};

// All model state, under one recursive lock (freeing a dictionary releases its entries).
struct State {
  std::recursive_mutex lock;
  std::unordered_set<const Object*> live;
  std::vector<Object*> reserved;  // released objects, kept so that their addresses stay unique
  std::vector<std::string> misuses;
  int64_t creates = 0;
  // Index of the create call to refuse, or -1 for none; it is compared with the running creates
  // counter.
  int64_t fail_create_at = -1;
  std::vector<FailRule> fail_rules;
  // Per-call invocation counters, indexed by the Call enumerator, one slot for each of the four
  // Security calls.
  int64_t calls[4] = {};
  std::function<void(Call)> before_call;
  std::vector<we::apple_model::SeenCall> seen;
  std::vector<we::apple_model::Item> items;
};

State& state() {
  static State* s = new State;  // never destroyed: objects may be released at exit
  return *s;
}

void misuse(const std::string& what) { state().misuses.push_back(what); }

bool is_constant(const void* p) {
  for (const Object* c : kConstants) {
    if (c == p) return true;
  }
  return false;
}

// The object behind a reference, or null (and a misuse) when it is not a live object.
const Object* object_of(const void* p, const char* where) {
  // Because released objects stay in reserved until reset, their addresses are not reused by new
  // objects, so a stale pointer is reported here rather than taken for a live object.
  if (p == nullptr) {
    misuse(std::string(where) + "(NULL)");
    return nullptr;
  }
  if (is_constant(p)) return static_cast<const Object*>(p);
  if (state().live.count(static_cast<const Object*>(p)) == 0) {
    misuse(std::string(where) + " of an object that is not alive (released too often, or never made here)");
    return nullptr;
  }
  return static_cast<const Object*>(p);
}

template <typename T>
const T* typed(const void* p, Kind kind, const char* where) {
  const Object* o = object_of(p, where);
  if (o == nullptr) return nullptr;
  if (o->kind != kind) {
    misuse(std::string(where) + " of an object of another type");
    return nullptr;
  }
  return static_cast<const T*>(o);
}

// A new object made by a create call; null when the injected fault says so.
bool create_allowed() {
  // Every create call consumes an index, refused or not: after fail_create(2), the third create
  // (index 2) is refused and the later ones succeed.
  State& s = state();
  const int64_t index = s.creates++;
  return index != s.fail_create_at;
}

template <typename T>
T* adopt(T* object) {
  state().live.insert(object);
  return object;
}

void retain(const Object* o) {
  if (o->constant) return;
  ++const_cast<Object*>(o)->refs;
}

void release(const Object* o);

// Takes the object out of the live set before releasing its entries, then keeps its memory in
// reserved until reset, so later references to it are recorded as misuses instead of reading freed
// memory.
void destroy(Object* o) {
  State& s = state();
  s.live.erase(o);
  o->magic = kDead;
  if (o->kind == Kind::kDictionary) {
    auto* d = static_cast<Dictionary*>(o);
    // Entries are moved out first, so releases that destroy nested objects meet an empty
    // dictionary.
    auto entries = std::move(d->entries);
    d->entries.clear();
    for (auto& [key, value] : entries) {
      release(key);
      release(value);
    }
  } else if (o->kind == Kind::kData) {
    auto* d = static_cast<Data*>(o);
    // As in CoreFoundation, the bytes go back to the heap as they are.
    we_free(d->block);
    d->block = nullptr;
  }
  s.reserved.push_back(o);
}

void release(const Object* o) {
  // Constants are never counted; when refs drops to 0 the object is destroyed at once, cascading
  // through dictionary entries.
  if (o->constant) return;
  auto* m = const_cast<Object*>(o);
  if (--m->refs == 0) destroy(m);
}

bool equal(const Object* a, const Object* b) {
  // Identical pointers compare equal before any null check, so equal(nullptr, nullptr) is true.
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->kind != b->kind) return false;
  switch (a->kind) {
    case Kind::kString:
      return static_cast<const String*>(a)->text == static_cast<const String*>(b)->text;
    case Kind::kData: {
      auto* x = static_cast<const Data*>(a);
      auto* y = static_cast<const Data*>(b);
      return x->length == y->length && std::memcmp(x->bytes(), y->bytes(), x->length) == 0;
    }
    case Kind::kBoolean:
      return static_cast<const BooleanObject*>(a)->value == static_cast<const BooleanObject*>(b)->value;
    case Kind::kDictionary:
      // Two distinct dictionaries never compare equal, even with the same entries.
      return false;
  }
  return false;
}

// Linear search by value; returns the value stored under the first equal key, or null.
const Object* lookup(const Dictionary* d, const Object* key) {
  for (auto& [k, v] : d->entries) {
    if (equal(k, key)) return v;
  }
  return nullptr;
}

// Callback functions of the type callbacks.
const void* type_retain(CFAllocatorRef, const void* value) {
  // These callbacks go through object_of, so NULL or dead values are recorded as misuses; they do
  // not take the state lock themselves.
  if (const Object* o = object_of(value, "CFRetain")) retain(o);
  return value;
}
void type_release(CFAllocatorRef, const void* value) {
  if (const Object* o = object_of(value, "CFRelease")) release(o);
}
Boolean type_equal(const void* a, const void* b) {
  return equal(static_cast<const Object*>(a), static_cast<const Object*>(b)) ? 1 : 0;
}
// A constant hash agrees with type_equal for every pair of keys, since equal keys get equal
// hashes.
CFHashCode type_hash(const void*) { return 0; }

// Constants print by their name, other strings in quotes, data by its length; the results fill the
// SeenCall maps.
std::string describe(const Object* o) {
  if (o == nullptr) return "NULL";
  switch (o->kind) {
    case Kind::kString: {
      auto* s = static_cast<const String*>(o);
      return s->name != nullptr ? s->name : "\"" + s->text + "\"";
    }
    case Kind::kData:
      return "<" + std::to_string(static_cast<const Data*>(o)->length) + " bytes>";
    case Kind::kBoolean:
      return static_cast<const BooleanObject*>(o)->value ? "true" : "false";
    case Kind::kDictionary:
      return "<dictionary>";
  }
  return "?";
}

// Keys are turned into text, so two entries whose keys describe alike collapse into one map entry;
// a null dictionary gives an empty map.
std::map<std::string, std::string> describe_entries(const Dictionary* d) {
  std::map<std::string, std::string> out;
  if (d == nullptr) return out;
  for (auto& [k, v] : d->entries) out[describe(k)] = describe(v);
  return out;
}

// ---- The keychain ----------------------------------------------------------------------

// What a query or attribute dictionary says, checked for the types the calls accept.
struct Parsed {
  // ok turns false on any key or value the calls do not accept, while has_class and has_return
  // record presence so each call can reject them where they do not belong.
  bool ok = true;
  bool has_class = false;
  bool generic = false;
  const String* service = nullptr;
  const String* account = nullptr;
  const Data* data = nullptr;
  const String* accessible = nullptr;
  bool return_data = false;
  bool has_return = false;
};

// Keys are matched by value with equal, so a string made by CFStringCreateWithCString with the
// same text counts as the constant key.
Parsed parse(const Dictionary* d) {
  Parsed p;
  if (d == nullptr) {
    p.ok = false;
    return p;
  }
  for (auto& [k, v] : d->entries) {
    auto is = [&](const String& key) { return equal(k, &key); };
    if (is(g_class)) {
      p.has_class = true;
      // generic depends only on the value; a class value that is not a string also clears ok.
      p.generic = equal(v, &g_generic);
      if (v->kind != Kind::kString) p.ok = false;
    } else if (is(g_service) || is(g_account)) {
      if (v->kind != Kind::kString) {
        p.ok = false;
        continue;
      }
      (is(g_service) ? p.service : p.account) = static_cast<const String*>(v);
    } else if (is(g_value_data)) {
      if (v->kind != Kind::kData) p.ok = false;
      p.data = static_cast<const Data*>(v);
    } else if (is(g_accessible)) {
      if (!equal(v, &g_when_unlocked_this_device)) p.ok = false;
      p.accessible = static_cast<const String*>(v);
    } else if (is(g_return_data)) {
      if (v->kind != Kind::kBoolean) p.ok = false;
      p.has_return = true;
      p.return_data = v->kind == Kind::kBoolean && static_cast<const BooleanObject*>(v)->value;
    } else {
      p.ok = false;  // an attribute this model does not know
    }
  }
  return p;
}

// An absent service or account in the query matches any item, so a query with only kSecClass
// matches every item.
bool matches(const we::apple_model::Item& item, const Parsed& q) {
  return (q.service == nullptr || q.service->text == item.service) &&
         (q.account == nullptr || q.account->text == item.account);
}

// Stores the constant's name, not its text, as the item's accessible value.
std::string accessible_name(const Parsed& p) {
  return p.accessible != nullptr ? p.accessible->name : "";
}

// Common start of every Security call: counts it, runs the hook (unlocked), applies an
// injected status. Returns true with *status set when the call ends there.
bool enter(Call call, const void* query, const void* attributes, OSStatus* status) {
  State& s = state();
  std::function<void(Call)> hook;
  {
    std::lock_guard<std::recursive_mutex> hold(s.lock);
    // The hook is copied under the lock and run after the lock is dropped, so the hook may itself
    // call into the model.
    hook = s.before_call;
  }
  if (hook) hook(call);
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  // n is this call's occurrence index from 0, matched against the FailRule occurrences below.
  const int64_t n = s.calls[static_cast<int>(call)]++;
  we::apple_model::SeenCall seen{call, {}, {}, errSecSuccess};
  // object_of and typed record misuses for a bad query here, before the call's own checks run.
  if (query != nullptr && object_of(query, we::apple_model::call_name(call)) != nullptr) {
    seen.query = describe_entries(typed<Dictionary>(query, Kind::kDictionary, we::apple_model::call_name(call)));
  }
  if (attributes != nullptr && object_of(attributes, we::apple_model::call_name(call)) != nullptr) {
    seen.attributes =
        describe_entries(typed<Dictionary>(attributes, Kind::kDictionary, we::apple_model::call_name(call)));
  }
  // The first matching rule wins; its seen entry is pushed already carrying the injected status,
  // and finish is not called.
  for (const FailRule& rule : s.fail_rules) {
    if (rule.call == call && rule.occurrence == n) {
      seen.status = rule.status;
      s.seen.push_back(seen);
      *status = rule.status;
      return true;
    }
  }
  // The entry's status stays errSecSuccess until finish overwrites it with the real result.
  s.seen.push_back(seen);
  return false;
}

OSStatus finish(OSStatus status) {
  // Writes into the last seen entry, the one enter pushed for this call.
  state().seen.back().status = status;
  return status;
}

}  // namespace

// ---- CoreFoundation --------------------------------------------------------------------

extern "C" {

// The default allocator is NULL, and every create here ignores its allocator argument.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
// Booleans map to the constant objects, so CFRetain and CFRelease on them change nothing.
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(&g_true);
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(&g_false);
// The dictionary create functions compare callback struct addresses to detect other callbacks;
// this model's dictionaries call retain and release directly, not these function pointers.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, type_retain, type_release, nullptr,
                                                                type_equal, type_hash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, type_retain, type_release, nullptr,
                                                                    type_equal};

// Each Security key constant is the address of a String object, whose text is what parse compares.
const CFStringRef kSecClass = reinterpret_cast<CFStringRef>(&g_class);
const CFStringRef kSecClassGenericPassword = reinterpret_cast<CFStringRef>(&g_generic);
const CFStringRef kSecAttrService = reinterpret_cast<CFStringRef>(&g_service);
const CFStringRef kSecAttrAccount = reinterpret_cast<CFStringRef>(&g_account);
const CFStringRef kSecAttrAccessible = reinterpret_cast<CFStringRef>(&g_accessible);
const CFStringRef kSecAttrAccessibleWhenUnlockedThisDeviceOnly =
    reinterpret_cast<CFStringRef>(&g_when_unlocked_this_device);
const CFStringRef kSecValueData = reinterpret_cast<CFStringRef>(&g_value_data);
const CFStringRef kSecReturnData = reinterpret_cast<CFStringRef>(&g_return_data);

CFTypeRef CFRetain(CFTypeRef cf) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  if (const Object* o = object_of(cf, "CFRetain")) retain(o);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  if (const Object* o = object_of(cf, "CFRelease")) release(o);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const Object* o = object_of(cf, "CFGetTypeID");
  // A reference that is not live yields type ID 0, which matches none of the Kind values.
  return o != nullptr ? static_cast<CFTypeID>(o->kind) : 0;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const Object* o = object_of(cf, "CFGetRetainCount");
  // Constants report the refs they were built with, 1, since retain and release never change it.
  return o != nullptr ? o->refs : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const Object* x = object_of(a, "CFEqual");
  const Object* y = object_of(b, "CFEqual");
  return x != nullptr && y != nullptr && equal(x, y) ? 1 : 0;
}

CFTypeID CFStringGetTypeID(void) { return static_cast<CFTypeID>(Kind::kString); }
CFTypeID CFDataGetTypeID(void) { return static_cast<CFTypeID>(Kind::kData); }
CFTypeID CFDictionaryGetTypeID(void) { return static_cast<CFTypeID>(Kind::kDictionary); }
CFTypeID CFBooleanGetTypeID(void) { return static_cast<CFTypeID>(Kind::kBoolean); }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* b = typed<BooleanObject>(boolean, Kind::kBoolean, "CFBooleanGetValue");
  return b != nullptr && b->value ? 1 : 0;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  if (text == nullptr) {
    misuse("CFStringCreateWithCString(NULL)");
    return nullptr;
  }
  // The create is counted before the encoding and UTF-8 checks, so a refused or rejected string
  // still advances creates.
  if (!create_allowed() || encoding != kCFStringEncodingUTF8) return nullptr;
  // Bytes that are not UTF-8 make no string.
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    // n is the sequence length taken from the lead byte: 1 for ASCII, then the two-, three- and
    // four-byte lead patterns; any other lead, such as a lone continuation byte, rejects the text.
    size_t n = *p < 0x80 ? 1 : (*p >> 5) == 0x6 ? 2 : (*p >> 4) == 0xE ? 3 : (*p >> 3) == 0x1E ? 4 : 0;
    if (n == 0) return nullptr;
    for (size_t k = 1; k < n; ++k) {
      // Each following byte must be a continuation byte; a NUL fails this test, so the scan never
      // runs past the terminator.
      if ((p[k] & 0xC0) != 0x80) return nullptr;
    }
    p += n;
  }
  return reinterpret_cast<CFStringRef>(adopt(new String(text)));
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* s = typed<String>(string, Kind::kString, "CFStringGetCString");
  // size must hold the text and its terminator: "abc" needs a size of 4, and with a size of 3 the
  // call fails, leaving the buffer untouched.
  if (s == nullptr || buffer == nullptr || size < 0 || s->text.size() + 1 > static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return 1;
}

}  // extern "C"

namespace {

// A CFData holding a copy of bytes; null when the allocator refuses.
Data* new_data(const void* bytes, size_t length) {
  size_t size = 0;
  // The block holds the tag prefix plus the bytes; a sum that overflows makes no object.
  if (we_size_add_overflows(length, we::apple_model::kDataStorageOffset, &size)) return nullptr;
  // Only the byte block comes from we_malloc; the Data object itself is made with new and deleted
  // in reset.
  auto* block = static_cast<unsigned char*>(we_malloc(size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, we::apple_model::kDataStorageTag, we::apple_model::kDataStorageOffset);
  // The copy is skipped for length 0, where bytes may be NULL.
  if (length != 0) std::memcpy(block + we::apple_model::kDataStorageOffset, bytes, length);
  auto* d = new Data;
  d->block = block;
  d->length = length;
  return adopt(d);
}

}  // namespace

extern "C" {

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  if (length < 0 || (bytes == nullptr && length > 0)) {
    misuse("CFDataCreate with a negative length or NULL bytes");
    return nullptr;
  }
  // Refusal by create_allowed comes after the argument checks, and new_data can still fail on its
  // own allocation.
  if (!create_allowed()) return nullptr;
  return reinterpret_cast<CFDataRef>(new_data(bytes, static_cast<size_t>(length)));
}

CFIndex CFDataGetLength(CFDataRef data) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* d = typed<Data>(data, Kind::kData, "CFDataGetLength");
  return d != nullptr ? static_cast<CFIndex>(d->length) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* d = typed<Data>(data, Kind::kData, "CFDataGetBytePtr");
  return d != nullptr ? d->bytes() : nullptr;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* key_callbacks,
                                   const CFDictionaryValueCallBacks* value_callbacks) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  // Checked by address, so copies of the callback structs are recorded as misuse too, though
  // creation still goes on.
  if (key_callbacks != &kCFTypeDictionaryKeyCallBacks || value_callbacks != &kCFTypeDictionaryValueCallBacks) {
    // Without them keys and values are neither retained nor compared by value.
    misuse("CFDictionaryCreate without the CoreFoundation type callbacks");
  }
  if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr))) {
    misuse("CFDictionaryCreate with a negative count or NULL arrays");
    return nullptr;
  }
  std::vector<std::pair<const Object*, const Object*>> entries;
  for (CFIndex k = 0; k < count; ++k) {
    const Object* key = object_of(keys[k], "CFDictionaryCreate key");
    const Object* value = object_of(values[k], "CFDictionaryCreate value");
    // A bad key or value ends the create before create_allowed, so no create index is consumed.
    if (key == nullptr || value == nullptr) return nullptr;
    entries.emplace_back(key, value);
  }
  if (!create_allowed()) return nullptr;
  auto* d = adopt(new Dictionary);
  for (auto& [key, value] : entries) {
    // With keys a and a2 equal by value and values 1 and 2, the dictionary holds only a with 1,
    // and neither a2 nor 2 is retained.
    if (lookup(d, key) != nullptr) continue;  // the first of equal keys wins
    retain(key);
    retain(value);
    d->entries.emplace_back(key, value);
  }
  return reinterpret_cast<CFDictionaryRef>(d);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFDictionaryRef source) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* from = typed<Dictionary>(source, Kind::kDictionary, "CFDictionaryCreateMutableCopy");
  if (from == nullptr) return nullptr;
  // A negative capacity is recorded, but the copy is still made.
  if (capacity < 0) misuse("CFDictionaryCreateMutableCopy with a negative capacity");
  if (!create_allowed()) return nullptr;
  auto* d = adopt(new Dictionary);
  d->is_mutable = true;
  // The copy shares keys and values with the source, retaining each one once more.
  for (auto& [key, value] : from->entries) {
    retain(key);
    retain(value);
    d->entries.emplace_back(key, value);
  }
  return reinterpret_cast<CFMutableDictionaryRef>(d);
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* d = typed<Dictionary>(dictionary, Kind::kDictionary, "CFDictionarySetValue");
  const Object* k = object_of(key, "CFDictionarySetValue key");
  const Object* v = object_of(value, "CFDictionarySetValue value");
  if (d == nullptr || k == nullptr || v == nullptr) return;
  if (!d->is_mutable) {
    misuse("CFDictionarySetValue on an immutable dictionary");
    return;
  }
  auto* m = const_cast<Dictionary*>(d);
  // The new value is retained before the old one is released, so setting the value already stored
  // never frees it in between.
  retain(v);
  for (auto& entry : m->entries) {
    // An existing equal key keeps its original key object; only the value is swapped.
    if (equal(entry.first, k)) {
      release(entry.second);
      entry.second = v;
      return;
    }
  }
  // Only a new key is retained, once, and appended at the end.
  retain(k);
  m->entries.emplace_back(k, v);
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* d = typed<Dictionary>(dictionary, Kind::kDictionary, "CFDictionaryGetValue");
  const Object* k = object_of(key, "CFDictionaryGetValue key");
  // Get-rule result: the value is returned without a retain.
  return d != nullptr && k != nullptr ? lookup(d, k) : nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  const auto* d = typed<Dictionary>(dictionary, Kind::kDictionary, "CFDictionaryGetCount");
  return d != nullptr ? static_cast<CFIndex>(d->entries.size()) : 0;
}

// ---- Security --------------------------------------------------------------------------

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
  OSStatus status = errSecSuccess;
  // enter runs before the lock is taken here because it runs the before-call hook unlocked.
  if (enter(Call::kCopyMatching, query, nullptr, &status)) return status;
  State& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  const Parsed q = parse(typed<Dictionary>(query, Kind::kDictionary, "SecItemCopyMatching"));
  // A query carrying data or an accessibility attribute is errSecParam, and a class other than
  // generic password is errSecUnimplemented.
  if (!q.ok || !q.has_class || q.data != nullptr || q.accessible != nullptr) return finish(errSecParam);
  if (!q.generic) return finish(errSecUnimplemented);
  // Asking for data with no result pointer is errSecParam; without kSecReturnData the first match
  // just reports success.
  if (q.return_data && result == nullptr) return finish(errSecParam);
  for (const auto& item : s.items) {
    if (!matches(item, q)) continue;
    if (!q.return_data) return finish(errSecSuccess);
    // Returns a new Data with refs 1 that the caller must release; on allocation failure the
    // status is errSecAllocate and *result is left as it was.
    Data* copy = new_data(item.data.data(), item.data.size());
    if (copy == nullptr) return finish(errSecAllocate);
    *result = copy;
    return finish(errSecSuccess);
  }
  return finish(errSecItemNotFound);
}

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result) {
  OSStatus status = errSecSuccess;
  if (enter(Call::kAdd, attributes, nullptr, &status)) return status;
  State& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  const Parsed a = parse(typed<Dictionary>(attributes, Kind::kDictionary, "SecItemAdd"));
  // Return keys make no sense for an add, so their presence alone rejects it.
  if (!a.ok || !a.has_class || a.has_return) return finish(errSecParam);
  if (!a.generic) return finish(errSecUnimplemented);
  // A missing service or account is stored as an empty string, so two adds without an account
  // collide in the duplicate check.
  we::apple_model::Item item{a.service != nullptr ? a.service->text : "", a.account != nullptr ? a.account->text : "",
                             {}, accessible_name(a)};
  for (const auto& existing : s.items) {
    if (existing.service == item.service && existing.account == item.account) return finish(errSecDuplicateItem);
  }
  // Data is copied only after the duplicate check; an item without kSecValueData keeps empty data.
  if (a.data != nullptr) item.data.assign(a.data->bytes(), a.data->bytes() + a.data->length);
  s.items.push_back(std::move(item));
  // No result object is made; *result is set to null when a pointer is given.
  if (result != nullptr) *result = nullptr;
  return finish(errSecSuccess);
}

OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef changes) {
  OSStatus status = errSecSuccess;
  if (enter(Call::kUpdate, query, changes, &status)) return status;
  State& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  const Parsed q = parse(typed<Dictionary>(query, Kind::kDictionary, "SecItemUpdate"));
  const Parsed c = parse(typed<Dictionary>(changes, Kind::kDictionary, "SecItemUpdate"));
  // The changes must not contain the class or any return key, and the query must not contain data.
  if (!q.ok || !q.has_class || q.has_return || q.data != nullptr || !c.ok || c.has_class || c.has_return) {
    return finish(errSecParam);
  }
  if (!q.generic) return finish(errSecUnimplemented);
  bool any = false;
  // Every matching item is changed; the result is errSecItemNotFound only when none matched.
  for (auto& item : s.items) {
    if (!matches(item, q)) continue;
    any = true;
    if (c.data != nullptr) item.data.assign(c.data->bytes(), c.data->bytes() + c.data->length);
    if (c.accessible != nullptr) item.accessible = accessible_name(c);
  }
  return finish(any ? errSecSuccess : errSecItemNotFound);
}

OSStatus SecItemDelete(CFDictionaryRef query) {
  OSStatus status = errSecSuccess;
  if (enter(Call::kDelete, query, nullptr, &status)) return status;
  State& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  const Parsed q = parse(typed<Dictionary>(query, Kind::kDictionary, "SecItemDelete"));
  if (!q.ok || !q.has_class || q.has_return || q.data != nullptr) return finish(errSecParam);
  if (!q.generic) return finish(errSecUnimplemented);
  const size_t before = s.items.size();
  // Removes every match; success is judged by whether the item count shrank.
  std::erase_if(s.items, [&](const we::apple_model::Item& item) { return matches(item, q); });
  return finish(s.items.size() != before ? errSecSuccess : errSecItemNotFound);
}

}  // extern "C"

// ---- Test controls ---------------------------------------------------------------------

namespace we::apple_model {

bool is_data_storage(const void* block, size_t size) {
  // A block is recognised when its first kDataStorageOffset bytes equal kDataStorageTag; shorter
  // blocks never match.
  return block != nullptr && size >= kDataStorageOffset && std::memcmp(block, kDataStorageTag, kDataStorageOffset) == 0;
}

// Frees every reserved object, making those addresses reusable, and clears counters, rules, hook,
// call record and items; live objects and recorded misuses stay.
void reset() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  for (Object* o : s.reserved) delete o;
  s.reserved.clear();
  s.creates = 0;
  s.fail_create_at = -1;
  s.fail_rules.clear();
  for (int64_t& n : s.calls) n = 0;
  s.before_call = nullptr;
  s.seen.clear();
  s.items.clear();
}

void clear_misuses() {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  state().misuses.clear();
}

size_t live_objects() {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  return state().live.size();
}

int64_t creates() {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  return state().creates;
}

std::vector<std::string> misuses() {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  return state().misuses;
}

// index is a create-call index from 0, as counted by creates(); -1 turns the fault off.
void fail_create(int64_t index) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  state().fail_create_at = index;
}

const char* call_name(Call call) {
  switch (call) {
    case Call::kCopyMatching:
      return "SecItemCopyMatching";
    case Call::kAdd:
      return "SecItemAdd";
    case Call::kUpdate:
      return "SecItemUpdate";
    case Call::kDelete:
      return "SecItemDelete";
  }
  return "?";
}

// Rules accumulate until reset, and occurrence counts from 0 per call since the last reset.
void fail_call(Call call, int64_t occurrence, OSStatus status) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  state().fail_rules.push_back(FailRule{call, occurrence, status});
}

// The hook runs outside the lock, before each Security call is counted.
void set_before_call(std::function<void(Call)> hook) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  state().before_call = std::move(hook);
}

std::vector<SeenCall> seen() {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  return state().seen;
}

std::vector<Item> items() {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  return state().items;
}

// Adds the item directly, without the duplicate check SecItemAdd applies.
void put_item(const Item& item) {
  std::lock_guard<std::recursive_mutex> hold(state().lock);
  state().items.push_back(item);
}

}  // namespace we::apple_model
