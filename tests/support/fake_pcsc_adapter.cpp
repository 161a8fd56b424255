/*
 * Implements the PC/SC adapter function table in memory for tests. The constructor fills table_
 * with static op_ functions whose context is this double. Each one locks mutex_, counts the call,
 * takes any scripted failure, then checks the service, the context, the scripted reader and the
 * card. Test-side methods edit readers, failure queues, response rules, contention and transmit
 * holds under the same mutex and notify cond_, waking op_wait, op_begin, held transmits and the
 * wait helpers. Reader ids come from the reader database that op_list reconciles, and connection
 * records live until the double is destroyed, so stale handles can be recognised.
 */
#include "support/fake_pcsc_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "card/apdu_chain.h"
#include "platform/os.h"
#include "support/test_keys.h"

// Connections are handed out as we_pcsc_connection pointers but are this double's own
// records (the real back end defines we_pcsc_connection; defining it here too would
// give the program two definitions).
struct we::test::FakePcscAdapter::Connection {
  // single_exchange receives only the connection as its context, so it reaches the double through
  // this pointer.
  FakePcscAdapter* owner_adapter;
  // Cleared by disconnect. The record stays in connections_, so later use is detected as misuse
  // rather than reading freed memory.
  bool live;
  // Every operation compares this with the caller's owner. A mismatch answers WE_PCSC_NOT_OWNER
  // and changes nothing.
  uint32_t owner;
  std::string reader;
  // A transmit or begin fails as a removed card when the reader now shows another serial or no
  // card.
  uint64_t card;     // the card serial at connect time
  // context_ changes on every establish and release, so a mismatch makes this handle invalid.
  uint64_t context;  // the context it was made under
  // Counts nested begins. Each exchange made while this is 0 adds one to outside_.
  int transactions = 0;  // card transactions begun and not ended
  // Data of a response chain not yet fetched with GET RESPONSE.
  std::deque<Bytes> pending;
};

namespace we::test {

namespace {

// A PcscOp value indexes calls_, failures_ and kOperations.
constexpr int index_of(PcscOp op) { return static_cast<int>(op); }

// The result is zeroed first so no field of an earlier outcome survives.
void ok(we_pcsc_result* result, const char* operation) {
  *result = we_pcsc_result{};
  result->status = WE_PCSC_OK;
  result->operation = operation;
}

void failure(we_pcsc_result* result, const char* operation, bool retryable) {
  *result = we_pcsc_result{};
  result->status = WE_PCSC_FAILURE;
  result->operation = operation;
  result->retryable = retryable ? 1 : 0;
}

// An empty prefix matches every command.
bool starts_with(const unsigned char* command, size_t length, const Bytes& prefix) {
  return length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), command);
}

// Clock callback for we_connection_transmit_chained; its context argument is unused.
uint64_t mono_clock(void*) { return we_os_monotonic_ms(); }

// Operation names indexed by PcscOp, used by fail_next. The static_assert keeps the table the same
// length as the enum.
constexpr const char* kOperations[] = {
    WE_PCSC_OP_ESTABLISH_CONTEXT, WE_PCSC_OP_RELEASE_CONTEXT,    WE_PCSC_OP_LIST_READERS,
    WE_PCSC_OP_CONNECT,           WE_PCSC_OP_DISCONNECT,         WE_PCSC_OP_TRANSMIT,
    WE_PCSC_OP_WAIT_STATUS,       WE_PCSC_OP_CANCEL_STATUS_WAIT, WE_PCSC_OP_TRANSMIT,
    WE_PCSC_OP_TRANSMIT,
};
static_assert(sizeof kOperations / sizeof kOperations[0] == static_cast<size_t>(PcscOp::Count));

}  // namespace

// established lets a test start with a context already open, as if establish had succeeded.
FakePcscAdapter::FakePcscAdapter(bool established) : established_(established) {
  EXPECT_EQ(we_reader_db_init(&database_), 0);
  table_.context = this;
  table_.establish = op_establish;
  table_.release = op_release;
  table_.list = op_list;
  table_.connect = op_connect;
  table_.disconnect = op_disconnect;
  table_.transmit = op_transmit;
  table_.wait = op_wait;
  table_.cancel = op_cancel;
  table_.begin = op_begin;
  table_.end = op_end;
}

FakePcscAdapter::~FakePcscAdapter() { we_reader_db_destroy(&database_); }

// Valid only for table_, whose context the constructor sets to this double.
FakePcscAdapter* FakePcscAdapter::self(we_pcsc_adapter* adapter) {
  return static_cast<FakePcscAdapter*>(adapter->context);
}

