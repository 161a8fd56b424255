/*
 * Checks the PC/SC result path from a raw return code to a JSON error reply. classify_result turns
 * a code and an operation into a we_pcsc_result with a status, a retryable flag and the
 * zero-extended code. we_pcsc_error_map turns that result into a we_error_code and a
 * we_error_detail. we_pcsc_error_reply builds a JsonObject that take serializes and frees. The
 * deadline helpers are tested on their own, mainly around the all-ones sentinel.
 */
#include "card/pcsc_result.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/alloc.h"

namespace {

// Owns the reply. It serializes and then destroys it, returning "<null>" for a null reply and
// "<failed>" when serialization fails, so a mismatch shows which case happened.
std::string take(JsonObject* reply) {
  if (reply == nullptr) return "<null>";
  UTF8String text;
  UTF8String_init(&text);
  const bool ok = we_reply_serialize(reply, &text);
  std::string out = ok ? std::string(text.bytes, text.length) : std::string("<failed>");
  UTF8String_destroy(&text);
  we_reply_destroy(reply);
  return out;
}

// The table covers each code classify_result singles out, plus codes it does not. Those others,
// including 1 and 0xFFFFFFFF, must fall to WE_PCSC_FAILURE with retryable cleared.
TEST(ClassifyResult, EveryListedCodeAndSomeOthers) {
  struct Case {
    const char* name;
    int64_t code;
    we_pcsc_status status;
    bool retryable;
  };
  const Case cases[] = {
      {"success", WE_SCARD_S_SUCCESS, WE_PCSC_OK, false},
      {"internal error", WE_SCARD_F_INTERNAL_ERROR, WE_PCSC_FAILURE, true},
      {"invalid handle", WE_SCARD_E_INVALID_HANDLE, WE_PCSC_FAILURE, true},
      {"system cancelled", WE_SCARD_E_SYSTEM_CANCELLED, WE_PCSC_FAILURE, true},
      {"comm error", WE_SCARD_F_COMM_ERROR, WE_PCSC_FAILURE, true},
      {"no service", WE_SCARD_E_NO_SERVICE, WE_PCSC_FAILURE, true},
      {"service stopped", WE_SCARD_E_SERVICE_STOPPED, WE_PCSC_FAILURE, true},
      {"unknown reader", WE_SCARD_E_UNKNOWN_READER, WE_PCSC_READER_NOT_FOUND, false},
      {"reader unavailable", WE_SCARD_E_READER_UNAVAILABLE, WE_PCSC_READER_NOT_FOUND, false},
      {"timeout", WE_SCARD_E_TIMEOUT, WE_PCSC_TIMEOUT, false},
      {"sharing violation", WE_SCARD_E_SHARING_VIOLATION, WE_PCSC_SHARING_VIOLATION, false},
      {"no smartcard", WE_SCARD_E_NO_SMARTCARD, WE_PCSC_NO_CARD, false},
      {"unresponsive", WE_SCARD_W_UNRESPONSIVE_CARD, WE_PCSC_NO_CARD, false},
      {"unpowered", WE_SCARD_W_UNPOWERED_CARD, WE_PCSC_NO_CARD, false},
      {"removed", WE_SCARD_W_REMOVED_CARD, WE_PCSC_NO_CARD, false},
      {"proto mismatch", WE_SCARD_E_PROTO_MISMATCH, WE_PCSC_PROTOCOL, false},
      {"not transacted", WE_SCARD_E_NOT_TRANSACTED, WE_PCSC_PROTOCOL, false},
      {"reset card", WE_SCARD_W_RESET_CARD, WE_PCSC_PROTOCOL, false},
      // Not listed: generic, not retryable.
      {"cancelled", WE_SCARD_E_CANCELLED, WE_PCSC_FAILURE, false},
      {"insufficient buffer", WE_SCARD_E_INSUFFICIENT_BUFFER, WE_PCSC_FAILURE, false},
      {"no readers", WE_SCARD_E_NO_READERS_AVAILABLE, WE_PCSC_FAILURE, false},
      {"unknown small code", 1, WE_PCSC_FAILURE, false},
      {"all ones", 0xFFFFFFFF, WE_PCSC_FAILURE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    we_pcsc_result result;
    // A retryable value of 5 is neither 0 nor 1, so a classify_result that left the field alone
    // would fail every non-retryable case.
    result.reason = "stale";  // every field is overwritten
    result.retryable = 5;
    classify_result(&result, c.code, WE_PCSC_OP_CONNECT);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.retryable != 0, c.retryable);
    // The expected code keeps only the low 32 bits, widened without sign. For example, 0xFFFFFFFF
    // becomes 4294967295.
    EXPECT_EQ(result.pcscCode, static_cast<uint64_t>(static_cast<uint32_t>(c.code)));
    EXPECT_STREQ(result.operation, "connect");
    EXPECT_EQ(result.reason, nullptr);
  }
}

// static_cast<int32_t>(0x80100009u) is negative. Widened to the int64_t parameter it carries set
// high bits, yet it must still match the unknown-reader code and be stored as 2148532233, which is
// 0x80100009.
TEST(ClassifyResult, CodeIsZeroExtendedFrom32Bits) {
  we_pcsc_result result;
  // A 32-bit LONG holding 0x80100009 arrives sign-extended on some platforms.
  classify_result(&result, static_cast<int32_t>(0x80100009u), WE_PCSC_OP_LIST_READERS);
  EXPECT_EQ(result.status, WE_PCSC_READER_NOT_FOUND);
  EXPECT_EQ(result.pcscCode, 2148532233u);
  // Bits above 32 do not take part.
  classify_result(&result, 0x100000000LL | 0x8010001DLL, WE_PCSC_OP_WAIT_STATUS);
  EXPECT_EQ(result.status, WE_PCSC_FAILURE);
  EXPECT_NE(result.retryable, 0);
  EXPECT_EQ(result.pcscCode, 0x8010001Du);
}

// Each status maps to its own error code. WE_PCSC_OK and values outside the enum fall back to
// WE_ERROR_PCSC_ERROR. Only WE_PCSC_FAILURE reports hasRetryable, so a set retryable on other
// statuses is dropped.
TEST(PcscErrorMap, StatusToCodeAndDetail) {
  struct Case {
    const char* name;
    we_pcsc_result result;
    we_error_code code;
    bool has_retryable;
    bool retryable;
  };
  const Case cases[] = {
      {"ok counts as failure", {WE_PCSC_OK, "transmit", 0, 0, nullptr}, WE_ERROR_PCSC_ERROR, false, false},
      {"reader not found",
       {WE_PCSC_READER_NOT_FOUND, "connect", 0x80100009, 0, nullptr},
       WE_ERROR_READER_NOT_FOUND,
       false,
       false},
      {"no card", {WE_PCSC_NO_CARD, "connect", 0x8010000C, 0, nullptr}, WE_ERROR_NO_CARD, false, false},
      {"sharing",
       {WE_PCSC_SHARING_VIOLATION, "connect", 0x8010000B, 0, nullptr},
       WE_ERROR_SHARING_VIOLATION,
       false,
       false},
      {"timeout", {WE_PCSC_TIMEOUT, "transmit", 0, 0, nullptr}, WE_ERROR_TIMEOUT, false, false},
      {"not owner", {WE_PCSC_NOT_OWNER, "transmit", 0, 0, nullptr}, WE_ERROR_NOT_OWNER, false, false},
      {"protocol",
       {WE_PCSC_PROTOCOL, "transmit", 0, 0, "response_overflow"},
       WE_ERROR_CARD_PROTOCOL_ERROR,
       false,
       false},
      {"failure, lost service",
       {WE_PCSC_FAILURE, "list_readers", 0x8010001D, 1, nullptr},
       WE_ERROR_PCSC_ERROR,
       true,
       true},
      {"failure, not retryable",
       {WE_PCSC_FAILURE, "list_readers", 0, 0, nullptr},
       WE_ERROR_PCSC_ERROR,
       true,
       false},
      {"status out of range",
       {static_cast<we_pcsc_status>(8), "cancel_status_wait", 0, 1, nullptr},
       WE_ERROR_PCSC_ERROR,
       false,
       false},
      {"negative status",
       {static_cast<we_pcsc_status>(-1), "disconnect", 0, 0, nullptr},
       WE_ERROR_PCSC_ERROR,
       false,
       false},
      {"retryable flag ignored outside failures",
       {WE_PCSC_NO_CARD, "connect", 0, 1, nullptr},
       WE_ERROR_NO_CARD,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale field and both byte flags prove that the map clears detail fields it does not
    // otherwise set.
    we_error_code code = WE_ERROR_NONE;
    we_error_detail detail;
    detail.field = "stale";
    detail.hasLimitBytes = true;
    detail.hasActualBytes = true;
    we_pcsc_error_map(&c.result, &code, &detail);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(detail.operation, c.result.operation);
    EXPECT_EQ(detail.field, nullptr);
    EXPECT_EQ(detail.reason, c.result.reason);
    EXPECT_EQ(detail.hasRetryable, c.has_retryable);
    if (c.has_retryable) EXPECT_EQ(detail.retryable != 0, c.retryable);
    // A zero pcscCode means no code, so hasPcscCode follows whether the code is nonzero. The code
    // is copied as int64_t only when present.
    EXPECT_EQ(detail.hasPcscCode, c.result.pcscCode != 0);
    if (detail.hasPcscCode) EXPECT_EQ(detail.pcscCode, static_cast<int64_t>(c.result.pcscCode));
    EXPECT_FALSE(detail.hasLimitBytes);
    EXPECT_FALSE(detail.hasActualBytes);
  }
}

// The JSON puts "i" first, which is null when the id is null, then the error code and message.
// "detail" holds only the keys that apply: retryable only for failures, pcscCode when nonzero, and
// reason when set. With no operation, code or reason, "detail" is left out entirely. Codes print
// in decimal, so 0x80100001 prints as 2148532225.
TEST(PcscErrorReply, WireForm) {
  struct Case {
    const char* name;
    we_pcsc_result result;
    const char* id;
    const char* json;
  };
  const Case cases[] = {
      {"failure keeps retryable false and the code",
       {WE_PCSC_FAILURE, "transmit", 0x80100001, 0, nullptr},
       "4.t",
       "{\"i\":\"4.t\",\"error\":{\"code\":\"pcsc_error\",\"message\":\"PC/SC operation failed.\",\"detail\":"
       "{\"operation\":\"transmit\",\"retryable\":false,\"pcscCode\":2148532225}}}"},
      {"no card has no retryable key",
       {WE_PCSC_NO_CARD, "connect", 0x8010000C, 0, nullptr},
       "2.c",
       "{\"i\":\"2.c\",\"error\":{\"code\":\"no_card\",\"message\":\"No card is present.\",\"detail\":"
       "{\"operation\":\"connect\",\"pcscCode\":2148532236}}}"},
      {"protocol carries its reason",
       {WE_PCSC_PROTOCOL, "transmit", 0, 0, "response_overflow"},
       "7.x",
       "{\"i\":\"7.x\",\"error\":{\"code\":\"card_protocol_error\",\"message\":\"Card protocol "
       "error.\",\"detail\":"
       "{\"operation\":\"transmit\",\"reason\":\"response_overflow\"}}}"},
      {"lost service without id",
       {WE_PCSC_FAILURE, "list_readers", 0x8010001D, 1, nullptr},
       nullptr,
       "{\"i\":null,\"error\":{\"code\":\"pcsc_error\",\"message\":\"PC/SC operation failed.\",\"detail\":"
       "{\"operation\":\"list_readers\",\"retryable\":true,\"pcscCode\":2148532253}}}"},
      {"nothing to say gives no detail",
       {WE_PCSC_TIMEOUT, nullptr, 0, 0, nullptr},
       "1.a",
       "{\"i\":\"1.a\",\"error\":{\"code\":\"timeout\",\"message\":\"Operation timed out.\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take(we_pcsc_error_reply(c.id, &c.result)), c.json);
  }
}

// Runs classify_result and we_pcsc_error_reply together, so the classified sharing-violation code
// reaches the wire as sharing_violation with its decimal code.
TEST(PcscErrorReply, ClassifiedCodeEndToEnd) {
  we_pcsc_result result;
  classify_result(&result, WE_SCARD_E_SHARING_VIOLATION, WE_PCSC_OP_CONNECT);
  EXPECT_EQ(
      take(we_pcsc_error_reply("3.s", &result)),
      "{\"i\":\"3.s\",\"error\":{\"code\":\"sharing_violation\",\"message\":\"Reader is in use.\",\"detail\":"
      "{\"operation\":\"connect\",\"pcscCode\":2148532235}}}");
}

// The allocation budget grows from zero until the full reply is built, capped at 200 tries. At
// every smaller budget the builder must return null or the bare internal_error reply.
TEST(PcscErrorReply, AllocationFailureGivesNullOrAWholeReply) {
  const we_pcsc_result result{WE_PCSC_FAILURE, "transmit", 0x80100001, 1, nullptr};
  const std::string full = take(we_pcsc_error_reply("4.t", &result));
  bool complete = false;
  for (int64_t budget = 0; budget < 200 && !complete; ++budget) {
    SCOPED_TRACE(budget);
    we_alloc_fail_after_here(budget);
    JsonObject* reply = we_pcsc_error_reply("4.t", &result);
    // The budget is cleared right after the build, so serializing in take is not limited by it.
    we_alloc_budget_here = -1;
    if (reply != nullptr) {
      const std::string text = take(reply);
      // Either the mapped reply or the bare internal_error fallback, never a partial one.
      if (text == full) {
        complete = true;
      } else {
        EXPECT_EQ(
            text,
            "{\"i\":\"4.t\",\"error\":{\"code\":\"internal_error\",\"message\":\"Internal bridge error.\"}}");
      }
    }
  }
  we_alloc_budget_here = -1;
  EXPECT_TRUE(complete);
}

// we_deadline_after adds the two values and saturates at WE_NO_DEADLINE. A sum equal to the
// all-ones sentinel also counts as no deadline, because (UINT64_MAX - 10) + 10 is exactly the
// sentinel, while + 9 stays a real deadline. we_deadline_passed is true once now reaches the
// deadline, but the sentinel never passes, even at now = UINT64_MAX.
TEST(Deadlines, AfterAndPassed) {
  EXPECT_EQ(we_deadline_after(1000, 30000), 31000u);
  EXPECT_EQ(we_deadline_after(0, 0), 0u);
  // Sums that reach or pass the sentinel become "no deadline".
  EXPECT_EQ(we_deadline_after(UINT64_MAX - 10, 10), WE_NO_DEADLINE);
  EXPECT_EQ(we_deadline_after(UINT64_MAX - 10, 11), WE_NO_DEADLINE);
  EXPECT_EQ(we_deadline_after(UINT64_MAX - 10, 9), UINT64_MAX - 1);
  EXPECT_EQ(we_deadline_after(5, UINT64_MAX), WE_NO_DEADLINE);

  EXPECT_FALSE(we_deadline_passed(100, 99));
  EXPECT_TRUE(we_deadline_passed(100, 100));
  EXPECT_TRUE(we_deadline_passed(100, 101));
  EXPECT_FALSE(we_deadline_passed(WE_NO_DEADLINE, UINT64_MAX));
  EXPECT_EQ(WE_NO_DEADLINE, ~uint64_t{0});
}

}  // namespace
