// The chained exchange driven by a scripted single exchange and a scripted clock.
#include "card/apdu_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/alloc.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One scripted answer: the bytes the card returns (reported as capacity + 1 when they do not
// fit, like the real adapter), or a failed exchange.
struct Step {
  Bytes answer;
  // Only a failure whose status differs from WE_PCSC_OK makes scripted_exchange report it; such a
  // step still advances the clock first.
  we_pcsc_result failure{};
  uint64_t advanceClock = 0;  // the exchange takes this long
};

// One Script is the context for both the exchange and the clock callbacks, so time advanced by an
// exchange is what the next clock read returns. The commands and capacities fields record every
// call for the assertions.
struct Script {
  std::vector<Step> steps;
  size_t next = 0;
  uint64_t now = 1000;
  int clockCalls = 0;
  std::vector<Bytes> commands;
  std::vector<size_t> capacities;
  // Once the script runs out, every further exchange answers this (when non-empty).
  Bytes forever;
};

// Every call is recorded before the script is consulted, so even a failing or unscripted exchange
// appears in commands and capacities.
void scripted_exchange(we_pcsc_result* result, void* context, const unsigned char* command, size_t length,
                       unsigned char* buffer, size_t capacity, size_t* received) {
  auto* script = static_cast<Script*>(context);
  script->commands.emplace_back(command, command + length);
  script->capacities.push_back(capacity);
  *received = 0;
  // A step is copied rather than referenced, so the forever answer can fill a local Step once the
  // script is used up.
  Step step;
  if (script->next < script->steps.size()) {
    step = script->steps[script->next++];
  } else if (!script->forever.empty()) {
    step.answer = script->forever;
  } else {
    ADD_FAILURE() << "exchange beyond the script";
    *result = {WE_PCSC_FAILURE, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
    return;
  }
  // The clock moves before the failure check, so a failing exchange still takes its scripted time.
  script->now += step.advanceClock;
  if (step.failure.status != WE_PCSC_OK) {
    *result = step.failure;
    return;
  }
  *result = {WE_PCSC_OK, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
  // When the answer does not fit, nothing is copied and received is capacity + 1. For example, a
  // 5-byte answer with capacity 4 gives received 5.
  if (step.answer.size() > capacity) {
    *received = capacity + 1;
    return;
  }
  // The copy is skipped for an empty answer because memcpy from a vector's null data() is
  // undefined even for zero bytes.
  if (!step.answer.empty()) std::memcpy(buffer, step.answer.data(), step.answer.size());
  *received = step.answer.size();
}

// clockCalls lets a test prove the chained exchange never reads the clock when there is no
// deadline.
uint64_t scripted_clock(void* context) {
  auto* script = static_cast<Script*>(context);
  ++script->clockCalls;
  return script->now;
}

// length starts at 99 and result starts "stale" so each test can see that the chained exchange
// overwrote both.
struct Outcome {
  we_pcsc_result result{};
  Bytes response;
  size_t length = 99;
};

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

Outcome run(Script& script, size_t capacity, uint64_t deadline = WE_NO_DEADLINE,
            const Bytes& command = kSelect, bool withClock = true) {
  Outcome out;
  // The buffer is prefilled with 0xEE so bytes the call did not write stand out.
  out.response.assign(capacity, 0xEE);
  out.result = {WE_PCSC_FAILURE, "stale", 7, 1, "stale"};
  we_connection_transmit_chained(&out.result, scripted_exchange, &script,
                                 withClock ? scripted_clock : nullptr, &script, command.data(),
                                 command.size(), deadline, out.response.data(), capacity, &out.length);
  // The response is trimmed only on success; a failed call leaves it at full capacity.
  if (out.result.status == WE_PCSC_OK) out.response.resize(out.length);
  return out;
}

// Success means operation "transmit", no PC/SC code, not retryable, no reason, and exactly the
// expected bytes.
void expect_success(const Outcome& out, const Bytes& response) {
  EXPECT_EQ(out.result.status, WE_PCSC_OK);
  EXPECT_STREQ(out.result.operation, "transmit");
  EXPECT_EQ(out.result.pcscCode, 0u);
  EXPECT_EQ(out.result.retryable, 0);
  EXPECT_EQ(out.result.reason, nullptr);
  EXPECT_EQ(out.length, response.size());
  EXPECT_THAT(out.response, ElementsAreArray(response));
}

// Every failure must zero the reported length, whatever bytes were already gathered.
void expect_failure(const Outcome& out, we_pcsc_status status, const char* reason) {
  EXPECT_EQ(out.result.status, status);
  EXPECT_STREQ(out.result.operation, "transmit");
  EXPECT_EQ(out.result.pcscCode, 0u);
  EXPECT_EQ(out.result.retryable, 0);
  if (reason == nullptr) {
    EXPECT_EQ(out.result.reason, nullptr);
  } else {
    EXPECT_STREQ(out.result.reason, reason);
  }
  EXPECT_EQ(out.length, 0u);
}

// GET RESPONSE is class 00, INS C0, P1 and P2 zero, and Le taken from the second byte of the 61
// status word.
Bytes get_response(unsigned char le) { return {0x00, 0xC0, 0x00, 0x00, le}; }

// Only a first status byte of 61 starts a chain; each case takes a single exchange with the
// caller's full capacity.
TEST(ApduChain, StatusWordsOtherThan61AreReturnedAsTheyAre) {
  struct Case {
    const char* name;
    Bytes answer;
  };
  const Case cases[] = {
      {"90 00 only", {0x90, 0x00}},
      {"6C 10: wrong Le, not re-sent", {0x6C, 0x10}},
      {"data and 90 00", {0x01, 0x02, 0x03, 0x90, 0x00}},
      {"error 6A 82", {0x6A, 0x82}},
      {"61 only as the second byte", {0x90, 0x61}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.steps = {{c.answer}};
    const Outcome out = run(script, 64);
    expect_success(out, c.answer);
    ASSERT_EQ(script.commands.size(), 1u);
    EXPECT_THAT(script.commands[0], ElementsAreArray(kSelect));
    EXPECT_EQ(script.capacities[0], 64u);
  }
}

TEST(ApduChain, FollowsA61ChainAndOverwritesItsStatusWord) {
  Script script;
  script.steps = {{{0xAA, 0xBB, 0x61, 0x02}}, {{0xCC, 0xDD, 0x90, 0x00}}};
  const Outcome out = run(script, 16);
  expect_success(out, {0xAA, 0xBB, 0xCC, 0xDD, 0x90, 0x00});
  ASSERT_EQ(script.commands.size(), 2u);
  // The Le of the GET RESPONSE is the 02 from the 61 02 status word.
  EXPECT_THAT(script.commands[1], ElementsAreArray(get_response(0x02)));
  // The GET RESPONSE part is written where the 61 02 was, into the space left.
  EXPECT_EQ(script.capacities[1], 14u);
}

// Trace: 61 00 asks for Le 00, which returns 11 61 7F. That asks for Le 7F, which returns 22 6A
// 88. Each 61 xx is dropped, leaving 11 22 6A 88, and the proprietary class 80 is never copied
// into the GET RESPONSE.
TEST(ApduChain, GetResponseCarriesLeAndAlwaysClass00) {
  Script script;
  script.steps = {{{0x61, 0x00}}, {{0x11, 0x61, 0x7F}}, {{0x22, 0x6A, 0x88}}};
  const Bytes proprietary = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
  const Outcome out = run(script, 32, WE_NO_DEADLINE, proprietary);
  // The last status word, even an error, ends the chain and is returned.
  expect_success(out, {0x11, 0x22, 0x6A, 0x88});
  ASSERT_EQ(script.commands.size(), 3u);
  EXPECT_THAT(script.commands[0], ElementsAreArray(proprietary));
  EXPECT_THAT(script.commands[1], ElementsAre(0x00, 0xC0, 0x00, 0x00, 0x00));
  EXPECT_THAT(script.commands[2], ElementsAre(0x00, 0xC0, 0x00, 0x00, 0x7F));
}

// With the limit at 32, the first block scripts the command answer plus 31 chained answers plus a
// final 90 00: 33 exchanges in all, with one data byte kept from each.
TEST(ApduChain, ThirtyTwoGetResponsesAreAllowedAndTheThirtyThirdIsNot) {
  {
    SCOPED_TRACE("32nd GET RESPONSE ends the chain");
    Script script;
    Bytes expected;
    script.steps.push_back({{0x00, 0x61, 0x01}});
    expected.push_back(0x00);
    for (int i = 1; i < WE_GET_RESPONSE_LIMIT; ++i) {
      script.steps.push_back({{static_cast<unsigned char>(i), 0x61, 0x01}});
      expected.push_back(static_cast<unsigned char>(i));
    }
    script.steps.push_back({{0x20, 0x90, 0x00}});
    expected.insert(expected.end(), {0x20, 0x90, 0x00});
    const Outcome out = run(script, 256);
    expect_success(out, expected);
    EXPECT_EQ(script.commands.size(), 33u);
  }
  {
    SCOPED_TRACE("61 xx forever");
    Script script;
    // An endless 61 01 is cut off after the command and 32 GET RESPONSEs; the 61 in the 33rd
    // answer is what fails.
    script.forever = {0x55, 0x61, 0x01};
    const Outcome out = run(script, 4096);
    expect_failure(out, WE_PCSC_PROTOCOL, "get_response_limit");
    EXPECT_EQ(script.commands.size(), 33u);
  }
}

// A part shorter than two bytes cannot hold a status word. In the last case, capacity 6 keeps 1 2,
// which leaves 4 bytes of space, and the 5-byte second part is reported as overflowing after two
// exchanges.
TEST(ApduChain, ShortAndOversizedPartsFail) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t capacity;
    const char* reason;
    size_t exchanges;
  };
  const Case cases[] = {
      {"1-byte response", {{{0x90}}}, 16, "short_response", 1},
      {"empty response (card vanished mid-command)", {{{}}}, 16, "short_response", 1},
      {"1-byte GET RESPONSE part", {{{0x61, 0x04}}, {{0x90}}}, 16, "short_response", 2},
      {"capacity 4, 5-byte response", {{{1, 2, 3, 0x90, 0x00}}}, 4, "response_overflow", 1},
      {"GET RESPONSE part larger than the space left",
       {{{1, 2, 0x61, 0x04}}, {{3, 4, 5, 0x90, 0x00}}},
       6,
       "response_overflow",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.steps = c.steps;
    const Outcome out = run(script, c.capacity);
    expect_failure(out, WE_PCSC_PROTOCOL, c.reason);
    EXPECT_EQ(script.commands.size(), c.exchanges);
  }
}

// Here 2 bytes are kept, then 5 are added into the remaining 5, so capacity 7 is filled exactly
// with no overflow.
TEST(ApduChain, ResponsesThatExactlyFillTheBufferSucceed) {
  Script script;
  script.steps = {{{1, 2, 0x61, 0x03}}, {{3, 4, 5, 0x90, 0x00}}};
  const Outcome out = run(script, 7);
  expect_success(out, {1, 2, 3, 4, 5, 0x90, 0x00});
}

// A failed exchange keeps its status, PC/SC code and retryable flag, gains no reason and reports
// length 0.
TEST(ApduChain, AFailedExchangePassesThroughUnchanged) {
  const we_pcsc_result removed{WE_PCSC_NO_CARD, WE_PCSC_OP_TRANSMIT, 0x80100069u, 0, nullptr};
  const we_pcsc_result lost{WE_PCSC_FAILURE, WE_PCSC_OP_TRANSMIT, 0x8010001Du, 1, nullptr};
  for (int at : {0, 1}) {
    for (const we_pcsc_result& failure : {removed, lost}) {
      SCOPED_TRACE(testing::Message() << "failure at exchange " << at << " code " << failure.pcscCode);
      Script script;
      // At exchange 1 the failure hits the GET RESPONSE, so the AA already gathered is discarded.
      if (at == 1) script.steps.push_back({{0xAA, 0x61, 0x10}});
      Step failing;
      failing.failure = failure;
      script.steps.push_back(failing);
      const Outcome out = run(script, 64);
      EXPECT_EQ(out.result.status, failure.status);
      EXPECT_EQ(out.result.pcscCode, failure.pcscCode);
      EXPECT_EQ(out.result.retryable, failure.retryable);
      EXPECT_EQ(out.result.reason, nullptr);
      EXPECT_EQ(out.length, 0u);
      EXPECT_EQ(script.commands.size(), static_cast<size_t>(at + 1));
    }
  }
}

// The deadline counts as passed once the clock equals it. In case two the clock reads 1050 after
// the only exchange, so its 90 00 still ends in a timeout. In case three the clock reads 1005,
// below 1020, so the GET RESPONSE runs; it ends at 1055, which is a timeout after two exchanges.
TEST(ApduChain, DeadlineIsCheckedBetweenExchangesNeverDuringOne) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t deadline;  // the script's clock starts at 1000
    size_t exchanges;
  };
  const Case cases[] = {
      {"already passed: no exchange", {{{0x90, 0x00}}}, 1000, 0},
      {"passes during the first exchange: it completes, its data is dropped",
       {{{0x12, 0x90, 0x00}, {}, 50}},
       1020,
       1},
      {"passes during a GET RESPONSE", {{{0x12, 0x61, 0x01}, {}, 5}, {{0x34, 0x90, 0x00}, {}, 50}}, 1020, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.steps = c.steps;
    const Outcome out = run(script, 64, c.deadline);
    expect_failure(out, WE_PCSC_TIMEOUT, nullptr);
    EXPECT_EQ(script.commands.size(), c.exchanges);
  }
}

// Each step advances the clock by 100000, far past any deadline, so success here shows no time
// check was made.
TEST(ApduChain, NoDeadlineOrNoClockMeansNoTimeChecks) {
  {
    SCOPED_TRACE("no deadline: the clock is never read");
    Script script;
    script.steps = {{{0x61, 0x01}, {}, 100000}, {{0x7F, 0x90, 0x00}, {}, 100000}};
    const Outcome out = run(script, 8);
    expect_success(out, {0x7F, 0x90, 0x00});
    EXPECT_EQ(script.clockCalls, 0);
  }
  {
    SCOPED_TRACE("a deadline but no clock");
    Script script;
    script.steps = {{{0x61, 0x01}, {}, 100000}, {{0x7F, 0x90, 0x00}, {}, 100000}};
    // A deadline of 1 has long passed, but with no clock it is never compared.
    const Outcome out = run(script, 8, 1, kSelect, /*withClock=*/false);
    expect_success(out, {0x7F, 0x90, 0x00});
  }
  {
    SCOPED_TRACE("a deadline not reached");
    Script script;
    script.steps = {{{0x61, 0x01}, {}, 10}, {{0x7F, 0x90, 0x00}, {}, 10}};
    // The clock reads 1010 and then 1020, both below 1021, so the chain completes.
    const Outcome out = run(script, 8, 1021);
    expect_success(out, {0x7F, 0x90, 0x00});
    EXPECT_GT(script.clockCalls, 0);
  }
}

TEST(ApduChain, NeverAllocates) {
  Script script;
  script.steps = {{{0xAA, 0x61, 0x01}}, {{0xBB, 0x90, 0x00}}};
  // The reservations keep the test's own recording from allocating while the allocator is set to
  // fail.
  script.commands.reserve(4);
  script.capacities.reserve(4);
  we_alloc_fail_after_here(0);
  Outcome out;
  unsigned char buffer[8];
  size_t length = 0;
  we_connection_transmit_chained(&out.result, scripted_exchange, &script, scripted_clock, &script,
                                 kSelect.data(), kSelect.size(), 5000, buffer, sizeof buffer, &length);
  // The served count is read before the allocator is restored, so only allocations made by the
  // chained call are counted.
  const int64_t served = we_alloc_served_here;
  we_alloc_fail_after_here(-1);
  EXPECT_EQ(served, 0);
  EXPECT_EQ(out.result.status, WE_PCSC_OK);
  EXPECT_EQ(length, 4u);
}

// A null exchange callback fails without any exchange and still resets length from 5 to 0.
TEST(ApduChain, MissingArgumentsFailWithoutAnExchange) {
  Script script;
  unsigned char buffer[8];
  size_t length = 5;
  we_pcsc_result result{};
  we_connection_transmit_chained(&result, nullptr, &script, nullptr, nullptr, kSelect.data(), kSelect.size(),
                                 WE_NO_DEADLINE, buffer, sizeof buffer, &length);
  EXPECT_EQ(result.status, WE_PCSC_FAILURE);
  EXPECT_EQ(length, 0u);
  // A null received pointer also fails, labelled "transmit", and the scripted exchange is never
  // called.
  we_connection_transmit_chained(&result, scripted_exchange, &script, nullptr, nullptr, kSelect.data(),
                                 kSelect.size(), WE_NO_DEADLINE, buffer, sizeof buffer, nullptr);
  EXPECT_EQ(result.status, WE_PCSC_FAILURE);
  EXPECT_STREQ(result.operation, "transmit");
  EXPECT_TRUE(script.commands.empty());
}

}  // namespace