// ---- Readers

void FakePcscAdapter::changed() {
  // Called with mutex_ held. op_wait compares changes_ with seenChanges_, so a change made while
  // no wait is running is still reported by the next wait.
  ++changes_;
  cond_.notify_all();
}

FakePcscAdapter::Scripted* FakePcscAdapter::scripted(const std::string& name) {
  // Linear search, first match wins. The caller holds mutex_, and the pointer is valid only until
  // readers_ is next changed.
  for (Scripted& s : readers_) {
    if (s.reader.name == name) return &s;
  }
  return nullptr;
}

void FakePcscAdapter::set_readers(const std::vector<FakeReader>& readers) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Scripted> next;
  for (const FakeReader& r : readers) {
    Scripted s{r, 0};
    // scripted still searches the old readers_, because next is assigned only after the loop.
    const Scripted* before = scripted(r.name);
    // A reader that stays with its card present keeps the card.
    if (before != nullptr && before->reader.present && r.present && before->reader.atr == r.atr) {
      s.card = before->card;
    } else if (r.present) {
      // Otherwise a present card gets a fresh serial and an absent one gets 0. Example: with
      // cards_ at 4, a changed ATR gives 5, and connections holding 4 then fail as removed cards.
      s.card = ++cards_;
    }
    next.push_back(s);
  }
  readers_ = next;
  changed();
}

void FakePcscAdapter::add_reader(const FakeReader& reader) {
  std::lock_guard<std::mutex> hold(mutex_);
  readers_.push_back(Scripted{reader, reader.present ? ++cards_ : 0});
  changed();
}

void FakePcscAdapter::add_readers(size_t count, const std::string& prefix) {
  std::lock_guard<std::mutex> hold(mutex_);
  const size_t start = readers_.size();
  for (size_t i = 0; i < count; ++i) {
    FakeReader r;
    // Names and one-byte ATRs continue from the current count. Example: with 2 readers,
    // add_readers(2, "R") adds R2 with ATR 02 and R3 with ATR 03.
    r.name = prefix + std::to_string(start + i);
    r.atr.push_back(static_cast<unsigned char>(start + i));
    readers_.push_back(Scripted{r, ++cards_});
  }
  changed();
}

void FakePcscAdapter::remove_reader(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Removes every reader of that name; connections to it then fail as reader unavailable.
  std::erase_if(readers_, [&](const Scripted& s) { return s.reader.name == name; });
  changed();
}

void FakePcscAdapter::insert_card(const std::string& name, const Bytes& atr) {
  std::lock_guard<std::mutex> hold(mutex_);
  Scripted* s = scripted(name);
  if (s == nullptr) {
    ADD_FAILURE() << "insert_card: no reader " << name;
    return;
  }
  s->reader.present = true;
  s->reader.atr = atr;
  // Assigns a new serial even if a card was already present, so connections already open see the
  // card as replaced.
  s->card = ++cards_;
  changed();
}

void FakePcscAdapter::remove_card(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  Scripted* s = scripted(name);
  if (s == nullptr) {
    ADD_FAILURE() << "remove_card: no reader " << name;
    return;
  }
  s->reader.present = false;
  s->reader.atr.clear();
  s->card = 0;
  changed();
}

bool FakePcscAdapter::id_of(const std::string& name, we_reader_id* id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Looks in the database's view from the last listing, not in readers_. A reader added since then
  // is found only after another op_list.
  const we_reader_view& view = database_.view;
  for (size_t i = 0; i < view.count; ++i) {
    if (view.entries[i].name != nullptr && name == view.entries[i].name) {
      if (id != nullptr) *id = view.entries[i].id;
      return true;
    }
  }
  return false;
}

we_reader_id FakePcscAdapter::list_id(const std::string& name) {
  we_pcsc_result result{};
  const we_reader_view* view = nullptr;
  // Goes through table_ like the code under test, so it counts as a List call and takes any
  // scripted List failure. op_list locks mutex_ itself, so this is called without the lock.
  table_.list(&result, &table_, &view);
  EXPECT_EQ(result.status, WE_PCSC_OK) << "list_id: the listing failed";
  we_reader_id id{};
  EXPECT_TRUE(id_of(name, &id)) << "list_id: " << name << " is not listed";
  return id;
}

// ---- Service

void FakePcscAdapter::set_service_available(bool available) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The notify ends a blocked op_wait, which then fails with no service.
  serviceAvailable_ = available;
  cond_.notify_all();
}

