// The provisioning tool: stores a key record read from standard input in the key
// store ("put"), or deletes one ("delete <kind> <key id>"). One short line on
// standard output at most, nothing on standard error; the exit status is the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/key_store.h"
#include "platform/os.h"

// Exit statuses.
enum : int32_t {
  WE_PROVISION_OK = 0,           // stored (line written) or deleted
  WE_PROVISION_FAILED = 1,       // bad command line, libsodium, memory, read or write error
  WE_PROVISION_MALFORMED = 2,    // "record: malformed" written
  WE_PROVISION_UNAVAILABLE = 3,  // "store: unavailable" written, or delete failed in the store
  WE_PROVISION_NOT_FOUND = 4,    // delete: no such record
};

// Command words.
inline constexpr char WE_PROVISION_PUT[] = "put";
inline constexpr char WE_PROVISION_DELETE[] = "delete";

// Output lines.
inline constexpr char WE_PROVISION_LINE_STORED[] = "stored %s %s\n";  // kind name, record id
inline constexpr char WE_PROVISION_LINE_MALFORMED[] = "record: malformed\n";
inline constexpr char WE_PROVISION_LINE_UNAVAILABLE[] = "store: unavailable\n";

// Longest record "put" accepts.
inline constexpr size_t WE_PROVISION_INPUT_MAX = 65536;
// Buffer for the "stored" line.
inline constexpr size_t WE_PROVISION_LINE_MAX = 128;

// Runs one command. argv[0] is the program name. Reads the record from `input`,
// writes the result line to `output`, works through `store`. Returns the exit status.
[[nodiscard]] int32_t we_provision_main(int argc, const char* const* argv, we_stream* input,
                                        we_stream* output, const we_key_store* store);
