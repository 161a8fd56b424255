#include "protocol/inbound.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/os.h"

namespace {

const std::string kNonce(43, 'N');
const std::string kUuid = "0123abcd-0000-4000-8000-00000000abcd";
const std::string kEnvelope = "0123456789abcdef01234567QUJDREVGR0hJSktMTU5PUFFS";

std::string signature_with(const std::string& name, const std::string& value) {
  const char* names[] = {"algorithm",      "signingKeyId", "envelopeKeyId", "contractVersion", "sessionNonce",
                         "sessionCounter", "cardUuid",     "zemoId",        "expiresAt",       "value"};
  const std::string values[] = {"\"RSA-PSS-SHA256\"", "\"sk-1\"",    "\"ek.1_A\"",        "\"v1\"",
                                "\"" + kNonce + "\"", "1",           "\"" + kUuid + "\"", "\"" + kUuid + "\"",
                                "1700000000000",      "\"AbC+/w==\""};
  std::string out = "{";
  for (size_t k = 0; k < 10; ++k) {
    if (k > 0) out += ",";
    out += std::string("\"") + names[k] + "\":" + (name == names[k] ? value : values[k]);
  }
  return out + "}";
}
const std::string kSignature = signature_with("", "");

// A valid transceive request with extra members spliced in after "a".
std::string transceive(const std::string& extra = "") {
  return "{\"c\":4,\"i\":\"5.t\",\"readerId\":\"abcdefgh\",\"a\":\"" + kEnvelope + "\"" + extra +
         ",\"signature\":" + kSignature + "}";
}

struct Validated {
  we_inbound in;
  explicit Validated(const std::string& payload) {
    we_inbound_init(&in);
    we_validate_inbound(payload.data(), payload.size(), &in);
  }
  ~Validated() { we_inbound_destroy(&in); }
};

std::string serialize(const JsonValue* value) {
  UTF8String text;
  UTF8String_init(&text);
  std::string out = JsonValue_toString(value, &text) ? std::string(text.bytes, text.length) : "<failed>";
  UTF8String_destroy(&text);
  return out;
}

// Expected outcome of one payload.
struct Case {
  const char* name;
  std::string payload;
  int32_t status;
  we_error_code code;  // when status is invalid
  const char* field;   // "" for none
  const char* reason;  // null for none
  const char* id;      // expected correlationId, null for none
};

constexpr int32_t OK = WE_INBOUND_REQUEST;
constexpr int32_t ACK = WE_INBOUND_ACK;
constexpr int32_t BAD = WE_INBOUND_INVALID;
constexpr we_error_code NONE = WE_ERROR_NONE;
constexpr we_error_code INVALID = WE_ERROR_INVALID_REQUEST;

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  Validated v(c.payload);
  EXPECT_EQ(v.in.status, c.status);
  if (c.status == BAD) {
    EXPECT_EQ(v.in.errorCode, c.code);
    EXPECT_STREQ(v.in.errorField, c.field);
    if (c.reason == nullptr) {
      EXPECT_EQ(v.in.errorReason, nullptr);
    } else {
      EXPECT_STREQ(v.in.errorReason, c.reason);
    }
  }
  if (c.id == nullptr) {
    EXPECT_EQ(v.in.correlationId, nullptr);
  } else {
    EXPECT_STREQ(v.in.correlationId, c.id);
  }
}

TEST(ValidateInbound, MalformedPayloads) {
  const Case cases[] = {
      {"invalid UTF-8 in a string", "{\"c\":1,\"i\":\"1.\xff\"}", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr,
       nullptr},
      {"overlong encoding", "{\"c\":1,\"i\":\"1.\xc0\xaf\"}", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr,
       nullptr},
      {"encoded surrogate", "{\"c\":1,\"i\":\"1.\xed\xa0\x80\"}", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr,
       nullptr},
      {"trailing text", "{\"c\":1,\"i\":\"1.a\"} x", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"two documents", "{\"c\":1,\"i\":\"1.a\"}{}", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"truncated", "{\"c\":1,\"i\":\"1.a\"", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"empty", "", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"whitespace only", "  ", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"single quotes", "{'c':1}", BAD, WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"too deep", "{\"c\":1,\"i\":\"1.a\",\"o\":" + std::string(70, '[') + std::string(70, ']') + "}", BAD,
       WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"number token too long", "{\"c\":1,\"i\":\"1.a\",\"o\":1" + std::string(300, '0') + "}", BAD,
       WE_ERROR_MALFORMED_FRAME, "", nullptr, nullptr},
      {"surrounding whitespace is fine", " \n{\"c\":1,\"i\":\"1.a\"}\t", OK, NONE, "", nullptr, "1.a"},
  };
  for (const Case& c : cases) check(c);
  // A NUL byte inside the payload is not JSON.
  const char with_nul[] = "{\"c\":1,\"i\":\"1.a\"}\0";
  Validated v(std::string(with_nul, sizeof with_nul - 1));
  EXPECT_EQ(v.in.errorCode, WE_ERROR_MALFORMED_FRAME);
}

TEST(ValidateInbound, DocumentMustBeAnObject) {
  const Case cases[] = {
      {"array", "[{\"c\":1,\"i\":\"1.a\"}]", BAD, INVALID, "", nullptr, nullptr},
      {"number", "1", BAD, INVALID, "", nullptr, nullptr},
      {"string", "\"1.a\"", BAD, INVALID, "", nullptr, nullptr},
      {"null", "null", BAD, INVALID, "", nullptr, nullptr},
      {"true", "true", BAD, INVALID, "", nullptr, nullptr},
  };
  for (const Case& c : cases) check(c);
}