void FakePcscAdapter::set_pnp(bool pnp) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Read by op_wait only for waits that have no deadline.
  pnp_ = pnp;
}

bool FakePcscAdapter::established() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return established_;
}

// ---- Faults

void FakePcscAdapter::fail_next(PcscOp op, uint32_t pcscCode, int count) {
  we_pcsc_result result{};
  // classify_result turns the PC/SC code into a result named after this operation's entry in
  // kOperations.
  classify_result(&result, pcscCode, kOperations[index_of(op)]);
  fail_next_result(op, result, count);
}

void FakePcscAdapter::fail_next_result(PcscOp op, const we_pcsc_result& result, int count) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Failures are queued per operation and used front first. The notify lets a queued Wait failure
  // end a wait that is already blocked.
  failures_[index_of(op)].push_back(Failure{result, count});
  cond_.notify_all();
}

void FakePcscAdapter::clear_failures() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& list : failures_) list.clear();
}

bool FakePcscAdapter::take_failure(PcscOp op, we_pcsc_result* result) {
  auto& list = failures_[index_of(op)];
  if (list.empty()) return false;
  *result = list.front().result;
  // Called with mutex_ held. Example: an entry with count 2 answers two calls, left going from 2
  // to 1 to 0, and is then erased. kForever entries are never erased.
  if (list.front().left != kForever && --list.front().left <= 0) list.erase(list.begin());
  return true;
}

// ---- Transmit script

void FakePcscAdapter::respond(const Bytes& prefix, const Bytes& response, int times,
                              const std::string& reader) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Rules are tried in insertion order and the first match wins. times counts down once per use; a
  // negative count is never decremented, so such a rule never runs out.
  rules_.push_back(Rule{reader, prefix, {response}, times});
}

void FakePcscAdapter::respond_chained(const Bytes& prefix, const Bytes& response, size_t chunk, int times,
                                      const std::string& reader) {
  if (response.size() < 2 || chunk == 0) {
    ADD_FAILURE() << "respond_chained: a response needs a status word and chunks a size";
    return;
  }
  const Bytes data(response.begin(), response.end() - 2);
  std::vector<Bytes> pieces;
  size_t at = 0;
  // Splits the data into chunk-sized pieces; each piece but the last ends in 61 xx, where xx is
  // the byte count still to fetch, or 00 at 256 and above. Example: 10 data bytes plus 90 00 with
  // chunk 4 give 4 bytes + 61 06, then 4 bytes + 61 02, then 2 bytes + 90 00.
  while (data.size() - at > chunk) {
    Bytes piece(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + chunk));
    at += chunk;
    const size_t rest = data.size() - at;
    piece.push_back(0x61);
    piece.push_back(rest >= 256 ? 0x00 : static_cast<unsigned char>(rest));
    pieces.push_back(piece);
  }
  Bytes last(data.begin() + static_cast<ptrdiff_t>(at), data.end());
  last.push_back(response[response.size() - 2]);
  last.push_back(response[response.size() - 1]);
  pieces.push_back(last);
  std::lock_guard<std::mutex> hold(mutex_);
  rules_.push_back(Rule{reader, prefix, pieces, times});
}

void FakePcscAdapter::set_default_response(const Bytes& response) {
  // Answers any exchange that matches no rule and is not fetching a pending chain.
  std::lock_guard<std::mutex> hold(mutex_);
  defaultResponse_ = response;
}

void FakePcscAdapter::clear_responses() {
  std::lock_guard<std::mutex> hold(mutex_);
  rules_.clear();
}

std::vector<Bytes> FakePcscAdapter::commands(const std::string& reader) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Bytes> out;
  // Every single exchange is logged, including the GET RESPONSE commands a chain sends. An empty
  // reader means all readers.
  for (const auto& [name, command] : log_) {
    if (reader.empty() || name == reader) out.push_back(command);
  }
  return out;
}

// ---- Card transactions

void FakePcscAdapter::contend(const std::string& reader, bool held) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Erasing first keeps the reader listed at most once. The notify wakes op_begin callers so they
  // check again.
  std::erase(contended_, reader);
  if (held) contended_.push_back(reader);
  cond_.notify_all();
}

bool FakePcscAdapter::wait_begins_waiting(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  // beginsWaiting_ counts the op_begin calls blocked on contention at this moment.
  return cond_.wait_for(hold, timeout, [&] { return beginsWaiting_ >= count; });
}

