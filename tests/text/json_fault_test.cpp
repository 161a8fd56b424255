// Allocation-failure sweeps: for k = 0, 1, 2, ... the k+1-th allocation fails. Until the
// operation succeeds, each attempt must fail cleanly (false, null output, nothing leaked:
// the sanitised build reports leaks), and the first success must give the full result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/alloc.h"
#include "text/json.h"
#include "text/json_test_util.h"

namespace {

using we_test::JsonPtr;
using we_test::parse_json;
using we_test::to_text;

const char* const kDocuments[] = {
    // A request-like object.
    "{\"c\":4,\"i\":\"17-abc\",\"r\":\"reader-0001\",\"a\":\"QUJDREVGR0hJSktMTU5PUA==\","
    "\"signature\":{\"alg\":\"PS256\",\"kid\":\"k1\",\"value\":\"c2lnbmF0dXJl\"}}",
    // Nested containers of every kind, with growth past several capacities.
    "[[1,2,3,4,5],{\"a\":[true,false,null],\"b\":{\"c\":{\"d\":[]}}},-0.5e3,9223372036854775808,\"x\"]",
    // Escapes, surrogate pairs and raw multi-byte UTF-8 in keys and values.
    "{\"\\u00e9t\\u00e9\":\"line\\nfeed \\\"quoted\\\" \\ud83d\\ude00 \xE2\x82\xAC\",\"k\\u0000\":\"\\u0001\\/\"}",
    // Many members, so that element arrays are reallocated repeatedly.
    "{\"m0\":0,\"m1\":1,\"m2\":2,\"m3\":3,\"m4\":4,\"m5\":5,\"m6\":6,\"m7\":7,\"m8\":8,\"m9\":9,"
    "\"m10\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}",
};

constexpr int64_t kGiveUp = 100000;

class JsonFaultSweep : public ::testing::Test {
 protected:
  void TearDown() override { we_alloc_fail_after_here(-1); }
};

TEST_F(JsonFaultSweep, ParseFailsCleanlyUntilItSucceeds) {
  for (const char* doc : kDocuments) {
    SCOPED_TRACE(doc);
    JsonPtr reference = parse_json(doc);
    ASSERT_TRUE(reference);
    int64_t k = 0;
    for (;; ++k) {
      ASSERT_LT(k, kGiveUp);
      JsonByteStream stream;
      JsonByteStream_loadFromBuffer(&stream, doc, std::strlen(doc));
      JsonValue* value = reinterpret_cast<JsonValue*>(0x1);
      we_alloc_fail_after_here(k);
      const JsonParseResult result = JsonValue_parseDocument(&value, true, &stream);
      we_alloc_fail_after_here(-1);
      if (result == JSON_PARSE_OK) {
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(JsonValue_equals(value, reference.get()));
        JsonValue_free(value);
        break;
      }
      // A valid document that fails can only have run out of memory.
      ASSERT_EQ(result, JSON_PARSE_NO_MEMORY) << "budget " << k;
      ASSERT_EQ(value, nullptr) << "budget " << k;
    }
    EXPECT_GT(k, 5) << "the sweep must have met failures";
  }
}

// Bad input is malformed whatever the budget, once the parser gets as far as the fault;
// before that only a lack of memory can stop it.
TEST_F(JsonFaultSweep, MalformedInputIsToldApartFromLackOfMemory) {
  const char* const docs[] = {
      "[\"a\",{\"b\":[1,2]},\"c\",x]",
      "{\"k\":\"v\",\"l\":[1,2,3],\"m\":\"\\ud800\"}",
      "{\"k\":\"v\"} trailing",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    bool saw_no_memory = false;
    int64_t k = 0;
    for (;; ++k) {
      ASSERT_LT(k, kGiveUp);
      JsonByteStream stream;
      JsonByteStream_loadFromBuffer(&stream, doc, std::strlen(doc));
      JsonValue* value = reinterpret_cast<JsonValue*>(0x1);
      we_alloc_fail_after_here(k);
      const JsonParseResult result = JsonValue_parseDocument(&value, true, &stream);
      we_alloc_fail_after_here(-1);
      ASSERT_NE(result, JSON_PARSE_OK);
      ASSERT_EQ(value, nullptr);
      if (result == JSON_PARSE_MALFORMED) break;
      ASSERT_EQ(result, JSON_PARSE_NO_MEMORY);
      saw_no_memory = true;
    }
    EXPECT_TRUE(saw_no_memory);
    // With memory to spare the answer stays malformed.
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, doc, std::strlen(doc));
    JsonValue* value = nullptr;
    EXPECT_EQ(JsonValue_parseDocument(&value, true, &stream), JSON_PARSE_MALFORMED);
    EXPECT_FALSE(stream.outOfMemory);
  }
}

