// Fuzz target: bundle execution against a card that answers whatever the input says.
//
// Input: byte 0 picks one of the bundles below (alternatives, v1 descriptions, v2 plans,
// splits, fingerprint commands); a value past the table means the bundle's text follows
// (two length bytes, big-endian, then the text). Byte 1 sets the hooks: bit 0 installs
// them, bits 1-3 pick what the fingerprint hook answers (kHookAnswers); bits 4-7 (k), when
// not 0, run the execution again with only (k - 1)k / 2 heap allocations served (0, 1, 3,
// 6, ... 105). The rest is the card's answers, in the encoding of fuzz/card_double.h.
//
// Properties: no crash, leak or hang; every exchange chain is bounded (card_double.h); the
// outcome is a defined code with readable texts; a failure leaves the result empty; a
// success names a command of the bundle (a parse only after 90 00, a raw answer or a PC/SC
// code only for the last command) and its result text, like the error reply of a failure,
// is valid JSON. Memory running out changes the end only into internal_error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bundle/apdu_bundle.h"
#include "card_double.h"
#include "platform/alloc.h"
#include "protocol/reply.h"
#include "commands/bundle_exec.h"
#include "connections/session_table.h"
#include "text/json.h"
#include "text/utf8_string.h"

namespace {

using card_double::card;
using card_double::kBase;
using card_double::kCaller;
using card_double::kReader;

constexpr const char* kBundles[] = {
    // One v1 description by position.
    R"JSON([{"Name":"select","Apdu":"00A4040007A0000000041010","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"fci","FP":"0"}]}}])JSON",
    // Three alternatives, the last with a v2 plan.
    R"JSON([{"Name":"a","Apdu":"00A4040001A1","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0","FL":"2"}]}},{"Name":"b","Apdu":"00A4040001A2","RequireFingerPrint":0,"ResponseType":"string","ResponseDesc":{"ResponseRules":[{"FN":"s","FP":"0"}]}},{"Name":"c","Apdu":"00CA9F1700","RequireFingerPrint":0,"ResponseType":"hex","responsePlan":{"version":2,"root":{"rules":[{"FN":"tries","FS":"9F 17 01","FL":"1","ResponseType":"bytes"}]}}}])JSON",
    // Records split by marker: v1 and the v2 plan of the same.
    R"JSON([{"Name":"c","Apdu":"00B2010C00","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"Split":"70","SplitLengthPos":1,"ResponseRules":[{"FN":"pan","FS":"5A 08","FL":"8"},{"FN":"expiry","FS":"5F 24 03","FL":"3"},{"FN":"holder","FS":"5F 20 07","FL":"7","ResponseType":"string"}]}}])JSON",
    R"JSON([{"Name":"c","Apdu":"00B2010C00","RequireFingerPrint":0,"ResponseType":"hex","responsePlan":{"version":2,"root":{"split":{"marker":"70","lengthPos":1,"maxRecords":16},"children":[{"rules":[{"FN":"pan","FS":"5A 08","FL":"8"},{"FN":"expiry","FS":"5F 24 03","FL":"3"},{"FN":"holder","FS":"5F 20 07","FL":"7","ResponseType":"string"}]}]}}}])JSON",
    // Nested lengths and a field read from another field's value.
    R"JSON([{"Name":"c","Apdu":"00A4040007A0000000041010","RequireFingerPrint":0,"ResponseType":"string","ResponseDesc":{"ResponseRules":[{"FN":"aid","FS":"84 07","FL":{"FP":"3","FL":"1"},"ResponseType":"hex"},{"FN":"label","FS":"50 0A","FL":"10"},{"FN":"priority","FS":"87 01","FL":"1","ResponseType":"bytes"},{"FN":"language","FS":"5F 2D 02","FL":"2"},{"FN":"fciLength","FP":"1","FL":"1","ResponseType":"bytes"}]}}])JSON",
    // Every response type and value maps.
    R"JSON([{"Name":"c","Apdu":"80CA000000","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"IsBigEndian":true,"ResponseRules":[{"FN":"pinTries","FS":"9F 17 01","FL":"1","ResponseType":"bytes"},{"FN":"version","FS":"C1 02","FL":"2","ResponseType":"small_int"},{"FN":"state","FS":"C2 01","FL":"1","FV":{"01":"personalised","07":"blocked"}},{"FN":"serial","FS":"C3 04","FL":"4","ResponseType":"dec"},{"FN":"locked","FS":"DF 01 01","FL":"1","ResponseType":"bool"},{"FN":"pinTriesText","FS":"9F 17 01","FL":"1","ResponseType":"bytes","FV":{"3":"three"}}]}}])JSON",
    // Repeated fields (FM) and little-endian numbers.
    R"JSON([{"Name":"c","Apdu":"80CA9F3600","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"IsBigEndian":0,"ResponseRules":[{"FN":"atc","FS":"9F 36 02","FL":"2","FM":"true","ResponseType":"small_int"}]}}])JSON",
    // Alternatives mixing v1 and v2, sub-fields, conversions and a v1 split.
    R"JSON([{"Name":"a","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"a","FP":"0","FL":"1"}]}},{"Name":"b","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":"hex","responsePlan":{"version":2,"root":{"split":{"marker":"6F","maxRecords":4},"children":[{"rules":[{"FN":"a","FP":"0","SB":{"1":{"FN":"b","FP":"1","FL":"1"}}}]},{"split":{"marker":"84","maxRecords":2,"lengthPos":1},"children":[{"rules":[{"FS":"84","FL":"2"}]}]}]}}},{"Name":"x","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":"string","ResponseDesc":{"ResponseRules":[{"FN":"x","FS":"9F 36","FL":"2","FM":"true","FC":"Hex|Left:2","FV":{"01":"one"},"FD":{"1":{"FN":"len","FP":"0","FL":"1"}}}],"Split":"70","SplitLengthPos":1}}])JSON",
    // Fingerprint commands with short timeouts between plain ones.
    R"JSON([{"Name":"v","Apdu":"0020008008241234FFFFFFFFFF","RequireFingerPrint":1,"ResponseType":"hex","Timeout":2000,"ResponseDesc":{"ResponseRules":[{"FN":"ok","FP":"0"}]}},{"Name":"r","Apdu":"00B0000000","RequireFingerPrint":0,"ResponseType":"hex","Timeout":1,"ResponseDesc":{"ResponseRules":[{"FN":"r","FP":"0"}]}},{"Name":"w","Apdu":"00D6000002AABB","RequireFingerPrint":1,"ResponseType":"hex","ResponseDesc":{"ResponseRules":[{"FN":"w","FP":"0","FL":"2"}]}}])JSON",
    // An extended-length command with padding rules.
    R"JSON([{"Name":"e","Apdu":"00B000000000FF","RequireFingerPrint":0,"ResponseType":"hex","ResponseDesc":{"LeftPadding":"00","RightPadding":"FF","ResponseRules":[{"FN":"d","FP":"0","FL":"4"},{"FN":"t","FP":"4"}]}}])JSON",
};
constexpr size_t kBundleCount = sizeof kBundles / sizeof kBundles[0];

