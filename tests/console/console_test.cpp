#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "console/console.h"

namespace {

// Captures the console through a pipe.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    previous_ = SetConsoleDescriptor(fds_[1]);
  }
  void TearDown() override {
    SetConsoleDescriptor(previous_);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // What one read gets, waiting up to 10 s for it to arrive.
  std::string ReadOnce() {
    pollfd ready{fds_[0], POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return "<nothing arrived>";
    char buffer[65536];
    const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    return n < 0 ? "<read failed>" : std::string(buffer, static_cast<std::size_t>(n));
  }
  bool NothingMore() {
    pollfd ready{fds_[0], POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
  }
  void CloseReader() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }

  int fds_[2] = {-1, -1};
  int previous_ = -1;
};

struct FormatCase {
  const char* what;
  std::function<ServerStatus()> print;
  std::string expected;
};

TEST_F(ConsoleTest, EachConversion) {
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
         return ConsolePrint(u"Got a %ws request for %ws \n%lu/%llu", u"GET", u"http://h/p",
                             ULONG{42}, ULONGLONG{1} << 40);
       },
       "Got a GET request for http://h/p \n42/1099511627776"},
      {"empty", [] { return ConsolePrint(u""); }, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.print(), NO_ERROR);
    if (!c.expected.empty()) {
      EXPECT_EQ(ReadOnce(), c.expected);
    }
    EXPECT_TRUE(NothingMore());
  }
}

TEST_F(ConsoleTest, WideTextComesOutAsUtf8) {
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
  EXPECT_EQ(ReadOnce(), expected);
  EXPECT_TRUE(NothingMore());
}

TEST_F(ConsoleTest, ClosedDescriptorIsSurvived) {
  ::close(fds_[1]);
  const int closed = fds_[1];
  fds_[1] = -1;
  SetConsoleDescriptor(closed);
  EXPECT_EQ(ConsolePrint(u"nobody hears %lu\n", ULONG{1}), ERROR_INVALID_HANDLE);
}

TEST_F(ConsoleTest, BrokenPipeIsSurvivedAndSigpipeIgnored) {
  CloseReader();
  EXPECT_EQ(ConsolePrint(u"nobody reads this\n"), ERROR_CONNECTION_INVALID);
  EXPECT_EQ(ConsolePrint(u"nor this\n"), ERROR_CONNECTION_INVALID);
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST_F(ConsoleTest, FullNonBlockingOutputIsGivenUpOn) {
  ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  char filler[4096] = {};
  while (::write(fds_[1], filler, sizeof filler) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  EXPECT_NE(ConsolePrint(u"no room\n"), NO_ERROR);
}

TEST_F(ConsoleTest, DescriptorHookHandsBackThePreviousOne) {
  const int other = ::dup(fds_[1]);
  ASSERT_GE(other, 0);
  EXPECT_EQ(SetConsoleDescriptor(other), fds_[1]);
  EXPECT_EQ(ConsolePrint(u"via the copy"), NO_ERROR);
  EXPECT_EQ(SetConsoleDescriptor(fds_[1]), other);
  ::close(other);
  EXPECT_EQ(ReadOnce(), "via the copy");
}

TEST_F(ConsoleTest, NullFormatIsRefused) {
  EXPECT_EQ(ConsolePrint(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(NothingMore());
}

}  // namespace
