// Conformance against the public JSON parsing corpus (test_parsing): every y_ document
// is accepted, every n_ document rejected, and each i_ document gets the result our
// parser's own rules decide.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "text/json.h"
#include "text/json_test_util.h"

namespace {

// WE_SHARED_DATA, else the shared data folder beside the source tree.
std::string corpus_dir() {
  // The shared data folder is found in this order: a non-empty WE_SHARED_DATA, then a non-empty
  // WE_SOURCE_DIR with "/../shared/data" appended, then the relative "../shared/data", which
  // depends on the working directory. For example, WE_SOURCE_DIR=/src with WE_SHARED_DATA unset
  // gives /src/../shared/data/JSONTestSuite/test_parsing.
  const char* shared = std::getenv("WE_SHARED_DATA");
  const char* source = std::getenv("WE_SOURCE_DIR");
  std::string base = "../shared/data";
  // An empty variable counts as unset. Otherwise base would be "" and the path would start at the
  // filesystem root.
  if (shared != nullptr && *shared != '\0') {
    base = shared;
  } else if (source != nullptr && *source != '\0') {
    base = std::string(source) + "/../shared/data";
  }
  return base + "/JSONTestSuite/test_parsing";
}

// Keeps only names ending in ".json". A directory that is missing or can't be opened yields an
// empty list, which SetUp reads as "corpus absent".
std::vector<std::string> corpus_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Requiring more than 5 characters excludes a bare ".json" and keeps the compare offset in
    // range. The "." and ".." entries drop out here as well.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
  }
  closedir(d);
  // readdir returns entries in no fixed order, so sorting makes failures appear in the same order
  // on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode with istreambuf_iterator keeps every byte, including NUL, CR and invalid UTF-8, and
// the corpus depends on those bytes. A file that can't be opened reads as an empty string rather
// than raising an error.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Each test reuses the directory listing made in SetUp and picks its documents by the first letter
// of the name: y, n or i.
class JsonSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corpus_dir();
    files_ = corpus_files(dir_);
    if (files_.empty()) {
      // A developer without the shared data may skip; CI must run the suite, never skip it.
      const char* ci = std::getenv("CI");
      // FAIL() returns from SetUp with a fatal failure, so GTEST_SKIP is reached only when CI is
      // unset or empty.
      if (ci != nullptr && *ci != '\0') FAIL() << "CI is set but the corpus is missing at " << dir_;
      GTEST_SKIP() << "corpus not found at " << dir_;
    }
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// The round trip parses, serialises, reparses, compares the two trees, and then checks that the
// second serialisation is byte-identical to the first.
TEST_F(JsonSuite, AcceptsEveryYDocumentAndRoundTripsIt) {
  size_t seen = 0;
  for (const std::string& name : files_) {
    // name[0] is always valid because corpus_files keeps only names longer than five characters.
    if (name[0] != 'y') continue;
    ++seen;
    SCOPED_TRACE(name);
    const std::string text = read_file(dir_ + "/" + name);
    we_test::JsonPtr v = we_test::parse_json(text);
    ASSERT_TRUE(v) << "rejected";
    // Our own output parses back to an equal tree.
    const std::optional<std::string> out = we_test::to_text(v.get());
    ASSERT_TRUE(out) << "could not serialise";
    we_test::JsonPtr again = we_test::parse_json(*out);
    ASSERT_TRUE(again) << *out;
    EXPECT_TRUE(JsonValue_equals(v.get(), again.get())) << *out;
    // Comparing the optionals checks that printing is a fixed point: to_text(parse(out)) gives out
    // again.
    EXPECT_EQ(we_test::to_text(again.get()), out);
  }
  // Without this check, a corpus with no y_ files would pass without testing anything.
  EXPECT_GT(seen, 0u);
}

TEST_F(JsonSuite, RejectsEveryNDocument) {
  size_t seen = 0;
  for (const std::string& name : files_) {
    if (name[0] != 'n') continue;
    ++seen;
    SCOPED_TRACE(name);
    bool clean = false;
    // EXPECT rather than ASSERT lets every n_ document run even after one is wrongly accepted.
    // clean confirms that each rejection stored null into the result.
    EXPECT_FALSE(we_test::accepts(read_file(dir_ + "/" + name), &clean));
    EXPECT_TRUE(clean);
  }
  EXPECT_GT(seen, 0u);
}

