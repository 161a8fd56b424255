/*
 * Tests the reply builders and the error-code table by building replies, serialising them to JSON
 * text and comparing exact strings. The helpers move between JSON text and JsonObject records and
 * keep ownership clear: take destroys the reply after serialising it, and parse_object returns a
 * bare object that free_object later releases. The allocation tests arm we_alloc_fail_after_here
 * just before a builder call and disarm it right after. Across every budget, they check that a
 * builder gives either the full reply or null.
 */
#include "protocol/reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/alloc.h"

namespace {

// Gives "<failed>" when serialisation fails or leaves no bytes, so a failure shows up as a string
// mismatch in the test. The std::string holds a copy, so the UTF8String can be destroyed before
// returning.
std::string serialize(const JsonObject* reply) {
  UTF8String text;
  UTF8String_init(&text);
  const bool ok = we_reply_serialize(reply, &text);
  std::string out =
      ok && text.bytes != nullptr ? std::string(text.bytes, text.length) : std::string("<failed>");
  UTF8String_destroy(&text);
  return out;
}

// Serialises and frees a reply; "<null>" when there is none.
std::string take(JsonObject* reply) {
  // A builder that refuses returns null, and this turns it into a comparable "<null>". Otherwise
  // the reply is owned here and destroyed after serialising.
  if (reply == nullptr) return "<null>";
  std::string out = serialize(reply);
  we_reply_destroy(reply);
  return out;
}

// Builds a payload object from JSON text.
JsonObject* parse_object(const char* json) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, json, std::strlen(json));
  JsonValue* value = nullptr;
  // Rejects non-object documents as well as unparsable text, so callers get null for an array or
  // scalar too.
  if (!JsonValue_parse(&value, true, &stream) || value->type != JSON_OBJECT) {
    JsonValue_free(value);
    return nullptr;
  }
  // The object record lives in the wrapper's data. The caller now owns it and must release it with
  // free_object.
  auto* object = static_cast<JsonObject*>(value->data);
  we_free(value);  // keep the object, drop the wrapper
  return object;
}

// Mirrors parse_object: first the members are destroyed, then the record's own block is freed. A
// null object is accepted.
void free_object(JsonObject* object) {
  if (object == nullptr) return;
  JsonObject_destroy(object);
  we_free(object);
}

// Restores the global budget to -1 (no limit) and the served count to 0 on scope exit. This way,
// an ASSERT that leaves a test early does not leave later tests running under a budget.
struct AllocationBudgetReset {
  ~AllocationBudgetReset() {
    we_alloc_budget_here = -1;
    we_alloc_served_here = 0;
  }
};

TEST(ErrorCodes, NamesAndMessagesFollowTheWireTable) {
  struct Case {
    int32_t code;
    const char* name;
    const char* message;
  };
  // Entries must stay in code order, because the loop below requires cases[k].code == k.
  const Case cases[] = {
      {WE_ERROR_INVALID_REQUEST, "invalid_request", "Invalid request."},
      {WE_ERROR_UNKNOWN_COMMAND, "unknown_command", "Unknown command."},
      {WE_ERROR_FRAME_TOO_LARGE, "frame_too_large", "Frame exceeds the size limit."},
      {WE_ERROR_MALFORMED_FRAME, "malformed_frame", "Malformed native-messaging frame."},
      {WE_ERROR_READER_NOT_FOUND, "reader_not_found", "Reader not found."},
      {WE_ERROR_NO_CARD, "no_card", "No card is present."},
      {WE_ERROR_SHARING_VIOLATION, "sharing_violation", "Reader is in use."},
      {WE_ERROR_NOT_OWNER, "not_owner", "Caller does not own the connection."},
      {WE_ERROR_PCSC_ERROR, "pcsc_error", "PC/SC operation failed."},
      {WE_ERROR_CARD_PROTOCOL_ERROR, "card_protocol_error", "Card protocol error."},
      {WE_ERROR_ENVELOPE_INVALID, "envelope_invalid", "Command envelope is invalid."},
      {WE_ERROR_SIGNATURE_INVALID, "signature_invalid", "Command signature is invalid."},
      {WE_ERROR_REPLAY, "replay", "Command has already been used."},
      {WE_ERROR_INVALID_BUNDLE, "invalid_bundle", "Command bundle is invalid."},
      {WE_ERROR_PARSE_ERROR, "parse_error", "Card response could not be parsed."},
      {WE_ERROR_TIMEOUT, "timeout", "Operation timed out."},
      {WE_ERROR_INTERNAL_ERROR, "internal_error", "Internal bridge error."},
  };
  // Seventeen entries cover codes 0 to 16; code 17 is WE_ERROR_NONE, which is checked separately
  // as outside the table.
  for (int32_t expected = 0; expected < 17; ++expected) {
    const Case& c = cases[expected];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, expected);
    EXPECT_STREQ(we_error_code_name(c.code), c.name);
    EXPECT_STREQ(we_error_message(c.code), c.message);
    // The whole reply carries the same pair.
    EXPECT_EQ(take(we_reply_error("1.a", c.code, nullptr)),
              std::string("{\"i\":\"1.a\",\"error\":{\"code\":\"") + c.name + "\",\"message\":\"" +
                  c.message + "\"}}");
  }
}