// What the fingerprint hook answers: send, refusals with real codes, and values that are
// no code at all.
constexpr int32_t kHookAnswers[8] = {0, 0, WE_ERROR_TIMEOUT, WE_ERROR_NO_CARD, WE_ERROR_INTERNAL_ERROR, -1,
                                     WE_ERROR_NONE, 9999};
struct Hooks {
  int32_t answer;
  size_t before;
  size_t after;
};

int32_t before_apdu(void* context, size_t, const we_apdu_command* command, uint64_t) {
  auto* h = static_cast<Hooks*>(context);
  if (!command->requireFingerPrint) std::abort();
  ++h->before;
  return h->answer;
}

void after_exchange(void* context, size_t, const unsigned char*, size_t, const unsigned char* response,
                    size_t length) {
  auto* h = static_cast<Hooks*>(context);
  ++h->after;
  if (length != 0 && (response[0] | response[length - 1]) == 0x100) std::abort();  // reads the whole response
}

void check_text(const char* text) {
  if (text != nullptr && std::strlen(text) > 64) std::abort();  // static words; ASan checks the read
}

bool valid_json_object(const UTF8String& text, JsonValue** out) {
  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text.bytes, text.length);
  return JsonValue_parse(out, true, &stream) && (*out)->type == JSON_OBJECT;
}

void check_success(const we_apdu_bundle& bundle, const we_transceive_result& result) {
  if (result.index >= bundle.count) std::abort();
  const bool last = result.index + 1 == bundle.count;
  switch (result.kind) {
    case WE_RESULT_PARSED:
      if (!card.lastWasSuccess || card.lastFailed || result.raw != nullptr) std::abort();
      break;
    case WE_RESULT_RAW:
      if (!last || result.parsed != nullptr || result.raw == nullptr || result.rawLength < 2 ||
          (result.raw[result.rawLength - 2] == 0x90 && result.raw[result.rawLength - 1] == 0x00)) {
        std::abort();
      }
      break;
    case WE_RESULT_PCSC:
      if (!last || result.pcscCode == 0 || result.parsed != nullptr || result.raw != nullptr) std::abort();
      break;
    default:
      std::abort();
  }
  UTF8String text;
  UTF8String_init(&text);
  if (!we_transceive_result_to_text(&result, &text)) std::abort();
  JsonValue* parsed = nullptr;
  if (!valid_json_object(text, &parsed)) std::abort();
  JsonValue index;
  int64_t number = -1;
  if (!JsonObject_getValue(static_cast<const JsonObject*>(parsed->data), &index, WE_RESULT_KEY_INDEX) ||
      !JsonValue_toInt64(&index, &number) || number != static_cast<int64_t>(result.index)) {
    std::abort();
  }
  JsonValue_wipe(parsed);
  we_free(parsed);
  UTF8String_destroy(&text);
}