TEST(ValidateInbound, DuplicateKeys) {
  const char* dup = WE_INBOUND_REASON_DUPLICATE_KEY;
  const Case cases[] = {
      {"two readerId", "{\"c\":2,\"i\":\"1.a\",\"readerId\":\"abcdefgh\",\"readerId\":\"abcdefgh\"}", BAD,
       INVALID, "readerId", dup, "1.a"},
      {"two foreign keys", "{\"c\":1,\"i\":\"1.a\",\"zz\":1,\"zz\":2}", BAD, INVALID, "", dup, "1.a"},
      {"two i, both valid", "{\"c\":1,\"i\":\"1.a\",\"i\":\"1.a\"}", BAD, INVALID, "i", dup, nullptr},
      {"two c", "{\"c\":1,\"c\":1,\"i\":\"1.a\"}", BAD, INVALID, "c", dup, "1.a"},
      {"before the kind check", "{\"zz\":1,\"zz\":1}", BAD, INVALID, "", dup, nullptr},
      {"before value checks", "{\"c\":\"x\",\"i\":7,\"o\":1,\"o\":2}", BAD, INVALID, "o", dup, nullptr},
      {"invalid i not echoed", "{\"c\":1,\"i\":\"1\",\"b\":1,\"b\":1}", BAD, INVALID, "b", dup, nullptr},
      {"earliest member wins over earliest repeat", "{\"c\":1,\"i\":\"2.b\",\"o\":1,\"b\":1,\"b\":2,\"o\":2}",
       BAD, INVALID, "o", dup, "2.b"},
      {"signature named", "{\"c\":4,\"signature\":1,\"i\":\"1.a\",\"signature\":2}", BAD, INVALID,
       "signature", dup, "1.a"},
      {"case matters", "{\"c\":1,\"i\":\"1.a\",\"o\":1,\"O\":1}", BAD, INVALID, "", WE_INBOUND_REASON_UNKNOWN_KEY,
       "1.a"},
      {"embedded NUL keeps keys apart", "{\"c\":1,\"i\":\"1.a\",\"o\":1,\"o\\u0000\":1}", BAD, INVALID, "",
       WE_INBOUND_REASON_UNKNOWN_KEY, "1.a"},
      {"escaped spelling is the same key", "{\"c\":1,\"i\":\"1.a\",\"o\":1,\"\\u006f\":1}", BAD, INVALID, "o",
       dup, "1.a"},
      {"empty keys", "{\"c\":1,\"i\":\"1.a\",\"\":1,\"\":2}", BAD, INVALID, "", dup, "1.a"},
      {"nested duplicates are carried", "{\"c\":1,\"i\":\"1.a\",\"o\":{\"x\":1,\"x\":2}}", OK, NONE, "",
       nullptr, "1.a"},
  };
  for (const Case& c : cases) check(c);
}

int failing_entropy(void*, size_t) { return -1; }

// Objects with many members are searched through a randomly keyed hash table, or by sorting
// when no random key can be had; the answer must be the same as for small objects.
TEST(ValidateInbound, DuplicateKeysInLargeObjects) {
  auto filler = [](int from, int to) {
    std::string out;
    for (int k = from; k < to; ++k) out += ",\"k" + std::to_string(k) + "\":" + std::to_string(k);
    return out;
  };
  const char* dup = WE_INBOUND_REASON_DUPLICATE_KEY;
  const Case cases[] = {
      {"earliest member, repeated last",
       "{\"c\":1,\"i\":\"2.b\",\"o\":1" + filler(0, 500) + ",\"b\":1,\"b\":2" + filler(500, 900) +
           ",\"o\":2}",
       BAD, INVALID, "o", dup, "2.b"},
      {"foreign keys repeated", "{\"c\":1,\"i\":\"2.b\"" + filler(0, 3000) + filler(2999, 3000) + "}", BAD,
       INVALID, "", dup, "2.b"},
      {"repeated i", "{\"i\":\"2.b\",\"c\":1" + filler(0, 100) + ",\"i\":\"2.b\"}", BAD, INVALID, "i", dup,
       nullptr},
      {"all the same key",
       "{" +
           [] {
             std::string s = "\"p\":0";
             for (int k = 0; k < 2000; ++k) s += ",\"p\":0";
             return s;
           }() +
           "}",
       BAD, INVALID, "p", dup, nullptr},
      {"no duplicates at all", "{\"c\":1,\"i\":\"2.b\"" + filler(0, 40000) + "}", BAD, INVALID, "",
       WE_INBOUND_REASON_UNKNOWN_KEY, "2.b"},
      {"keys sharing long prefixes",
       "{\"c\":1,\"i\":\"2.b\"" +
           [] {
             std::string s;
             for (int k = 0; k < 200; ++k) s += ",\"" + std::string(200, 'x') + std::to_string(k) + "\":0";
             return s;
           }() +
           ",\"" + std::string(200, 'x') + "17\":1}",
       BAD, INVALID, "", dup, "2.b"},
      {"just above the small-object size", "{\"c\":1,\"i\":\"2.b\",\"o\":1" + filler(0, 14) + ",\"o\":2}",
       BAD, INVALID, "o", dup, "2.b"},
      {"empty keys among many", "{\"c\":1,\"i\":\"2.b\"" + filler(0, 50) + ",\"\":1,\"\":2}", BAD, INVALID,
       "", dup, "2.b"},
  };
  for (const Case& c : cases) check(c);
  we_os_getentropy_hook = failing_entropy;
  for (const Case& c : cases) check(c);
  we_os_getentropy_hook = nullptr;
}

