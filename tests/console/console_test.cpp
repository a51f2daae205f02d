/*
 * Checks the console by printing into real pipes and comparing the bytes that come out at the
 * other end. Each fixture test installs its pipe with SetConsoleDescriptor, prints from the test
 * process, and hands the earlier descriptor back in TearDown, because the descriptor is state that
 * outlives a test. A derived fixture also catches standard error, where the count of dropped
 * messages is expected, and leaves the pipe unread or slowly read. The last tests start
 * PRINT_AND_EXIT as a child process, since what happens to kept messages at exit can only be seen
 * from outside.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "kernel/kernel.h"
#include "tests/console/test_lines.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` until `count` bytes have come or nothing more came for
// `quiet` (the writer thread hands kept messages over on its own time).
std::string ReadBytes(int fd, std::size_t count,
                      std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
  std::string got;
  char buffer[65536];
  // The quiet period starts anew with each piece, so it limits the gap between arrivals and not
  // the total time. With SIZE_MAX as the count, only silence or the end of the pipe stops the
  // loop.
  while (got.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(quiet.count())) != 1) break;
    // Asking for no more than is still missing leaves surplus bytes in the pipe, where a following
    // NothingMore can find them.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Everything until the writer closes its end.
std::string ReadToEnd(int fd) {
  std::string got;
  char buffer[65536];
  // A read of 0 comes only once every copy of the write end is closed, so a caller that still
  // holds one itself would wait here forever.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The exact line expected on standard error, with the singular for one: 1 gives "1 message
// dropped", 3 gives "3 messages dropped".
std::string DroppedLine(std::size_t count) {
  return "echo-server: console output was blocked: " + std::to_string(count) +
         (count == 1 ? " message dropped\n" : " messages dropped\n");
}

// Captures the console through a pipe.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    previous_ = SetConsoleDescriptor(fds_[1]);
  }
  void TearDown() override {
    // The console is pointed away before the pipe is closed; otherwise it would keep a number that
    // the next descriptor opened could take over.
    SetConsoleDescriptor(previous_);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // What one read gets, waiting up to 10 s for it to arrive.
  std::string ReadOnce() {
    // Suits messages that are already complete in the pipe: a single read returns what is there at
    // that moment, up to 64 KB. Output that may arrive in parts needs ReadBytes. The texts in
    // angle brackets make a failed comparison say what went wrong.
    pollfd ready{fds_[0], POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return "<nothing arrived>";
    char buffer[65536];
    const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    return n < 0 ? "<read failed>" : std::string(buffer, static_cast<std::size_t>(n));
  }
  bool NothingMore() {
    pollfd ready{fds_[0], POLLIN, 0};
    // With no waiting time, this says only that the pipe is empty now, not that nothing is still
    // on its way.
    return ::poll(&ready, 1, 0) == 0;
  }
  void CloseReader() {
    ::close(fds_[0]);
    // Marks the end as closed, so that TearDown does not close the same number again, which might
    // belong to something else by then.
    fds_[0] = -1;
  }

  int fds_[2] = {-1, -1};
  int previous_ = -1;
};

struct FormatCase {
  const char* what;
  // The whole call is stored because ConsolePrint takes a different argument list in each case,
  // which a table of plain values could not hold.
  std::function<ServerStatus()> print;
  std::string expected;
};

TEST_F(ConsoleTest, EachConversion) {
  // The case of unknown conversions passes a single argument, 7, and expects it at the final %lu:
  // the four conversions before it are copied as text and must consume nothing.
  const FormatCase cases[] = {
      {"plain", [] { return ConsolePrint(u"Hello \n"); }, "Hello \n"},
      {"ws", [] { return ConsolePrint(u"[%ws]", u"abc"); }, "[abc]"},
      {"s", [] { return ConsolePrint(u"[%s]", u"def"); }, "[def]"},
      {"null text", [] { return ConsolePrint(u"%ws|%s", nullptr, nullptr); }, "(null)|(null)"},
      {"lu zero", [] { return ConsolePrint(u"%lu", ULONG{0}); }, "0"},
      {"lu max", [] { return ConsolePrint(u"%lu!", ULONG{UINT32_MAX}); }, "4294967295!"},
      {"llu max", [] { return ConsolePrint(u"%llu", ULONGLONG{UINT64_MAX}); },
       "18446744073709551615"},
      {"percent", [] { return ConsolePrint(u"100%% sure"); }, "100% sure"},
      {"unknown conversions copied, arguments kept in order",
       [] { return ConsolePrint(u"%d %x %lx %l %lu", ULONG{7}); }, "%d %x %lx %l 7"},
      {"percent at end", [] { return ConsolePrint(u"end %"); }, "end %"},
      {"mixed", [] {
         // 1 << 40 has 32 zero bits at its low end, so a %llu that took only half of the value
         // would print 0 here instead of 1099511627776.
         return ConsolePrint(u"Got a %ws request for %ws \n%lu/%llu", u"GET", u"http://h/p",
                             ULONG{42}, ULONGLONG{1} << 40);
       },
       "Got a GET request for http://h/p \n42/1099511627776"},
      {"empty", [] { return ConsolePrint(u""); }, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.print(), NO_ERROR);
    // The empty message puts no bytes in the pipe; ReadOnce would wait its full 10 s and return
    // its marker text.
    if (!c.expected.empty()) {
      EXPECT_EQ(ReadOnce(), c.expected);
    }
    EXPECT_TRUE(NothingMore());
  }
}

TEST_F(ConsoleTest, WideTextComesOutAsUtf8) {
  // The input is UTF-16, so U+1F600 arrives as the pair D83D DE00 and must leave as the four bytes
  // F0 9F 98 80. A half without its partner becomes U+FFFD, the bytes EF BF BD. The split pair
  // shows that halves are matched across the border between format and argument: converting each
  // piece by itself would give two replacement characters.
  const FormatCase cases[] = {
      {"format", [] { return ConsolePrint(u"caf\u00E9 \u20AC \U0001F600\n"); },
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
      {"argument", [] { return ConsolePrint(u"<%ws>", u"\u00FC\U0010FFFF"); },
       "<\xC3\xBC\xF4\x8F\xBF\xBF>"},
      {"lone surrogates", [] { return ConsolePrint(u"a\xD800" u"b%wsc", u"\xDC00"); },
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"pair split by a conversion", [] { return ConsolePrint(u"\xD83D%ws", u"\xDE00"); },
       "\xF0\x9F\x98\x80"},
      {"high surrogate at the end", [] { return ConsolePrint(u"x\xD83D"); }, "x\xEF\xBF\xBD"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.print(), NO_ERROR);
    EXPECT_EQ(ReadOnce(), c.expected);
  }
}

TEST_F(ConsoleTest, LongMessageStillGoesOutInOneWrite) {
  std::u16string url(5000, u'\u00E9');  // 10000 bytes of UTF-8, past any stack buffer
  ASSERT_EQ(ConsolePrint(u"Got a POST request for %ws \n", url.c_str()), NO_ERROR);
  std::string expected = "Got a POST request for ";
  for (int i = 0; i < 5000; ++i) expected += "\xC3\xA9";
  expected += " \n";
  // The expected text is 23 + 10000 + 2 = 10025 bytes, which fits both an empty pipe and the
  // buffer of one read.
  EXPECT_EQ(ReadOnce(), expected);
  EXPECT_TRUE(NothingMore());
}

TEST_F(ConsoleTest, ClosedDescriptorIsSurvived) {
  ::close(fds_[1]);
  const int closed = fds_[1];
  // The number lives on in `closed` for the console, while TearDown must skip it. Nothing may open
  // a descriptor before the print, because the lowest free number is reused and the write would
  // then succeed.
  fds_[1] = -1;
  SetConsoleDescriptor(closed);
  EXPECT_EQ(ConsolePrint(u"nobody hears %lu\n", ULONG{1}), ERROR_INVALID_HANDLE);
}

TEST_F(ConsoleTest, BrokenPipeIsSurvivedAndSigpipeIgnored) {
  CloseReader();
  // Under the default action for SIGPIPE, the first write to a pipe without a reader would end the
  // whole test process; the second call checks that the failure is reported again and not just
  // once.
  EXPECT_EQ(ConsolePrint(u"nobody reads this\n"), ERROR_CONNECTION_INVALID);
  EXPECT_EQ(ConsolePrint(u"nor this\n"), ERROR_CONNECTION_INVALID);
  struct sigaction current {};
  // A null new action reads the current setting without changing it.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(ConsoleTest, FullNonBlockingOutputKeepsTheMessageForTheReader) {
  // The pipe is made non-blocking and filled by the test itself.
  ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  char filler[4096];
  std::memset(filler, 'f', sizeof filler);
  std::size_t filled = 0;
  // A write may be taken in part, so the bytes accepted are added up rather than the calls; the
  // loop ends when the pipe refuses more.
  for (ssize_t n; (n = ::write(fds_[1], filler, sizeof filler)) > 0;) filled += n;
  ASSERT_EQ(errno, EAGAIN);
  // Success here means that the message was accepted for later, as the pipe has no room for its 8
  // bytes until the test reads.
  EXPECT_EQ(ConsolePrint(u"no room\n"), NO_ERROR);
  const std::string got = ReadBytes(fds_[0], filled + 8);
  EXPECT_TRUE(got == std::string(filled, 'f') + "no room\n") << "ends with " << got.substr(filled);
  EXPECT_TRUE(NothingMore());
}

// The serving thread's lines of one turn wait until it ends, then go out in
// one write; outside a turn each line goes out at once.
TEST_F(ConsoleTest, LinesOfATurnGoOutTogetherWhenTheTurnEnds) {
  OpenOutputTurn();
  ASSERT_TRUE(OutputTurnOpen());
  EXPECT_EQ(ConsolePrint(u"Got a GET request for %ws \n", u"http://127.0.0.1:8080/a"), NO_ERROR);
  EXPECT_EQ(ConsolePrint(u"Got a POST request for %ws \n", u"http://127.0.0.1:8080/b"), NO_ERROR);
  EXPECT_EQ(ConsolePrint(u"HttpSendResponseEntityBody failed %lu \n", ULONG{1229}), NO_ERROR);
  // This look before the turn ends is what proves the holding back; the text read afterwards would
  // be the same if each line had gone out at once.
  EXPECT_TRUE(NothingMore());
  EndOutputTurn();
  EXPECT_FALSE(OutputTurnOpen());
  EXPECT_EQ(ReadOnce(),
            "Got a GET request for http://127.0.0.1:8080/a \n"
            "Got a POST request for http://127.0.0.1:8080/b \n"
            "HttpSendResponseEntityBody failed 1229 \n");
  EXPECT_TRUE(NothingMore());
  // Ending a turn twice delivers nothing twice; a line after it is not held.
  EndOutputTurn();
  EXPECT_TRUE(NothingMore());
  EXPECT_EQ(ConsolePrint(u"alone\n"), NO_ERROR);
  EXPECT_EQ(ReadOnce(), "alone\n");
}

// A turn that prints more than the gathering holds lets the earlier lines go
// before it ends; a line larger than all of it goes by itself. Nothing is
// lost, reordered or cut.
TEST_F(ConsoleTest, ATurnPastWhatIsGatheredDeliversInOrderBeforeItEnds) {
  struct Case {
    const char* what;
    std::size_t lines;
    std::size_t size;
  } const cases[] = {
      {"many lines", 200, 1000},
      {"one line larger than the gathering", 1, 100 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected;
    OpenOutputTurn();
    for (std::size_t i = 0; i < c.lines; ++i) {
      const std::string line = TestLine(i, c.size);
      expected += line;
      EXPECT_EQ(ConsolePrint(u"%ws", Wide(line).c_str()), NO_ERROR);
    }
    EXPECT_FALSE(NothingMore()) << "held whole until the turn ended";
    EndOutputTurn();
    // Reads by count, since this much output can reach the pipe in several parts as room appears.
    const std::string got = ReadBytes(fds_[0], expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << got.substr(0, 200);
    EXPECT_TRUE(NothingMore());
  }
}

TEST_F(ConsoleTest, DescriptorHookHandsBackThePreviousOne) {
  // A duplicate is a different number for the same pipe, so text printed through it still arrives
  // at fds_[0] while the two return values can be told apart.
  const int other = ::dup(fds_[1]);
  ASSERT_GE(other, 0);
  EXPECT_EQ(SetConsoleDescriptor(other), fds_[1]);
  EXPECT_EQ(ConsolePrint(u"via the copy"), NO_ERROR);
  // The console gets its old descriptor back before the copy is closed. The message is not lost by
  // the switch, as it already went into the empty pipe.
  EXPECT_EQ(SetConsoleDescriptor(fds_[1]), other);
  ::close(other);
  EXPECT_EQ(ReadOnce(), "via the copy");
}

TEST_F(ConsoleTest, NullFormatIsRefused) {
  EXPECT_EQ(ConsolePrint(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(NothingMore());
}

// The console's pipe as above, and standard error caught as well: the count
// of dropped messages goes there.
class BlockedOutputTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    ASSERT_EQ(::pipe2(errors_, O_CLOEXEC), 0);
    // Keeps the real standard error reachable under another number, because dup2 then replaces
    // what descriptor 2 refers to.
    savedStderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(savedStderr_, 0);
    ASSERT_EQ(::dup2(errors_[1], 2), 2);
  }
  void TearDown() override {
    // Undoes SetUp in reverse. A negative value means that SetUp stopped before the copy was made,
    // and descriptor 2 was then left alone.
    if (savedStderr_ >= 0) {
      ::dup2(savedStderr_, 2);
      ::close(savedStderr_);
    }
    for (int fd : errors_) {
      if (fd >= 0) ::close(fd);
    }
    ConsoleTest::TearDown();
  }
  bool NoErrorLine() {
    pollfd ready{errors_[0], POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
  }
  // O_NONBLOCK belongs to the open file and not to the number, so setting it would also change the
  // behaviour of every other holder of the same output. The tests therefore require that the
  // console leaves it off.
  bool OutputIsBlocking() { return (::fcntl(fds_[1], F_GETFL) & O_NONBLOCK) == 0; }

  int errors_[2] = {-1, -1};
  int savedStderr_ = -1;
};

TEST_F(BlockedOutputTest, SlowReaderGetsEveryMessageInOrder) {
  // 600 KB: well past what the pipe holds, well within what is kept.
  std::vector<std::u16string> lines;
  std::string expected;
  // All lines are built beforehand, so that the printing loop runs fast enough to get ahead of the
  // reader.
  for (std::size_t i = 0; i < 3000; ++i) {
    expected += TestLine(i, 200);
    lines.push_back(Wide(TestLine(i, 200)));
  }
  std::string got;
  std::thread reader([&] {
    char piece[4096];
    while (got.size() < expected.size()) {
      pollfd ready{fds_[0], POLLIN, 0};
      // The time limit lets the thread finish even if bytes are missing, so the join below returns
      // and the comparison reports the loss.
      if (::poll(&ready, 1, 10000) != 1) return;
      const ssize_t n = ::read(fds_[0], piece, sizeof piece);
      if (n <= 0) return;
      got.append(piece, static_cast<std::size_t>(n));
      // At 4096 bytes or less per read and a pause of 1 ms after each, the 600000 bytes take at
      // least 147 reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::size_t refused = 0;
  for (const std::u16string& line : lines) {
    // Refusals are counted, not asserted: leaving the test while the reader thread is unjoined
    // would terminate the process.
    if (ConsolePrint(u"%ws", line.c_str()) != NO_ERROR) refused++;
  }
  // `got` has no lock; the join is what makes it readable here.
  reader.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes, first "
                               << got.substr(0, 60);
  EXPECT_TRUE(NoErrorLine());
  EXPECT_TRUE(OutputIsBlocking());
}

struct UnreadCase {
  const char* what;
  std::size_t messages;
  std::size_t size;  // bytes of each
};

TEST_F(BlockedOutputTest, UnreadOutputDropsPastTheBoundAndDeliversTheRestOnResume) {
  // The cases print 2000000 and 2400000 bytes. Writes up to PIPE_BUF enter a pipe whole or not at
  // all, while longer ones can be split, so the second case also checks that a line cut by a full
  // pipe is completed later.
  const UnreadCase cases[] = {
      {.what = "request lines", .messages = 10000, .size = 200},
      {.what = "lines longer than PIPE_BUF", .messages = 400, .size = 6000},
  };
  const int pipeSize = ::fcntl(fds_[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  for (const UnreadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::u16string> lines;
    for (std::size_t i = 0; i < c.messages; ++i) lines.push_back(Wide(TestLine(i, c.size)));
    // Starts as a status that is neither success nor the expected refusal, so a message that was
    // not printed shows up as a failure.
    std::vector<ServerStatus> statuses(c.messages, ERROR_GEN_FAILURE);
    auto printing = std::async(std::launch::async, [&] {
      for (std::size_t i = 0; i < c.messages; ++i) {
        statuses[i] = ConsolePrint(u"%ws", lines[i].c_str());
      }
    });
    // Within a generous bound: a console that waits for the reader would
    // never return, so the reader is closed to end the wait.
    if (printing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Must come before the wait: closing the reader makes a stuck write fail, and the future's
      // destructor would otherwise block as well.
      CloseReader();
      printing.wait();
      FAIL() << "ConsolePrint waited for a reader that never came";
    }
    std::string kept;
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < c.messages; ++i) {
      // The statuses decide what has to arrive, so the test does not assume which messages are
      // dropped, only that each accepted one is delivered.
      if (statuses[i] == NO_ERROR) {
        kept += TestLine(i, c.size);
      } else {
        EXPECT_EQ(statuses[i], ERROR_INSUFFICIENT_BUFFER) << "message " << i;
        dropped++;
      }
    }
    EXPECT_GT(dropped, 0u);
    // The ceiling is what the console may keep, plus what the pipe itself holds, plus one message
    // of slack at the border.
    EXPECT_LE(kept.size(), kConsoleKeptBytes + static_cast<std::size_t>(pipeSize) + c.size);
    EXPECT_TRUE(OutputIsBlocking());

    // The reader comes back: everything kept, in order, then the count.
    const std::string got = ReadBytes(fds_[0], kept.size());
    EXPECT_TRUE(got == kept) << got.size() << " of " << kept.size() << " bytes";
    // The second case runs on the same console, so its line must count only its own drops, not
    // those of the case before.
    EXPECT_EQ(ReadBytes(errors_[0], DroppedLine(dropped).size()), DroppedLine(dropped));
    EXPECT_TRUE(NoErrorLine());
    EXPECT_TRUE(NothingMore());
    // And output goes straight out again.
    EXPECT_EQ(ConsolePrint(u"after %lu\n", ULONG{1}), NO_ERROR);
    EXPECT_EQ(ReadOnce(), "after 1\n");
  }
}

TEST_F(BlockedOutputTest, SwitchingDescriptorDiscardsWhatWasKeptForTheOldOne) {
  const std::u16string line = Wide(TestLine(0, 1000));
  // Printed until the bound is reached: 2 MB would be more than enough.
  ServerStatus status = NO_ERROR;
  // Stops at the first refusal, when both the pipe and the kept messages are full and there is a
  // backlog to discard.
  for (int i = 0; i < 2000 && status == NO_ERROR; ++i) status = ConsolePrint(u"%ws", line.c_str());
  ASSERT_EQ(status, ERROR_INSUFFICIENT_BUFFER);
  int other[2];
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  SetConsoleDescriptor(other[1]);
  EXPECT_EQ(ConsolePrint(u"to the new one\n"), NO_ERROR);
  EXPECT_EQ(ReadBytes(other[0], 15), "to the new one\n");
  SetConsoleDescriptor(fds_[1]);
  ::close(other[0]);
  ::close(other[1]);
  // Nothing of the old backlog arrives, nor a count of it.
  std::string old = ReadBytes(fds_[0], SIZE_MAX, std::chrono::milliseconds(500));
  // Only what had entered the pipe before the switch may arrive: whole lines, as each is short
  // enough to be written undivided, and no more than the pipe's capacity.
  EXPECT_EQ(old.size() % TestLine(0, 1000).size(), 0u);
  EXPECT_LE(old.size(), static_cast<std::size_t>(::fcntl(fds_[1], F_GETPIPE_SZ)));
  EXPECT_TRUE(NoErrorLine());
}

// print_and_exit's lines: each one numbered after the last, byte for byte,
// and "last line" only at the end. Returns how many came, or -1.
long CheckLines(const std::string& got, std::size_t size, bool* sawLast) {
  *sawLast = false;
  long count = 0;
  long previous = -1;
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    // Text without a final line feed was cut short, and anything after "last line" is out of
    // place.
    if (end == std::string::npos || *sawLast) return -1;
    const std::string line = got.substr(at, end + 1 - at);
    at = end + 1;
    count++;
    if (line == "last line\n") {
      *sawLast = true;
      continue;
    }
    const long index = std::strtol(line.c_str() + 5, nullptr, 10);
    // Gaps are allowed because messages may have been dropped: 3, 4, 9 passes, while 3, 3 or 4, 3
    // fails. Starting from -1 admits index 0 and rejects negative numbers before the cast.
    // Rebuilding the line from its index catches any changed byte.
    if (index <= previous || line != TestLine(static_cast<std::size_t>(index), size)) return -1;
    previous = index;
  }
  return count;
}

struct ExitCase {
  const char* what;
  std::size_t messages;
  std::size_t size;
  int readAfterMs;  // when the reader comes; -1: only after the exit
  bool dropsExpected;
};

TEST(ConsoleExit, KeptMessagesGoOutBeforeTheExitAndTheRestAreCounted) {
  // The second and fourth cases print the same 400000 bytes and differ only in when the reader
  // comes, so the drops in the fourth are due to the exit no longer waiting. The third prints
  // 3000000 bytes, too many to keep even though its reader returns.
  const ExitCase cases[] = {
      {.what = "reader keeps up", .messages = 2000, .size = 100, .readAfterMs = 0,
       .dropsExpected = false},
      {.what = "reader comes back within the exit wait", .messages = 4000, .size = 100,
       .readAfterMs = 1000, .dropsExpected = false},
      {.what = "past the bound, reader comes back", .messages = 30000, .size = 100,
       .readAfterMs = 1000, .dropsExpected = true},
      {.what = "nobody reads before the exit", .messages = 4000, .size = 100,
       .readAfterMs = -1, .dropsExpected = true},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates lose the close-on-exec mark, so the child keeps them as its outputs while the
    // pipes' original numbers vanish when it starts.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string count = std::to_string(c.messages), size = std::to_string(c.size);
    char* argv[] = {const_cast<char*>(PRINT_AND_EXIT), count.data(), size.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, PRINT_AND_EXIT, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now, which leaves the child as the only writer and
    // lets ReadToEnd finish when it exits.
    ASSERT_EQ(spawned, 0);

    // The exit waits a few seconds at most; a child still there well after
    // that is waiting for a reader.
    auto exited = [pid](int* status) {
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < deadline) {
        if (::waitpid(pid, status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
      return false;
    };
    int status = 0;
    bool exitedInTime = true;
    // Without a reader, the exit has to come first and the pipe is emptied afterwards. Otherwise
    // the output is read to its end before waiting, since a child with a full pipe might be held
    // up by the wait itself.
    if (c.readAfterMs < 0) {
      exitedInTime = exited(&status);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.readAfterMs));
    }
    const std::string got = ReadToEnd(out[0]);
    const std::string errors = ReadToEnd(err[0]);
    if (c.readAfterMs >= 0) exitedInTime = exited(&status);
    ::close(out[0]);
    ::close(err[0]);

    EXPECT_TRUE(exitedInTime);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    bool sawLast = false;
    const long lines = CheckLines(got, c.size, &sawLast);
    ASSERT_GE(lines, 0) << "lines out of order or changed:\n" << got.substr(0, 300);
    // The child prints "last line" after the numbered messages, and that line can be dropped too,
    // so it belongs in the total.
    const std::size_t all = c.messages + 1;
    if (!c.dropsExpected) {
      EXPECT_EQ(static_cast<std::size_t>(lines), all);
      EXPECT_TRUE(sawLast);
      EXPECT_EQ(errors, "");
    } else {
      // One count line, and it accounts for every line that did not come.
      EXPECT_LT(static_cast<std::size_t>(lines), all);
      // If 701 of 4001 lines came, the line must say 3300.
      EXPECT_EQ(errors, DroppedLine(all - static_cast<std::size_t>(lines)));
    }
  }
}

// A normal exit in the middle of a turn still delivers the turn's lines.
TEST(ConsoleExit, LinesOfATurnLeftOpenGoOutAtTheExit) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char count[] = "50", size[] = "80", turn[] = "turn";
  char* argv[] = {const_cast<char*>(PRINT_AND_EXIT), count, size, turn, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, PRINT_AND_EXIT, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  // The end of the output comes no later than the child's exit, so the blocking waitpid below
  // follows without a deadline of its own.
  const std::string got = ReadToEnd(out[0]);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  bool sawLast = false;
  // 50 numbered lines and "last line" make 51.
  EXPECT_EQ(CheckLines(got, 80, &sawLast), 51) << got.substr(0, 300);
  EXPECT_TRUE(sawLast);
}

}  // namespace
