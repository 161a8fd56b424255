// Helpers shared by the JSON parser and the JSON builder; not part of the library's API.
#pragma once

#include <array>
#include <cstddef>

#include "platform/alloc.h"
#include "text/utf8_string.h"

namespace we::json_detail {

// Makes room for one more element: capacity becomes the next power of two above count.
template <typename T>
bool grow_for_one(T** items, size_t count, size_t* capacity) {
  if (count < *capacity) return true;
  size_t wanted = 0;
  size_t bytes = 0;
  if (we_size_add_overflows(count, 1, &wanted) || !next_power_of_two(wanted, &wanted) ||
      we_size_mul_overflows(wanted, sizeof(T), &bytes)) {
    return false;
  }
  T* grown = static_cast<T*>(we_realloc(*items, bytes));
  if (grown == nullptr) return false;
  *items = grown;
  *capacity = wanted;
  return true;
}

// A zeroed heap record of the value's kind.
template <typename T>
T* new_record() {
  return static_cast<T*>(we_calloc(1, sizeof(T)));
}

// Whether a string value's bytes share the block of its record (as the parser makes them),
// so that they are freed with it. A block of their own never starts right after the
// record: malloc aligns its results to 16 bytes on the systems we build for, which the
// record's size is not a multiple of.
static_assert(sizeof(UTF8String) % 16 != 0);
inline bool bytes_inline(const UTF8String* string) {
  return string->bytes == reinterpret_cast<const char*>(string + 1);
}

// Bytes that stand for themselves inside a JSON string, both when reading and when
// writing: printable ASCII other than '"' and '\\'.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 0x80; ++b) table[static_cast<size_t>(b)] = b != '"' && b != '\\';
  return table;
}();

}  // namespace we::json_detail
