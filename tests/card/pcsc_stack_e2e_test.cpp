// The private PC/SC stack used by the card end-to-end tests, checked through winscard
// itself: reader and ATR, scripted answers, 61xx chains, card removal, daemon restart,
// the APDU log, and that nothing is left running.
#include "support/pcsc_stack.h"
#include "support/test_keys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using we::test::PcscStack;
using we::test::PcscStackOptions;

// Hex of n bytes counting up from first (wrapping).
std::string counting_hex(size_t n, unsigned first = 0) {
  // The cast to unsigned char wraps each byte at 256, so first = 254 and n = 3 give the bytes 254,
  // 255, 0.
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return we::test::hex(bytes.data(), bytes.size());
}

// A context, optionally connected to a reader; released on every path.
struct Session {
  // A zero handle or context means none is held. The destructor releases only nonzero ones, and it
  // disconnects the card before releasing the context the card belongs to.
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (card != 0) SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (context != 0) SCardReleaseContext(context);
  }
  LONG establish() { return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context); }
  LONG connect(const char* reader) {
    LONG rv = establish();
    if (rv != SCARD_S_SUCCESS) return rv;
    // connect establishes its own context first, so a Session uses either connect or establish,
    // not both. The protocol the reader picks from T0 or T1 is stored for transmit.
    return SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  }
};

struct Reply {
  LONG rv;
  std::string hex;
};

// Sends a hex command and returns the reader's status with the answer as hex. The hex is empty
// whenever the status is not success, so a failed call never carries stale bytes.
Reply transmit(const Session& session, const std::string& command_hex) {
  std::vector<unsigned char> command = we::test::from_hex(command_hex);
  unsigned char response[MAX_BUFFER_SIZE_EXTENDED];
  DWORD size = sizeof response;
  // The PCI header passed to SCardTransmit must match the protocol negotiated at connect.
  const SCARD_IO_REQUEST* pci = session.protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  LONG rv = SCardTransmit(session.card, pci, command.data(), static_cast<DWORD>(command.size()), nullptr, response,
                          &size);
  return {rv, rv == SCARD_S_SUCCESS ? we::test::hex(response, size) : std::string()};
}

// SCardListReaders fills a multi-string: names separated by NUL and ended by an empty name. The
// walk steps past each name and its NUL until it reaches that empty name. On any error it returns
// no names, with the status left in *rv.
std::vector<std::string> list_readers(SCARDCONTEXT context, LONG* rv) {
  char buffer[1024];
  DWORD size = sizeof buffer;
  *rv = SCardListReaders(context, nullptr, buffer, &size);
  std::vector<std::string> names;
  if (*rv != SCARD_S_SUCCESS) return names;
  for (const char* p = buffer; *p != '\0'; p += strlen(p) + 1) names.emplace_back(p);
  return names;
}

