// The reader database: stable ids and order across listings, failure atomicity, id texts.
#include "card/reader_db.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "platform/os.h"

namespace {

// One reader of a scripted listing; list() passes an empty atr as a null pointer with length 0.
struct Reader {
  std::string name;
  bool present = false;
  std::vector<unsigned char> atr;
};

// Each test starts from a freshly initialised database held by value in db_.
class ReaderDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(we_reader_db_init(&db_), 0); }
  void TearDown() override {
    // Turns off allocation failure injection and restores the system random source before
    // destroying, so destroy and later tests run without injected faults.
    we_alloc_fail_after_here(-1);
    we_os_getentropy_hook = nullptr;
    we_reader_db_destroy(&db_);
  }

  // Reconciles with the given listing; the result is returned, the view kept in view_.
  we_pcsc_result list(const std::vector<Reader>& readers) {
    // The inputs borrow the name and ATR storage of readers, which outlives the reconcile call.
    std::vector<we_reader_input> inputs;
    for (const Reader& r : readers) {
      inputs.push_back(
          {r.name.c_str(), r.present ? 1 : 0, r.atr.empty() ? nullptr : r.atr.data(), r.atr.size()});
    }
    // The result is prefilled with non-OK values so that any field reconcile leaves unwritten
    // shows up in expect_success or expect_failure.
    we_pcsc_result result{WE_PCSC_TIMEOUT, "stale", 9, 1, "stale"};
    const we_reader_view* view = nullptr;
    we_reader_db_reconcile(&result, &db_, inputs.data(), inputs.size(), &view);
    if (result.status == WE_PCSC_OK) {
      // On success the returned view is the database's own embedded view, so view_ points into db_
      // and is read by names() and id_of().
      EXPECT_EQ(view, &db_.view);
      view_ = view;
    } else {
      // On failure view_ is left pointing at the previous view, which the fault tests then compare
      // against.
      EXPECT_EQ(view, nullptr);
    }
    return result;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Names in view order, which is database order rather than listing order.
    for (size_t k = 0; k < view_->count; ++k) out.emplace_back(view_->entries[k].name);
    return out;
  }

  // Linear search by name; a missing name records a non-fatal failure and returns a
  // value-initialised id.
  we_reader_id id_of(const std::string& name) const {
    for (size_t k = 0; k < view_->count; ++k) {
      if (name == view_->entries[k].name) return view_->entries[k].id;
    }
    ADD_FAILURE() << "no reader " << name;
    return {};
  }

  we_reader_db db_{};
  const we_reader_view* view_ = nullptr;
};

bool same_id(const we_reader_id& a, const we_reader_id& b) { return we_reader_id_equal(&a, &b); }

// A success clears every stale value list() put in the code, retry flag and reason.
void expect_success(const we_pcsc_result& result) {
  EXPECT_EQ(result.status, WE_PCSC_OK);
  EXPECT_EQ(result.pcscCode, 0u);
  EXPECT_EQ(result.retryable, 0);
  EXPECT_EQ(result.reason, nullptr);
}

// The database's own failures name the list_readers operation and carry no PC/SC code, retry flag
// or reason.
void expect_failure(const we_pcsc_result& result) {
  EXPECT_EQ(result.status, WE_PCSC_FAILURE);
  EXPECT_STREQ(result.operation, "list_readers");
  EXPECT_EQ(result.pcscCode, 0u);
  EXPECT_EQ(result.retryable, 0);
  EXPECT_EQ(result.reason, nullptr);
}