std::vector<std::string> FakePcscAdapter::trace(const std::string& reader) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, event] : trace_) {
    if (reader.empty() || name == reader) out.push_back(event);
  }
  return out;
}

int FakePcscAdapter::outside_transaction() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return outside_;
}

int FakePcscAdapter::open_transactions() const {
  std::lock_guard<std::mutex> hold(mutex_);
  int open = 0;
  for (const auto& c : connections_) {
    // Only live connections count, and disconnect also resets a connection's count to 0.
    if (c->live) open += c->transactions;
  }
  return open;
}

// ---- Holding exchanges

void FakePcscAdapter::hold_transmits(int count) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The next count transmits that pass the ownership checks will park in op_transmit until
  // released.
  holds_ += count;
}

bool FakePcscAdapter::wait_held(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return cond_.wait_for(hold, timeout, [&] { return held_ >= count; });
}

void FakePcscAdapter::release_held(int count) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (count < 0) {
    // A negative count grants a release to every transmit parked now and drops any unused holds.
    releases_ = held_;
    holds_ = 0;
  } else {
    // Releases can be granted ahead of time; a transmit that parks later then passes at once.
    releases_ += count;
  }
  cond_.notify_all();
}

int FakePcscAdapter::held() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return held_;
}

// ---- Observation

int FakePcscAdapter::calls(PcscOp op) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_[index_of(op)];
}

size_t FakePcscAdapter::open_connections() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->live; }));
}

int FakePcscAdapter::misuse() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return misuse_;
}

std::vector<FakePcscAdapter::ConnectCall> FakePcscAdapter::connects() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return connectLog_;
}

std::vector<FakePcscAdapter::DisconnectCall> FakePcscAdapter::disconnects() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return disconnectLog_;
}

bool FakePcscAdapter::wait_until_waiting(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  // waiting_ is positive while some op_wait is inside its loop.
  return cond_.wait_for(hold, timeout, [&] { return waiting_ > 0; });
}

FakePcscAdapter::Connection* FakePcscAdapter::live(we_pcsc_connection* connection) {
  auto* c = reinterpret_cast<Connection*>(connection);
  // The pointer is compared with the owned records before it is read, so a pointer this double
  // never handed out is not dereferenced.
  for (const auto& owned : connections_) {
    if (owned.get() == c) return c->live ? c : nullptr;
  }
  return nullptr;
}

// ---- Operations

void FakePcscAdapter::op_establish(we_pcsc_result* result, we_pcsc_adapter* adapter) {
  FakePcscAdapter* f = self(adapter);
  std::lock_guard<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Establish)];
  if (f->take_failure(PcscOp::Establish, result)) return;
  if (!f->serviceAvailable_) {
    classify_result(result, kScardNoService, WE_PCSC_OP_ESTABLISH_CONTEXT);
    return;
  }
  f->established_ = true;
  // A new context value turns connections made under the old one into invalid handles.
  ++f->context_;
  f->cond_.notify_all();
  ok(result, WE_PCSC_OP_ESTABLISH_CONTEXT);
}

void FakePcscAdapter::op_release(we_pcsc_result* result, we_pcsc_adapter* adapter) {
  FakePcscAdapter* f = self(adapter);
  std::lock_guard<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Release)];
  if (f->take_failure(PcscOp::Release, result)) return;
  // Connections made under the released context become invalid handles.
  f->established_ = false;
  ++f->context_;
  f->cond_.notify_all();
  ok(result, WE_PCSC_OP_RELEASE_CONTEXT);
}

void FakePcscAdapter::op_list(we_pcsc_result* result, we_pcsc_adapter* adapter, const we_reader_view** view) {
  FakePcscAdapter* f = self(adapter);
  std::lock_guard<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::List)];
  // A null output is a non-retryable failure. Otherwise *view is cleared before any other check
  // can fail.
  if (view == nullptr) {
    failure(result, WE_PCSC_OP_LIST_READERS, false);
    return;
  }
  *view = nullptr;
  if (f->take_failure(PcscOp::List, result)) return;
  if (!f->serviceAvailable_) {
    classify_result(result, kScardNoService, WE_PCSC_OP_LIST_READERS);
    return;
  }
  if (!f->established_) {
    failure(result, WE_PCSC_OP_LIST_READERS, true);
    return;
  }
  std::vector<we_reader_input> inputs;
  for (const Scripted& s : f->readers_) {
    // ATR lengths are capped at WE_ATR_MAX. The name and ATR pointers point into readers_ and stay
    // valid while mutex_ is held.
    inputs.push_back(we_reader_input{s.reader.name.c_str(), s.reader.present ? 1 : 0, s.reader.atr.data(),
                                     std::min<uint64_t>(s.reader.atr.size(), WE_ATR_MAX)});
  }
  // The database assigns the reader ids and keeps the last listing, which id_of and op_connect
  // read.
  we_reader_db_reconcile(result, &f->database_, inputs.data(), inputs.size(), view);
  if (result->status != WE_PCSC_OK) {
    *view = nullptr;
    return;
  }
  ok(result, WE_PCSC_OP_LIST_READERS);
}

