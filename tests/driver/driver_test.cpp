// The server's lifecycle: usage, start-up failures, the ordered shut-down
// and the exit status.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "kernel/kernel_testing.h"
#include "tests/doubles/server_test.h"

namespace {

using httpapi_double::Call;
using httpapi_double::callsOf;
using httpapi_double::Op;
using httpapi_double::ReceiveStep;

// The wide command line, owned by the test like main's conversion owns it.
class Arguments {
 public:
  // RunServer is driven from start to exit against the scripted API, and each outcome is judged by
  // exit status, exact console text and the order of operations. Arguments supplies the command
  // line, kStart, QueueLine, Listening and kCleanUp build the expected text, and Ops gives the
  // operation sequence. Tests that reach the receive loop rely on the script running out to end
  // it. Those that loop over a table reset the API for each case and compare only the output added
  // since the case began.
  Arguments(std::initializer_list<std::u16string> texts) : texts_(texts) {
    for (std::u16string& text : texts_) pointers_.push_back(text.data());
    // argv ends with a null pointer as main's does, and argc does not count it.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  PWSTR* argv() { return pointers_.data(); }

 private:
  std::vector<std::u16string> texts_;
  // These point into the strings of texts_, so that vector must not change once they are taken.
  std::vector<PWSTR> pointers_;
};

const std::string kStart = "HttpInitialize Success\n";
// Printed on each path that got past initialization, even when no URL was added.
const std::string kCleanUp = "HttpRemoveUrl for all added URLs...\nHttpTerminate\n";

// Call it only after RunServer, because the number is that of the handle the run was given. It
// stays available after the queue is closed. The trailing space without a line feed is part of the
// expected output.
std::string QueueLine() {
  return "Create a Request Queue, Handle = " +
         std::to_string(reinterpret_cast<std::uintptr_t>(httpapi_double::queueHandle())) + " ";
}

std::string Listening(const std::string& url) {
  return "listening for requests on the following url: " + url + "\n";
}

// Reduces the log to its operations, so one comparison catches a missing, extra or misplaced call.
std::vector<Op> Ops() {
  std::vector<Op> ops;
  for (const Call& call : httpapi_double::calls()) ops.push_back(call.op);
  return ops;
}

class DriverTest : public ServerTest {};

TEST_F(DriverTest, WithoutPrefixesPrintsUsageAndTouchesNothing) {
  // Only the program's name, so argc is 1.
  Arguments args{u"echo-server"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), -1);
  EXPECT_EQ(Console(),
            "echo-server: <Url1> [Url2] ... \n"
            "where Url must be Fully qualified, for example: http://127.0.0.1:88/test \n"
            "besides you must run CMD.exe as administrator \n");
  // An empty log shows that usage is printed without even initializing the API.
  EXPECT_TRUE(httpapi_double::calls().empty());
}

const std::string kUsage =
    "echo-server: <Url1> [Url2] ... \n"
    "where Url must be Fully qualified, for example: http://127.0.0.1:88/test \n"
    "besides you must run CMD.exe as administrator \n";

// Help and the version are answers, given before the HTTP Server API is
// touched; the first option on the line decides.
TEST_F(DriverTest, HelpAndVersionExitZeroAndTouchNothing) {
  // The last three rows fix the order of precedence: an option after a URL still counts, and of
  // two options the earlier one wins.
  struct {
    const char* name = "";
    std::vector<std::u16string> args = {};  // after the program's name
    std::string console = "";
  } const cases[] = {
      {.name = "--help", .args = {u"--help"}, .console = kUsage},
      {.name = "-h", .args = {u"-h"}, .console = kUsage},
      {.name = "--version", .args = {u"--version"}, .console = "echo-server " ECHO_SERVER_VERSION "\n"},
      {.name = "after a prefix", .args = {u"http://127.0.0.1:88/test/", u"-h"}, .console = kUsage},
      {.name = "help first", .args = {u"--help", u"--version"}, .console = kUsage},
      {.name = "version first",
       .args = {u"--version", u"http://127.0.0.1:88/test/", u"--help"},
       .console = "echo-server " ECHO_SERVER_VERSION "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpapi_double::Reset();
    // Reset does not empty the captured console, so each case remembers where its own output
    // starts.
    std::size_t consoleBefore = Console().size();
    std::vector<std::u16string> texts{u"echo-server"};
    texts.insert(texts.end(), c.args.begin(), c.args.end());
    // Built by hand because Arguments takes only a braced list, while these rows hold vectors. The
    // pointers are taken after texts has its final size, since growing it could move the strings.
    std::vector<PWSTR> argv;
    for (std::u16string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    EXPECT_EQ(RunServer(static_cast<int>(texts.size()), argv.data()), 0);
    EXPECT_EQ(Console().substr(consoleBefore), c.console);
    EXPECT_TRUE(httpapi_double::calls().empty());
  }
}

TEST_F(DriverTest, TheVersionIsTheProjectsThreeNumbers) {
  // regex_match has to cover the whole text, so a suffix such as "1.2.3-rc" would not pass.
  EXPECT_TRUE(std::regex_match(ECHO_SERVER_VERSION, std::regex(R"(\d+\.\d+\.\d+)")))
      << ECHO_SERVER_VERSION;
}

// Only those exact texts are options: anything else is a prefix, as given.
TEST_F(DriverTest, OtherArgumentsStayPrefixes) {
  // The refusal ends the run right after the argument was handed over, which is enough to see that
  // "--helpme" was treated as a URL and not as help.
  script().addUrl = {ERROR_INVALID_PARAMETER};
  Arguments args{u"echo-server", u"--helpme"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 87);
  EXPECT_EQ(Console(), kStart + QueueLine() + Listening("--helpme") +
                           "HttpAddUrl failed with 87 \n" + kCleanUp);
  ASSERT_EQ(callsOf(Op::AddUrl).size(), 1u);
  EXPECT_EQ(callsOf(Op::AddUrl)[0].prefix, u"--helpme");
}

TEST_F(DriverTest, InitializeFailureExitsAtOnce) {
  script().initialize = ERROR_INVALID_PARAMETER;
  Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 87);
  EXPECT_EQ(Console(), "HttpInitialize failed with 87 \n");
  // Nothing was initialized, so there is no Terminate and no clean-up text either.
  EXPECT_EQ(Ops(), std::vector<Op>{Op::Initialize});
}

TEST_F(DriverTest, InitializeAsksForServerModeVersionOne) {
  Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
  // With no receives scripted, the first one fails and the run ends by itself after a full
  // start-up and shut-down.
  RunServer(args.argc(), args.argv());
  std::vector<Call> inits = callsOf(Op::Initialize);
  ASSERT_EQ(inits.size(), 1u);
  // Major 1 shifted left by 16 with minor 0.
  EXPECT_EQ(inits[0].version, 0x10000u);
  EXPECT_EQ(inits[0].flags, HTTP_INITIALIZE_SERVER);
  EXPECT_TRUE(inits[0].plainArguments);
  std::vector<Call> terms = callsOf(Op::Terminate);
  ASSERT_EQ(terms.size(), 1u);
  // Terminate has to be given the same flags as the matching Initialize.
  EXPECT_EQ(terms[0].flags, HTTP_INITIALIZE_SERVER);
  EXPECT_TRUE(terms[0].plainArguments);
  // at(0) throws when the call is missing, so the test fails instead of reading past the end.
  EXPECT_TRUE(callsOf(Op::CreateHandle).at(0).plainArguments);
  EXPECT_TRUE(callsOf(Op::AddUrl).at(0).plainArguments);
}

TEST_F(DriverTest, QueueCreationFailureCleansUpWithoutClosingOrRemoving) {
  script().createHandle = ERROR_NOT_ENOUGH_MEMORY;
  Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 8);
  EXPECT_EQ(Console(), kStart + "HttpCreateHttpHandle failed with 8 \n" + kCleanUp);
  // The clean-up text is printed, but with no queue there is nothing to remove or close, so
  // Terminate follows directly.
  EXPECT_EQ(Ops(), (std::vector<Op>{Op::Initialize, Op::CreateHandle, Op::Terminate}));
}

TEST_F(DriverTest, RefusedPrefixUnregistersOnlyThoseBeforeIt) {
  // The refused prefix counts as tried but not as removed, so removed is one less than tried in
  // each row: with the third refused, 3 are tried and 2 are removed.
  struct {
    const char* name = "";
    std::deque<ServerStatus> results = {};  // of the HttpAddUrl calls, in turn
    ServerStatus exit = NO_ERROR;
    std::size_t tried = 0;    // prefixes registered or refused
    std::size_t removed = 0;  // prefixes unregistered again
  } const cases[] = {
      {.name = "first of three", .results = {ERROR_INVALID_PARAMETER}, .exit = 87, .tried = 1, .removed = 0},
      {.name = "second of three",
       .results = {NO_ERROR, ERROR_ALREADY_EXISTS},
       .exit = 183,
       .tried = 2,
       .removed = 1},
      {.name = "third of three",
       .results = {NO_ERROR, NO_ERROR, ERROR_SHARING_VIOLATION},
       .exit = 32,
       .tried = 3,
       .removed = 2},
  };
  const std::string urls[] = {"http://127.0.0.1:88/a/", "http://127.0.0.1:89/b/",
                              "http://[::1]:90/c/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpapi_double::Reset();
    std::size_t consoleBefore = Console().size();
    script().addUrl = c.results;
    // A request is waiting, so a server that went on serving after a refusal would show a
    // ReceiveRequest in the operation list.
    script().receives.push_back(ReceiveStep{});
    Arguments args{u"echo-server", u"http://127.0.0.1:88/a/", u"http://127.0.0.1:89/b/",
                   u"http://[::1]:90/c/"};
    EXPECT_EQ(RunServer(args.argc(), args.argv()), static_cast<int>(c.exit));

    // Built after the run because QueueLine needs the handle from it.
    std::string expected = kStart + QueueLine();
    // The listening line is printed before the attempt, so the refused URL has one too.
    for (std::size_t i = 0; i < c.tried; i++) expected += Listening(urls[i]);
    expected += "HttpAddUrl failed with " + std::to_string(c.exit) + " \n" + kCleanUp;
    EXPECT_EQ(Console().substr(consoleBefore), expected);

    std::vector<Op> ops{Op::Initialize, Op::CreateHandle};
    // Inserts the operation as many times as the count says. For "second of three" the list
    // becomes Initialize, CreateHandle, AddUrl twice, RemoveUrl once, CloseQueue, Terminate.
    ops.insert(ops.end(), c.tried, Op::AddUrl);
    ops.insert(ops.end(), c.removed, Op::RemoveUrl);
    ops.push_back(Op::CloseQueue);
    ops.push_back(Op::Terminate);
    EXPECT_EQ(Ops(), ops);
    std::vector<Call> removes = callsOf(Op::RemoveUrl);
    // Removal goes in the order of registration, not in reverse, and has to happen while the queue
    // is still open.
    for (std::size_t i = 0; i < removes.size(); i++) {
      EXPECT_EQ(removes[i].prefix, callsOf(Op::AddUrl)[i].prefix);
      EXPECT_TRUE(removes[i].queueValid);
    }
  }
}

TEST_F(DriverTest, ServingEndsWithTheOrderedShutDownAndTheStatusThatEndedIt) {
  CaptureStandardError();
  ReceiveStep get;
  // The character U+00E9 tests the conversion for the console, where it must come out as the two
  // UTF-8 bytes c3 a9.
  get.url = u"http://127.0.0.1:88/caf\u00e9/";
  script().receives.push_back(get);
  Arguments args{u"echo-server", u"http://127.0.0.1:88/caf\u00e9/", u"http://localhost:88/x/"};
  // The script's end: the next receive fails with 995.
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 995);
  EXPECT_EQ(StandardError(), "echo-server: serving ends: HttpReceiveHttpRequest failed with 995\n");
  // The queue line has no line feed: the first prefix's line continues it.
  EXPECT_EQ(Console(), kStart + QueueLine() + Listening("http://127.0.0.1:88/caf\xc3\xa9/") +
                           Listening("http://localhost:88/x/") +
                           "Got a GET request for http://127.0.0.1:88/caf\xc3\xa9/ \n" + kCleanUp);
  // The second ReceiveRequest is the one that fails. URLs are removed before the queue is closed,
  // and Terminate comes last.
  EXPECT_EQ(Ops(), (std::vector<Op>{Op::Initialize, Op::CreateHandle, Op::AddUrl, Op::AddUrl,
                                    Op::ReceiveRequest, Op::SendResponse, Op::ReceiveRequest,
                                    Op::RemoveUrl, Op::RemoveUrl, Op::CloseQueue,
                                    Op::Terminate}));
  std::vector<Call> adds = callsOf(Op::AddUrl);
  std::vector<Call> removes = callsOf(Op::RemoveUrl);
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(adds[0].prefix, u"http://127.0.0.1:88/caf\u00e9/");
  // The exact text that was registered has to be passed again, including the non-ASCII character.
  EXPECT_EQ(removes[0].prefix, adds[0].prefix);
  EXPECT_EQ(removes[1].prefix, adds[1].prefix);
  for (const Call& call : httpapi_double::calls()) {
    // These three are recorded without a queue handle, so their queueValid is false by design. The
    // others must have used the queue while it was open.
    if (call.op != Op::Initialize && call.op != Op::Terminate && call.op != Op::CreateHandle) {
      EXPECT_TRUE(call.queueValid);
    }
  }
}