// 'R', 'S', 'Z', ... from /proc/PID/stat; 0 when the process does not exist.
char process_state(pid_t pid) {
  // The process name in parentheses may itself contain spaces or ')', so the last ')' is used. The
  // state letter sits two characters after it; for example, "42 (pcscd) S 1 ..." gives 'S'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

// Processes whose command line mentions this text (a stack folder).
std::vector<pid_t> processes_mentioning(const std::string& text) {
  // Only all-digit entries under /proc are processes. A process that ends mid-scan leaves an empty
  // cmdline and is simply not matched. Because cmdline separates arguments with NULs, the text
  // matches only within one argument.
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// A listener on the port fails only while some socket still listens there (TIME_WAIT
// leftovers of closed connections are allowed, as for vpcd itself).
bool nobody_listens(uint16_t port) {
  // SO_REUSEADDR lets the bind succeed over TIME_WAIT leftovers, so a failed bind or listen means
  // a live listener still holds the port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

// Runs scripts/pcsc-stack.sh with these arguments; its exit status, output and errors
// in *output.
int run_stack_script(const std::string& args, std::string* output) {
  // The shell script is looked up in the same folder as the vcard script.
  std::string script = std::filesystem::path(PcscStack::vcard_script_path()).replace_filename("pcsc-stack.sh");
  // Input comes from /dev/null so the script can never wait on input, and stderr is merged so
  // failures show up in *output.
  FILE* pipe = popen((script + " " + args + " </dev/null 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  output->clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  int status = pclose(pipe);
  // Returns -1 both when popen fails and when the script ends by a signal rather than an exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits on '\n', keeping empty lines in the middle and a final line with no newline. Text ending
// in '\n' adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Returns the rest of the first line that begins with "key=". An absent key and an empty value
// both give "".
std::string value_of(const std::string& output, const std::string& key) {
  for (const auto& line : lines_of(output)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class PcscStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    // GTEST_SKIP in SetUp skips the whole test when the stack's tools are missing, with the reason
    // as the message.
    if (!PcscStack::installed(&missing)) GTEST_SKIP() << missing;
  }
  void start(const PcscStackOptions& options = {}) {
    // An ASSERT inside this helper returns only from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_TRUE(stack_.start(options)) << stack_.error();
    RecordProperty("stack_start_ms", static_cast<int>(stack_.start_ms()));
  }
  PcscStack stack_;
};

TEST_F(PcscStackTest, BothReadersListedWithTheScriptedAtrAndProtocol) {
  PcscStackOptions options;
  options.second_card = true;
  // Only the second card gets a script, a short ATR. The first reader keeps the stack's default
  // ATR 3B800181 and T1, while the second reports 3B00 and T0.
  options.second_card_script = R"({"atr": "3B 00"})";
  ASSERT_NO_FATAL_FAILURE(start(options));

  Session session;
  ASSERT_EQ(session.establish(), SCARD_S_SUCCESS);
  LONG rv = 0;
  EXPECT_EQ(list_readers(session.context, &rv), (std::vector<std::string>{PcscStack::kReader0, PcscStack::kReader1}));
  ASSERT_EQ(rv, SCARD_S_SUCCESS);

  struct Case {
    const char* reader;
    const char* atr;
    DWORD protocol;
  };
  const Case cases[] = {
      {PcscStack::kReader0, "3B800181", SCARD_PROTOCOL_T1},
      {PcscStack::kReader1, "3B00", SCARD_PROTOCOL_T0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    SCARD_READERSTATE state{};
    state.szReader = c.reader;
    // With SCARD_STATE_UNAWARE and a zero timeout, SCardGetStatusChange reports the reader's
    // present state at once.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCardGetStatusChange(session.context, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_NE(state.dwEventState & SCARD_STATE_PRESENT, 0u);
    EXPECT_EQ(we::test::hex(state.rgbAtr, state.cbAtr), c.atr);
    Session card;
    ASSERT_EQ(card.connect(c.reader), SCARD_S_SUCCESS);
    EXPECT_EQ(card.protocol, c.protocol);
  }
}

TEST_F(PcscStackTest, CommandsGetTheirScriptedAnswers) {
  PcscStackOptions options;
  // Answers are chosen by the longest matching command prefix, and spaces inside a key do not
  // count. A list is served one item per command, its last item repeating. Commands with no
  // matching prefix get "default".
  options.card_script = R"({
    "default": "6E00",
    "answers": {
      "00A4": "6A82",
      "00A40400": "9000",
      "00 A4 04 00 07 A0 00 00 00 04": "6F009000",
      "80CA": ["6A88", "9F17019000"]
    }
  })";
  ASSERT_NO_FATAL_FAILURE(start(options));
  Session session;
  ASSERT_EQ(session.connect(PcscStack::kReader0), SCARD_S_SUCCESS);

  struct Case {
    const char* name;
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"longest prefix wins", "00A4040007A0000000041010", "6F009000"},
      {"shorter prefix", "00A4040005A000000001", "9000"},
      {"shortest prefix", "00A40000023F00", "6A82"},
      {"list: first answer", "80CA9F1700", "6A88"},
      {"list: second answer", "80CA9F1700", "9F17019000"},
      {"list: last answer repeats", "80CA9F1700", "9F17019000"},
      {"no prefix: scripted default", "00B0000000", "6E00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = transmit(session, c.command);
    ASSERT_EQ(reply.rv, SCARD_S_SUCCESS);
    EXPECT_EQ(reply.hex, c.answer);
  }

  // A new script replaces the whole table; the card stays in the reader.
  ASSERT_TRUE(stack_.set_answers(R"({"answers": {"00B0": "AABB9000"}})")) << stack_.error();
  EXPECT_EQ(transmit(session, "00B0000002").hex, "AABB9000");
  EXPECT_EQ(transmit(session, "00A4040005A000000001").hex, "6D00");  // built-in default again

  // A broken script is refused and the old one stays.
  EXPECT_FALSE(stack_.set_answers(R"({"answers": {"00B0": "not hex"}})"));
  EXPECT_NE(stack_.error().find("not hex"), std::string::npos) << stack_.error();
  EXPECT_EQ(transmit(session, "00B0000002").hex, "AABB9000");
}

// A response longer than chain bytes is served in chunks. Each chunk but the last ends in 61 xx,
// where xx counts the bytes still left, or 00 when 256 or more are left. For 40 bytes with chain
// 16, the chunks are 16 + 6118 (24 left), 16 + 6108 (8 left), then 8 + 6282.
TEST_F(PcscStackTest, LongAnswersAreFetchedWithGetResponse) {
  struct Case {
    const char* name;
    size_t size;
    int chain;
    const char* status;
    std::vector<std::string> sw2;  // SW2 of each 61xx, in order
  };
  const Case cases[] = {
      {"fits in one answer", 16, 16, "9000", {}},
      {"three chunks, own final status", 40, 16, "6282", {"18", "08"}},
      {"256 or more left: 61 00", 600, 200, "9000", {"00", "C8"}},
  };
  std::string answers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Case i answers the command 80B0000i with data counting from i, so chunks from different
    // cases cannot be mistaken for one another.
    answers += std::string(i == 0 ? "" : ", ") + "\"80B0000" + std::to_string(i) + "\": {\"response\": \"" +
               counting_hex(c.size, static_cast<unsigned>(i)) + c.status + "\", \"chain\": " + std::to_string(c.chain) + "}";
  }
  PcscStackOptions options;
  options.card_script = "{\"answers\": {" + answers + "}}";
  ASSERT_NO_FATAL_FAILURE(start(options));
  Session session;
  ASSERT_EQ(session.connect(PcscStack::kReader0), SCARD_S_SUCCESS);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Reply reply = transmit(session, "80B0000" + std::to_string(i) + "00");
    ASSERT_EQ(reply.rv, SCARD_S_SUCCESS);
    std::string data;
    std::vector<std::string> sw2;
    // While the last two bytes begin with 61, the loop keeps the chunk's data and asks for more
    // with GET RESPONSE 00C00000 xx, using SW2 as Le. The 64-round cap stops a chain that never
    // ends.
    while (reply.hex.size() >= 4 && reply.hex.compare(reply.hex.size() - 4, 2, "61") == 0) {
      EXPECT_LE(reply.hex.size() / 2 - 2, static_cast<size_t>(c.chain));
      data += reply.hex.substr(0, reply.hex.size() - 4);
      sw2.push_back(reply.hex.substr(reply.hex.size() - 2));
      reply = transmit(session, "00C00000" + sw2.back());
      ASSERT_EQ(reply.rv, SCARD_S_SUCCESS);
      ASSERT_LE(sw2.size(), 64u);
    }
    data += reply.hex.substr(0, reply.hex.size() - 4);
    EXPECT_EQ(reply.hex.substr(reply.hex.size() - 4), c.status);
    EXPECT_EQ(sw2, c.sw2);
    EXPECT_EQ(data, counting_hex(c.size, static_cast<unsigned>(i)));
  }

  // A smaller Le takes less, and any other command drops the rest of the chain.
  EXPECT_EQ(transmit(session, "80B0000100").hex, counting_hex(16, 1) + "6118");
  EXPECT_EQ(transmit(session, "00C0000004").hex, counting_hex(4, 17) + "6114");
  EXPECT_EQ(transmit(session, "00B0000000").hex, "6D00");
  EXPECT_EQ(transmit(session, "00C0000014").hex, "6D00");
}

TEST_F(PcscStackTest, ApduLogRecordsEveryCommandInOrder) {
  PcscStackOptions options;
  // 20 bytes with chain 16 come back as 16 bytes + 6104, then a GET RESPONSE for the 4 left ends
  // with 9000.
  options.card_script = R"({"answers": {"80B0": {"response": ")" + counting_hex(20) + R"(9000", "chain": 16}}})";
  ASSERT_NO_FATAL_FAILURE(start(options));
  Session session;
  ASSERT_EQ(session.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
  ASSERT_EQ(transmit(session, "00a4040007a0000000041010").rv, SCARD_S_SUCCESS);
  ASSERT_EQ(transmit(session, "80B0000000").hex, counting_hex(16) + "6104");
  ASSERT_EQ(transmit(session, "00C0000004").hex, counting_hex(4, 16) + "9000");

  auto log = stack_.apdu_log();
  ASSERT_TRUE(log) << stack_.error();
  // The first command was sent in lower-case hex but is logged in upper case, so the log holds the
  // bytes, not the text sent.
  EXPECT_EQ(*log, (std::vector<std::string>{"00A4040007A0000000041010", "80B0000000", "00C0000004"}));
  ASSERT_TRUE(stack_.clear_log()) << stack_.error();
  log = stack_.apdu_log();
  ASSERT_TRUE(log) << stack_.error();
  EXPECT_TRUE(log->empty());
}

TEST_F(PcscStackTest, RemovalAndInsertionAreSeenByStatusChange) {
  PcscStackOptions options;
  options.card_script = R"({"answers": {"8001": {"remove": true}}})";
  ASSERT_NO_FATAL_FAILURE(start(options));
  Session watcher;
  ASSERT_EQ(watcher.establish(), SCARD_S_SUCCESS);
  SCARD_READERSTATE state{};
  state.szReader = PcscStack::kReader0;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  ASSERT_EQ(SCardGetStatusChange(watcher.context, 0, &state, 1), SCARD_S_SUCCESS);
  ASSERT_NE(state.dwEventState & SCARD_STATE_PRESENT, 0u);
  // Feeding back the last event state, minus the changed bit, as the current state makes the call
  // block up to 5 s until the reader differs.
  auto wait_change = [&] {
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    return SCardGetStatusChange(watcher.context, 5000, &state, 1);
  };

  Session card;
  ASSERT_EQ(card.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
  ASSERT_TRUE(stack_.remove_card()) << stack_.error();
  ASSERT_EQ(wait_change(), SCARD_S_SUCCESS);
  EXPECT_NE(state.dwEventState & SCARD_STATE_EMPTY, 0u);
  EXPECT_EQ(state.dwEventState & SCARD_STATE_PRESENT, 0u);
  // A handle opened before the removal keeps failing with SCARD_W_REMOVED_CARD after the card is
  // gone.
  EXPECT_EQ(transmit(card, "00A4040000").rv, SCARD_W_REMOVED_CARD);

  ASSERT_TRUE(stack_.insert_card()) << stack_.error();
  ASSERT_EQ(wait_change(), SCARD_S_SUCCESS);
  EXPECT_NE(state.dwEventState & SCARD_STATE_PRESENT, 0u);
  EXPECT_EQ(we::test::hex(state.rgbAtr, state.cbAtr), "3B800181");

  // A scripted removal: the card leaves instead of answering that command.
  Session again;
  ASSERT_EQ(again.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
  Reply reply = transmit(again, "80010000");
  // Under a scripted removal the command gets no complete answer: either an error or fewer than
  // the two status bytes.
  EXPECT_TRUE(reply.rv != SCARD_S_SUCCESS || reply.hex.size() < 4) << reply.hex;
  ASSERT_EQ(wait_change(), SCARD_S_SUCCESS);
  EXPECT_NE(state.dwEventState & SCARD_STATE_EMPTY, 0u);
  ASSERT_TRUE(stack_.insert_card()) << stack_.error();
}

TEST_F(PcscStackTest, DelayedAnswerWaitsAndACardPulledMeanwhileFailsTheCommand) {
  PcscStackOptions options;
  options.card_script = R"({"answers": {"8002": {"response": "9000", "delay_ms": 300},
                                        "8003": {"response": "9000", "delay_ms": 4000}}})";
  ASSERT_NO_FATAL_FAILURE(start(options));
  Session session;
  ASSERT_EQ(session.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(transmit(session, "80020000").hex, "9000");
  // The 300 ms delay is a lower bound on the whole round trip.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));

  Reply pulled{};
  // The transmit waits on the 4000 ms answer in its own thread, and the card is pulled 200 ms in,
  // long before that answer is due.
  std::thread command([&] { pulled = transmit(session, "80030000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(stack_.remove_card()) << stack_.error();
  command.join();
  // vpcd reports the lost answer as an empty "success" first: never two status bytes.
  EXPECT_TRUE(pulled.rv != SCARD_S_SUCCESS || pulled.hex.size() < 4) << pulled.rv << " " << pulled.hex;
}

TEST_F(PcscStackTest, PcscdRestartKillsOldContextsAndNewOnesWork) {
  PcscStackOptions options;
  options.card_script = R"({"answers": {"00A4": "9000"}})";
  ASSERT_NO_FATAL_FAILURE(start(options));
  Session old_session;
  ASSERT_EQ(old_session.establish(), SCARD_S_SUCCESS);
  const pid_t old_pid = stack_.pcscd_pid();

  ASSERT_TRUE(stack_.restart_pcscd()) << stack_.error() << "\n" << stack_.pcscd_log();
  // After the restart the daemon has a new pid, the old one is gone from /proc, and the old
  // context gets SCARD_E_NO_SERVICE.
  EXPECT_NE(stack_.pcscd_pid(), old_pid);
  EXPECT_EQ(process_state(old_pid), 0);  // stopped and reaped
  LONG rv = 0;
  list_readers(old_session.context, &rv);
  EXPECT_EQ(rv, SCARD_E_NO_SERVICE);

  Session session;
  ASSERT_EQ(session.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(session, "00A4040000").hex, "9000");

  // Stopped: new contexts find no service; the card is back once the daemon is.
  ASSERT_TRUE(stack_.stop_pcscd());
  Session none;
  EXPECT_EQ(none.establish(), SCARD_E_NO_SERVICE);
  // The card process outlives both the restart and the stop/start, which is why its log still
  // holds both 00A4 commands.
  ASSERT_TRUE(stack_.start_pcscd()) << stack_.error();
  Session back;
  ASSERT_EQ(back.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(back, "00A4040000").hex, "9000");
  auto log = stack_.apdu_log();
  ASSERT_TRUE(log) << stack_.error();
  EXPECT_EQ(log->size(), 2u);  // one card process across both restarts
}

TEST_F(PcscStackTest, StopLeavesNothingAndTheNextStackIsReachedOnTheSamePath) {
  PcscStackOptions options;
  options.second_card = true;
  std::vector<pid_t> pids;
  std::string dir;
  uint16_t port = 0;
  {
    // Three processes run in the scope. After the destructor none may remain, the stack folder
    // must be gone, and neither the port nor port + 1 may still have a listener.
    PcscStack scoped;  // stopped by its destructor
    ASSERT_TRUE(scoped.start(options)) << scoped.error();
    pids = {scoped.pcscd_pid(), scoped.card_pid(0), scoped.card_pid(1)};
    dir = scoped.dir();
    port = scoped.port();
    // Every stack of this process uses the same socket path, which is what lets the later start()
    // be reached by the client library.
    EXPECT_EQ(scoped.socket_path(), PcscStack::process_socket_path());
    for (pid_t pid : pids) EXPECT_NE(process_state(pid), 0) << pid;
    PcscStack second;
    EXPECT_FALSE(second.start());  // one stack per process at a time
  }
  for (pid_t pid : pids) EXPECT_EQ(process_state(pid), 0) << pid;
  EXPECT_TRUE(processes_mentioning(dir).empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(nobody_listens(port));
  EXPECT_TRUE(nobody_listens(static_cast<uint16_t>(port + 1)));
  Session none;
  EXPECT_EQ(none.establish(), SCARD_E_NO_SERVICE);

  // The client library keeps the first socket path it read; the next stack is still
  // reached because the path is the same for every stack of the process.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(stack_.dir(), dir);
  Session session;
  ASSERT_EQ(session.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
  // Without a card script, any command gets the built-in answer 6D00.
  EXPECT_EQ(transmit(session, "00A4040000").hex, "6D00");
  pids = {stack_.pcscd_pid(), stack_.card_pid(0)};
  stack_.stop();
  stack_.stop();  // twice is fine
  for (pid_t pid : pids) EXPECT_EQ(process_state(pid), 0) << pid;
}

TEST_F(PcscStackTest, FailedStartSaysWhyAndLeavesNothingRunning) {
  // The folder holding the process's socket path, used to find any process left over from the
  // failed start.
  const std::string base = std::filesystem::path(PcscStack::process_socket_path()).parent_path().string();
  PcscStackOptions options;
  options.card_script = R"({"atr": "3B 8"})";  // odd number of digits
  EXPECT_FALSE(stack_.start(options));
  EXPECT_NE(stack_.error().find("atr"), std::string::npos) << stack_.error();
  EXPECT_FALSE(stack_.running());
  EXPECT_TRUE(processes_mentioning(base).empty());

  // The failed stack released the process's socket path: the next one starts.
  ASSERT_NO_FATAL_FAILURE(start());
}

TEST_F(PcscStackTest, DaemonsEndWhenTheTestProcessDiesWithoutCleanup) {
  // Orphans of the killed child come to this process, so they can be reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  (void)PcscStack::process_socket_path();  // made here, so the child's folder is inside ours
  // The child starts a stack, sends its pids and folder over the pipe, then waits until it is
  // SIGKILLed, so no destructor runs. The daemons must then end on their own.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    static PcscStack stack;  // never destroyed: the child is killed
    std::string line = stack.start() ? std::to_string(stack.pcscd_pid()) + " " + std::to_string(stack.card_pid()) +
                                           " " + stack.dir() + "\n"
                                     : "0 0 -\n";
    ssize_t ignored = write(report[1], line.data(), line.size());
    (void)ignored;
    pause();
    _exit(0);
  }
  close(report[1]);
  char buffer[512] = {};
  size_t got = 0;
  ssize_t n;
  // Reads until a newline arrives or the buffer is full. One byte is kept back so the buffer stays
  // NUL-terminated for sscanf.
  while ((n = read(report[0], buffer + got, sizeof buffer - 1 - got)) > 0) {
    got += static_cast<size_t>(n);
    if (memchr(buffer, '\n', got) != nullptr) break;
  }
  close(report[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  int pcscd_pid = 0;
  int card_pid = 0;
  char dir[400] = {};
  ASSERT_EQ(sscanf(buffer, "%d %d %399s", &pcscd_pid, &card_pid, dir), 3) << buffer;
  ASSERT_GT(pcscd_pid, 0) << "the child could not start a stack";

  bool gone = false;
  // Polls for up to 500 × 10 ms, about 5 s. Zombies are reaped along the way, because as subreaper
  // this process inherits the orphans.
  for (int i = 0; i < 500 && !gone; ++i) {
    for (pid_t pid : {pcscd_pid, card_pid}) {
      if (process_state(pid) == 'Z') waitpid(pid, nullptr, 0);
    }
    gone = process_state(pcscd_pid) == 0 && process_state(card_pid) == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(gone);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST_F(PcscStackTest, ShellScriptRunsTheSameStack) {
  // Orphaned daemons of the script come to this process, so they can be reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  char pattern[] = "/tmp/we-pcsc-sh.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  {
    std::ofstream card(dir + "/card.json");
    card << R"({"atr": "3B 00", "answers": {"00A4": "9000"}})";
  }
  std::string out;
  // start prints KEY=VALUE lines, from which the socket path, control file and both pids are read.
  ASSERT_EQ(run_stack_script("start " + dir + " " + dir + "/card.json", &out), 0) << out;
  EXPECT_EQ(value_of(out, "PCSCLITE_CSOCK_NAME"), dir + "/pcscd.comm");
  EXPECT_EQ(value_of(out, "WE_VCARD_CONTROL"), dir + "/card0.ctl");
  const std::vector<pid_t> pids = {atoi(value_of(out, "WE_PCSCD_PID").c_str()),
                                   atoi(value_of(out, "WE_VCARD_PID").c_str())};
  for (pid_t pid : pids) EXPECT_NE(process_state(pid), 0) << pid;

  // This process keeps its first socket path: lead it to the script's daemon.
  const std::string& link = PcscStack::process_socket_path();
  PcscStack::use_in_this_process();
  unlink(link.c_str());
  ASSERT_EQ(symlink((dir + "/pcscd.comm").c_str(), link.c_str()), 0);
  {
    Session session;
    ASSERT_EQ(session.connect(PcscStack::kReader0), SCARD_S_SUCCESS);
    EXPECT_EQ(session.protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    EXPECT_EQ(transmit(session, "00A4040000").hex, "9000");
  }
  // Uses a fresh context for each query and returns 0 on any failure, so both bit checks below
  // fail rather than pass by chance.
  auto state_of_reader = [] {
    Session session;
    SCARD_READERSTATE state{};
    state.szReader = PcscStack::kReader0;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (session.establish() != SCARD_S_SUCCESS || SCardGetStatusChange(session.context, 0, &state, 1) != SCARD_S_SUCCESS) {
      return DWORD{0};
    }
    return state.dwEventState;
  };
  ASSERT_EQ(run_stack_script("remove " + dir, &out), 0) << out;
  EXPECT_NE(state_of_reader() & SCARD_STATE_EMPTY, 0u);
  ASSERT_EQ(run_stack_script("insert " + dir, &out), 0) << out;
  EXPECT_NE(state_of_reader() & SCARD_STATE_PRESENT, 0u);
  ASSERT_EQ(run_stack_script("log " + dir, &out), 0) << out;
  // The log lists only the one command sent through the script's daemon.
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"00A4040000"}));

  ASSERT_EQ(run_stack_script("stop " + dir, &out), 0) << out;
  // Orphaned daemons may linger as zombies of this process; they are reaped before checking that
  // each pid is gone.
  for (pid_t pid : pids) {
    if (process_state(pid) == 'Z') waitpid(pid, nullptr, 0);
    EXPECT_EQ(process_state(pid), 0) << pid;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Removes the symlink so the socket path no longer points at the script's stopped daemon.
  unlink(link.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