TEST_F(JsonFaultSweep, ParseIntoCallerValueFailsCleanly) {
  const char* doc = kDocuments[0];
  for (int64_t k = 0;; ++k) {
    ASSERT_LT(k, kGiveUp);
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, doc, std::strlen(doc));
    JsonValue value;
    JsonValue_init(&value);
    JsonValue* target = &value;
    we_alloc_fail_after_here(k);
    const bool ok = JsonValue_parse(&target, false, &stream);
    we_alloc_fail_after_here(-1);
    if (ok) {
      EXPECT_EQ(to_text(&value), to_text(parse_json(doc).get()));
      JsonValue_destroy(&value);
      break;
    }
    ASSERT_EQ(value.type, JSON_NULL) << k;
    ASSERT_EQ(value.data, nullptr) << k;
  }
}

TEST_F(JsonFaultSweep, ObjectParseFailsCleanly) {
  const char* doc = kDocuments[2];
  for (int64_t k = 0;; ++k) {
    ASSERT_LT(k, kGiveUp);
    JsonByteStream stream;
    JsonByteStream_loadFromBuffer(&stream, doc, std::strlen(doc));
    JsonObject* object = reinterpret_cast<JsonObject*>(0x1);
    we_alloc_fail_after_here(k);
    const bool ok = JsonObject_parse(&object, &stream);
    we_alloc_fail_after_here(-1);
    if (ok) {
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(object->count, 2u);
      JsonObject_destroy(object);
      we_free(object);
      break;
    }
    ASSERT_EQ(object, nullptr) << k;
  }
}

TEST_F(JsonFaultSweep, CopyFailsCleanlyUntilItSucceeds) {
  for (const char* doc : kDocuments) {
    SCOPED_TRACE(doc);
    JsonPtr source = parse_json(doc);
    ASSERT_TRUE(source);
    int64_t k = 0;
    for (;; ++k) {
      ASSERT_LT(k, kGiveUp);
      JsonValue copy;
      std::memset(&copy, 0x5A, sizeof copy);
      we_alloc_fail_after_here(k);
      const bool ok = JsonValue_copy(&copy, source.get());
      we_alloc_fail_after_here(-1);
      if (ok) {
        EXPECT_TRUE(JsonValue_equals(&copy, source.get()));
        JsonValue_destroy(&copy);
        break;
      }
      ASSERT_EQ(copy.type, JSON_NULL) << k;
      ASSERT_EQ(copy.data, nullptr) << k;
    }
    EXPECT_GT(k, 5);
  }
}

TEST_F(JsonFaultSweep, SerialiseFailsCleanlyUntilItSucceeds) {
  for (const char* doc : kDocuments) {
    SCOPED_TRACE(doc);
    JsonPtr v = parse_json(doc);
    ASSERT_TRUE(v);
    const std::optional<std::string> expected = to_text(v.get());
    ASSERT_TRUE(expected);
    int64_t k = 0;
    for (;; ++k) {
      ASSERT_LT(k, kGiveUp);
      UTF8String out;
      UTF8String_init(&out);
      we_alloc_fail_after_here(k);
      const bool ok = JsonValue_toString(v.get(), &out);
      we_alloc_fail_after_here(-1);
      if (ok) EXPECT_EQ(we_test::bytes_of(out), *expected);
      UTF8String_destroy(&out);  // a partial text is the caller's to discard
      if (ok) break;
    }
    EXPECT_GT(k, 0);
  }
}

TEST_F(JsonFaultSweep, BuildingFailsCleanlyUntilItSucceeds) {
  JsonPtr member = parse_json(kDocuments[1]);
  ASSERT_TRUE(member);
  const unsigned char bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int64_t k = 0;; ++k) {
    ASSERT_LT(k, kGiveUp);
    JsonObject o;
    JsonObject_init(&o);
    JsonArray a;
    JsonArray_init(&a);
    we_alloc_fail_after_here(k);
    // Stops at the first failure; everything built so far is destroyed below.
    const bool ok = JsonObject_appendKeyValue(&o, "member", member.get()) &&
                    JsonArray_appendString(&a, "text", 0) && JsonArray_appendBytes(&a, bytes, sizeof bytes) &&
                    JsonArray_append(&a, member.get());
    we_alloc_fail_after_here(-1);
    if (ok) {
      UTF8String out;
      UTF8String_init(&out);
      ASSERT_TRUE(JsonArray_toString(&a, &out));
      EXPECT_EQ(we_test::bytes_of(out), "[\"text\",[0,1,2,3,4,5,6,7,8]," + *to_text(member.get()) + "]");
      UTF8String_destroy(&out);
    }
    JsonObject_destroy(&o);
    JsonArray_destroy(&a);
    if (ok) break;
  }
}

}  // namespace
