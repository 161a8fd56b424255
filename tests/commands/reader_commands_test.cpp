// list_readers, connect and disconnect over the PC/SC adapter double, a real session table
// and caller orders, and an in-memory key store: exact replies, what reaches PC/SC, the
// security session begun on connect, and every refusal.
#include "commands/reader_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "auth/security_session.h"
#include "watcher/watcher.h"
#include "platform/alloc.h"
#include "platform/os.h"
#include "protocol/inbound.h"
#include "connections/reader_addressing.h"
#include "connections/session_table.h"
#include "support/fake_pcsc_adapter.h"
#include "support/memory_key_store.h"
#include "support/test_keys.h"

namespace {

using we::test::Bytes;
using we::test::FakePcscAdapter;
using we::test::MemoryKeyStore;
using we::test::PcscOp;
using we::test::RecordBuilder;

// The ATR the fake reports for R0; listing shows it for R0 and an empty ATR for R1, which has no
// card. nonce_of uses it by default.
constexpr const char* kAtrHex = "3B8F8001";

// Detail is spliced in as raw JSON, so callers pass it with its braces and keys in the exact order
// the serializer writes them, since replies are compared as whole strings.
std::string pcsc_error(const std::string& id, const std::string& detail) {
  return R"({"i":")" + id +
         R"(","error":{"code":"pcsc_error","message":"PC/SC operation failed.","detail":)" + detail + "}}";
}
// An empty detail leaves the key out entirely. For example, error("3.a", "sharing_violation",
// "Reader is in use.") gives {"i":"3.a","error":{"code":"sharing_violation","message":"Reader is
// in use."}}.
std::string error(const std::string& id, const std::string& code, const std::string& message,
                  const std::string& detail = "") {
  return R"({"i":")" + id + R"(","error":{"code":")" + code + R"(","message":")" + message + "\"" +
         (detail.empty() ? "" : ",\"detail\":" + detail) + "}}";
}

class ReaderCommands : public testing::Test {
 protected:
  // The order matters: the table must initialise before the binding points at it. The binding
  // wires the fake adapter, the real session table, the watcher, the caller orders and the key
  // store's table into the dispatch context the handlers read.
  void SetUp() override {
    ASSERT_EQ(we_session_table_init(&sessions_), 0);
    we_caller_orders_init(&orders_);
    // The watcher is never run here; it is zeroed and only marked available, so the commands see a
    // live PC/SC service until a test clears the flag.
    std::memset(static_cast<void*>(&watcher_), 0, sizeof watcher_);
    watcher_.available.store(1);
    we_dispatch_context_init(&dispatch_);
    dispatch_.pcscBinding =
        we_pcsc_binding{fake_.table(), &sessions_, &watcher_, &orders_, keys_.table(), nullptr};
    // R0 has a card and R1 has none; in this listing order R0 is position 0 and R1 is position 1.
    fake_.set_readers({{"R0", true}, {"R1", false, {}}});
  }
  void TearDown() override {
    // Open sessions are closed through the fake adapter before the orders and table are destroyed,
    // so every fake connection is released.
    we_session_close_all(&sessions_, fake_.table());
    we_caller_orders_destroy(&orders_);
    we_session_table_destroy(&sessions_);
  }

