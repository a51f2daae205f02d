// What the engine tells an operator: the error log (one line per answer of
// its own, timeout and dropped connection) and, on standard error, why a
// prefix was refused.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine_fixture.h"
#include "h2_kit.h"
#include "httpapi/engine/queue.h"

namespace enginetest {
namespace {

// A file that cannot be opened reads as an empty string rather than a failure, so a caller that
// polls just looks again. Each call opens the file anew and so sees what was appended since the
// last one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `log` about the connection `client` holds.
std::string LinesOf(const std::string& log, const Client& client) {
  // The client's own end of the socket carries the port that the engine logs as the peer's, which
  // tells one connection's lines from another's on the same host.
  sockaddr_in self{};
  socklen_t length = sizeof self;
  getsockname(client.fd(), reinterpret_cast<sockaddr*>(&self), &length);
  // The closing space is part of the match: without it port 4100 would also pick up the lines of
  // port 41001.
  const std::string who = " client=127.0.0.1:" + std::to_string(ntohs(self.sin_port)) + " ";
  std::istringstream lines(log);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.find(who) != std::string::npos) out += line + "\n";
  return out;
}

// The fixture's queue with the error log going to a file of its own.
class ErrorLogTest : public EngineTest {
 protected:
  // The variable is set before the base class sets up, so it is already in place when the fixture
  // makes its queue. mkstemp writes the final name into the array, and its descriptor is closed
  // because from here on the file is used by path.
  void SetUp() override {
    char name[] = "/tmp/echo-error-log-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    setenv("ECHO_ERROR_LOG", path_.c_str(), 1);
    EngineTest::SetUp();
    SetTimeouts({.headerWaitMs = 300, .idleMs = 300, .entityBodyMs = 300, .sendWindowMs = 5000, .lingerMs = 200});
  }
  // The fixture goes down first, while the log's path is still in force; only then are the
  // variable and the file removed.
  void TearDown() override {
    EngineTest::TearDown();
    unsetenv("ECHO_ERROR_LOG");
    unlink(path_.c_str());
  }
  // The log's lines once one holds `needle`, pumping the engine meanwhile.
  std::string WaitForLine(const std::string& needle) {
    // Returns the whole log, not the matching line alone, and returns it on giving up too, so
    // callers must search the result again and can print it on failure. The log is read before
    // each pump, so a line already there costs no wait. Earlier lines count as well: a needle must
    // not match what a previous step of the same test logged.
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text = ReadFile(path_);
      if (text.find(needle) != std::string::npos) return text;
      PumpHttpQueueForTesting(queue_, 20);
    }
    return text;
  }
  std::string path_;
};

// One bad request, sent as raw bytes over a connection of its own, and the part of the log line it
// must cause.
struct RefusalCase {
  const char* name = "";
  std::string request = "";
  std::string line = "";     // what the log's line must hold
};