TEST(ValidateInbound, MessageKind) {
  const Case cases[] = {
      {"neither c nor a", "{\"i\":\"1.a\",\"r\":0}", BAD, INVALID, "c", nullptr, "1.a"},
      {"neither, invalid i", "{\"i\":\"x.a\"}", BAD, INVALID, "c", nullptr, nullptr},
      {"empty object", "{}", BAD, INVALID, "c", nullptr, nullptr},
      {"a alone is an acknowledgement", "{\"i\":\"3.9\",\"a\":\"yes\"}", ACK, NONE, "", nullptr, "3.9"},
      {"c makes it a request", "{\"i\":\"3.9\",\"a\":\"yes\",\"c\":1}", OK, NONE, "", nullptr, "3.9"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ValidateInbound, RequestHeader) {
  const Case cases[] = {
      {"c as a string", "{\"c\":\"1\",\"i\":\"1.a\"}", BAD, INVALID, "c", nullptr, "1.a"},
      {"c fractional", "{\"c\":1.5,\"i\":\"1.a\"}", BAD, INVALID, "c", nullptr, "1.a"},
      {"c null", "{\"c\":null,\"i\":\"1.a\"}", BAD, INVALID, "c", nullptr, "1.a"},
      {"c bad, i bad", "{\"c\":true,\"i\":\"1.\"}", BAD, INVALID, "c", nullptr, nullptr},
      {"c 5", "{\"c\":5,\"i\":\"1.a\"}", BAD, WE_ERROR_UNKNOWN_COMMAND, "", nullptr, "1.a"},
      {"c 0", "{\"c\":0,\"i\":\"1.a\"}", BAD, WE_ERROR_UNKNOWN_COMMAND, "", nullptr, "1.a"},
      {"c negative", "{\"c\":-1,\"i\":\"1.a\"}", BAD, WE_ERROR_UNKNOWN_COMMAND, "", nullptr, "1.a"},
      {"c 5, i invalid", "{\"c\":5,\"i\":\"1 .a\"}", BAD, WE_ERROR_UNKNOWN_COMMAND, "", nullptr, nullptr},
      {"unknown command before i is checked", "{\"c\":11}", BAD, WE_ERROR_UNKNOWN_COMMAND, "", nullptr,
       nullptr},
      {"c 10.0 is version", "{\"c\":10.0,\"i\":\"1.a\"}", OK, NONE, "", nullptr, "1.a"},
      {"c 1e1 is version", "{\"c\":1e1,\"i\":\"1.a\"}", OK, NONE, "", nullptr, "1.a"},
      {"i missing", "{\"c\":1}", BAD, INVALID, "i", nullptr, nullptr},
      {"i a number", "{\"c\":1,\"i\":1.5}", BAD, INVALID, "i", nullptr, nullptr},
      {"i digits only", "{\"c\":1,\"i\":\"7\"}", BAD, INVALID, "i", nullptr, nullptr},
      {"i with a space in the tag", "{\"c\":1,\"i\":\"7.a b\"}", BAD, INVALID, "i", nullptr, nullptr},
      {"i 7.x", "{\"c\":1,\"i\":\"7.x\"}", OK, NONE, "", nullptr, "7.x"},
      {"i 12.abc-def", "{\"c\":10,\"i\":\"12.abc-def\"}", OK, NONE, "", nullptr, "12.abc-def"},
      {"i with escaped text", "{\"c\":10,\"i\":\"12.\\u00e9\\\"/\"}", OK, NONE, "", nullptr,
       "12.\xc3\xa9\"/"},
  };
  for (const Case& c : cases) check(c);

  Validated transceive_as_float(transceive().replace(5, 1, "4.0"));
  EXPECT_EQ(transceive_as_float.in.status, OK);
  EXPECT_TRUE(transceive_as_float.in.hasCommand);
  EXPECT_EQ(transceive_as_float.in.command, WE_COMMAND_TRANSCEIVE);
}

TEST(ValidateInbound, CommandIsKnownEvenWhenLaterChecksFail) {
  Validated later_failure("{\"c\":2,\"i\":\"1.a\"}");
  EXPECT_EQ(later_failure.in.status, BAD);
  EXPECT_TRUE(later_failure.in.hasCommand);
  EXPECT_EQ(later_failure.in.command, WE_COMMAND_CONNECT);

  Validated bad_id("{\"c\":2,\"i\":\"1\"}");
  EXPECT_FALSE(bad_id.in.hasCommand);
  Validated unknown("{\"c\":6,\"i\":\"1.a\"}");
  EXPECT_FALSE(unknown.in.hasCommand);
}

TEST(ValidateInbound, MemberRules) {
  const char* unknown = WE_INBOUND_REASON_UNKNOWN_KEY;
  const Case cases[] = {
      {"r negative", "{\"c\":1,\"i\":\"1.a\",\"r\":-1}", BAD, INVALID, "r", nullptr, "1.a"},
      {"r fractional", "{\"c\":1,\"i\":\"1.a\",\"r\":0.5}", BAD, INVALID, "r", nullptr, "1.a"},
      {"r a string", "{\"c\":1,\"i\":\"1.a\",\"r\":\"0\"}", BAD, INVALID, "r", nullptr, "1.a"},
      {"r beyond exact doubles", "{\"c\":1,\"i\":\"1.a\",\"r\":1e300}", BAD, INVALID, "r", nullptr, "1.a"},
      {"r 2.0", "{\"c\":3,\"i\":\"1.a\",\"r\":2.0}", OK, NONE, "", nullptr, "1.a"},
      {"readerId 7 chars", "{\"c\":3,\"i\":\"1.a\",\"readerId\":\"abcdefg\"}", BAD, INVALID, "readerId",
       nullptr, "1.a"},
      {"readerId 65 chars", "{\"c\":3,\"i\":\"1.a\",\"readerId\":\"" + std::string(65, 'A') + "\"}", BAD,
       INVALID, "readerId", nullptr, "1.a"},
      {"readerId 64 chars", "{\"c\":3,\"i\":\"1.a\",\"readerId\":\"" + std::string(64, '_') + "\"}", OK, NONE,
       "", nullptr, "1.a"},
      {"readerId with a dot", "{\"c\":3,\"i\":\"1.a\",\"readerId\":\"abcd.efgh\"}", BAD, INVALID, "readerId",
       nullptr, "1.a"},
      {"readerId with padding", "{\"c\":3,\"i\":\"1.a\",\"readerId\":\"abcdefg=\"}", BAD, INVALID, "readerId",
       nullptr, "1.a"},
      {"readerId a number", "{\"c\":3,\"i\":\"1.a\",\"readerId\":12345678}", BAD, INVALID, "readerId",
       nullptr, "1.a"},
      {"p true", "{\"c\":1,\"i\":\"1.a\",\"p\":true}", BAD, INVALID, "p", nullptr, "1.a"},
      {"p false", "{\"c\":1,\"i\":\"1.a\",\"p\":false}", BAD, INVALID, "p", nullptr, "1.a"},
      {"p array", "{\"c\":1,\"i\":\"1.a\",\"p\":[]}", BAD, INVALID, "p", nullptr, "1.a"},
      {"p fractional", "{\"c\":1,\"i\":\"1.a\",\"p\":1.5}", BAD, INVALID, "p", nullptr, "1.a"},
      {"p object on list readers", "{\"c\":1,\"i\":\"1.a\",\"p\":{\"k\":[1]}}", OK, NONE, "", nullptr, "1.a"},
      {"p null on list readers", "{\"c\":1,\"i\":\"1.a\",\"p\":null}", OK, NONE, "", nullptr, "1.a"},
      {"p integral on version", "{\"c\":10,\"i\":\"1.a\",\"p\":-3}", OK, NONE, "", nullptr, "1.a"},
      {"b fractional", "{\"c\":1,\"i\":\"1.a\",\"b\":1.5}", BAD, INVALID, "b", nullptr, "1.a"},
      {"b a string", "{\"c\":1,\"i\":\"1.a\",\"b\":\"1\"}", BAD, INVALID, "b", nullptr, "1.a"},
      {"a a number", "{\"c\":1,\"i\":\"1.a\",\"a\":1}", BAD, INVALID, "a", nullptr, "1.a"},
      {"a any string on list readers", "{\"c\":1,\"i\":\"1.a\",\"a\":\"x\"}", OK, NONE, "", nullptr, "1.a"},
      {"suppress as text", transceive(",\"suppressExtensionPrompt\":\"true\""), BAD, INVALID,
       "suppressExtensionPrompt", nullptr, "5.t"},
      {"suppress as number", transceive(",\"suppressExtensionPrompt\":1"), BAD, INVALID,
       "suppressExtensionPrompt", nullptr, "5.t"},
      {"signature not an object", "{\"c\":4,\"i\":\"1.a\",\"signature\":\"x\"}", BAD, INVALID, "signature",
       nullptr, "1.a"},
      {"o anything", "{\"c\":1,\"i\":\"1.a\",\"o\":[null,{\"x\":true}]}", OK, NONE, "", nullptr, "1.a"},
      {"unknown key", "{\"c\":1,\"i\":\"1.a\",\"x\":1}", BAD, INVALID, "", unknown, "1.a"},
      {"near miss key", "{\"c\":3,\"i\":\"1.a\",\"readerID\":\"abcdefgh\"}", BAD, INVALID, "", unknown,
       "1.a"},
      {"first failing member decides: unknown first", "{\"c\":1,\"i\":\"1.a\",\"x\":1,\"r\":-1}", BAD,
       INVALID, "", unknown, "1.a"},
      {"first failing member decides: r first", "{\"r\":-1,\"x\":1,\"c\":1,\"i\":\"1.a\"}", BAD, INVALID, "r",
       nullptr, "1.a"},
      {"members are checked before cross-checks", "{\"c\":2,\"i\":\"1.a\",\"b\":true}", BAD, INVALID, "b",
       nullptr, "1.a"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ValidateInbound, CrossChecks) {
  const Case cases[] = {
      {"connect with r and readerId", "{\"c\":2,\"i\":\"1.a\",\"r\":0,\"readerId\":\"abcdefgh\"}", BAD,
       INVALID, "r", nullptr, "1.a"},
      {"connect with neither", "{\"c\":2,\"i\":\"1.a\"}", BAD, INVALID, "r", nullptr, "1.a"},
      {"disconnect with neither", "{\"c\":3,\"i\":\"1.a\",\"p\":\"shared\"}", BAD, INVALID, "r", nullptr,
       "1.a"},
      {"transceive with neither", "{\"c\":4,\"i\":\"1.a\",\"a\":\"" + kEnvelope + "\"}", BAD, INVALID, "r",
       nullptr, "1.a"},
      {"transceive without a", "{\"c\":4,\"i\":\"1.a\",\"r\":0}", BAD, INVALID, "a", nullptr, "1.a"},
      {"transceive with uppercase hex",
       "{\"c\":4,\"i\":\"1.a\",\"r\":0,\"a\":\"A" + kEnvelope.substr(1) + "\"}", BAD, INVALID, "a", nullptr,
       "1.a"},
      {"transceive with 26 Base64 characters",
       "{\"c\":4,\"i\":\"1.a\",\"r\":0,\"a\":\"" + kEnvelope + "AA\"}", BAD, INVALID, "a", nullptr, "1.a"},
      {"transceive envelope with NUL after a valid prefix",
       "{\"c\":4,\"i\":\"1.a\",\"r\":0,\"a\":\"" + kEnvelope + "\\u0000AAA\"}", BAD, INVALID, "a", nullptr,
       "1.a"},
      {"transceive without signature is shaped right",
       "{\"c\":4,\"i\":\"1.a\",\"r\":0,\"a\":\"" + kEnvelope + "\"}", OK, NONE, "", nullptr, "1.a"},
      {"list readers with r", "{\"c\":1,\"i\":\"1.a\",\"r\":3}", OK, NONE, "", nullptr, "1.a"},
      {"list readers with signature", "{\"c\":1,\"i\":\"1.a\",\"signature\":" + kSignature + "}", BAD,
       INVALID, "signature", nullptr, "1.a"},
      {"version with suppress", "{\"c\":10,\"i\":\"1.a\",\"suppressExtensionPrompt\":false}", BAD, INVALID,
       "suppressExtensionPrompt", nullptr, "1.a"},
      {"suppress reported before signature",
       "{\"c\":3,\"i\":\"1.a\",\"r\":0,\"signature\":" + kSignature + ",\"suppressExtensionPrompt\":true}",
       BAD, INVALID, "suppressExtensionPrompt", nullptr, "1.a"},
      {"r reported before a", "{\"c\":4,\"i\":\"1.a\",\"a\":\"bad\"}", BAD, INVALID, "r", nullptr, "1.a"},
      {"connect p Exclusive", "{\"c\":2,\"i\":\"1.a\",\"r\":0,\"p\":\"Exclusive\"}", BAD, INVALID, "p",
       nullptr, "1.a"},
      {"connect p null", "{\"c\":2,\"i\":\"1.a\",\"r\":0,\"p\":null}", BAD, INVALID, "p", nullptr, "1.a"},
      {"connect p number", "{\"c\":2,\"i\":\"1.a\",\"r\":0,\"p\":1}", BAD, INVALID, "p", nullptr, "1.a"},
      {"connect p object", "{\"c\":2,\"i\":\"1.a\",\"r\":0,\"p\":{}}", BAD, INVALID, "p", nullptr, "1.a"},
      {"connect p with NUL", "{\"c\":2,\"i\":\"1.a\",\"r\":0,\"p\":\"shared\\u0000\"}", BAD, INVALID, "p",
       nullptr, "1.a"},
      {"disconnect p anything", "{\"c\":3,\"i\":\"1.a\",\"r\":0,\"p\":\"whatever\"}", OK, NONE, "", nullptr,
       "1.a"},
  };
  for (const Case& c : cases) check(c);
}

TEST(ValidateInbound, ConnectShareMode) {
  struct ShareCase {
    const char* p;  // null: absent
    int32_t mode;
  };
  const ShareCase cases[] = {{nullptr, WE_SHARE_MODE_EXCLUSIVE},
                             {"\"exclusive\"", WE_SHARE_MODE_EXCLUSIVE},
                             {"\"shared\"", WE_SHARE_MODE_SHARED}};
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.p == nullptr ? "absent" : c.p);
    std::string payload = "{\"c\":2,\"i\":\"1.a\",\"r\":1";
    if (c.p != nullptr) payload += std::string(",\"p\":") + c.p;
    Validated v(payload + "}");
    ASSERT_EQ(v.in.status, OK);
    EXPECT_EQ(v.in.shareMode, c.mode);
    EXPECT_EQ(v.in.addressing, WE_ADDRESSING_POSITION);
    EXPECT_EQ(v.in.readerIndex, 1);
  }
  // Only connect gets a share mode.
  Validated disconnect("{\"c\":3,\"i\":\"1.a\",\"r\":0,\"p\":\"shared\"}");
  EXPECT_EQ(disconnect.in.shareMode, WE_SHARE_MODE_NONE);
}

TEST(ValidateInbound, Acknowledgements) {
  const Case cases[] = {
      {"any string", "{\"i\":\"3.9\",\"a\":\"\"}", ACK, NONE, "", nullptr, "3.9"},
      {"order does not matter", "{\"a\":\"ok\",\"i\":\"3.9\"}", ACK, NONE, "", nullptr, "3.9"},
      {"with r", "{\"i\":\"3.9\",\"a\":\"x\",\"r\":0}", BAD, INVALID, "", WE_INBOUND_REASON_UNKNOWN_KEY, "3.9"},
      {"with readerId", "{\"i\":\"3.9\",\"a\":\"x\",\"readerId\":\"abcdefgh\"}", BAD, INVALID, "",
       WE_INBOUND_REASON_UNKNOWN_KEY, "3.9"},
      {"i missing", "{\"a\":\"x\"}", BAD, INVALID, "i", nullptr, nullptr},
      {"i invalid", "{\"i\":\"3.\",\"a\":\"x\"}", BAD, INVALID, "i", nullptr, nullptr},
      {"i checked before a", "{\"i\":3,\"a\":3}", BAD, INVALID, "i", nullptr, nullptr},
      {"a not a string", "{\"i\":\"3.9\",\"a\":{}}", BAD, INVALID, "a", nullptr, "3.9"},
      {"a checked before unknown keys", "{\"i\":\"3.9\",\"a\":null,\"x\":1}", BAD, INVALID, "a", nullptr,
       "3.9"},
  };
  for (const Case& c : cases) check(c);

  Validated v("{\"i\":\"3.9\",\"a\":\"approved \\u00e9\"}");
  ASSERT_EQ(v.in.status, ACK);
  EXPECT_STREQ(v.in.envelope, "approved \xc3\xa9");
  EXPECT_FALSE(v.in.hasCommand);
}

TEST(ValidateInbound, ValidTransceiveOwnsCopiesOfEverything) {
  std::string payload =
      "{\"c\":4,\"i\":\"42.tag\",\"b\":-7,\"o\":{\"n\":[1,2]},\"p\":\"x\",\"readerId\":\"Ab_-0123\","
      "\"suppressExtensionPrompt\":true,\"a\":\"" +
      kEnvelope + "\",\"signature\":" + kSignature + "}";
  we_inbound in;
  we_inbound_init(&in);
  we_validate_inbound(payload.data(), payload.size(), &in);
  // The record must not borrow from the payload.
  std::fill(payload.begin(), payload.end(), 'X');
  payload.clear();
  payload.shrink_to_fit();

  ASSERT_EQ(in.status, OK);
  EXPECT_STREQ(in.correlationId, "42.tag");
  EXPECT_TRUE(in.hasCommand);
  EXPECT_EQ(in.command, WE_COMMAND_TRANSCEIVE);
  EXPECT_EQ(in.addressing, WE_ADDRESSING_ID);
  EXPECT_STREQ(in.readerId, "Ab_-0123");
  EXPECT_STREQ(in.envelope, kEnvelope.c_str());
  EXPECT_TRUE(in.hasBValue);
  EXPECT_EQ(in.bValue, -7);
  EXPECT_EQ(in.shareMode, WE_SHARE_MODE_NONE);
  ASSERT_NE(in.pValue, nullptr);
  EXPECT_EQ(serialize(in.pValue), "\"x\"");
  ASSERT_NE(in.oValue, nullptr);
  EXPECT_EQ(serialize(in.oValue), "{\"n\":[1,2]}");
  EXPECT_TRUE(in.suppressExtensionPrompt);
  ASSERT_NE(in.signature, nullptr);
  JsonValue signature{JSON_OBJECT, in.signature};
  EXPECT_EQ(serialize(&signature), kSignature);
  EXPECT_EQ(in.errorField[0], '\0');
  EXPECT_EQ(in.errorReason, nullptr);

  we_inbound_destroy(&in);
  EXPECT_EQ(in.status, WE_INBOUND_INVALID);
  EXPECT_EQ(in.correlationId, nullptr);
  EXPECT_EQ(in.signature, nullptr);
  EXPECT_EQ(in.pValue, nullptr);
  EXPECT_FALSE(in.hasCommand);
  we_inbound_destroy(&in);  // safe twice
  we_inbound_destroy(nullptr);
}

TEST(ValidateInbound, DefaultsOfAMinimalRequest) {
  Validated v("{\"c\":1,\"i\":\"1.a\",\"suppressExtensionPrompt\":false,\"c2\":0}");
  EXPECT_EQ(v.in.errorCode, INVALID);  // "c2" is unknown
  Validated minimal("{\"c\":1,\"i\":\"1.a\"}");
  ASSERT_EQ(minimal.in.status, OK);
  EXPECT_EQ(minimal.in.addressing, WE_ADDRESSING_NONE);
  EXPECT_EQ(minimal.in.readerId, nullptr);
  EXPECT_EQ(minimal.in.envelope, nullptr);
  EXPECT_FALSE(minimal.in.hasBValue);
  EXPECT_EQ(minimal.in.pValue, nullptr);
  EXPECT_EQ(minimal.in.oValue, nullptr);
  EXPECT_EQ(minimal.in.signature, nullptr);
  EXPECT_FALSE(minimal.in.suppressExtensionPrompt);
  EXPECT_EQ(minimal.in.shareMode, WE_SHARE_MODE_NONE);
}

TEST(ValidateInbound, SignatureObjectRules) {
  struct SigCase {
    const char* name;
    std::string signature;
    bool valid;
  };
  const SigCase cases[] = {
      {"reference", kSignature, true},
      {"members in another order",
       "{\"value\":\"QQ\",\"expiresAt\":5,\"zemoId\":\"" + kUuid + "\",\"cardUuid\":\"" + kUuid +
           "\",\"sessionCounter\":9007199254740991,\"sessionNonce\":\"" + kNonce +
           "\",\"contractVersion\":\"v10\",\"envelopeKeyId\":\"e\",\"signingKeyId\":\"s\",\"algorithm\":"
           "\"RSA-PSS-SHA256\"}",
       true},
      {"eleventh member", kSignature.substr(0, kSignature.size() - 1) + ",\"extra\":1}", false},
      {"nine members", "{" + kSignature.substr(kSignature.find(",\"signingKeyId\"") + 1), false},
      {"one name twice instead of another",
       signature_with("zemoId", "\"" + kUuid + "\"")
           .replace(kSignature.find("\"zemoId\""), 8, "\"cardUuid\""),
       false},
      {"unknown member name", signature_with("", "").replace(1, 11, "\"algorithmX\""), false},
      {"algorithm other", signature_with("algorithm", "\"RSA-PSS-SHA512\""), false},
      {"algorithm lowercase", signature_with("algorithm", "\"rsa-pss-sha256\""), false},
      {"signingKeyId empty", signature_with("signingKeyId", "\"\""), false},
      {"signingKeyId 64", signature_with("signingKeyId", "\"" + std::string(64, '.') + "\""), true},
      {"signingKeyId 65", signature_with("signingKeyId", "\"" + std::string(65, 'k') + "\""), false},
      {"signingKeyId with slash", signature_with("signingKeyId", "\"a/b\""), false},
      {"envelopeKeyId number", signature_with("envelopeKeyId", "1"), false},
      {"contractVersion v", signature_with("contractVersion", "\"v\""), false},
      {"contractVersion V1", signature_with("contractVersion", "\"V1\""), false},
      {"contractVersion v1a", signature_with("contractVersion", "\"v1a\""), false},
      {"sessionNonce 42", signature_with("sessionNonce", "\"" + std::string(42, 'a') + "\""), false},
      {"sessionNonce 44", signature_with("sessionNonce", "\"" + std::string(44, 'a') + "\""), false},
      {"sessionNonce with plus", signature_with("sessionNonce", "\"+" + std::string(42, 'a') + "\""), false},
      {"sessionCounter 0", signature_with("sessionCounter", "0"), false},
      {"sessionCounter 2^53", signature_with("sessionCounter", "9007199254740992"), false},
      {"sessionCounter 1.0", signature_with("sessionCounter", "1.0"), true},
      {"sessionCounter 1.5", signature_with("sessionCounter", "1.5"), false},
      {"sessionCounter text", signature_with("sessionCounter", "\"1\""), false},
      {"cardUuid uppercase", signature_with("cardUuid", "\"0123ABCD-0000-4000-8000-00000000ABCD\""), false},
      {"cardUuid dash moved", signature_with("cardUuid", "\"0123abcd0-000-4000-8000-00000000abcd\""), false},
      {"zemoId short", signature_with("zemoId", "\"0123abcd-0000-4000-8000-00000000abc\""), false},
      {"expiresAt negative", signature_with("expiresAt", "-1"), false},
      {"expiresAt max", signature_with("expiresAt", "9007199254740991"), true},
      {"value empty", signature_with("value", "\"\""), false},
      {"value only padding", signature_with("value", "\"==\""), false},
      {"value three pads", signature_with("value", "\"QQ===\""), false},
      {"value text after pad", signature_with("value", "\"QQ=Q\""), false},
      {"value url alphabet", signature_with("value", "\"Q_Q-\""), false},
      {"value null", signature_with("value", "null"), false},
  };
  for (const SigCase& c : cases) {
    SCOPED_TRACE(c.name);
    Validated v("{\"c\":4,\"i\":\"1.a\",\"r\":0,\"a\":\"" + kEnvelope + "\",\"signature\":" + c.signature +
                "}");
    EXPECT_EQ(v.in.status, c.valid ? OK : BAD);
    if (!c.valid) EXPECT_STREQ(v.in.errorField, "signature");
  }
  EXPECT_FALSE(we::signature_shape_valid(nullptr));
}

struct ShapeCase {
  const char* text;
  bool valid;
};

void check_shape(bool (*fn)(std::string_view), std::initializer_list<ShapeCase> cases) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fn(c.text), c.valid);
  }
}