  // Validates the request text and runs the handler; the reply's compact JSON, or "null".
  // With a budget, the handler's allocations after that many fail.
  std::string run(we_handler_fn handler, const std::string& json, int32_t share_override = -1,
                  int64_t budget = -1) {
    we_inbound inbound;
    we_inbound_init(&inbound);
    we_validate_inbound(json.data(), json.size(), &inbound);
    // A request that fails validation would hand the handler an inbound with no request in it, so
    // the test reports the offending JSON.
    EXPECT_EQ(inbound.status, WE_INBOUND_REQUEST) << json;
    // The override replaces the parsed share mode after validation, which reaches values no "p"
    // option can produce, such as WE_SHARE_MODE_NONE.
    if (share_override >= 0) inbound.shareMode = share_override;
    // The budget starts only after validation and is cleared right after the handler returns. Only
    // the handler's own allocations fail; serializing and destroying the reply run with normal
    // allocation.
    if (budget >= 0) we_alloc_fail_after_here(budget);
    we_handler_result result = handler(&dispatch_, &inbound);
    we_alloc_fail_after_here(-1);
    we_inbound_destroy(&inbound);
    // These three commands answer synchronously; a deferred reply would leave nothing to compare.
    EXPECT_FALSE(result.replyLater);
    // No reply at all is what a handler gives when even an error reply cannot be built.
    if (result.reply == nullptr) return "null";
    UTF8String text;
    UTF8String_init(&text);
    // "?" marks a reply that could not be serialized; it never equals any expected string.
    std::string out = we_reply_serialize(result.reply, &text) ? std::string(text.bytes, text.length) : "?";
    UTF8String_destroy(&text);
    we_reply_destroy(result.reply);
    return out;
  }
  std::string list(const std::string& id) {
    // The number before the dot in the id is the caller: connect("2.a") shows up at the fake with
    // owner 2.
    return run(we_command_list_readers, R"({"c":1,"i":")" + id + R"("})");
  }
  std::string connect(const std::string& id, const std::string& address = R"("r":0)",
                      const std::string& more = "") {
    // The default address is position 0 in the caller's published order. `more` is appended after
    // the address and must carry its own leading comma.
    return run(we_command_connect, R"({"c":2,"i":")" + id + "\"," + address + more + "}");
  }
  std::string disconnect(const std::string& id, const std::string& address = R"("r":0)") {
    return run(we_command_disconnect, R"({"c":3,"i":")" + id + "\"," + address + "}");
  }
  // The reader's id in the text form that listings publish as "readerId" and that connect accepts
  // back.
  std::string id_text(const std::string& reader) {
    we_reader_id id{};
    EXPECT_TRUE(fake_.id_of(reader, &id)) << reader;
    char text[WE_READER_ID_TEXT_LENGTH + 1];
    we_reader_id_encode(&id, text);
    return text;
  }
  we_reader_id id_of(const std::string& reader) {
    we_reader_id id{};
    EXPECT_TRUE(fake_.id_of(reader, &id)) << reader;
    return id;
  }
  // The nonce of a successful connect reply for this id and ATR, or "".
  static std::string nonce_of(const std::string& reply, const std::string& id,
                              const std::string& atr = kAtrHex) {
    // Dots in the id are escaped so they match literally. The nonce must be exactly 43 unpadded
    // base64url characters, the length 32 bytes encode to, and the counter must be 1. Any other
    // key order or extra field gives "", which is why tests assert the result is non-empty.
    std::smatch m;
    std::regex shape("\\{\"i\":\"" + std::regex_replace(id, std::regex("\\."), "\\.") + "\",\"d\":\"" + atr +
                     "\",\"sessionNonce\":\"([A-Za-z0-9_-]{43})\",\"nextSessionCounter\":1\\}");
    return std::regex_match(reply, m, shape) ? m[1].str() : "";
  }

  FakePcscAdapter fake_;
  // Records put here are what connect finds when it looks for a bootstrap to run on the card.
  MemoryKeyStore keys_;
  we_session_table sessions_{};
  we_caller_orders orders_{};
  we_watcher watcher_;
  we_dispatch_context dispatch_{};
};

TEST_F(ReaderCommands, WithoutAnAdapterOrTableTheCommandsAnswerUnbound) {
  // The first pass removes the adapter. The second restores it and removes the session table, so
  // each gap is checked alone.
  for (int missing = 0; missing < 2; ++missing) {
    SCOPED_TRACE(missing == 0 ? "no adapter" : "no session table");
    if (missing == 0) dispatch_.pcscBinding.adapter = nullptr;
    if (missing == 1) {
      dispatch_.pcscBinding.adapter = fake_.table();
      dispatch_.pcscBinding.sessions = nullptr;
    }
    EXPECT_EQ(
        list("1.a"),
        pcsc_error("1.a", R"({"operation":"list_readers","reason":"adapter_unbound","retryable":false})"));
    EXPECT_EQ(connect("1.b"),
              pcsc_error("1.b", R"({"operation":"connect","reason":"adapter_unbound","retryable":false})"));
    EXPECT_EQ(
        disconnect("1.c"),
        pcsc_error("1.c", R"({"operation":"disconnect","reason":"adapter_unbound","retryable":false})"));
  }
  // An unbound command never gets as far as listing readers.
  EXPECT_EQ(fake_.calls(PcscOp::List), 0);
}