TEST_F(ErrorLogTest, EveryAnswerOfTheEnginesOwnGetsALine) {
  // Where the reason's wording is not the point, `line` stops at the status. For the coding case
  // "gzip, " goes in just before "chunked", giving "gzip, chunked". In the last case the request
  // holds one byte of value 1, while the expected line holds the four characters \x01.
  const RefusalCase cases[] = {
      {.name = "bare LF", .request = "GET /lf HTTP/1.1\nHost: a\n\n",
       .line = "request=\"GET /lf HTTP/1.1\" status=400 reason=\"bare LF"},
      {.name = "no prefix for the host", .request = "GET /x HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n",
       .line = "request=\"GET /x HTTP/1.1\" status=400"},
      {.name = "head too large", .request = Get("/big", "X: " + std::string(20000, 'a') + "\r\n"),
       .line = "request=\"GET /big HTTP/1.1\" status=431"},
      {.name = "version", .request = "GET /v HTTP/2.0\r\nHost: a\r\n\r\n",
       .line = "request=\"GET /v HTTP/2.0\" status=505"},
      {.name = "coding", .request = ChunkedHead("/gz").insert(ChunkedHead("/gz").find("chunked"), "gzip, "),
       .line = "status=501"},
      {.name = "expectation", .request = Get("/e", "Expect: something\r\n"), .line = "status=417"},
      {.name = "bad chunk", .request = ChunkedHead("/c") + "ZZ\r\n",
       .line = "request=\"POST /c HTTP/1.1\" status=400"},
      {.name = "control byte, escaped in the log", .request = "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
       .line = "request=\"GET /\\x01 HTTP/1.1\" status=400"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    // Waiting also pumps the engine, which is what gets the request read and refused; the answer
    // is read afterwards.
    std::string log = WaitForLine(c.line);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // It is enough that some answer came, since the status was already checked through the log.
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
  }
  // Every line: an ISO-8601 UTC time, then both addresses.
  std::istringstream lines(ReadFile(path_));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // A stamp such as 2024-01-02T03:04:05.678Z has 24 characters, with '-' at 4, 'T' at 10 and 'Z'
    // at 23. The length is asserted first so that the indexing below stays inside the line.
    ASSERT_GE(line.size(), 24u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[23], 'Z') << line;
    EXPECT_NE(line.find(" client=127.0.0.1:"), std::string::npos) << line;
    EXPECT_NE(line.find(" local=127.0.0.1:" + std::to_string(port_)), std::string::npos) << line;
  }
  // A lower bound, so a case may log more than one line.
  EXPECT_GE(count, static_cast<int>(std::size(cases)));
}

// The blocks share one log but each has its own client, gone before the next one connects, and
// each waits for words that the earlier blocks do not cause.
TEST_F(ErrorLogTest, TimeoutsAndDroppedConnectionsGetALine) {
  {
    Client head(port_);
    // The blank line that would end the head is never sent, so the 300 ms header wait has to run
    // out.
    ASSERT_TRUE(head.Send("GET /never HTTP/1.1\r\n"));
    EXPECT_NE(WaitForLine("head not complete").find("status=- reason=\"request head not complete in time\""),
              std::string::npos);
  }
  {
    Client body(port_);
    // Three of the 100 promised bytes arrive and then nothing, so the head is complete and the
    // line can name the request.
    ASSERT_TRUE(body.Send(PostHead("/silent", 100) + "abc"));
    EXPECT_NE(WaitForLine("body silent").find("request=\"POST /silent HTTP/1.1\" status=- reason=\"request body silent"),
              std::string::npos);
  }
  {
    Client idle(port_);
    ASSERT_TRUE(idle.Send(Get("/once")));
    Received r = Receive();
    // The exchange has to be finished before the connection counts as idle between requests;
    // unanswered, it would still have a request under way.
    ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
    EXPECT_NE(WaitForLine("idle too long").find("keep-alive connection idle too long"), std::string::npos);
  }
  {
    Client reset(port_);
    ASSERT_TRUE(reset.Send(PostHead("/reset", 100) + "abc"));
    // Gives the engine time to read the head before the reset; otherwise there would be no request
    // for the line to name.
    for (int i = 0; i < 10; ++i) PumpHttpQueueForTesting(queue_, 10);
    reset.Reset();
    // The needle breaks off inside the last word, leaving open how the engine words the loss of
    // the connection.
    const std::string log = WaitForLine("/reset HTTP/1.1\" status=- reason=\"connection re");
    EXPECT_NE(log.find("POST /reset HTTP/1.1\" status=- reason=\"connection re"), std::string::npos) << log;
  }
}