TEST(ShapeChecks, CorrelationId) {
  check_shape(we::packed_id_valid, {
                                       {"7.x", true},
                                       {"12.abc-def", true},
                                       {"0.0", true},
                                       {"1.\xc3\xa9", true},
                                       {"1..", true},
                                       {"1.a.b", true},
                                       {"7", false},
                                       {"7.", false},
                                       {"", false},
                                       {".a", false},
                                       {"a.1", false},
                                       {"-1.a", false},
                                       {"1a.b", false},
                                       {"7.a b", false},
                                       {"7.a\tb", false},
                                       {"7.\x0b", false},
                                       {"7.a\r", false},
                                       {"7.\xc2\xa0", false},
                                       {"7.\xe1\x9a\x80", false},
                                       {"7.a\xe2\x80\x80", false},
                                       {"7.a\xe2\x80\x8a", false},
                                       {"7.\xe2\x80\x8b", true},  // zero-width space is not in the list
                                       {"7.\xe2\x80\xa8", false},
                                       {"7.\xe2\x80\xa9", false},
                                       {"7.\xe2\x80\xaf", false},
                                       {"7.\xe2\x81\x9f", false},
                                       {"7.\xe3\x80\x80", false},
                                       {"7.\xef\xbb\xbf", false},
                                       {"7.\xc2\xa1", true},
                                   });
  // A NUL would shorten the echoed id.
  EXPECT_FALSE(we::packed_id_valid(std::string_view("7.a\0b", 5)));
}