TEST_F(ReaderCommands, WhileTheServiceIsLostNothingTouchesPcsc) {
  // Service lost: every command answers retryable, with no reason field, and none reaches the
  // fake.
  watcher_.available.store(0);
  EXPECT_EQ(list("1.a"), pcsc_error("1.a", R"({"operation":"list_readers","retryable":true})"));
  EXPECT_EQ(connect("1.b"), pcsc_error("1.b", R"({"operation":"connect","retryable":true})"));
  EXPECT_EQ(disconnect("1.c"), pcsc_error("1.c", R"({"operation":"disconnect","retryable":true})"));
  for (PcscOp op : {PcscOp::List, PcscOp::Connect, PcscOp::Disconnect}) EXPECT_EQ(fake_.calls(op), 0);
  // No watcher bound: nothing to ask.
  dispatch_.pcscBinding.watcher = nullptr;
  // Without a watcher there is no availability to check, so listing goes ahead even though the
  // flag is still 0.
  EXPECT_EQ(list("1.d").rfind(R"({"i":"1.d","d":[)", 0), 0u);
}

TEST_F(ReaderCommands, ListReadersNamesAtrsAndIdsInListingOrder) {
  // Readers appear in the adapter's listing order, each with its ATR and encoded id.
  std::string reply = list("5.a");
  EXPECT_EQ(reply, R"({"i":"5.a","d":[{"n":"R0","a":"3B8F8001","readerId":")" + id_text("R0") +
                       R"("},{"n":"R1","a":"","readerId":")" + id_text("R1") + R"("}]})");
  // Published for caller 5: its "r" 1 is R1 even after the listing order changes.
  fake_.set_readers({{"R9", true}, {"R1", false}});
  we_reader_id id{};
  we_reader_id r1 = id_of("R1");
  // Resolving caller 5's position 1 without a readerId still yields R1's id.
  ASSERT_EQ(we_caller_orders_resolve(&orders_, 5, 1, nullptr, &id), 0);
  EXPECT_TRUE(we_reader_id_equal(&id, &r1));

  fake_.set_readers({});
  // An empty listing is an empty array, not an error.
  EXPECT_EQ(list("5.b"), R"({"i":"5.b","d":[]})");
}

TEST_F(ReaderCommands, ListReadersForACallerIdBeyond32BitsPublishesNothing) {
  // 4294967296 is 2^32 and does not fit a 32-bit caller, so the listing is still returned but no
  // order slot is taken.
  EXPECT_EQ(list("4294967296.a").rfind(R"({"i":"4294967296.a","d":[{"n":"R0")", 0), 0u);
  for (const we_caller_order& slot : orders_.slots) EXPECT_EQ(slot.inUse, 0);
  // 4294967295, the largest 32-bit value, publishes exactly one order slot for that caller.
  EXPECT_EQ(list("4294967295.a").rfind(R"({"i":"4294967295.a","d":[)", 0), 0u);
  int used = 0;
  for (const we_caller_order& slot : orders_.slots) used += slot.inUse != 0 && slot.caller == 4294967295u;
  EXPECT_EQ(used, 1);
}

TEST_F(ReaderCommands, AFailedListingIsTheMappedPcscError) {
  // The injected failure applies to the next listing only, and the adapter's raw code is passed
  // through as pcscCode.
  fake_.fail_next(PcscOp::List, we::test::kScardNoService);
  EXPECT_EQ(list("1.a"),
            pcsc_error("1.a", R"({"operation":"list_readers","retryable":true,"pcscCode":2148532253})"));
  fake_.fail_next(PcscOp::List, we::test::kScardInternalError);
  // Connect lists readers before it resolves the address, so a failing listing surfaces with
  // operation "list_readers" rather than "connect".
  EXPECT_EQ(connect("1.b"),
            pcsc_error("1.b", R"({"operation":"list_readers","retryable":true,"pcscCode":2148532225})"));
}

TEST_F(ReaderCommands, ConnectRepliesWithTheSessionAndConnectsOnce) {
  (void)list("2.l");
  std::string first = nonce_of(connect("2.a"), "2.a");
  ASSERT_FALSE(first.empty());
  // Addressing the same reader by readerId reaches the same connection.
  std::string again = nonce_of(connect("2.b", R"("readerId":")" + id_text("R0") + "\""), "2.b");
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, first) << "the security session is begun afresh";
  ASSERT_EQ(fake_.connects().size(), 1u) << "the second connect reuses the connection";
  EXPECT_EQ(fake_.connects()[0].owner, 2u);
  EXPECT_EQ(fake_.open_connections(), 1u);
  // Another caller asking for the held reader is refused before any PC/SC connect.
  EXPECT_EQ(connect("3.a"), error("3.a", "sharing_violation", "Reader is in use."));
  EXPECT_EQ(fake_.connects().size(), 1u);
}