void FakePcscAdapter::op_connect(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                                 const we_reader_id* reader, int32_t shareMode, uint64_t deadline,
                                 we_pcsc_connection** connection, we_pcsc_connect_info* info) {
  FakePcscAdapter* f = self(adapter);
  std::lock_guard<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Connect)];
  if (connection == nullptr) {
    failure(result, WE_PCSC_OP_CONNECT, false);
    return;
  }
  *connection = nullptr;
  if (info != nullptr) *info = we_pcsc_connect_info{};
  const we_reader_entry* entry = nullptr;
  // The id is resolved through the database's last listing, so an id it does not know leaves entry
  // null.
  if (reader == nullptr || we_reader_db_find(&f->database_, reader, &entry) != 0) entry = nullptr;
  const std::string name = entry != nullptr && entry->name != nullptr ? entry->name : std::string();
  // Every attempt is recorded with its outcome, failed ones included.
  auto log = [&](bool succeeded) {
    f->connectLog_.push_back(ConnectCall{name, owner, shareMode, deadline, succeeded});
  };
  // Checks run in this order: deadline, scripted failure, service, context, listed id, scripted
  // reader, card.
  if (we_deadline_passed(deadline, we_os_monotonic_ms())) {
    *result = we_pcsc_result{WE_PCSC_TIMEOUT, WE_PCSC_OP_CONNECT, 0, 0, nullptr};
    return log(false);
  }
  if (f->take_failure(PcscOp::Connect, result)) return log(false);
  if (!f->serviceAvailable_) {
    classify_result(result, kScardNoService, WE_PCSC_OP_CONNECT);
    return log(false);
  }
  if (!f->established_) {
    failure(result, WE_PCSC_OP_CONNECT, true);
    return log(false);
  }
  if (entry == nullptr) {
    *result = we_pcsc_result{WE_PCSC_READER_NOT_FOUND, WE_PCSC_OP_CONNECT, 0, 0, nullptr};
    return log(false);
  }
  const Scripted* s = f->scripted(name);
  // The id was listed, but the reader has left the script since, so this fails as an unknown
  // reader rather than as not found.
  if (s == nullptr) {
    classify_result(result, kScardUnknownReader, WE_PCSC_OP_CONNECT);
    return log(false);
  }
  if (!s->reader.present) {
    classify_result(result, kScardNoSmartcard, WE_PCSC_OP_CONNECT);
    return log(false);
  }
  auto c = std::make_unique<Connection>();
  c->owner_adapter = f;
  c->live = true;
  c->owner = owner;
  c->reader = name;
  c->card = s->card;
  c->context = f->context_;
  *connection = reinterpret_cast<we_pcsc_connection*>(c.get());
  f->connections_.push_back(std::move(c));
  if (info != nullptr) {
    info->shared = shareMode == WE_SHARE_SHARED ? 1 : 0;
    info->protocol = s->reader.protocol;
    // The last observed ATR, as the real adapter reports it.
    info->atrLength = std::min<uint64_t>(entry->atrLength, WE_ATR_MAX);
    std::memcpy(info->atr, entry->atr, info->atrLength);
  }
  log(true);
  ok(result, WE_PCSC_OP_CONNECT);
}

