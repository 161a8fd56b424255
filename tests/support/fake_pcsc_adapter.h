// A scriptable PC/SC adapter for unit tests: it fills the same we_pcsc_adapter table as the
// real back end and behaves like it towards its callers (results, owners, reader ids that
// live from the listing in which a reader appears until the listing in which it is gone,
// connections freed by disconnect whatever its outcome), while the test decides what the
// readers, cards and the service do.
//
// - Readers come and go (set_readers, add_reader, remove_reader, insert_card, remove_card);
//   each change wakes a blocked wait with WE_WAIT_CHANGED.
// - Reader ids come from a real reader database reconciled by every listing: id_of()
//   knows a reader after a list that included it; list_id() lists and returns the id.
// - Transmit answers from scripted rules (command prefix -> response), with 61xx response
//   chains answered through GET RESPONSE; every single exchange is logged.
// - Faults: the next N calls of an operation return a given PC/SC code or result; the
//   service can be lost (every operation fails with SCARD_E_NO_SERVICE, retryable) and
//   come back; a released context invalidates the connections made under it.
// - A transmit can be held until released, so tests can act while an exchange is in
//   flight; counters and logs tell what the code under test called.
// - Card transactions (begin/end) are logged with the exchanges (trace()); "another
//   program" can hold a reader's card (contend), so that a begin waits until it lets go or
//   until the begin's deadline, as on the real service.
//
// Every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/pcsc_adapter.h"

namespace we::test {

using Bytes = std::vector<unsigned char>;

// The adapter's operations, for counters and fault injection.
enum class PcscOp : int { Establish, Release, List, Connect, Disconnect, Transmit, Wait, Cancel, Begin, End, Count };

// PC/SC codes the double produces (values of the platform's winscard.h).
inline constexpr uint32_t kScardNoService = 0x8010001D;
inline constexpr uint32_t kScardInvalidHandle = 0x80100003;
inline constexpr uint32_t kScardUnknownReader = 0x80100009;
inline constexpr uint32_t kScardReaderUnavailable = 0x80100017;
inline constexpr uint32_t kScardNoSmartcard = 0x8010000C;
inline constexpr uint32_t kScardRemovedCard = 0x80100069;
inline constexpr uint32_t kScardSharingViolation = 0x8010000B;
inline constexpr uint32_t kScardTimeout = 0x8010000A;
inline constexpr uint32_t kScardInternalError = 0x80100001;
inline constexpr uint32_t kScardResetCard = 0x80100068;

struct FakeReader {
  std::string name;
  bool present = true;
  Bytes atr = {0x3B, 0x8F, 0x80, 0x01};
  int32_t protocol = WE_PROTOCOL_T1;
};

// Times without limit (fault injection and response rules).
inline constexpr int kForever = -1;

class FakePcscAdapter {
 public:
  // established: start with the context established (the real adapter starts without).
  explicit FakePcscAdapter(bool established = true);
  ~FakePcscAdapter();
  FakePcscAdapter(const FakePcscAdapter&) = delete;
  FakePcscAdapter& operator=(const FakePcscAdapter&) = delete;

  we_pcsc_adapter* table() { return &table_; }

  // ---- Readers and cards. Each change wakes waits.
  void set_readers(const std::vector<FakeReader>& readers);
  void add_reader(const FakeReader& reader);
  // "R0", "R1", ... each with a card (ATR 3B 8F 80 01 plus the index byte).
  void add_readers(size_t count, const std::string& prefix = "R");
  void remove_reader(const std::string& name);
  // A new card (connections to the old one then fail with SCARD_W_REMOVED_CARD).
  void insert_card(const std::string& name, const Bytes& atr = {0x3B, 0x8F, 0x80, 0x01});
  void remove_card(const std::string& name);
  // The id the last listing gave the reader; false when that listing did not include it.
  bool id_of(const std::string& name, we_reader_id* id) const;
  // Lists through the table (as the code under test would) and returns the reader's id;
  // a failed test assertion and an all-zero id when it is not listed.
  we_reader_id list_id(const std::string& name);

  // ---- The service.
  // False: every operation fails with SCARD_E_NO_SERVICE (retryable) and blocked waits
  // return it; true: establish works again.
  void set_service_available(bool available);
  // With plug-and-play a wait without deadline only ends on a change, a cancel or an
  // error; without, it times out after about a second (as the real adapter). Default on.
  void set_pnp(bool pnp);
  bool established() const;

  // ---- Fault injection: the next `count` calls of the operation (kForever: all until
  // cleared) fail with the classified code, or with exactly this result.
  void fail_next(PcscOp op, uint32_t pcscCode, int count = 1);
  void fail_next_result(PcscOp op, const we_pcsc_result& result, int count = 1);
  void clear_failures();

  // ---- Transmit script. A command is answered by the first rule whose prefix it starts
  // with (and whose reader matches, when one is named) that has uses left; rules are tried
  // in the order they were added. Unmatched commands get the default response (6D 00).
  void respond(const Bytes& prefix, const Bytes& response, int times = kForever,
               const std::string& reader = "");
  // The response (data + status word) is sent in pieces of at most `chunk` data bytes:
  // each piece but the last ends with 61 xx (xx = what is left, 00 for 256 or more), and
  // the rest is fetched with GET RESPONSE (00 C0 00 00 Le).
  void respond_chained(const Bytes& prefix, const Bytes& response, size_t chunk, int times = kForever,
                       const std::string& reader = "");
  void set_default_response(const Bytes& response);
  void clear_responses();
  // Commands of every single exchange in order (GET RESPONSE included); only those sent
  // to the named reader when one is given.
  std::vector<Bytes> commands(const std::string& reader = "") const;