TEST_F(ReaderCommands, ConnectTellsTheAdapterTheShareModeAndADeadline) {
  struct Case {
    const char* name;
    std::string more;
    int32_t shareOverride;
    int32_t mode;
  };
  // The mode passed to the adapter for each case: "shared" maps to WE_SHARE_SHARED, while
  // "exclusive" and a missing option both reach the adapter as 0. An inbound whose share mode was
  // forced to WE_SHARE_MODE_NONE reaches it as WE_SHARE_UNKNOWN.
  const Case cases[] = {
      {"shared", R"(,"p":"shared")", -1, WE_SHARE_SHARED},
      {"exclusive", R"(,"p":"exclusive")", -1, 0},
      {"no option", "", -1, 0},
      {"no known option", "", WE_SHARE_MODE_NONE, WE_SHARE_UNKNOWN},
  };
  // Each case uses a fresh caller, 10 to 13, and disconnects at the end, so no case is refused
  // because the previous caller still holds R0.
  uint32_t caller = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::to_string(caller) + ".x";
    uint64_t before = we_os_monotonic_ms();
    std::string reply =
        run(we_command_connect, R"({"c":2,"i":")" + id + R"(","r":0)" + c.more + "}", c.shareOverride);
    EXPECT_FALSE(nonce_of(reply, id).empty()) << reply;
    ASSERT_FALSE(fake_.connects().empty());
    const FakePcscAdapter::ConnectCall call = fake_.connects().back();
    EXPECT_EQ(call.owner, caller);
    EXPECT_EQ(call.shareMode, c.mode);
    // The deadline is taken at connect time, so it must lie between the clock before the request
    // plus WE_CONNECT_TIMEOUT_MS and the clock after it plus the same.
    EXPECT_GE(call.deadline, before + WE_CONNECT_TIMEOUT_MS);
    EXPECT_LE(call.deadline, we_os_monotonic_ms() + WE_CONNECT_TIMEOUT_MS);
    EXPECT_EQ(disconnect(id), R"({"i":")" + id + "\"}");
    ++caller;
  }
}

TEST_F(ReaderCommands, ConnectToAReaderWithoutACardTouchesNothing) {
  // The missing card is noticed from the listing, so no PC/SC connect is tried.
  EXPECT_EQ(connect("2.a", R"("r":1)"), error("2.a", "no_card", "No card is present."));
  EXPECT_TRUE(fake_.connects().empty());
  we_reader_id r1 = id_of("R1");
  // -1 means no session record exists at all, as opposed to 0 for one that is not poisoned.
  EXPECT_EQ(we_session_is_poisoned(&sessions_, 2, &r1), -1) << "no session record";
}

TEST_F(ReaderCommands, ACallerIdBeyond32BitsIsTheRequestsFault) {
  const std::string invalid = R"({"field":"i"})";
  // A caller id over 32 bits is rejected as a bad "i" before any listing is done.
  EXPECT_EQ(connect("4294967296.a"), error("4294967296.a", "invalid_request", "Invalid request.", invalid));
  EXPECT_EQ(disconnect("99999999999.b"),
            error("99999999999.b", "invalid_request", "Invalid request.", invalid));
  EXPECT_EQ(fake_.calls(PcscOp::List), 0);
  // The largest 32-bit caller id is accepted and gets a full session.
  EXPECT_FALSE(nonce_of(connect("4294967295.c"), "4294967295.c").empty()) << "the largest caller id";
}