void check_failure(const we_outcome& outcome, const we_transceive_result& result) {
  if (result.parsed != nullptr || result.raw != nullptr || result.index != 0 || result.rawLength != 0) std::abort();
  JsonObject* reply = we_reply_error("1", outcome.code, &outcome.detail);
  if (reply == nullptr) return;
  UTF8String text;
  UTF8String_init(&text);
  if (!we_reply_serialize(reply, &text)) std::abort();
  JsonValue* parsed = nullptr;
  if (!valid_json_object(text, &parsed)) std::abort();
  JsonValue_free(parsed);
  UTF8String_destroy(&text);
  we_reply_destroy(reply);
}

bool same_text(const char* a, const char* b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// How one execution ended: the code, the reason and the result text of a success.
struct Run {
  we_error_code code;
  const char* reason;
  std::string text;
};

// One execution on a fresh card (the same answers each time); allocations limited to
// `served` when that is not negative.
Run run_once(const we_apdu_bundle& bundle, const Hooks& answers, bool withHooks, const uint8_t* cardData,
             size_t cardSize, int64_t served) {
  Hooks hooks = answers;
  const we_exec_hooks callbacks{&hooks, before_apdu, after_exchange};
  card_double::ensure_connected();
  card_double::start(cardData, cardSize);

  we_outcome outcome{};
  we_session_binding session{};
  we_session_bind(&outcome, card_double::table, kCaller, &kReader, &session);
  if (outcome.code != WE_ERROR_NONE) std::abort();
  we_transceive_result result{};
  result.index = 99;  // cleared by the call
  if (served >= 0) we_alloc_fail_after_here(served);
  we_execute_bundle(&outcome, card_double::table, &card_double::adapter, &session, &bundle, kBase,
                    withHooks ? &callbacks : nullptr, &result);
  we_alloc_fail_after_here(-1);
  if (outcome.code < 0 || outcome.code > WE_ERROR_NONE) std::abort();
  check_text(outcome.detail.operation);
  check_text(outcome.detail.field);
  check_text(outcome.detail.reason);
  // Alternatives are tried one transmit each, never more than the bundle has.
  if (card.transmits > bundle.count) std::abort();
  Run run{outcome.code, outcome.detail.reason, {}};
  if (outcome.code == WE_ERROR_NONE) {
    check_success(bundle, result);
    UTF8String text;
    UTF8String_init(&text);
    if (!we_transceive_result_to_text(&result, &text)) std::abort();
    run.text.assign(text.bytes, text.length);
    UTF8String_destroy(&text);
  } else {
    check_failure(outcome, result);
  }
  // WE_FUZZ_DEBUG=1 shows each outcome (for writing seeds).
  static const bool debug = std::getenv("WE_FUZZ_DEBUG") != nullptr;
  if (debug) {
    const char* name = we_error_code_name(outcome.code);
    std::fprintf(stderr, "outcome: %s field=%s reason=%s transmits=%zu %.300s\n", name != nullptr ? name : "success",
                 outcome.detail.field != nullptr ? outcome.detail.field : "-",
                 outcome.detail.reason != nullptr ? outcome.detail.reason : "-", card.transmits, run.text.c_str());
  }
  we_transceive_result_destroy(&result);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  size_t pos = 2;
  const char* text = nullptr;
  size_t textLength = 0;
  if (data[0] < kBundleCount) {
    text = kBundles[data[0]];
    textLength = std::strlen(text);
  } else {
    if (size < 4) return 0;
    textLength = static_cast<size_t>(data[2]) << 8 | data[3];
    pos = 4;
    if (textLength > size - pos) textLength = size - pos;
    text = reinterpret_cast<const char*>(data + pos);
    pos += textLength;
  }

  JsonByteStream stream;
  JsonByteStream_loadFromBuffer(&stream, text, textLength);
  JsonValue* document = nullptr;
  if (!JsonValue_parse(&document, true, &stream)) return 0;
  we_apdu_bundle bundle{};
  if (document->type == JSON_ARRAY) {
    we_apdu_error error{};
    we_apdu_bundle_from_json(&error, static_cast<const JsonArray*>(document->data), &bundle);
  }
  JsonValue_free(document);
  if (bundle.count == 0) {
    we_apdu_bundle_destroy(&bundle);
    if (data[0] < kBundleCount) std::abort();  // the fixed bundles all parse
    return 0;
  }

  const Hooks answers{kHookAnswers[(data[1] >> 1) & 7], 0, 0};
  const Run full = run_once(bundle, answers, (data[1] & 1) != 0, data + pos, size - pos, -1);
  // The same execution with memory running out ends the same way or with internal_error.
  const int starve = data[1] >> 4;
  if (starve != 0) {
    const Run starved =
        run_once(bundle, answers, (data[1] & 1) != 0, data + pos, size - pos, (starve - 1) * starve / 2);
    if (starved.code != WE_ERROR_INTERNAL_ERROR &&
        (starved.code != full.code || !same_text(starved.reason, full.reason) || starved.text != full.text)) {
      std::abort();
    }
  }
  we_apdu_bundle_destroy(&bundle);
  return 0;
}