void FakePcscAdapter::op_disconnect(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                                    we_pcsc_connection* connection, int32_t disposition) {
  FakePcscAdapter* f = self(adapter);
  std::lock_guard<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Disconnect)];
  if (connection == nullptr) {
    failure(result, WE_PCSC_OP_DISCONNECT, false);
    return;
  }
  Connection* c = f->live(connection);
  if (c == nullptr) {
    ++f->misuse_;
    ADD_FAILURE() << "disconnect of a connection that was already freed";
    classify_result(result, kScardInvalidHandle, WE_PCSC_OP_DISCONNECT);
    return;
  }
  // A wrong owner returns before the record is freed, so the real owner can still disconnect.
  if (owner != c->owner) {
    *result = we_pcsc_result{WE_PCSC_NOT_OWNER, WE_PCSC_OP_DISCONNECT, 0, 0, nullptr};
    return;
  }
  // Freed whatever the outcome; its card transaction ends with it.
  c->live = false;
  c->pending.clear();
  c->transactions = 0;
  // The outcome is decided only after freeing. A scripted failure, a service that is down or a
  // stale context still leaves the connection freed. The log records whether the result was OK.
  if (!f->take_failure(PcscOp::Disconnect, result)) {
    if (!f->serviceAvailable_) {
      classify_result(result, kScardNoService, WE_PCSC_OP_DISCONNECT);
    } else if (c->context != f->context_) {
      classify_result(result, kScardInvalidHandle, WE_PCSC_OP_DISCONNECT);
    } else {
      ok(result, WE_PCSC_OP_DISCONNECT);
    }
  }
  f->disconnectLog_.push_back(DisconnectCall{c->reader, owner, disposition, result->status == WE_PCSC_OK});
}

// One exchange; runs with mutex_ held (the caller of the chain holds it).
void FakePcscAdapter::single_exchange(we_pcsc_result* result, void* context, const unsigned char* command,
                                      size_t commandLength, unsigned char* response, size_t capacity,
                                      size_t* received) {
  auto* c = static_cast<Connection*>(context);
  FakePcscAdapter* f = c->owner_adapter;
  *received = 0;
  // Called with mutex_ held by op_transmit for the whole chain.
  f->log_.emplace_back(c->reader, Bytes(command, command + commandLength));
  f->trace_.emplace_back(c->reader, hex(command, commandLength));
  // Counted once for each exchange, so a chain outside a transaction adds one for each piece it
  // fetches.
  if (c->transactions == 0) ++f->outside_;
  Bytes answer = f->defaultResponse_;
  // GET RESPONSE is recognised as a 5-byte command with class 00 and instruction C0. It is served
  // from pending only while a chain waits; otherwise it is matched against the rules like any
  // other command.
  const bool getResponse = commandLength == 5 && command[0] == 0x00 && command[1] == 0xC0;
  if (getResponse && !c->pending.empty()) {
    answer = c->pending.front();
    c->pending.pop_front();
  } else {
    // Any other command drops a chain that was not fetched.
    c->pending.clear();
    for (Rule& rule : f->rules_) {
      if (rule.left == 0 || (!rule.reader.empty() && rule.reader != c->reader) ||
          !starts_with(command, commandLength, rule.prefix)) {
        continue;
      }
      if (rule.left > 0) --rule.left;
      answer = rule.pieces.front();
      // The first piece answers now, and the rest wait in pending for GET RESPONSE.
      c->pending.assign(rule.pieces.begin() + 1, rule.pieces.end());
      break;
    }
  }
  ok(result, WE_PCSC_OP_TRANSMIT);
  // As the real single exchange: a response that does not fit is reported as capacity + 1.
  if (answer.size() > capacity) {
    *received = capacity + 1;
    return;
  }
  std::memcpy(response, answer.data(), answer.size());
  *received = answer.size();
}