TEST_F(ReaderCommands, AddressingErrorsComeFromResolution) {
  (void)list("2.l");
  struct Case {
    const char* name;
    std::string address;
    std::string detail;
    const char* code;
    const char* message;
  };
  // Text that does not parse as an id is invalid_request. A well-formed id that names no listed
  // reader, or a position past the caller's two published readers, is reader_not_found. Disconnect
  // must give the same answers.
  const Case cases[] = {
      {"readerId that is no id", R"("readerId":"abcdefghij")", R"({"field":"readerId"})", "invalid_request",
       "Invalid request."},
      {"readerId of no reader", R"("readerId":"AAAAAAAAAAAAAAAAAAAAAA")", R"({"field":"readerId"})",
       "reader_not_found", "Reader not found."},
      {"position past the caller's order", R"("r":2)", R"({"field":"r"})", "reader_not_found",
       "Reader not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect("2.a", c.address), error("2.a", c.code, c.message, c.detail));
    EXPECT_EQ(disconnect("2.b", c.address), error("2.b", c.code, c.message, c.detail));
  }
  EXPECT_TRUE(fake_.connects().empty());
}

TEST_F(ReaderCommands, ConnectRunsTheIdentityBootstrapOnTheCard) {
  // The bootstrap runs these three commands in order on every connect; the record's "v" is set to
  // "2".
  const std::vector<std::string> apdus = {"00A4040006F00102030405", "80CA000110", "80CA000210"};
  keys_.put(WE_KEY_KIND_BOOTSTRAP, "user/current",
            RecordBuilder::bootstrap("boot", apdus, "g1").set("v", "2").text());
  // Converts hex text two digits at a time; a trailing odd digit is dropped.
  auto bytes = [](const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  fake_.respond(bytes(apdus[0]), {0x90, 0x00});
  // The fake answers commands that begin with these bytes: 32 hex digits are 16 bytes of 0xAA,
  // followed by the status.
  fake_.respond(bytes("80CA0001"), bytes(std::string(32, 'A') + "9000"));
  // Used for the first matching command only: 34 hex digits are 17 bytes, one more than the 16
  // expected, so the first connect's bootstrap fails.
  fake_.respond(bytes("80CA0002"), bytes(std::string(34, 'B') + "9000"), 1);  // 17 bytes: refused
  fake_.respond(bytes("80CA0002"), bytes(std::string(32, 'B') + "9000"));

  // The failing bootstrap refuses the connect but leaves the PC/SC connection in place.
  EXPECT_EQ(connect("2.a"), error("2.a", "card_protocol_error", "Card protocol error.",
                                  R"({"operation":"connect","reason":"identity_bootstrap_failed"})"));
  EXPECT_EQ(fake_.open_connections(), 1u) << "the connection stays open";
  // The retry reruns all three commands and now gets 16 bytes of 0xBB from the third.
  EXPECT_FALSE(nonce_of(connect("2.b"), "2.b").empty());
  std::vector<Bytes> sent = fake_.commands();
  ASSERT_EQ(sent.size(), 6u);
  // Six commands in all, the three bootstrap commands sent twice in order.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(sent[i], bytes(apdus[i % 3])) << i;
  // The session holds the identity.
  we_session_handle handle{};
  we_outcome found{};
  we_reader_id r0 = id_of("R0");
  we_session_find(&found, &sessions_, 2, &r0, &handle);
  ASSERT_EQ(found.code, WE_ERROR_NONE);
  we_security_session snapshot{};
  we_security_session_snapshot(&sessions_, &handle, &snapshot);
  EXPECT_EQ(snapshot.has_card_identity, 1);
  // The identity is the second command's 16 bytes followed by the third's, so byte 0 comes from
  // 0xAA and byte 31 from 0xBB.
  EXPECT_EQ(snapshot.card_identity[0], 0xAA);
  EXPECT_EQ(snapshot.card_identity[31], 0xBB);
  // Ends the snapshot copy only; the session in the table is left as it is.
  we_security_session_end(&snapshot);
}

TEST_F(ReaderCommands, DisconnectClosesOnlyTheCallersConnection) {
  (void)list("2.l");
  ASSERT_FALSE(nonce_of(connect("2.a"), "2.a").empty());
  // A caller that does not own the connection is refused, and the connection stays open.
  EXPECT_EQ(disconnect("3.a"), error("3.a", "not_owner", "Caller does not own the connection."));
  EXPECT_EQ(fake_.open_connections(), 1u);
  EXPECT_EQ(disconnect("2.b"), R"({"i":"2.b"})");
  ASSERT_EQ(fake_.disconnects().size(), 1u);
  // Disconnect leaves the card as it is rather than resetting or powering it down.
  EXPECT_EQ(fake_.disconnects()[0].disposition, WE_DISPOSITION_LEAVE);
  // A second disconnect finds no connection for caller 2.
  EXPECT_EQ(disconnect("2.c"),
            error("2.c", "invalid_request", "Invalid request.", R"({"reason":"connection_required"})"));
  EXPECT_EQ(fake_.open_connections(), 0u);
}

TEST_F(ReaderCommands, DisconnectWithoutACardButNotWithoutTheReader) {
  (void)list("2.l");
  ASSERT_FALSE(nonce_of(connect("2.a"), "2.a").empty());
  fake_.remove_card("R0");
  we_reader_id r0 = id_of("R0");
  // Poisoning the reader after the card is pulled stands in for the watcher's reaction to a
  // removal.
  we_session_poison_reader(&sessions_, fake_.table(), &r0);  // what the watcher does
  EXPECT_EQ(disconnect("2.b"), R"({"i":"2.b"})") << "an absent card does not prevent it";

  fake_.insert_card("R0");
  ASSERT_FALSE(nonce_of(connect("2.c"), "2.c").empty());
  fake_.remove_reader("R0");
  // A reader that is no longer listed cannot be disconnected, even though the caller's connection
  // to it exists.
  EXPECT_EQ(disconnect("2.d"), error("2.d", "reader_not_found", "Reader not found.", R"({"field":"r"})"))
      << "the reader must be listed";
}

TEST_F(ReaderCommands, APoisonedConnectionIsReplacedByTheNextConnect) {
  (void)list("2.l");
  std::string first = nonce_of(connect("2.a"), "2.a");
  ASSERT_FALSE(first.empty());
  we_reader_id r0 = id_of("R0");
  // After poisoning, the old connection is unusable; the next connect must replace it rather than
  // reuse it.
  we_session_poison_reader(&sessions_, fake_.table(), &r0);
  std::string second = nonce_of(connect("2.b"), "2.b");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(fake_.connects().size(), 2u) << "a new PC/SC connection";
  // 0 means the replacement session record exists and is not poisoned.
  EXPECT_EQ(we_session_is_poisoned(&sessions_, 2, &r0), 0);
}

// Every allocation of a command failing in turn: a whole reply, an internal_error reply or
// (when even that cannot be built) none; nothing leaks (sanitizer build) and the table
// stays usable.
TEST_F(ReaderCommands, AllocationFailuresGiveWholeRepliesOrInternalErrors) {
  const std::string internal = error("7.a", "internal_error", "Internal bridge error.");
  bool whole = false;
  int64_t budget = 0;
  // Each pass allows one more allocation than the last and stops once both commands give whole
  // replies, which is the first budget where no allocation failed.
  for (; budget < 2000 && !whole; ++budget) {  // until every allocation was served
    SCOPED_TRACE(budget);
    std::string listed = run(we_command_list_readers, R"({"c":1,"i":"7.a"})", -1, budget);
    std::string connected = run(we_command_connect, R"({"c":2,"i":"7.a","r":0})", -1, budget);
    bool listed_whole = listed.rfind(R"({"i":"7.a","d":[{"n":"R0")", 0) == 0;
    bool connected_whole = !nonce_of(connected, "7.a").empty();
    EXPECT_TRUE(listed == "null" || listed == internal || listed_whole) << listed;
    // A connect may also fail with some other error reply when the failed allocation sits on a
    // path that maps to one.
    EXPECT_TRUE(connected == "null" || connected == internal || connected_whole ||
                connected.find("\"error\"") != std::string::npos)
        << connected;
    whole = listed_whole && connected_whole;
    (void)disconnect("7.a");
  }
  EXPECT_TRUE(whole) << "no budget was large enough";
  // More than five budgets were needed, so the loop really injected failures before succeeding.
  EXPECT_GT(budget, 5);
  // After all the failures a normal connect still works.
  EXPECT_FALSE(nonce_of(connect("7.b"), "7.b").empty());
}

TEST(AppendCounter, IsAJsonIntegerWithinTheExactRange) {
  JsonObject object;
  JsonObject_init(&object);
  // The counter is accepted up to 2^53 - 1, the largest integer a JSON double holds exactly; 2^53
  // is refused, and so is a null object.
  EXPECT_EQ(append_counter(&object, 1), 0);
  EXPECT_EQ(append_counter(&object, 9007199254740991ULL), 0);
  EXPECT_EQ(append_counter(&object, 9007199254740992ULL), -1);
  EXPECT_EQ(append_counter(nullptr, 1), -1);
  UTF8String text;
  UTF8String_init(&text);
  ASSERT_TRUE(JsonObject_toString(&object, &text));
  // Each accepted call appends another key without replacing the first, so both entries appear in
  // call order.
  EXPECT_EQ(std::string(text.bytes, text.length),
            R"({"nextSessionCounter":1,"nextSessionCounter":9007199254740991})");
  UTF8String_destroy(&text);
  JsonObject_destroy(&object);
}

}  // namespace
