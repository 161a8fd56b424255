// Test-side controls of the model of CoreFoundation and the Security keychain calls that
// the keychain key-store back end is built against on Linux (include/CoreFoundation,
// include/Security). The model keeps:
// - every object it hands out in a registry: a live count, and a misuse list that records
//   what real CoreFoundation would crash on or silently get wrong (CFRelease(NULL), a release
//   or retain of an object already freed, a dictionary made without the type callbacks,
//   setting a value in an immutable dictionary, a Get-rule result released, ...). Freed
//   objects stay reserved until reset(), so a late release is always recognised;
// - CFData bytes in blocks of the product's allocator (platform/alloc.h), each starting with
//   kDataStorageTag, so that the test build's heap observers see them freed and a test can
//   tell them from the program's own blocks;
// - an in-memory keychain of generic-password items (service, account, data, accessibility),
//   standing for the keychain daemon's memory (plain heap, not observed);
// - fault injection: the k-th create call returns NULL; the n-th call of a Security function
//   returns a chosen status without acting; a hook runs before every Security call.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace we::apple_model {

// Every CFData storage block begins with these 16 bytes; the data follows.
inline constexpr char kDataStorageTag[16] = {'m', 'o', 'd', 'e', 'l', '-', 'c', 'f', 'd', 'a', 't', 'a', '-', '-', '-', '\0'};
inline constexpr size_t kDataStorageOffset = sizeof kDataStorageTag;
// True when block (a block of the product's allocator) is the storage of a model CFData.
bool is_data_storage(const void* block, size_t size);

// Forgets the keychain, the injected faults and the recorded calls, and frees the reserved
// memory of released objects. Objects still alive stay alive (and counted) and misuses stay
// recorded, so that a test that resets between cases still sees them at its end.
void reset();
// Forgets the misuses (for tests that make them on purpose).
void clear_misuses();

// Objects alive now (the constants, which live forever, not counted).
size_t live_objects();
// Create calls (CFStringCreateWithCString, CFDataCreate, CFDictionaryCreate,
// CFDictionaryCreateMutableCopy) since reset(), failed ones included.
int64_t creates();
// Misuses seen since clear_misuses() (or the start), one text each.
std::vector<std::string> misuses();

// The create call with this index (counted from reset(), 0 first) returns NULL; -1: none.
void fail_create(int64_t index);

enum class Call { kCopyMatching, kAdd, kUpdate, kDelete };
const char* call_name(Call call);
// The n-th call (0 first, counted from reset()) of that function returns status and does
// nothing else.
void fail_call(Call call, int64_t occurrence, OSStatus status);
// Runs before each Security call (with the model unlocked; it may change the keychain).
void set_before_call(std::function<void(Call)> hook);

// One Security call as the model received it: its dictionaries as texts, keys named by the
// constant's name ("kSecAttrService") and values as text ("genp" constants by name, strings
// quoted, data as "<N bytes>", booleans as true/false).
struct SeenCall {
  Call call;
  std::map<std::string, std::string> query;       // the first dictionary
  std::map<std::string, std::string> attributes;  // SecItemUpdate's second one
  OSStatus status;
};
std::vector<SeenCall> seen();

struct Item {
  std::string service;
  std::string account;
  std::vector<unsigned char> data;
  std::string accessible;  // the constant's name, or empty when none was given
};
std::vector<Item> items();
void put_item(const Item& item);

}  // namespace we::apple_model
