// The provisioning command against in-memory streams and a recording key store:
// what reaches the store, in which form, and how every store result, read and write
// failure becomes an exit status.
#include "provision/provision.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "platform/alloc.h"
#include "support/memory_stream.h"
#include "support/test_keys.h"

namespace {

using we::test::Bytes;
using we::test::MemoryInput;
using we::test::MemoryOutput;
using we::test::RecordBuilder;

// Initialises libsodium during static initialisation, before any test body runs; the value is kept
// only so the call is made.
[[maybe_unused]] const int kSodiumReady = sodium_init();

// One call to the store, with its data copied out; data is empty for a delete.
struct Call {
  std::string operation;
  std::string scope;
  int32_t kind;
  std::string key_id;
  std::string data;
};

// A key store that records every call and answers with scripted results.
class RecordingStore {
 public:
  // context holds this, so the callbacks find this object. A copy would still report to the
  // original, which is why tests pass stores by reference.
  RecordingStore() {
    // The effective scope is read back on every call, and the tests expect it to be "user".
    table_.scope = WE_KEY_STORE_SCOPE_USER;
    table_.write_item = write_item;
    table_.delete_item = delete_item;
    table_.context = this;
  }
  const we_key_store* table() const { return &table_; }
  we_key_store_result write_result = WE_KEY_STORE_OK;
  we_key_store_result delete_result = WE_KEY_STORE_OK;
  std::vector<Call> calls;