// Decided from the parser's rules: numbers must fit int64 or a finite double (strtod
// overflow and underflow fail, integers too large for int64 become doubles), strings
// must be well-formed UTF-8 without encoded or escaped lone surrogates, only space, tab,
// line feed and carriage return are whitespace (no byte order mark, no UTF-16), and
// nesting stops at 64 containers.
struct Expectation {
  // file is a bare name inside the corpus directory, accepted is the required outcome, and reason
  // is printed when the outcome differs.
  const char* file;
  bool accepted;
  const char* reason;
};
// Entry order does not matter because the test loads the table into a map keyed by file name.
constexpr Expectation kImplementationDefined[] = {
    {"i_number_double_huge_neg_exp.json", false, "123.456e-789 underflows"},
    {"i_number_huge_exp.json", false, "0.4e0066999...: the exponent overflows"},
    {"i_number_neg_int_huge_exp.json", false, "-1e+9999 overflows"},
    {"i_number_pos_double_huge_exp.json", false, "1.5e+9999 overflows"},
    {"i_number_real_neg_overflow.json", false, "-123123e100000 overflows"},
    {"i_number_real_pos_overflow.json", false, "123123e100000 overflows"},
    {"i_number_real_underflow.json", false, "123e-10000000 underflows"},
    {"i_number_too_big_neg_int.json", true, "outside int64: a finite double"},
    {"i_number_too_big_pos_int.json", true, "outside int64: a finite double"},
    {"i_number_very_big_negative_int.json", true, "outside int64: a finite double"},
    {"i_object_key_lone_2nd_surrogate.json", false, "escaped lone low surrogate in a key"},
    {"i_string_1st_surrogate_but_2nd_missing.json", false, "escaped lone high surrogate"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false, "high surrogate followed by a non-low escape"},
    {"i_string_UTF-16LE_with_BOM.json", false, "UTF-16 input: FF FE starts no value"},
    {"i_string_UTF-8_invalid_sequence.json", false, "byte FA is no UTF-8 lead"},
    {"i_string_UTF8_surrogate_U+D800.json", false, "encoded surrogate ED A0 80"},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false, "high surrogate followed by \\n"},
    {"i_string_incomplete_surrogate_pair.json", false, "lone low surrogate \\uDd1e"},
    {"i_string_incomplete_surrogates_escape_valid.json", false, "two high surrogates"},
    {"i_string_invalid_lonely_surrogate.json", false, "lone high surrogate"},
    {"i_string_invalid_surrogate.json", false, "high surrogate followed by text"},
    {"i_string_invalid_utf-8.json", false, "byte FF"},
    {"i_string_inverted_surrogates_U+1D11E.json", false, "low surrogate before high"},
    {"i_string_iso_latin_1.json", false, "E9 is a three-byte lead without continuation bytes"},
    {"i_string_lone_second_surrogate.json", false, "lone low surrogate"},
    {"i_string_lone_utf8_continuation_byte.json", false, "continuation byte 81 without lead"},
    {"i_string_not_in_unicode_range.json", false, "F4 BF BF BF is above U+10FFFF"},
    {"i_string_overlong_sequence_2_bytes.json", false, "overlong C0 AF"},
    {"i_string_overlong_sequence_6_bytes.json", false, "FC lead of a six-byte form"},
    {"i_string_overlong_sequence_6_bytes_null.json", false, "FC lead of a six-byte form"},
    {"i_string_truncated-utf-8.json", false, "E0 followed by FF"},
    {"i_string_utf16BE_no_BOM.json", false, "UTF-16: leading NUL byte"},
    {"i_string_utf16LE_no_BOM.json", false, "UTF-16: NUL byte after ["},
    {"i_structure_500_nested_arrays.json", false, "500 levels exceed 64"},
    {"i_structure_UTF-8_BOM_empty_object.json", false, "byte order mark is not whitespace"},
};

TEST_F(JsonSuite, ImplementationDefinedDocumentsFollowOurRules) {
  std::map<std::string, const Expectation*> table;
  // If a file name appeared twice, the later entry would win and table.size() would fall below the
  // array length.
  for (const Expectation& e : kImplementationDefined) table[e.file] = &e;
  size_t seen = 0;
  for (const std::string& name : files_) {
    if (name[0] != 'i') continue;
    SCOPED_TRACE(name);
    const auto it = table.find(name);
    // ASSERT stops the test at the first i_ document with no recorded decision, so a corpus that
    // gains a document fails instead of being silently ignored.
    ASSERT_NE(it, table.end()) << "no decision recorded for this document";
    ++seen;
    bool clean = false;
    EXPECT_EQ(we_test::accepts(read_file(dir_ + "/" + name), &clean), it->second->accepted) << it->second->reason;
    EXPECT_TRUE(clean);
  }
  // Directory names are unique and each counted document matched a key, so seen equals
  // table.size() only when every table entry exists in the corpus.
  EXPECT_EQ(seen, table.size()) << "a document of the table is missing from the corpus";
}

}  // namespace