// Serving ends only on a failure; the exit status says which, and is never
// one the shell takes for success (statuses reach it modulo 256).
TEST_F(DriverTest, ServingEndsWithANonZeroExitStatus) {
  // The exit status is the failing status itself unless its low byte is 0: 1236 leaves 1236 % 256
  // = 212 and is kept, while 256 and 65536 leave 0 and become 1. The messages still show the full
  // number. A handler's failure is reported on the console, the loop's own failures on standard
  // error.
  struct {
    const char* name = "";
    std::vector<ReceiveStep> receives = {};
    ServerStatus sendResponse = NO_ERROR;  // of the first answer
    bool growthFails = false;              // the request buffer can't grow
    int exit = 0;
    std::string served = "";  // console between the listening line and the clean-up
    std::string error = "";   // standard error
  } const cases[] = {
      {.name = "a handler's failure",
       .receives = {ReceiveStep{}},
       .sendResponse = ERROR_INVALID_PARAMETER,
       .exit = 87,
       .served = "Got a GET request for http://127.0.0.1:88/test/ \n"
                 "HttpSendHttpResponse failed with 87 \n"},
      {.name = "a handler's failure above 255",
       .receives = {ReceiveStep{}},
       .sendResponse = ERROR_CONNECTION_ABORTED,
       .exit = 1236,
       .served = "Got a GET request for http://127.0.0.1:88/test/ \n"
                 "HttpSendHttpResponse failed with 1236 \n"},
      {.name = "a receive failure",
       .receives = {{.status = ERROR_INVALID_HANDLE}},
       .exit = 6,
       .error = "echo-server: serving ends: HttpReceiveHttpRequest failed with 6\n"},
      {.name = "a status whose low byte is 0",
       .receives = {{.status = 256}},
       .exit = 1,
       .error = "echo-server: serving ends: HttpReceiveHttpRequest failed with 256\n"},
      {.name = "another whose low byte is 0",
       .receives = {{.status = 0x10000}},
       .exit = 1,
       .error = "echo-server: serving ends: HttpReceiveHttpRequest failed with 65536\n"},
      {.name = "no memory for a bigger request buffer",
       .receives = {{.status = ERROR_MORE_DATA, .id = 9, .bytesNeeded = 9000}},
       .growthFails = true,
       .exit = 8,
       .error = "echo-server: serving ends: the request buffer could not be allocated (9000 bytes)\n"},
  };
  // Done once, outside the loop, because a second capture in the same test fails an assertion.
  CaptureStandardError();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpapi_double::Reset();
    // Drops a fault left from an earlier case, so it can't strike in this one.
    ClearKernelFaults();
    std::size_t consoleBefore = Console().size();
    std::size_t errorBefore = StandardError().size();
    // Only the scripted steps differ between cases. The extra request added next would produce
    // console text and calls if the loop went on after the failure.
    script().receives.assign(c.receives.begin(), c.receives.end());
    script().receives.push_back(ReceiveStep{});  // never reached
    // An empty queue already means success, so only a failure needs an entry.
    if (c.sendResponse != NO_ERROR) script().sendResponse.push_back(c.sendResponse);
    Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
    // The growth is the first allocation once the loop's buffer is there.
    if (c.growthFails) InjectKernelFault(KernelFault::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RunServer(args.argc(), args.argv()), c.exit);
    EXPECT_EQ(Console().substr(consoleBefore), kStart + QueueLine() +
                                                   Listening("http://127.0.0.1:88/test/") +
                                                   c.served + kCleanUp);
    // Compared even when c.error is empty, which shows that a handler's failure is not reported a
    // second time on standard error.
    EXPECT_EQ(StandardError().substr(errorBefore), c.error);
    // Whatever ended serving, the one URL, the queue and the API are each released exactly once.
    EXPECT_EQ(callsOf(Op::RemoveUrl).size(), 1u);
    EXPECT_EQ(callsOf(Op::CloseQueue).size(), 1u);
    EXPECT_EQ(callsOf(Op::Terminate).size(), 1u);
  }
}

}  // namespace