// Over HTTP/2 a line names its stream's request by a request line made of
// the stream's fields; what ends the whole connection names no request,
// not even one of the streams open on it.
TEST_F(ErrorLogTest, Http2LinesNameTheirStreamsRequestAndConnectionLinesNone) {
  // A body must bring 30 bytes over each 300 ms window, unless it brings
  // none; a second of silence ends it. No body past 4 KiB finds room on disk.
  SetTimeouts({.headerWaitMs = 10000, .idleMs = 10000, .entityBodyMs = 1000, .sendWindowMs = 300, .lingerMs = 200,
               .minBytesPerSecond = 100, .bodyMemoryBytes = 4096, .diskMarginBytes = std::uint64_t{1} << 62});
  // The queue object behind the handle lets the test look at the ready list and the memory budget
  // directly.
  httpapi::Queue* engine = nullptr;
  ASSERT_EQ(httpapi::LookupQueue(queue_, &engine), NO_ERROR);
  // On this port only /only/ is registered, so a request for /elsewhere matches the host but no
  // path and gets 404, where an unknown host gets 400.
  const USHORT onlyPort = AddPrefixOnFreePort("http://127.0.0.1:%u/only/");
  ASSERT_NE(onlyPort, 0);
  // What the client does once its request is submitted: nothing more, feed the body byte by byte,
  // reset the stream during the answer, or flood the connection.
  enum class Then { Wait, Drip, ResetMidAnswer, FloodWithPings };
  struct Case {
    const char* name = "";
    H2Request request;
    std::string line = "";  // what the log's line must hold
    USHORT port = 0;        // 0: the fixture's
    Then then = Then::Wait;
  };
  const std::string here = "127.0.0.1:" + std::to_string(port_);
  // The 507 case declares 100000 bytes, above the 4096 that may stay in memory, and releases none
  // of them, so the refusal has to come from the declared length. The silent body stops after 100
  // of its 1000 bytes. The dripping one declares no length and starts with nothing released.
  const Case cases[] = {
      {.name = "no prefix for the host", .request = {.path = "/x", .authority = "elsewhere.test"},
       .line = "request=\"GET /x HTTP/2\" status=400"},
      {.name = "no prefix for the path",
       .request = {.path = "/elsewhere", .authority = "127.0.0.1:" + std::to_string(onlyPort)},
       .line = "request=\"GET /elsewhere HTTP/2\" status=404", .port = onlyPort},
      {.name = "header list too large",
       .request = {.path = "/big", .authority = here, .headers = {{"x-big", std::string(16 * 1024, 'b')}}},
       .line = "request=\"GET /big HTTP/2\" status=431"},
      {.name = "expectation",
       .request = {.method = "POST", .path = "/e", .authority = here, .headers = {{"expect", "something-else"}},
                   .hasBody = true, .body = "x"},
       .line = "request=\"POST /e HTTP/2\" status=417"},
      {.name = "no room on disk",
       .request = {.method = "POST", .path = "/full", .authority = here, .headers = {{"content-length", "100000"}},
                   .hasBody = true, .body = Pattern(100000), .release = 0},
       .line = "request=\"POST /full HTTP/2\" status=507"},
      {.name = "body silent",
       .request = {.method = "POST", .path = "/silent", .authority = here, .headers = {{"content-length", "1000"}},
                   .hasBody = true, .body = Pattern(1000), .release = 100},
       .line = "request=\"POST /silent HTTP/2\" status=- reason=\"HTTP/2: request head or body silent too long"},
      {.name = "body too slow",
       .request = {.method = "POST", .path = "/drip", .authority = here, .hasBody = true, .body = Pattern(1000),
                   .frameBytes = 1, .release = 0},
       .line = "request=\"POST /drip HTTP/2\" status=- reason=\"HTTP/2: request body arriving slower than the "
               "rate floor; stream reset\"",
       .then = Then::Drip},
      {.name = "reset by the client mid-answer", .request = {.path = "/doomed", .authority = here},
       .line = "request=\"GET /doomed HTTP/2\" status=- reason=\"HTTP/2: stream reset before its answer was complete\"",
       .then = Then::ResetMidAnswer},
      {.name = "the connection ends, a stream open on it",
       .request = {.method = "POST", .path = "/open", .authority = here, .hasBody = true, .body = Pattern(1000),
                   .release = 100},
       // nghttp2's own flood rule or the engine's, whichever trips first.
       .line = "request=- status=- reason=\"HTTP/2: ",
       .then = Then::FloodWithPings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client wire(c.port != 0 ? c.port : port_);
    // Client and engine take turns on this one thread: the callback runs the engine while the
    // client waits, or no answer would ever come.
    H2Client h2(wire, [this] { PumpHttpQueueForTesting(queue_, 1); });
    const std::int32_t id = h2.Submit(c.request);
    ASSERT_GT(id, 0);
    switch (c.then) {
      case Then::ResetMidAnswer: {
        // The request must be on the ready list before Receive is called for it.
        ASSERT_TRUE(h2.PumpUntil([&] { return httpapi::NextReady(engine->requests) != nullptr; }));
        const Received r = Receive();
        ASSERT_EQ(r.absPath, "/doomed");
        // The flag keeps the answer open. Without it the answer could be complete before the
        // reset, and there would be nothing to log.
        ASSERT_EQ(Respond(r.id, 200, "part", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
        // Seeing the first part arrive proves the answer has begun when the reset goes out.
        ASSERT_TRUE(h2.PumpUntil([&] { return h2.Stream(id).body == "part"; }));
        h2.Reset(id);
        break;
      }
      case Then::FloodWithPings:
        // The stream's body is under way first.
        ASSERT_TRUE(h2.PumpUntil([&] { return engine->budgets.bodyMemory >= 100; }));
        // Submitting only queues the pings in the client's session; they go out during the
        // PumpUntil below.
        for (int i = 0; i < 1100; ++i) nghttp2_submit_ping(h2.session(), NGHTTP2_FLAG_NONE, nullptr);
        break;
      case Then::Wait:
      case Then::Drip:
        break;
    }
    // A byte every 50 ms for the dripping body.
    auto nextByte = std::chrono::steady_clock::now();
    std::string log;
    // The condition runs on every round of pumping, so it doubles as the place where the drip is
    // fed.
    const bool logged = h2.PumpUntil([&] {
      if (c.then == Then::Drip && std::chrono::steady_clock::now() >= nextByte && !h2.Stream(id).closed) {
        // One byte per 50 ms is about 6 in a 300 ms window, against the 30 required, so the rate
        // floor trips. The gaps stay far below the 1000 ms of silence that would end the body for
        // the other reason.
        h2.Release(id, 1);
        nextByte = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      }
      // All cases write to the same log, and the flood's expected text names no request, so only
      // this connection's lines may count. `log` lives outside the lambda to be printed on
      // failure.
      log = LinesOf(ReadFile(path_), wire);
      return log.find(c.line) != std::string::npos;
    });
    EXPECT_TRUE(logged) << "the connection's lines:\n" << log;
  }
  // None of them reached the caller but the one it was answering.
  EXPECT_EQ(httpapi::NextReady(engine->requests), nullptr);
}

TEST_F(EngineTest, ARefusedPrefixSaysWhyOnStandardError) {
  const USHORT busy = PickFreePort();
  // This socket holds the port until the end of the test, so the engine cannot bind it.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage at{};
  const socklen_t length = SocketAddress("127.0.0.1", busy, &at);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), length), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // `words` must follow the prefix directly in the message. The two ERROR_ALREADY_EXISTS cases
  // rest on the fixture already serving http on its port.
  const struct {
    std::string prefix;
    ServerStatus status;
    std::string words;
  } cases[] = {
      {"http://127.0.0.1:99999/", ERROR_INVALID_PARAMETER, "the port is out of range (1-65535)"},
      {"ftp://127.0.0.1:8080/", ERROR_INVALID_PARAMETER, "not a URL prefix (expected http[s]://host:port/path/"},
      {Narrow(Prefix("https://127.0.0.1:%u/tls/", port_)), ERROR_ALREADY_EXISTS,
       "port " + std::to_string(port_) + " already serves http:// prefixes; one port serves one scheme"},
      {Narrow(Prefix("http://127.0.0.1:%u/", port_)), ERROR_ALREADY_EXISTS, "given twice"},
      {"http://127.0.0.1:" + std::to_string(busy) + "/", ERROR_SHARING_VIOLATION,
       "port " + std::to_string(busy) + " is in use"},
      // Its self-signed default is never said: nothing serves with it.
      {"https://127.0.0.1:" + std::to_string(busy) + "/", ERROR_SHARING_VIOLATION,
       "port " + std::to_string(busy) + " is in use"},
  };
  setenv("ECHO_TLS_BINDINGS", "", 1);  // no bindings: the default would serve
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ServerStatus status = NO_ERROR;
    // The status comes out through the captured reference, because the call's return value is the
    // text written to standard error.
    const std::string said = CaptureStandardError([&] { status = HttpAddUrl(queue_, Wide(c.prefix).c_str(), nullptr); });
    EXPECT_EQ(status, c.status);
    EXPECT_NE(said.find("echo-server: " + c.prefix + ": " + c.words), std::string::npos) << said;
    // The first newline being the last character means exactly one line. Empty text would pass as
    // well, since npos equals size() - 1 wrapped round, so it is the check above that demands a
    // message.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line";
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the
  // setting.
  unsetenv("ECHO_TLS_BINDINGS");
  close(holder);
}

// A port below 1024 for a user without the privilege: tried in a child
// that gives up root first, when the test runs as root.
TEST(PrefixPrivilegeTest, APortThatNeedsPrivilegeSaysWhichPrivilege) {
  // Root cannot be taken back once given up, so the parent keeps it and the child does the trying.
  // The child reports by exit code, as a failed expectation there would not reach the parent's
  // results.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group changes first: after setuid the process may no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr) != NO_ERROR) _exit(4);
    HANDLE queue = nullptr;
    if (HttpCreateHttpHandle(&queue, 0) != NO_ERROR) _exit(5);
    std::string said;
    ServerStatus status = NO_ERROR;
    said = CaptureStandardError([&] { status = HttpAddUrl(queue, u"http://127.0.0.1:81/", nullptr); });
    // Where the system lets ordinary users bind low ports the call succeeds, and the test ends
    // with 6.
    if (status != ERROR_ACCESS_DENIED) _exit(status == NO_ERROR ? 6 : 7);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(said.find("port 81 is not permitted: ports below 1024 need root or the CAP_NET_BIND_SERVICE") !=
                  std::string::npos
              ? 0
              : 8);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop root; 6: bound anyway; 7: another status; 8: words";
}

// With an open-file limit so low that every client would land in the
// caller's reserve, the first registration warns.
TEST(DescriptorWarningTest, AnOpenFileLimitWithNoRoomForClientsWarnsOnce) {
  char name[] = "/tmp/echo-stderr-XXXXXX";
  // Opened before the fork so that the child inherits it, and the parent can read the file by name
  // once the child has ended.
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  // Chosen in the parent, before the child's limit leaves hardly any descriptors to work with.
  const USHORT port = PickFreePort();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Once standard error points at the file, the spare descriptor is closed so that it does not
    // take up a number under the limit.
    dup2(file, STDERR_FILENO);
    close(file);
    // Room for what is open now, the queue and its listener, and one more:
    // that one is already the caller's.
    const int next = dup(0);
    // dup returns the lowest free number, and closing it makes that number free again for the
    // engine.
    close(next);
    // The limit is one above the highest number allowed. With next = 5 it is 8, leaving 5, 6 and
    // 7: the queue, its listener and the one more.
    rlimit limit{static_cast<rlim_t>(next + 3), static_cast<rlim_t>(next + 3)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(6);
    if (HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr) != NO_ERROR) _exit(4);
    HANDLE queue = nullptr;
    if (HttpCreateHttpHandle(&queue, 0) != NO_ERROR) _exit(5);
    char text[64];
    std::snprintf(text, sizeof text, "http://127.0.0.1:%u/", unsigned{port});
    // The registration must still succeed: the shortage is a warning, not a refusal.
    _exit(HttpAddUrl(queue, Wide(text).c_str(), nullptr) == NO_ERROR ? 0 : 7);
  }
  close(file);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the prefix itself was refused";
  const std::string said = ReadFile(name);
  // Removed before the checks, so a failure leaves no file behind.
  unlink(name);
  EXPECT_NE(said.find("echo-server: warning: the open-file limit leaves no descriptor for a client"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line";
}

}  // namespace
}  // namespace enginetest