TEST(ErrorCodes, NumbersOutsideTheTableHaveNoNameAndNoReply) {
  // Values just past the table, far above it, negative and INT32_MIN all yield null name, message
  // and reply, with or without a correlation id.
  for (int32_t code : {17, 18, 1000, -1, INT32_MIN}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(we_error_code_name(code), nullptr);
    EXPECT_EQ(we_error_message(code), nullptr);
    EXPECT_EQ(we_reply_error("1.a", code, nullptr), nullptr);
    EXPECT_EQ(we_reply_error(nullptr, code, nullptr), nullptr);
  }
  // WE_ERROR_NONE sits right after the last real code, so it too gets no name or reply.
  EXPECT_EQ(static_cast<int32_t>(WE_ERROR_NONE), 17);
}

// A null correlation id still produces an "i" member, written as JSON null, in first place. The 1
// MiB and 2 MiB sizes appear as plain integers.
TEST(ErrorReply, WithoutCorrelationIdStartsWithNullId) {
  we_error_detail detail{};
  detail.hasLimitBytes = true;
  detail.limitBytes = 1048576;
  detail.hasActualBytes = true;
  detail.actualBytes = 2097152;
  EXPECT_EQ(
      take(we_reply_error(nullptr, WE_ERROR_FRAME_TOO_LARGE, &detail)),
      "{\"i\":null,\"error\":{\"code\":\"frame_too_large\",\"message\":\"Frame exceeds the size limit.\","
      "\"detail\":{\"limitBytes\":1048576,\"actualBytes\":2097152}}}");
}

