// Fuzz target: the reader database over a series of listings whose reader names, card
// presence and ATRs come from the input (names are what the platform's readers call
// themselves), checked against a model kept here.
//
// Input: listings one after another. Each starts with a byte: bits 0-5 the number of
// readers, bits 6-7 memory for this reconcile (all, none, one allocation, three). Each
// reader: a flags byte (bit 0 card present, bits 1-6 ATR length 0-63), a name length byte
// (FF: no name at all), the name's bytes, then the ATR's bytes.
//
// Properties: no crash or leak. A reconcile that succeeds gives, in order, the readers kept
// from before (same ids, same order) followed by the new names in listing order with new
// ids, each reader once with the presence and ATR (at most 33 bytes) of its first listing
// entry; "added" and "removed" name exactly the new and the dropped ids; find knows every
// listed id and none of the dropped ones; every id's text decodes back to it. A reconcile
// that fails (out of memory) leaves the database and its view exactly as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card/reader_db.h"
#include "platform/alloc.h"

namespace {

struct ModelReader {
  std::string name;
  we_reader_id id;
  int32_t present;
  std::vector<unsigned char> atr;
};

bool same_id(const we_reader_id& a, const we_reader_id& b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }

// Everything a view shows, copied, to compare a failed reconcile's "before" and "after".
struct Copy {
  std::vector<we_reader_entry> entries;
  std::vector<std::string> names;
  std::vector<we_reader_id> added, removed;
};

Copy copy_of(const we_reader_view& view) {
  Copy c;
  for (size_t i = 0; i < view.count; ++i) {
    c.entries.push_back(view.entries[i]);
    c.names.emplace_back(view.entries[i].name);
  }
  c.added.assign(view.added, view.added + view.addedCount);
  c.removed.assign(view.removed, view.removed + view.removedCount);
  return c;
}

bool same_copy(const Copy& a, const Copy& b) {
  if (a.entries.size() != b.entries.size() || a.added.size() != b.added.size() || a.removed.size() != b.removed.size()) {
    return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const we_reader_entry& x = a.entries[i];
    const we_reader_entry& y = b.entries[i];
    if (!same_id(x.id, y.id) || x.present != y.present || x.name != y.name || a.names[i] != b.names[i] ||
        x.atrLength != y.atrLength || std::memcmp(x.atr, y.atr, sizeof x.atr) != 0) {
      return false;
    }
  }
  for (size_t i = 0; i < a.added.size(); ++i) {
    if (!same_id(a.added[i], b.added[i])) return false;
  }
  for (size_t i = 0; i < a.removed.size(); ++i) {
    if (!same_id(a.removed[i], b.removed[i])) return false;
  }
  return true;
}

void check_id_text(const we_reader_id& id) {
  char text[WE_READER_ID_TEXT_LENGTH + 1];
  we_reader_id_encode(&id, text);
  we_reader_id back{};
  if (we_reader_id_decode(text, std::strlen(text), &back) != 0 || !same_id(back, id)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  we_reader_db db;
  if (we_reader_db_init(&db) != 0) std::abort();
  std::vector<ModelReader> model;
  const we_reader_view empty{};
  const we_reader_view* current = &empty;

  size_t pos = 0;
  while (pos < size) {
    const size_t count = data[pos] & 0x3F;
    const int memory = data[pos] >> 6;
    ++pos;
    // The listing: names kept as strings (a name ends at its first zero byte, as in C).
    std::vector<std::string> names(count);
    std::vector<bool> nullName(count, false);
    std::vector<std::vector<unsigned char>> atrs(count);
    std::vector<we_reader_input> inputs(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t flags = pos < size ? data[pos++] : 0;
      const uint8_t nameLength = pos < size ? data[pos++] : 0;
      if (nameLength == 0xFF) {
        nullName[i] = true;
      } else {
        const size_t n = nameLength < size - pos ? nameLength : size - pos;
        names[i].assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
      }
      const size_t atrLength = (flags >> 1) & 0x3F;
      atrs[i].assign(64, 0);
      const size_t n = atrLength < size - pos ? atrLength : size - pos;
      std::memcpy(atrs[i].data(), data + pos, n);
      pos += n;
      inputs[i] = we_reader_input{nullName[i] ? nullptr : names[i].c_str(), static_cast<int32_t>(flags & 1),
                                  atrLength != 0 ? atrs[i].data() : nullptr, atrLength};
    }

    const Copy before = copy_of(*current);
    we_pcsc_result result{};
    const we_reader_view* view = nullptr;
    static constexpr int64_t kServed[4] = {-1, 0, 1, 3};
    if (memory != 0) we_alloc_fail_after_here(kServed[memory]);
    we_reader_db_reconcile(&result, &db, inputs.data(), count, &view);
    we_alloc_fail_after_here(-1);

    if (result.status != WE_PCSC_OK) {
      if (memory == 0 || result.status != WE_PCSC_FAILURE || view != nullptr) std::abort();
      if (!same_copy(before, copy_of(*current))) std::abort();
      continue;
    }
    if (view == nullptr) std::abort();

    // The model's reconcile.
    std::vector<ModelReader> next;
    std::vector<size_t> firstOf;  // listing index of each distinct name's first entry
    std::vector<std::string> listed;
    for (size_t i = 0; i < count; ++i) {
      const std::string name = nullName[i] ? std::string() : std::string(names[i].c_str());
      bool seen = false;
      for (const std::string& s : listed) seen = seen || s == name;
      if (seen) continue;
      listed.push_back(name);
      firstOf.push_back(i);
    }
    auto observe = [&](ModelReader* r, size_t i) {
      r->present = inputs[i].present != 0 ? 1 : 0;
      const size_t n = inputs[i].atr != nullptr ? (inputs[i].atrLength < WE_ATR_MAX ? inputs[i].atrLength : WE_ATR_MAX) : 0;
      r->atr.assign(atrs[i].begin(), atrs[i].begin() + static_cast<long>(n));
    };
    std::vector<we_reader_id> dropped;
    for (const ModelReader& old : model) {
      size_t k = 0;
      while (k < listed.size() && listed[k] != old.name) ++k;
      if (k == listed.size()) {
        dropped.push_back(old.id);
        continue;
      }
      ModelReader kept = old;
      observe(&kept, firstOf[k]);
      next.push_back(kept);
    }
    const size_t keptCount = next.size();
    for (size_t k = 0; k < listed.size(); ++k) {
      bool known = false;
      for (const ModelReader& old : model) known = known || old.name == listed[k];
      if (known) continue;
      ModelReader fresh{listed[k], {}, 0, {}};
      observe(&fresh, firstOf[k]);
      next.push_back(fresh);
    }

    // The database against the model.
    if (view->count != next.size() || view->removedCount != dropped.size() ||
        view->addedCount != next.size() - keptCount) {
      std::abort();
    }
    for (size_t j = 0; j < next.size(); ++j) {
      const we_reader_entry& e = view->entries[j];
      ModelReader& m = next[j];
      if (e.name == nullptr || m.name != e.name || e.present != m.present || e.atrLength != m.atr.size() ||
          (!m.atr.empty() && std::memcmp(e.atr, m.atr.data(), m.atr.size()) != 0)) {
        std::abort();
      }
      for (size_t t = m.atr.size(); t < WE_ATR_MAX; ++t) {
        if (e.atr[t] != 0) std::abort();
      }
      if (j < keptCount) {
        if (!same_id(e.id, m.id)) std::abort();
      } else {
        if (!same_id(e.id, view->added[j - keptCount])) std::abort();
        m.id = e.id;
      }
      const we_reader_entry* found = nullptr;
      if (we_reader_db_find(&db, &e.id, &found) != 0 || found != &e) std::abort();
      check_id_text(e.id);
    }
    // Ids are unique (new ones are random: a repeat means a fault, not luck).
    for (size_t a = 0; a < next.size(); ++a) {
      for (size_t b = a + 1; b < next.size(); ++b) {
        if (same_id(next[a].id, next[b].id)) std::abort();
      }
    }
    for (size_t k = 0; k < dropped.size(); ++k) {
      if (!same_id(view->removed[k], dropped[k]) || we_reader_db_find(&db, &dropped[k], nullptr) == 0) std::abort();
    }
    model = next;
    current = view;
  }
  we_reader_db_destroy(&db);
  we_reader_db_destroy(&db);  // safe twice
  return 0;
}