std::string utf8_of(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Every code point in a tag, alone, first, between others and last: refused exactly when it
// is one of the whitespace characters (or NUL), so no entry is missing from the list and
// nothing else (NEL, U+180E, U+200B, neighbours of the ranges) is refused with them.
TEST(ShapeChecks, CorrelationIdTagRefusesExactlyTheWhitespaceList) {
  auto refused = [](uint32_t cp) {
    return cp == 0 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000 || cp == 0xFEFF;
  };
  // The whole basic plane (where every listed character lives) and a few four-byte ones.
  std::vector<uint32_t> code_points;
  for (uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) code_points.push_back(cp);
  }
  for (uint32_t cp : {0x10000u, 0x1680Du, 0x1F600u, 0x20000u, 0x10FFFFu}) code_points.push_back(cp);
  int mismatches = 0;
  for (uint32_t cp : code_points) {
    const std::string ch = utf8_of(cp);
    const bool expected = !refused(cp);
    for (const std::string& id : {"7." + ch, "7." + ch + "x", "7.x" + ch + "y", "7.x" + ch}) {
      if (we::packed_id_valid(id) != expected && ++mismatches <= 10) {
        ADD_FAILURE() << "U+" << std::hex << cp << " in \"" << id << "\": expected " << expected;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ShapeChecks, ReaderIdKeyIdNonceIdentity) {
  check_shape(we::reader_id_valid, {{"abcdefgh", true},
                                    {"ABC_-789", true},
                                    {"abcdefg", false},
                                    {"abcdefg+", false},
                                    {"abcd efg", false},
                                    {"", false}});
  check_shape(we::key_id_valid,
              {{"a", true}, {"a.b_c-D9", true}, {"", false}, {"a b", false}, {"a:b", false}});
  check_shape(we::nonce_valid, {{"0123456789012345678901234567890123456789_-A", true},
                                {"0123456789012345678901234567890123456789_-", false},
                                {"0123456789012345678901234567890123456789_-=", false}});
  check_shape(we::identity_valid, {{"00000000-0000-0000-0000-000000000000", true},
                                   {"abcdefab-cdef-abcd-efab-cdefabcdefab", true},
                                   {"abcdefab-cdef-abcd-efab-cdefabcdefag", false},
                                   {"abcdefabcdef-abcd-efab-cdefabcdefab-", false},
                                   {"{bcdefab-cdef-abcd-efab-cdefabcdefab", false},
                                   {"abcdefab-cdef-abcd-efab-cdefabcdefab0", false}});
  check_shape(we::signature_value_valid,
              {{"Q", true}, {"QQ==", true}, {"QQQ=", true}, {"a+/9", true}, {"", false}, {"=", false}});
}

TEST(ShapeChecks, Envelope) {
  const std::string hex = "0123456789abcdef01234567";
  const std::string b64 = "QUJDREVGR0hJSktMTU5PUFFS";
  check_shape(we::envelope_valid, {
                                      {kEnvelope.c_str(), true},
                                      {(hex + b64.substr(0, 22) + "==").c_str(), true},
                                      {(hex + b64.substr(0, 23) + "=").c_str(), true},
                                      {(hex + b64.substr(0, 21) + "===").c_str(), false},
                                      {(hex + "====" + b64.substr(0, 20)).c_str(), false},
                                      {(hex + b64.substr(0, 10) + "==" + b64.substr(0, 12)).c_str(), false},
                                      {(hex + b64 + "QUJD").c_str(), true},
                                      {(hex + b64.substr(0, 20)).c_str(), false},  // 44 characters
                                      {(hex + b64 + "QU").c_str(), false},
                                      {(hex + b64.substr(0, 23) + "_").c_str(), false},
                                      {(hex + b64.substr(0, 23) + " ").c_str(), false},
                                      {("0123456789ABCDEF01234567" + b64).c_str(), false},
                                      {("0123456789abcdef0123456g" + b64).c_str(), false},
                                      {(hex.substr(0, 23) + b64 + "Q").c_str(), false},
                                      {"", false},
                                  });
}

TEST(ShapeChecks, CopyTextAndCloneValue) {
  UTF8String text;
  UTF8String_init(&text);
  char* empty = we::copy_text(&text);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  we_free(empty);
  ASSERT_TRUE(UTF8String_pushText(&text, "hello", 0));
  char* copy = we::copy_text(&text);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  EXPECT_NE(copy, text.bytes);
  we_free(copy);
  UTF8String_destroy(&text);

  EXPECT_EQ(we::clone_value(nullptr), nullptr);
  JsonValue number;
  ASSERT_TRUE(JsonValue_initInt64(&number, -12));
  JsonValue* clone = we::clone_value(&number);
  JsonValue_destroy(&number);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(serialize(clone), "-12");
  JsonValue_free(clone);
}

// Under any allocation budget validation ends in a consistent record: the full result, or an
// error with nothing half-done, and no leaks (the sanitizer build checks the rest).
TEST(ValidateInbound, AllocationFailureIsAnInternalError) {
  const std::string payload =
      "{\"c\":4,\"i\":\"42.tag\",\"o\":{\"n\":[1,2]},\"p\":{\"q\":1},\"r\":0,\"a\":\"" + kEnvelope +
      "\",\"signature\":" + kSignature + "}";
  bool complete = false;
  bool saw_internal = false;
  for (int64_t budget = 0; budget < 2000 && !complete; ++budget) {
    SCOPED_TRACE(budget);
    we_inbound in;
    we_inbound_init(&in);
    we_alloc_fail_after_here(budget);
    we_validate_inbound(payload.data(), payload.size(), &in);
    we_alloc_budget_here = -1;
    if (in.status == OK) {
      complete = true;
      EXPECT_STREQ(in.correlationId, "42.tag");
      EXPECT_NE(in.signature, nullptr);
      EXPECT_NE(in.oValue, nullptr);
      EXPECT_NE(in.pValue, nullptr);
    } else {
      ASSERT_EQ(in.status, BAD);
      // Wherever memory runs out, in the parser or after it, the answer is internal_error.
      EXPECT_EQ(in.errorCode, WE_ERROR_INTERNAL_ERROR);
      saw_internal = true;
      EXPECT_EQ(in.errorField[0], '\0');
      EXPECT_EQ(in.errorReason, nullptr);
    }
    we_inbound_destroy(&in);
  }
  we_alloc_budget_here = -1;
  EXPECT_TRUE(complete);
  EXPECT_TRUE(saw_internal);
}


// A large object is searched for repeated keys with a table (or a sorted index) of its own.
// Under every allocation budget, on both search paths, validation ends in an internal error,
// a parse failure or the right duplicate answer, without crashing or leaking.
TEST(ValidateInbound, AllocationFailureInTheLargeObjectDuplicateSearch) {
  std::string payload = "{\"c\":1,\"i\":\"2.b\",\"o\":1";
  for (int k = 0; k < 30; ++k) payload += ",\"k" + std::to_string(k) + "\":" + std::to_string(k);
  payload += ",\"o\":2}";
  for (bool entropy : {true, false}) {
    SCOPED_TRACE(entropy ? "hashed" : "sorted");
    we_os_getentropy_hook = entropy ? nullptr : failing_entropy;
    bool complete = false;
    bool saw_internal = false;
    for (int64_t budget = 0; budget < 2000 && !complete; ++budget) {
      SCOPED_TRACE(budget);
      we_inbound in;
      we_inbound_init(&in);
      we_alloc_fail_after_here(budget);
      we_validate_inbound(payload.data(), payload.size(), &in);
      we_alloc_budget_here = -1;
      ASSERT_EQ(in.status, BAD);
      if (in.errorCode == WE_ERROR_INTERNAL_ERROR) {
        saw_internal = true;
        EXPECT_EQ(in.errorReason, nullptr);
      } else {
        ASSERT_EQ(in.errorCode, INVALID);
        EXPECT_STREQ(in.errorReason, WE_INBOUND_REASON_DUPLICATE_KEY);
        EXPECT_STREQ(in.errorField, "o");
        EXPECT_STREQ(in.correlationId, "2.b");
        complete = true;
      }
      we_inbound_destroy(&in);
    }
    we_alloc_budget_here = -1;
    EXPECT_TRUE(complete);
    EXPECT_TRUE(saw_internal);
  }
  we_os_getentropy_hook = nullptr;
}

}  // namespace