// Ids belong to a name while it stays listed; new readers are appended, kept ones hold their
// place, and added and removed list the ids that changed.
TEST_F(ReaderDbTest, IdsAndOrderFollowTheListings) {
  expect_success(list({{"R1"}, {"R2"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"R1", "R2"}));
  ASSERT_EQ(view_->addedCount, 2u);
  EXPECT_TRUE(same_id(view_->added[0], view_->entries[0].id));
  EXPECT_TRUE(same_id(view_->added[1], view_->entries[1].id));
  // Two readers drawn in one listing get different ids.
  EXPECT_FALSE(same_id(view_->entries[0].id, view_->entries[1].id));
  EXPECT_EQ(view_->removedCount, 0u);
  const we_reader_id r1 = id_of("R1");
  const we_reader_id r2 = id_of("R2");

  // PC/SC order R2, R3: R2 stays in place and keeps its id, R1 goes, R3 is appended.
  expect_success(list({{"R2"}, {"R3"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"R2", "R3"}));
  EXPECT_TRUE(same_id(id_of("R2"), r2));
  ASSERT_EQ(view_->removedCount, 1u);
  EXPECT_TRUE(same_id(view_->removed[0], r1));
  ASSERT_EQ(view_->addedCount, 1u);
  EXPECT_TRUE(same_id(view_->added[0], id_of("R3")));
  const we_reader_id r3 = id_of("R3");

  // Same names in another order: nothing changes.
  expect_success(list({{"R3"}, {"R2"}}));
  // The listing order R3, R2 is ignored; the stored order R2, R3 stays.
  EXPECT_EQ(names(), (std::vector<std::string>{"R2", "R3"}));
  EXPECT_TRUE(same_id(id_of("R2"), r2));
  EXPECT_TRUE(same_id(id_of("R3"), r3));
  EXPECT_EQ(view_->addedCount, 0u);
  EXPECT_EQ(view_->removedCount, 0u);

  // A reader that comes back gets a new id at the end.
  expect_success(list({{"R1"}, {"R3"}, {"R2"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"R2", "R3", "R1"}));
  EXPECT_FALSE(same_id(id_of("R1"), r1));

  // An empty listing removes every reader, in database order.
  expect_success(list({}));
  EXPECT_EQ(view_->count, 0u);
  EXPECT_EQ(view_->addedCount, 0u);
  // Removal follows database order R2, R3, R1; the third id is the one R1 got on its return, which
  // was not saved, so only the first two are compared.
  ASSERT_EQ(view_->removedCount, 3u);
  EXPECT_TRUE(same_id(view_->removed[0], r2));
  EXPECT_TRUE(same_id(view_->removed[1], r3));
}

TEST_F(ReaderDbTest, PresenceAndAtrAreStoredPerListing) {
  std::vector<unsigned char> long_atr(40);
  // Bytes 1 to 40, so the cut after 33 bytes is visible in the compared prefix.
  for (size_t k = 0; k < long_atr.size(); ++k) long_atr[k] = static_cast<unsigned char>(k + 1);
  expect_success(list({{"A", true, long_atr}, {"B", false, {}}}));
  ASSERT_EQ(view_->count, 2u);
  EXPECT_EQ(view_->entries[0].present, 1);
  EXPECT_EQ(view_->entries[0].atrLength, 33u);  // limited to MAX_ATR_SIZE
  EXPECT_EQ(std::memcmp(view_->entries[0].atr, long_atr.data(), 33), 0);
  EXPECT_EQ(view_->entries[1].present, 0);
  EXPECT_EQ(view_->entries[1].atrLength, 0u);

  // A kept reader takes the new observation; any non-zero present counts as present.
  we_reader_input inputs[2] = {{"A", 0, nullptr, 5}, {"B", 7, long_atr.data(), 2}};
  we_pcsc_result result{};
  // A null out-view pointer is accepted; the result is read through db_.view instead.
  we_reader_db_reconcile(&result, &db_, inputs, 2, nullptr);
  expect_success(result);
  EXPECT_EQ(db_.view.entries[0].present, 0);
  EXPECT_EQ(db_.view.entries[0].atrLength, 0u);  // a null ATR has length 0 whatever is claimed
  EXPECT_EQ(db_.view.entries[1].present, 1);
  EXPECT_EQ(db_.view.entries[1].atrLength, 2u);
  EXPECT_EQ(db_.view.entries[1].atr[1], 2);
}

// A null name is stored as the empty name, so entries 0 and 2 are one name, like entries 1 and 3;
// only the first occurrence's fields are kept and only two ids are added.
TEST_F(ReaderDbTest, NullNameIsTheEmptyNameAndRepeatedNamesAreStoredOnce) {
  we_reader_input inputs[4] = {
      {nullptr, 1, nullptr, 0}, {"X", 0, nullptr, 0}, {"", 0, nullptr, 0}, {"X", 1, nullptr, 0}};
  we_pcsc_result result{};
  const we_reader_view* view = nullptr;
  we_reader_db_reconcile(&result, &db_, inputs, 4, &view);
  expect_success(result);
  ASSERT_EQ(view->count, 2u);
  EXPECT_STREQ(view->entries[0].name, "");
  EXPECT_EQ(view->entries[0].present, 1);  // the first of the repeated names counts
  EXPECT_STREQ(view->entries[1].name, "X");
  EXPECT_EQ(view->entries[1].present, 0);
  EXPECT_EQ(view->addedCount, 2u);
  const we_reader_id empty_id = view->entries[0].id;
  // Listing only the empty name again keeps its id and drops X.
  we_reader_input again[1] = {{"", 0, nullptr, 0}};
  we_reader_db_reconcile(&result, &db_, again, 1, &view);
  ASSERT_EQ(view->count, 1u);
  EXPECT_TRUE(same_id(view->entries[0].id, empty_id));
}

// find returns 0 and, when asked, the entry for an id in the current view, and -1 for an unknown
// or removed id or a null database or id.
TEST_F(ReaderDbTest, FindLooksInTheCurrentView) {
  expect_success(list({{"A"}, {"B"}}));
  const we_reader_id a = id_of("A");
  const we_reader_id b = id_of("B");
  const we_reader_entry* entry = nullptr;
  ASSERT_EQ(we_reader_db_find(&db_, &b, &entry), 0);
  EXPECT_STREQ(entry->name, "B");
  // The entry out-pointer may be null when only membership is wanted.
  EXPECT_EQ(we_reader_db_find(&db_, &a, nullptr), 0);
  we_reader_id unknown = a;
  // An id differing from A's in one bit must not match.
  unknown.bytes[15] ^= 1;
  EXPECT_EQ(we_reader_db_find(&db_, &unknown, &entry), -1);
  expect_success(list({{"B"}}));
  EXPECT_EQ(we_reader_db_find(&db_, &a, &entry), -1);
  EXPECT_EQ(we_reader_db_find(&db_, &b, &entry), 0);
  EXPECT_EQ(we_reader_db_find(nullptr, &b, &entry), -1);
  EXPECT_EQ(we_reader_db_find(&db_, nullptr, &entry), -1);
}

// destroy empties count, records and view, accepts a second call and a null database, and leaves
// the database usable without a new init.
TEST_F(ReaderDbTest, DestroyAcceptsNullAndIsSafeTwice) {
  expect_success(list({{"A"}, {"B"}}));
  we_reader_db_destroy(&db_);
  EXPECT_EQ(db_.count, 0u);
  EXPECT_EQ(db_.records, nullptr);
  EXPECT_EQ(db_.view.entries, nullptr);
  we_reader_db_destroy(&db_);
  we_reader_db_destroy(nullptr);
  // A destroyed database can be used again from scratch.
  expect_success(list({{"C"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"C"}));
}

// A null input array with a non-zero count, and a null database, both fail with the list_readers
// failure shape.
TEST_F(ReaderDbTest, BadArgumentsFail) {
  we_pcsc_result result{};
  we_reader_db_reconcile(&result, &db_, nullptr, 3, nullptr);
  expect_failure(result);
  we_reader_db_reconcile(&result, nullptr, nullptr, 0, nullptr);
  expect_failure(result);
}

// What a reader of the database can observe, copied out, plus the raw pointers that must
// stay the same after a failed reconcile.
struct Snapshot {
  // Compared by address: a failed reconcile must not have replaced the arrays the database holds.
  const void* entries;
  const void* records;
  size_t count, capacity, added, removed;
  std::vector<std::string> names;
  std::vector<std::string> ids;
  std::vector<int32_t> present;
  std::vector<std::string> atrs;

  // Copies the observable state by value so a later change to db is caught by the defaulted
  // comparison.
  static Snapshot of(const we_reader_db& db) {
    Snapshot s{db.view.entries,      db.records, db.count, db.capacity, db.view.addedCount,
               db.view.removedCount, {},         {},       {},          {}};
    for (size_t k = 0; k < db.view.count; ++k) {
      const we_reader_entry& e = db.view.entries[k];
      s.names.emplace_back(e.name);  // reads the borrowed name: ASan sees a freed one
      // The id is kept as its WE_READER_ID_BYTES raw bytes so any change to one byte shows.
      s.ids.emplace_back(reinterpret_cast<const char*>(e.id.bytes), WE_READER_ID_BYTES);
      s.present.push_back(e.present);
      s.atrs.emplace_back(reinterpret_cast<const char*>(e.atr), e.atrLength);
    }
    return s;
  }
  // The defaulted comparison covers every member, the two pointers included.
  bool operator==(const Snapshot&) const = default;
};

// Listings applied on top of a database holding A, B, C (with cards), each needing a
// different mix of growth, removal and creation.
const std::vector<std::vector<Reader>> kFaultListings = {
    {{"C"}, {"D", true, {0x3B, 0x00}}, {"A"}, {"E"}, {"F"}, {"G"}},  // grows, removes B, creates 4
    {{"B"}},                                                         // removes only
    {{"A"}, {"B"}, {"C"}},                                           // nothing changes
    {{"X"}, {"Y"}},                                                  // replaces all, no growth
    {},                                                              // removes everything
};

// For each listing the A, B, C database is rebuilt and the first budget allocations are allowed;
// the budget grows until reconcile succeeds, so every allocation on the path fails once and each
// failure must leave the snapshot, the view address and the lookups unchanged.
TEST_F(ReaderDbTest, AllocationFailureLeavesDatabaseAndViewIntact) {
  for (size_t l = 0; l < kFaultListings.size(); ++l) {
    SCOPED_TRACE(l);
    for (int64_t budget = 0;; ++budget) {
      SCOPED_TRACE(budget);
      // Bounds the loop if reconcile never succeeds.
      ASSERT_LT(budget, 100);
      // Rebuilt each round because the recovery listing below changed the database.
      we_reader_db_destroy(&db_);
      expect_success(list({{"A", true, {1, 2}}, {"B", true, {3}}, {"C", false, {}}}));
      const we_reader_view* previous = view_;
      const Snapshot before = Snapshot::of(db_);
      const we_reader_id b = id_of("B");

      // A budget of 0 fails the very first allocation; -1 afterwards restores normal allocation
      // before any check allocates.
      we_alloc_fail_after_here(budget);
      const we_pcsc_result result = list(kFaultListings[l]);
      we_alloc_fail_after_here(-1);
      if (result.status == WE_PCSC_OK) {
        // Even the listing that changes nothing must allocate, so budget 0 can never succeed.
        EXPECT_GT(budget, 0) << "a listing needs at least one allocation";
        // These listings repeat no name, so the view holds exactly one entry per listed reader.
        EXPECT_EQ(view_->count, kFaultListings[l].size());
        break;
      }
      expect_failure(result);
      EXPECT_EQ(Snapshot::of(db_), before);
      // previous was saved before the failed call and must still be the database's view.
      EXPECT_EQ(previous, &db_.view);
      const we_reader_entry* entry = nullptr;
      ASSERT_EQ(we_reader_db_find(&db_, &b, &entry), 0);
      EXPECT_STREQ(entry->name, "B");
      // The database keeps working after the failure.
      expect_success(list({{"B"}, {"Z"}}));
      EXPECT_EQ(names(), (std::vector<std::string>{"B", "Z"}));
      EXPECT_TRUE(same_id(id_of("B"), b));
    }
  }
}

int g_entropy_calls_left = 0;
// Lets g_entropy_calls_left calls succeed and fails every later one; each successful call fills
// the buffer with a distinct byte, so with 2 allowed the first call writes 2 and the second writes
// 1.
int entropy_fails_after(void* buffer, size_t length) {
  if (g_entropy_calls_left-- <= 0) return -1;
  std::memset(buffer, g_entropy_calls_left + 1, length);
  return 0;
}

// Three new readers must get ids while at most two entropy calls succeed; the test expects this to
// fail the reconcile and leave A and B exactly as before.
TEST_F(ReaderDbTest, RandomSourceFailureLeavesDatabaseIntact) {
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    we_reader_db_destroy(&db_);
    expect_success(list({{"A"}, {"B"}}));
    const Snapshot before = Snapshot::of(db_);
    g_entropy_calls_left = allowed;
    we_os_getentropy_hook = entropy_fails_after;
    const we_pcsc_result result = list({{"B"}, {"N1"}, {"N2"}, {"N3"}});
    // Unhooked right after the call so the snapshot and TearDown use the normal source.
    we_os_getentropy_hook = nullptr;
    expect_failure(result);
    EXPECT_EQ(Snapshot::of(db_), before);
  }
}

// A plain model of the listing rules: kept readers in their order, then new ones in listing
// order; a name is stored once.
struct ModelRecord {
  std::string name;
  std::string id;  // empty until the real database has drawn one
  bool present;
  // The ATR as a byte string, cut to 33 bytes like the database does.
  std::string atr;
};

// 2000 random listings are checked against the model: kept names, their ids, presence, cut ATRs,
// and the added and removed lists.
TEST_F(ReaderDbTest, RandomListingsMatchAPlainModel) {
  // Near-duplicate names (a prefix, case variants, non-ASCII bytes, the empty name) check that
  // names match only as exact byte strings.
  const char* pool[] = {"",  "Virtual PCD 00 00", "Virtual PCD 00 01", "Virtual PCD 00 0", "r",
                        "R", "r\xC3\xA9"};
  // A fixed seed makes any failing round reproducible from its trace.
  std::mt19937 rng(12345);
  std::vector<ModelRecord> model;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // 0 to 8 readers with ATRs of 0 to 39 bytes, so repeats and ATRs over 33 bytes both occur.
    std::vector<Reader> listing(rng() % 9);
    for (Reader& r : listing) {
      r.name = pool[rng() % std::size(pool)];
      r.present = rng() % 2 != 0;
      r.atr.resize(rng() % 40);
      for (unsigned char& byte : r.atr) byte = static_cast<unsigned char>(rng());
    }
    // Model: match the first occurrence of each stored name; create first occurrences of others.
    std::vector<ModelRecord> next;
    std::vector<std::string> removed;
    std::vector<bool> used(listing.size(), false);
    for (const ModelRecord& m : model) {
      bool found = false;
      // !found stops at the first occurrence, so later repeats of a kept name are ignored.
      for (size_t i = 0; i < listing.size() && !found; ++i) {
        if (listing[i].name == m.name) {
          found = true;
          next.push_back({m.name, m.id, listing[i].present,
                          std::string(listing[i].atr.begin(),
                                      listing[i].atr.begin() + std::min<size_t>(33, listing[i].atr.size()))});
        }
      }
      // Removed ids are collected in model order, which is the database order the view reports.
      if (!found) removed.push_back(m.id);
    }
    // Entries at or after kept are new; their ids are learnt from the database below.
    size_t kept = next.size();
    for (size_t i = 0; i < listing.size(); ++i) {
      bool taken = false;
      // Also skips repeats among the new names themselves, since next grows as they are added.
      for (const ModelRecord& m : next) taken = taken || m.name == listing[i].name;
      if (taken) continue;
      next.push_back({listing[i].name, "", listing[i].present,
                      std::string(listing[i].atr.begin(),
                                  listing[i].atr.begin() + std::min<size_t>(33, listing[i].atr.size()))});
    }

    expect_success(list(listing));
    ASSERT_EQ(view_->count, next.size());
    ASSERT_EQ(view_->addedCount, next.size() - kept);
    ASSERT_EQ(view_->removedCount, removed.size());
    for (size_t k = 0; k < removed.size(); ++k) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(view_->removed[k].bytes), 16), removed[k]);
    }
    for (size_t k = 0; k < next.size(); ++k) {
      const we_reader_entry& e = view_->entries[k];
      const std::string id(reinterpret_cast<const char*>(e.id.bytes), 16);
      EXPECT_EQ(e.name, next[k].name);
      EXPECT_EQ(e.present != 0, next[k].present);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.atr), e.atrLength), next[k].atr);
      if (k < kept) {
        EXPECT_EQ(id, next[k].id);
      } else {
        // added lists the new ids in the same order as the new entries, and the model records each
        // drawn id for later rounds.
        EXPECT_EQ(std::memcmp(view_->added[k - kept].bytes, e.id.bytes, 16), 0);
        next[k].id = id;
      }
    }
    model = next;
  }
}