void FakePcscAdapter::op_transmit(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                                  we_pcsc_connection* connection, const unsigned char* command,
                                  size_t commandLength, uint64_t deadline, unsigned char* response,
                                  size_t responseCapacity, size_t* responseLength) {
  FakePcscAdapter* f = self(adapter);
  std::unique_lock<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Transmit)];
  if (responseLength == nullptr || connection == nullptr) {
    if (responseLength != nullptr) *responseLength = 0;
    failure(result, WE_PCSC_OP_TRANSMIT, false);
    return;
  }
  *responseLength = 0;
  Connection* c = f->live(connection);
  if (c == nullptr) {
    ++f->misuse_;
    ADD_FAILURE() << "transmit on a connection that was already freed";
    classify_result(result, kScardInvalidHandle, WE_PCSC_OP_TRANSMIT);
    return;
  }
  if (owner != c->owner) {
    *result = we_pcsc_result{WE_PCSC_NOT_OWNER, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
    return;
  }
  // cond_.wait releases mutex_ while the transmit is parked, so other operations can run before it
  // resumes, including a disconnect of this connection.
  if (f->holds_ > 0) {
    --f->holds_;
    ++f->held_;
    f->cond_.notify_all();
    f->cond_.wait(hold, [&] { return f->releases_ > 0; });
    --f->releases_;
    --f->held_;
    // The connection record stays allocated (never freed before the double), so the
    // checks below see a disconnect that happened meanwhile.
  }
  if (!c->live) {
    ++f->misuse_;
    ADD_FAILURE() << "the connection was freed while its exchange was in flight";
    classify_result(result, kScardInvalidHandle, WE_PCSC_OP_TRANSMIT);
    return;
  }
  if (f->take_failure(PcscOp::Transmit, result)) return;
  if (!f->serviceAvailable_) {
    classify_result(result, kScardNoService, WE_PCSC_OP_TRANSMIT);
    return;
  }
  if (c->context != f->context_) {
    classify_result(result, kScardInvalidHandle, WE_PCSC_OP_TRANSMIT);
    return;
  }
  const Scripted* s = f->scripted(c->reader);
  if (s == nullptr) {
    classify_result(result, kScardReaderUnavailable, WE_PCSC_OP_TRANSMIT);
    return;
  }
  // A serial different from the one recorded at connect means the card was replaced, even when the
  // ATR is the same.
  if (!s->reader.present || s->card != c->card) {
    classify_result(result, kScardRemovedCard, WE_PCSC_OP_TRANSMIT);
    return;
  }
  // mutex_ stays held through the whole chain, so the exchanges of one chain never interleave with
  // other operations.
  we_connection_transmit_chained(result, single_exchange, c, mono_clock, nullptr, command, commandLength,
                                 deadline, response, responseCapacity, responseLength);
}

void FakePcscAdapter::op_wait(we_pcsc_result* result, we_pcsc_adapter* adapter, uint64_t deadline,
                              we_wait_event* event) {
  FakePcscAdapter* f = self(adapter);
  std::unique_lock<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Wait)];
  if (event == nullptr) {
    failure(result, WE_PCSC_OP_WAIT_STATUS, false);
    return;
  }
  *event = WE_WAIT_NONE;
  const uint64_t start = we_os_monotonic_ms();
  // Without plug-and-play and without a deadline the real adapter gives up after a second.
  const uint64_t end = deadline != WE_NO_DEADLINE ? deadline : f->pnp_ ? WE_NO_DEADLINE : start + 1000;
  // waiting_ stays raised for the whole loop and is lowered at every exit.
  ++f->waiting_;
  f->cond_.notify_all();
  for (;;) {
    // Each pass checks, in order, a scripted failure, the service, the context, a cancel, a change
    // and the deadline. It then sleeps on cond_ until the next notify or the end.
    if (f->take_failure(PcscOp::Wait, result)) break;
    if (!f->serviceAvailable_) {
      classify_result(result, kScardNoService, WE_PCSC_OP_WAIT_STATUS);
      break;
    }
    if (!f->established_) {
      failure(result, WE_PCSC_OP_WAIT_STATUS, true);
      break;
    }
    // A cancel made while no wait was running is kept, so the next wait returns WE_WAIT_CANCELLED
    // at once.
    if (f->cancelRequested_) {
      f->cancelRequested_ = false;
      ok(result, WE_PCSC_OP_WAIT_STATUS);
      *event = WE_WAIT_CANCELLED;
      break;
    }
    if (f->changes_ != f->seenChanges_) {
      f->seenChanges_ = f->changes_;
      ok(result, WE_PCSC_OP_WAIT_STATUS);
      *event = WE_WAIT_CHANGED;
      break;
    }
    const uint64_t now = we_os_monotonic_ms();
    if (end != WE_NO_DEADLINE && now >= end) {
      ok(result, WE_PCSC_OP_WAIT_STATUS);
      *event = WE_WAIT_TIMEOUT;
      break;
    }
    if (end == WE_NO_DEADLINE) {
      f->cond_.wait(hold);
    } else {
      f->cond_.wait_for(hold, std::chrono::milliseconds(end - now));
    }
  }
  --f->waiting_;
}

void FakePcscAdapter::op_cancel(we_pcsc_result* result, we_pcsc_adapter* adapter) {
  FakePcscAdapter* f = self(adapter);
  std::lock_guard<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Cancel)];
  // The flag is set before the scripted failure is taken, so a cancel that reports failure still
  // ends the wait.
  f->cancelRequested_ = true;
  f->cond_.notify_all();
  if (f->take_failure(PcscOp::Cancel, result)) return;
  ok(result, WE_PCSC_OP_CANCEL_STATUS_WAIT);
}