TEST(ErrorReply, DetailHoldsOnlyWhatIsSetInWireOrder) {
  struct Case {
    const char* name;
    we_error_detail detail;
    const char* detail_json;  // null: no "detail" member
  };
  // The brace lists are positional: three texts (operation, field, reason), then a has-flag and
  // value for retryable, pcscCode, limitBytes and actualBytes. A value is written only when its
  // flag is set. For example, retryable 7 prints true. Also, 2148532233 shows pcscCode holds more
  // than an int32.
  const Case cases[] = {
      {"all clear", we_error_detail{}, nullptr},
      {"retryable false only", {nullptr, nullptr, nullptr, true, 0}, "{\"retryable\":false}"},
      {"retryable true from any non-zero", {nullptr, nullptr, nullptr, true, 7}, "{\"retryable\":true}"},
      {"value without flag is ignored",
       {nullptr, nullptr, nullptr, false, 1, false, 5, false, 6, false, 7},
       nullptr},
      {"field only", {nullptr, "readerId"}, "{\"field\":\"readerId\"}"},
      {"reason only", {nullptr, nullptr, "unknown_key"}, "{\"reason\":\"unknown_key\"}"},
      {"everything",
       {"transmit", "a", "short_response", true, 1, true, 2148532233, true, 1048576, true, 2000000},
       "{\"operation\":\"transmit\",\"field\":\"a\",\"reason\":\"short_response\",\"retryable\":true,"
       "\"pcscCode\":2148532233,\"limitBytes\":1048576,\"actualBytes\":2000000}"},
      {"numbers may be zero or negative",
       {nullptr, nullptr, nullptr, false, 0, true, 0, true, -1, false, 0},
       "{\"pcscCode\":0,\"limitBytes\":-1}"},
      {"texts are escaped", {"op\"x", nullptr, nullptr}, "{\"operation\":\"op\\\"x\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected =
        "{\"i\":\"12.abc-def\",\"error\":{\"code\":\"pcsc_error\",\"message\":\"PC/SC operation failed.\"";
    if (c.detail_json != nullptr) expected += std::string(",\"detail\":") + c.detail_json;
    expected += "}}";
    // The same cases check that the empty test agrees with whether a "detail" member was written.
    EXPECT_EQ(take(we_reply_error("12.abc-def", WE_ERROR_PCSC_ERROR, &c.detail)), expected);
    EXPECT_EQ(we_error_detail_is_empty(&c.detail), c.detail_json == nullptr);
  }
}

// Emptiness looks only at the three text pointers and the four has-flags, never at the values. A
// null detail counts as empty.
TEST(ErrorDetail, EmptyMeansNoTextAndNoFlag) {
  EXPECT_TRUE(we_error_detail_is_empty(nullptr));
  we_error_detail detail{};
  EXPECT_TRUE(we_error_detail_is_empty(&detail));
  // Each flag is set alone and then cleared, so no case depends on another having been left set.
  bool* flags[] = {&detail.hasRetryable, &detail.hasPcscCode, &detail.hasLimitBytes, &detail.hasActualBytes};
  for (bool* flag : flags) {
    *flag = true;
    EXPECT_FALSE(we_error_detail_is_empty(&detail));
    *flag = false;
  }
  const char** texts[] = {&detail.operation, &detail.field, &detail.reason};
  for (const char** text : texts) {
    *text = "x";
    EXPECT_FALSE(we_error_detail_is_empty(&detail));
    *text = nullptr;
  }
  EXPECT_TRUE(we_error_detail_is_empty(&detail));
}

// An empty or null detail makes to_json return false and leaves the object untouched (count stays
// 1). A filled one is appended after existing members in wire order, with operation before reason
// whatever the assignment order.
TEST(ErrorDetail, ToJsonAppendsAfterExistingMembersAndRefusesEmpty) {
  JsonObject* object = parse_object("{\"keep\":1}");
  ASSERT_NE(object, nullptr);
  we_error_detail empty{};
  EXPECT_FALSE(we_error_detail_to_json(&empty, object));
  EXPECT_FALSE(we_error_detail_to_json(nullptr, object));
  EXPECT_EQ(object->count, 1u);

  we_error_detail detail{};
  detail.reason = "adapter_unbound";
  detail.operation = "connect";
  ASSERT_TRUE(we_error_detail_to_json(&detail, object));
  EXPECT_EQ(serialize(object), "{\"keep\":1,\"operation\":\"connect\",\"reason\":\"adapter_unbound\"}");
  free_object(object);
}

// Payload members follow "i" in their own order, including nested arrays, an empty string, null
// and a negative number.
TEST(SuccessReply, CorrelationIdFirstThenPayloadInOrder) {
  JsonObject* payload = parse_object(
      "{\"verNat\":\"1.0.0\",\"contractNat\":\"v1\",\"d\":[{\"n\":\"R\",\"a\":\"\"}],\"z\":null,\"x\":-5}");
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(take(we_reply_success("3.tag", payload)),
            "{\"i\":\"3.tag\",\"verNat\":\"1.0.0\",\"contractNat\":\"v1\",\"d\":[{\"n\":\"R\",\"a\":\"\"}],"
            "\"z\":null,\"x\":-5}");
  // The caller still owns an intact payload.
  EXPECT_EQ(
      serialize(payload),
      "{\"verNat\":\"1.0.0\",\"contractNat\":\"v1\",\"d\":[{\"n\":\"R\",\"a\":\"\"}],\"z\":null,\"x\":-5}");
  free_object(payload);

  // Without a payload the reply is only the id, or {"i":null} when the id is null too.
  EXPECT_EQ(take(we_reply_success("3.tag", nullptr)), "{\"i\":\"3.tag\"}");
  EXPECT_EQ(take(we_reply_success(nullptr, nullptr)), "{\"i\":null}");
}

TEST(SuccessReply, ReservedKeysAreRefusedOthersCopied) {
  struct Case {
    const char* payload;
    bool refused;
  };
  // Refused keys in these cases are "e", "i", "error" and "incomplete", even when the reserved key
  // follows an allowed one. Near misses are copied: a longer name, another case, a trailing space,
  // or "e" followed by an embedded NUL. The last case shows keys are compared by length, not as C
  // strings.
  const Case cases[] = {
      {"{\"e\":1}", true},          {"{\"i\":\"1.a\"}", true},
      {"{\"error\":{}}", true},     {"{\"incomplete\":true}", true},
      {"{\"ok\":1,\"e\":2}", true}, {"{\"error2\":1}", false},
      {"{\"ee\":1}", false},        {"{\"I\":1}", false},
      {"{\"\":1}", false},          {"{\"incomplete \":1}", false},
      {"{\"e\\u0000\":1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    JsonObject* payload = parse_object(c.payload);
    ASSERT_NE(payload, nullptr);
    JsonObject* reply = we_reply_success("1.a", payload);
    if (c.refused) {
      EXPECT_EQ(reply, nullptr);
    } else {
      ASSERT_NE(reply, nullptr);
      // "i" followed by exactly the payload's members.
      EXPECT_EQ(serialize(reply), "{\"i\":\"1.a\"," + std::string(c.payload + 1));
    }
    // we_reply_destroy accepts null, so refused cases need no separate branch.
    we_reply_destroy(reply);
    free_object(payload);
  }
}

// The taking builder moves the members out of the payload in every case: into the reply,
// or (refused, or out of memory) into a wipe. The payload record is left empty either way.
TEST(SuccessReply, TakingBuilderMovesTheMembersOrWipesThem) {
  struct Case {
    const char* name;
    const char* payload;
    const char* id;
    const char* reply;  // null: refused
  };
  const Case cases[] = {
      {"members in order after the id", R"({"sessionNonce":"n","d":[1,{"b":"c"}],"z":null})", "3.t",
       R"({"i":"3.t","sessionNonce":"n","d":[1,{"b":"c"}],"z":null})"},
      {"empty payload", "{}", nullptr, R"({"i":null})"},
      {"reserved key refused", R"({"ok":1,"error":2})", "3.t", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject* payload = parse_object(c.payload);
    ASSERT_NE(payload, nullptr);
    JsonObject* reply = we_reply_success_take(c.id, payload);
    // Whether the reply was built or refused, the payload ends with no members and no pairs array.
    // The record itself still needs free_object.
    EXPECT_EQ(payload->count, 0u);
    EXPECT_EQ(payload->pairs, nullptr);
    EXPECT_EQ(take(reply), c.reply != nullptr ? c.reply : "<null>");
    free_object(payload);
  }
  // A null payload to the taking builder gives just the id.
  EXPECT_EQ(take(we_reply_success_take("3.t", nullptr)), R"({"i":"3.t"})");
}

// Each round parses a fresh payload without a budget and arms the budget only for the builder.
// Every failing round must still empty the payload. The sweep stops at the first budget where the
// builder succeeds, and that reply must equal the full text; 200 is only a ceiling, and done must
// end true.
TEST(SuccessReply, TakingBuilderUnderEveryAllocationBudget) {
  AllocationBudgetReset reset;
  const char* text = R"({"sessionNonce":"n","d":[1,2,{"b":"c"}],"e2":"f"})";
  bool done = false;
  for (int64_t budget = 0; budget < 200 && !done; ++budget) {
    SCOPED_TRACE(budget);
    JsonObject* payload = parse_object(text);
    ASSERT_NE(payload, nullptr);
    we_alloc_fail_after_here(budget);
    JsonObject* reply = we_reply_success_take("5.z", payload);
    // Disarmed before serialising, so the check's own allocations are never refused.
    we_alloc_budget_here = -1;
    EXPECT_EQ(payload->count, 0u);  // taken whatever happened
    if (reply != nullptr) {
      EXPECT_EQ(serialize(reply), std::string(R"({"i":"5.z",)") + (text + 1));
      done = true;
    }
    we_reply_destroy(reply);
    free_object(payload);
  }
  EXPECT_TRUE(done);
}

// A pair built with JsonPair_init but no key bytes is copied as an empty key instead of being
// refused. The payload is on the stack, so it is destroyed but not freed.
TEST(SuccessReply, MemberWithoutKeyTextIsCopiedAsEmptyKey) {
  JsonObject payload;
  JsonObject_init(&payload);
  JsonValue one;
  ASSERT_TRUE(JsonValue_initInt64(&one, 1));
  JsonPair pair;
  JsonPair_init(&pair);  // key has no bytes at all
  pair.value = one;
  ASSERT_TRUE(JsonObject_appendPair(&payload, &pair));
  JsonPair_destroy(&pair);
  EXPECT_EQ(take(we_reply_success("1.a", &payload)), "{\"i\":\"1.a\",\"\":1}");
  JsonObject_destroy(&payload);
}

// Serialising appends after the text already in the buffer instead of replacing it. The final
// destroy shows a null reply is accepted.
TEST(Reply, SerializeAppendsToExistingText) {
  JsonObject* reply = we_reply_success("9.q", nullptr);
  ASSERT_NE(reply, nullptr);
  UTF8String text;
  UTF8String_init(&text);
  ASSERT_TRUE(UTF8String_pushText(&text, "prefix:", 0));
  ASSERT_TRUE(we_reply_serialize(reply, &text));
  EXPECT_EQ(std::string(text.bytes, text.length), "prefix:{\"i\":\"9.q\"}");
  UTF8String_destroy(&text);
  we_reply_destroy(reply);
  we_reply_destroy(nullptr);
}

// The reply text is allocated once at its final size, so no outgrown block holding part
// of it is ever freed unwiped.
TEST(Reply, SerializeAllocatesTheTextOnce) {
  // A 5000-byte nonce plus 300 strings needing escapes (é and newline) make the output far larger
  // than a small first buffer. With only one allocation allowed, any serialiser that grows its
  // buffer would fail.
  AllocationBudgetReset reset;
  std::string payload_text = "{\"nonce\":\"";
  payload_text.append(5000, 'n');
  payload_text += "\",\"list\":[";
  for (int i = 0; i < 300; ++i) payload_text += (i > 0 ? ",\"reader \\u00e9\\n" : "\"reader \\u00e9\\n") + std::to_string(i) + "\"";
  payload_text += "]}";
  JsonObject* payload = parse_object(payload_text.c_str());
  ASSERT_NE(payload, nullptr);
  JsonObject* reply = we_reply_success("7.x", payload);
  ASSERT_NE(reply, nullptr);
  UTF8String text;
  UTF8String_init(&text);
  we_alloc_fail_after_here(1);  // exactly one allocation may succeed
  const bool serialised = we_reply_serialize(reply, &text);
  we_alloc_fail_after_here(-1);
  ASSERT_TRUE(serialised);
  // The budgeted text must match an unbudgeted serialisation of the same reply.
  EXPECT_EQ(std::string(text.bytes, text.length), serialize(reply));
  EXPECT_GT(text.length, 5000u);
  UTF8String_destroy(&text);
  we_reply_destroy(reply);
  // Released by hand in the same two steps as free_object.
  JsonObject_destroy(payload);
  we_free(payload);
}

// Under every allocation budget a builder gives either the full reply or null, and leaks
// nothing (the leak checker of the sanitizer build sees the rest).
TEST(Reply, AllocationFailureGivesNullOrTheWholeReply) {
  // Every detail field is set so the error builder makes as many allocations as it can. The full
  // texts are built first, without a budget, as references.
  AllocationBudgetReset reset;
  we_error_detail detail{"transmit", "a", "why", true, 0, true, 1, true, 2, true, 3};
  const std::string full_error = take(we_reply_error("5.z", WE_ERROR_TIMEOUT, &detail));
  JsonObject* payload = parse_object("{\"a\":[1,2,{\"b\":\"c\"}],\"d\":\"e\"}");
  ASSERT_NE(payload, nullptr);
  const std::string full_success = take(we_reply_success("5.z", payload));

  bool error_done = false;
  bool success_done = false;
  // Stops once both builders have succeeded at the same or earlier budgets. 200 is only a ceiling.
  for (int64_t budget = 0; budget < 200 && !(error_done && success_done); ++budget) {
    SCOPED_TRACE(budget);
    we_alloc_fail_after_here(budget);
    JsonObject* error = we_reply_error("5.z", WE_ERROR_TIMEOUT, &detail);
    // Re-armed so the success builder gets the same budget, independent of what the error builder
    // used.
    we_alloc_fail_after_here(budget);
    JsonObject* success = we_reply_success("5.z", payload);
    we_alloc_budget_here = -1;
    if (error != nullptr) {
      EXPECT_EQ(serialize(error), full_error);
      error_done = true;
    }
    if (success != nullptr) {
      EXPECT_EQ(serialize(success), full_success);
      success_done = true;
    }
    we_reply_destroy(error);
    we_reply_destroy(success);
  }
  EXPECT_TRUE(error_done);
  EXPECT_TRUE(success_done);
  // The copying builder leaves the payload with the caller, so it is freed only after every round.
  free_object(payload);
}

}  // namespace