  // ---- Card transactions.
  // Another program holds (true) or lets go of (false) the reader's card: a begin on it
  // waits until it lets go, or fails with WE_PCSC_TIMEOUT "transmit" at its deadline.
  void contend(const std::string& reader, bool held);
  // Begins waiting now on a contended card; waits until `count` are; false after the timeout.
  bool wait_begins_waiting(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What happened on the reader's connections in order: "begin", "end" and each single
  // exchange's command in upper-case hex.
  std::vector<std::string> trace(const std::string& reader = "") const;
  // Single exchanges sent outside a card transaction of their connection.
  int outside_transaction() const;
  // Card transactions begun and not yet ended (a disconnect ends its connection's).
  int open_transactions() const;

  // ---- Holding exchanges in flight. The next `count` transmits stop after their checks
  // and before answering until released.
  void hold_transmits(int count);
  // Waits until `count` transmits are held; false after the timeout.
  bool wait_held(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets `count` held transmits (all when negative) go on; cancels pending holds too.
  void release_held(int count = -1);
  int held() const;

  // ---- Observation.
  int calls(PcscOp op) const;
  // Connections made and not yet disconnected.
  size_t open_connections() const;
  // Disconnects and transmits on a connection that was already freed (use after free in
  // the real adapter).
  int misuse() const;
  struct ConnectCall {
    std::string reader;
    uint32_t owner;
    int32_t shareMode;
    uint64_t deadline;
    bool succeeded;
  };
  struct DisconnectCall {
    std::string reader;
    uint32_t owner;
    int32_t disposition;
    bool succeeded;
  };
  std::vector<ConnectCall> connects() const;
  std::vector<DisconnectCall> disconnects() const;
  // Waits until a wait is blocked in the double; false after the timeout.
  bool wait_until_waiting(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Connection;
  struct Rule {
    std::string reader;
    Bytes prefix;
    std::vector<Bytes> pieces;  // one piece per exchange
    int left;
  };
  struct Scripted {
    FakeReader reader;
    uint64_t card = 0;  // card serial; changes with every insertion
  };
  struct Failure {
    we_pcsc_result result;
    int left;
  };

  static FakePcscAdapter* self(we_pcsc_adapter* adapter);
  static void op_establish(we_pcsc_result* result, we_pcsc_adapter* adapter);
  static void op_release(we_pcsc_result* result, we_pcsc_adapter* adapter);
  static void op_list(we_pcsc_result* result, we_pcsc_adapter* adapter, const we_reader_view** view);
  static void op_connect(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                         const we_reader_id* reader, int32_t shareMode, uint64_t deadline,
                         we_pcsc_connection** connection, we_pcsc_connect_info* info);
  static void op_disconnect(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                            we_pcsc_connection* connection, int32_t disposition);
  static void op_transmit(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                          we_pcsc_connection* connection, const unsigned char* command, size_t commandLength,
                          uint64_t deadline, unsigned char* response, size_t responseCapacity,
                          size_t* responseLength);
  static void op_wait(we_pcsc_result* result, we_pcsc_adapter* adapter, uint64_t deadline,
                      we_wait_event* event);
  static void op_cancel(we_pcsc_result* result, we_pcsc_adapter* adapter);
  static void op_begin(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                       we_pcsc_connection* connection, uint64_t deadline);
  static void op_end(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                     we_pcsc_connection* connection);
  // With mutex_ held: the checks transmit makes of a connection; false with the result set.
  bool usable(Connection* c, uint32_t owner, PcscOp op, we_pcsc_result* result);
  static void single_exchange(we_pcsc_result* result, void* context, const unsigned char* command,
                              size_t commandLength, unsigned char* response, size_t capacity,
                              size_t* received);

  // With mutex_ held.
  bool take_failure(PcscOp op, we_pcsc_result* result);
  void changed();
  Scripted* scripted(const std::string& name);
  Connection* live(we_pcsc_connection* connection);

  we_pcsc_adapter table_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool established_;
  bool serviceAvailable_ = true;
  bool pnp_ = true;
  bool cancelRequested_ = false;
  uint64_t context_ = 1;      // changes with every establish; connections remember theirs
  uint64_t changes_ = 0;      // reader/card changes so far
  uint64_t seenChanges_ = 0;  // changes reported by the last list or wait
  uint64_t cards_ = 0;
  std::vector<Scripted> readers_;
  // The real reader database, reconciled by every listing; its view is what list hands out.
  we_reader_db database_{};
  std::vector<std::unique_ptr<Connection>> connections_;  // never freed before the double
  std::vector<Rule> rules_;
  Bytes defaultResponse_ = {0x6D, 0x00};
  std::vector<std::pair<std::string, Bytes>> log_;
  std::vector<std::pair<std::string, std::string>> trace_;
  std::vector<std::string> contended_;
  int beginsWaiting_ = 0;
  int outside_ = 0;
  std::vector<Failure> failures_[static_cast<int>(PcscOp::Count)];
  int calls_[static_cast<int>(PcscOp::Count)] = {};
  int holds_ = 0;     // transmits still to be held
  int held_ = 0;      // transmits held now
  int releases_ = 0;  // held transmits allowed to go on
  int waiting_ = 0;   // waits blocked now
  int misuse_ = 0;
  std::vector<ConnectCall> connectLog_;
  std::vector<DisconnectCall> disconnectLog_;
};

}  // namespace we::test