// The text form must equal libsodium's URL-safe unpadded base64 of the 16 bytes, be 22 characters
// long and decode back to the same bytes.
TEST(ReaderIdText, EncodesAsUnpaddedBase64Url) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    we_reader_id id;
    for (unsigned char& b : id.bytes) b = static_cast<unsigned char>(rng());
    // Rounds 0 and 1 force the lowest and highest byte values.
    if (round == 0) std::memset(id.bytes, 0, 16);
    if (round == 1) std::memset(id.bytes, 0xFF, 16);
    char text[WE_READER_ID_TEXT_LENGTH + 1];
    // Prefilled with 'x' so a missing terminator makes the length check fail.
    std::memset(text, 'x', sizeof text);
    we_reader_id_encode(&id, text);
    // The macro's size includes the terminating NUL.
    char reference[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(reference, sizeof reference, id.bytes, 16, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    ASSERT_STREQ(text, reference);
    ASSERT_EQ(std::strlen(text), 22u);
    we_reader_id back{};
    ASSERT_EQ(we_reader_id_decode(text, 22, &back), 0);
    ASSERT_EQ(std::memcmp(back.bytes, id.bytes, 16), 0);
  }
}

// 22 characters carry 132 bits for 128, so the last character's low four bits are spare and must
// be zero; of the URL-safe alphabet that leaves A, Q, g and w, while B and _ have some set.
TEST(ReaderIdText, DecodeAcceptsOnlyTheOneTextOfEachId) {
  const std::string base = "AAECAwQFBgcICQoLDA0ODw";  // bytes 00..0F
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"canonical", base, true},
      {"last character A", base.substr(0, 21) + "A", true},
      {"last character Q", base.substr(0, 21) + "Q", true},
      {"last character g", base.substr(0, 21) + "g", true},
      {"last character w", base.substr(0, 21) + "w", true},
      {"last character B: low bits set", base.substr(0, 21) + "B", false},
      {"last character _", base.substr(0, 21) + "_", false},
      {"21 characters", base.substr(0, 21), false},
      {"23 characters", base + "A", false},
      {"empty", "", false},
      {"plus", "+" + base.substr(1), false},
      {"slash", base.substr(0, 10) + "/" + base.substr(11), false},
      {"padding", base.substr(0, 21) + "=", false},
      {"space", " " + base.substr(1), false},
      {"NUL inside", base.substr(0, 5) + std::string(1, '\0') + base.substr(6), false},
      {"high byte", base.substr(0, 5) + "\xC3" + base.substr(6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    we_reader_id id;
    // Prefilled with 0x5A so a rejected text can be shown to leave the output bytes untouched.
    std::memset(id.bytes, 0x5A, 16);
    const int32_t rc = we_reader_id_decode(c.text.data(), c.text.size(), &id);
    EXPECT_EQ(rc, c.ok ? 0 : -1);
    if (!c.ok) {
      for (unsigned char b : id.bytes) ASSERT_EQ(b, 0x5A);  // untouched
    }
  }
  we_reader_id id;
  ASSERT_EQ(we_reader_id_decode(base.data(), base.size(), &id), 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(id.bytes[k], k);
  // A null text fails even with a plausible length.
  EXPECT_EQ(we_reader_id_decode(nullptr, 22, &id), -1);
}

}  // namespace