// Called with mutex_ held. Checks, in order, a freed connection, the owner, a scripted failure,
// the service, the context, the reader and the card, and reports each failure as a transmit.
bool FakePcscAdapter::usable(Connection* c, uint32_t owner, PcscOp op, we_pcsc_result* result) {
  if (c == nullptr) {
    ++misuse_;
    ADD_FAILURE() << "a card transaction on a connection that was already freed";
    classify_result(result, kScardInvalidHandle, WE_PCSC_OP_TRANSMIT);
    return false;
  }
  if (owner != c->owner) {
    *result = we_pcsc_result{WE_PCSC_NOT_OWNER, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
    return false;
  }
  if (take_failure(op, result)) return false;
  if (!serviceAvailable_) {
    classify_result(result, kScardNoService, WE_PCSC_OP_TRANSMIT);
    return false;
  }
  if (c->context != context_) {
    classify_result(result, kScardInvalidHandle, WE_PCSC_OP_TRANSMIT);
    return false;
  }
  const Scripted* s = scripted(c->reader);
  if (s == nullptr) {
    classify_result(result, kScardReaderUnavailable, WE_PCSC_OP_TRANSMIT);
    return false;
  }
  if (!s->reader.present || s->card != c->card) {
    classify_result(result, kScardRemovedCard, WE_PCSC_OP_TRANSMIT);
    return false;
  }
  return true;
}

void FakePcscAdapter::op_begin(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                               we_pcsc_connection* connection, uint64_t deadline) {
  FakePcscAdapter* f = self(adapter);
  std::unique_lock<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::Begin)];
  if (connection == nullptr) return failure(result, WE_PCSC_OP_TRANSMIT, false);
  Connection* c = f->live(connection);
  if (!f->usable(c, owner, PcscOp::Begin, result)) return;
  // Another program holds the card: wait for it, at most until the deadline.
  auto contended = [&] {
    return std::find(f->contended_.begin(), f->contended_.end(), c->reader) != f->contended_.end();
  };
  if (contended()) {
    ++f->beginsWaiting_;
    f->cond_.notify_all();
    // Loops until no other holder remains, the deadline passes or a wake finds the connection
    // freed; spurious wakes just loop again.
    while (contended() && c->live) {
      const uint64_t now = we_os_monotonic_ms();
      if (we_deadline_passed(deadline, now)) break;
      if (deadline == WE_NO_DEADLINE) {
        f->cond_.wait(hold);
      } else {
        f->cond_.wait_for(hold, std::chrono::milliseconds(deadline - now));
      }
    }
    --f->beginsWaiting_;
    // A connection freed while waiting counts as an invalid handle. A reader still contended after
    // the loop means the deadline passed.
    if (!c->live) return classify_result(result, kScardInvalidHandle, WE_PCSC_OP_TRANSMIT);
    if (contended()) {
      *result = we_pcsc_result{WE_PCSC_TIMEOUT, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
      return;
    }
  }
  // Begins nest: each one adds one, and only op_end or a disconnect takes them away.
  ++c->transactions;
  f->trace_.emplace_back(c->reader, "begin");
  ok(result, WE_PCSC_OP_TRANSMIT);
}

void FakePcscAdapter::op_end(we_pcsc_result* result, we_pcsc_adapter* adapter, uint32_t owner,
                             we_pcsc_connection* connection) {
  FakePcscAdapter* f = self(adapter);
  std::lock_guard<std::mutex> hold(f->mutex_);
  ++f->calls_[index_of(PcscOp::End)];
  if (connection == nullptr) return failure(result, WE_PCSC_OP_TRANSMIT, false);
  Connection* c = f->live(connection);
  if (c == nullptr) {
    ++f->misuse_;
    ADD_FAILURE() << "end of a card transaction on a connection that was already freed";
    return classify_result(result, kScardInvalidHandle, WE_PCSC_OP_TRANSMIT);
  }
  if (owner != c->owner) {
    *result = we_pcsc_result{WE_PCSC_NOT_OWNER, WE_PCSC_OP_TRANSMIT, 0, 0, nullptr};
    return;
  }
  // An end without an open transaction is answered with NOT_TRANSACTED.
  if (c->transactions == 0) return classify_result(result, WE_SCARD_E_NOT_TRANSACTED, WE_PCSC_OP_TRANSMIT);
  // The transaction is closed and traced before the scripted failure is taken, so a failing end
  // still closes it.
  --c->transactions;
  f->trace_.emplace_back(c->reader, "end");
  if (f->take_failure(PcscOp::End, result)) return;
  ok(result, WE_PCSC_OP_TRANSMIT);
}

}  // namespace we::test