 private:
  // Gets the recording object back from the table handed to provision.
  static RecordingStore* self(const we_key_store* store) {
    return static_cast<RecordingStore*>(store->context);
  }
  static we_key_store_result write_item(const we_key_store* store, int32_t kind, const char* key_id,
                                        const void* data, size_t length) {
    // The data is copied with its exact length, so trailing whitespace and any zero bytes are
    // compared too.
    self(store)->calls.push_back({"write", we_key_store_effective_scope(store), kind, key_id,
                                  std::string(static_cast<const char*>(data), length)});
    return self(store)->write_result;
  }
  static we_key_store_result delete_item(const we_key_store* store, int32_t kind, const char* key_id) {
    self(store)->calls.push_back({"delete", we_key_store_effective_scope(store), kind, key_id, ""});
    return self(store)->delete_result;
  }
  we_key_store table_{};
};

struct Outcome {
  int32_t status;
  std::string out;
};

// argc counts the program name and the arguments but not the final null pointer, which argv still
// ends with as a C main would receive it.
Outcome run(const std::vector<std::string>& args, MemoryInput& input, MemoryOutput& output,
            const RecordingStore& store) {
  std::vector<const char*> argv = {"provision"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  we_stream in = input.stream();
  we_stream out = output.stream();
  int32_t status =
      we_provision_main(static_cast<int>(argv.size() - 1), argv.data(), &in, &out, store.table());
  // Only bytes the output stream accepted are returned.
  return {status, output.bytes()};
}

Outcome put(const std::string& text, const RecordingStore& store) {
  MemoryInput input(text);
  MemoryOutput output;
  return run({"put"}, input, output, store);
}

// A fixed 32-byte key of 0x3C bytes, the length an envelope record needs.
Bytes secret() { return Bytes(32, 0x3C); }

TEST(ProvisionPut, HandsTheStoreTheExactBytesUnderTheRecordsKindAndId) {
  struct Case {
    int32_t kind;
    std::string text;
    std::string id;
    std::string line;
  };
  const Case cases[] = {
      {WE_KEY_KIND_ENVELOPE, RecordBuilder::envelope("e.1", secret()).text() + " \n", "e.1",
       "stored envelope e.1\n"},
      {WE_KEY_KIND_SIGNING,
       RecordBuilder::signing("fallback", we::test::TestRsaKey::shared(2048).spki()).text(), "fallback",
       "stored signing fallback\n"},
      {WE_KEY_KIND_BOOTSTRAP,
       RecordBuilder::bootstrap("current", {"00", "01", "02"}, "g").set("v", "2").text() + "\n\n", "current",
       "stored bootstrap current\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RecordingStore store;
    // Small reads, each interrupted once by a signal first.
    MemoryInput input(c.text);
    // Seven-byte reads each preceded by EINTR check that provision retries and joins partial
    // reads.
    input.chunk = 7;
    input.eintrBeforeEachRead = true;
    MemoryOutput output;
    Outcome result = run({"put"}, input, output, store);
    EXPECT_EQ(result.status, WE_PROVISION_OK);
    EXPECT_EQ(result.out, c.line);
    ASSERT_EQ(store.calls.size(), 1u);
    EXPECT_EQ(store.calls[0].operation, "write");
    EXPECT_EQ(store.calls[0].scope, "user");
    EXPECT_EQ(store.calls[0].kind, c.kind);
    EXPECT_EQ(store.calls[0].key_id, c.id);
    // The store receives the input unchanged, not a re-serialised record.
    EXPECT_EQ(store.calls[0].data, c.text);
  }
}

TEST(ProvisionPut, AnyStoreFailureIsUnavailable) {
  for (we_key_store_result result :
       {WE_KEY_STORE_NOT_FOUND, WE_KEY_STORE_REVOKED, WE_KEY_STORE_UNAVAILABLE, WE_KEY_STORE_INVALID}) {
    SCOPED_TRACE(result);
    RecordingStore store;
    store.write_result = result;
    Outcome r = put(RecordBuilder::envelope("e", secret()).text(), store);
    EXPECT_EQ(r.status, WE_PROVISION_UNAVAILABLE);
    EXPECT_EQ(r.out, "store: unavailable\n");
    // A failed write is attempted once and not retried.
    EXPECT_EQ(store.calls.size(), 1u);
  }
}

TEST(ProvisionPut, MalformedInputNeverReachesTheStore) {
  const std::string good = RecordBuilder::envelope("e", secret()).text();
  const std::string cases[] = {
      "",
      "\n" + good,
      good + "}",
      RecordBuilder::envelope("e", secret()).remove("kind").text(),
      RecordBuilder::envelope("e", secret()).set_string("kind", "signing").text(),
      RecordBuilder::envelope("e", secret()).set("kind", "[\"envelope\"]").text(),
      RecordBuilder::envelope("e", secret()).set("expiresAt", "-1").text(),
      "{\"kind\":\"envelope\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    RecordingStore store;
    Outcome r = put(text, store);
    EXPECT_EQ(r.status, WE_PROVISION_MALFORMED);
    EXPECT_EQ(r.out, "record: malformed\n");
    // A refused record never produces a store call.
    EXPECT_TRUE(store.calls.empty());
  }
}

TEST(ProvisionPut, LimitIs65536BytesAndTheRestIsNotRead) {
  const std::string record = RecordBuilder::envelope("e", secret()).text();
  {
    RecordingStore store;
    // The record plus spaces is exactly 65536 bytes.
    MemoryInput input(record + std::string(65536 - record.size(), ' '));
    input.chunk = 1000;
    input.eintrBeforeEachRead = true;  // the one-byte probe is interrupted too
    MemoryOutput output;
    Outcome r = run({"put"}, input, output, store);
    EXPECT_EQ(r.status, WE_PROVISION_OK);
    ASSERT_EQ(store.calls.size(), 1u);
    EXPECT_EQ(store.calls[0].data.size(), 65536u);
  }
  // One byte over, and 70000 bytes.
  for (size_t size : {65537u, 70000u}) {
    SCOPED_TRACE(size);
    RecordingStore store;
    MemoryInput input(record + std::string(size - record.size(), ' '));
    MemoryOutput output;
    Outcome r = run({"put"}, input, output, store);
    EXPECT_EQ(r.status, WE_PROVISION_MALFORMED);
    EXPECT_EQ(r.out, "record: malformed\n");
    EXPECT_TRUE(store.calls.empty());
    // Example: 70000 bytes leave 70000 − 65537 = 4463 unread; 65537 leaves none.
    EXPECT_EQ(input.remaining(), size - 65537);  // the limit and one probe byte, nothing more
  }
}

TEST(ProvisionPut, ReadErrorsExitOneSilently) {
  const std::string record = RecordBuilder::envelope("e", secret()).text();
  // Fails after part of the record, and at the probe after a full buffer.
  for (const std::string& text : {record, record + std::string(65536 - record.size(), ' ')}) {
    SCOPED_TRACE(text.size());
    RecordingStore store;
    MemoryInput input(text);
    // The read after the last byte fails with EIO instead of reporting end of input.
    input.errorAtEnd = EIO;
    MemoryOutput output;
    Outcome r = run({"put"}, input, output, store);
    // A read error prints nothing and stores nothing.
    EXPECT_EQ(r.status, WE_PROVISION_FAILED);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(store.calls.empty());
  }
}

TEST(ProvisionPut, WriteFailuresExitOne) {
  const std::string record = RecordBuilder::envelope("e", secret()).text();
  struct Case {
    const char* name;
    std::string text;
    we_key_store_result write_result;
  };
  const Case cases[] = {
      {"stored line", record, WE_KEY_STORE_OK},
      {"malformed line", "{", WE_KEY_STORE_OK},
      {"unavailable line", record, WE_KEY_STORE_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0 makes one write accept zero bytes; mode 1 makes writes fail with EIO. Both must give
    // status 1.
    for (int mode = 0; mode < 2; ++mode) {
      RecordingStore store;
      store.write_result = c.write_result;
      MemoryInput input(c.text);
      MemoryOutput output;
      if (mode == 0) output.zeroWrites(1);  // a write that accepts nothing
      if (mode == 1) output.failWith(EIO);
      EXPECT_EQ(run({"put"}, input, output, store).status, WE_PROVISION_FAILED);
    }
  }
  // Short writes are continued until the whole line is out.
  RecordingStore store;
  MemoryInput input(record);
  MemoryOutput output;
  // Three bytes per write: the 18-byte line "stored envelope e\n" takes six writes.
  output.setChunk(3);
  Outcome r = run({"put"}, input, output, store);
  EXPECT_EQ(r.status, WE_PROVISION_OK);
  EXPECT_EQ(r.out, "stored envelope e\n");
}

TEST(ProvisionPut, EveryAllocationFailureEndsCleanly) {
  const std::string record = RecordBuilder::envelope("e", secret()).text();
  bool stored = false;
  // Each pass raises the budget by one until a run succeeds; 10000 only bounds the loop.
  for (int64_t budget = 0; budget < 10000 && !stored; ++budget) {
    RecordingStore store;
    MemoryInput input(record);
    MemoryOutput output;
    we_alloc_fail_after_here(budget);
    Outcome r = run({"put"}, input, output, store);
    we_alloc_fail_after_here(-1);
    if (r.status == WE_PROVISION_OK) {
      stored = true;
      EXPECT_EQ(r.out, "stored envelope e\n");
      break;
    }
    // The trace is added after the success check, so it labels only failing budgets.
    SCOPED_TRACE(budget);
    // Without the input buffer nothing is said; a parse that ran out of memory is a refusal.
    if (budget == 0) {
      EXPECT_EQ(r.status, WE_PROVISION_FAILED);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.status, WE_PROVISION_MALFORMED);
      EXPECT_EQ(r.out, "record: malformed\n");
    }
    // However allocation fails, the store is never called.
    EXPECT_TRUE(store.calls.empty());
  }
  EXPECT_TRUE(stored);
}

TEST(ProvisionDelete, MapsStoreResults) {
  struct Case {
    we_key_store_result store_result;
    int32_t status;
  };
  const Case cases[] = {
      {WE_KEY_STORE_OK, WE_PROVISION_OK},
      {WE_KEY_STORE_NOT_FOUND, WE_PROVISION_NOT_FOUND},
      {WE_KEY_STORE_REVOKED, WE_PROVISION_UNAVAILABLE},
      {WE_KEY_STORE_UNAVAILABLE, WE_PROVISION_UNAVAILABLE},
      {WE_KEY_STORE_INVALID, WE_PROVISION_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store_result);
    RecordingStore store;
    store.delete_result = c.store_result;
    // Input is supplied so that a delete which wrongly reads would be counted.
    MemoryInput input("ignored");
    MemoryOutput output;
    Outcome r = run({"delete", "bootstrap", "current"}, input, output, store);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Delete never reads its input.
    EXPECT_EQ(input.reads(), 0u);  // delete reads nothing
    ASSERT_EQ(store.calls.size(), 1u);
    EXPECT_EQ(store.calls[0].operation, "delete");
    EXPECT_EQ(store.calls[0].scope, "user");
    EXPECT_EQ(store.calls[0].kind, WE_KEY_KIND_BOOTSTRAP);
    EXPECT_EQ(store.calls[0].key_id, "current");
  }
}

TEST(ProvisionCommandLine, AnythingElseExitsOneWithoutTouchingAnything) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"put", "x"},
      {"Put"},
      {"delete", "signing"},
      {"delete", "signing", "a", "b"},
      {"delete", "key", "a"},
      {"delete", "signing", std::string(65, 'k')},
      {"delete", "signing", "k\xC3\xA9"},
      {"delete", "signing", ""},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(args.size());
    RecordingStore store;
    MemoryInput input(RecordBuilder::envelope("e", secret()).text());
    MemoryOutput output;
    Outcome r = run(args, input, output, store);
    EXPECT_EQ(r.status, WE_PROVISION_FAILED);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(store.calls.empty());
    // Arguments are checked before any input is read.
    EXPECT_EQ(input.reads(), 0u);
  }
  RecordingStore store;
  MemoryInput input("");
  MemoryOutput output;
  we_stream in = input.stream();
  const char* argv[] = {"provision", "put", nullptr};
  // A missing output stream is a failure even for a valid put.
  EXPECT_EQ(we_provision_main(2, argv, &in, nullptr, store.table()), WE_PROVISION_FAILED);
  // A null argv with a nonzero count also fails, without reading.
  EXPECT_EQ(we_provision_main(2, nullptr, &in, nullptr, store.table()), WE_PROVISION_FAILED);
}

}  // namespace
