// The server's lifecycle: usage, start-up failures, the ordered shut-down
// and the exit status.
#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "tests/doubles/server_test.h"

namespace {

using httpapi_double::Call;
using httpapi_double::callsOf;
using httpapi_double::Op;
using httpapi_double::ReceiveStep;

// The wide command line, owned by the test like main's conversion owns it.
class Arguments {
 public:
  Arguments(std::initializer_list<std::u16string> texts) : texts_(texts) {
    for (std::u16string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  PWSTR* argv() { return pointers_.data(); }

 private:
  std::vector<std::u16string> texts_;
  std::vector<PWSTR> pointers_;
};

const std::string kStart = "HttpInitialize Success\n";
const std::string kCleanUp = "HttpRemoveUrl for all added URLs...\nHttpTerminate\n";

std::string QueueLine() {
  return "Create a Request Queue, Handle = " +
         std::to_string(reinterpret_cast<std::uintptr_t>(httpapi_double::queueHandle())) + " ";
}

std::string Listening(const std::string& url) {
  return "listening for requests on the following url: " + url + "\n";
}

std::vector<Op> Ops() {
  std::vector<Op> ops;
  for (const Call& call : httpapi_double::calls()) ops.push_back(call.op);
  return ops;
}

class DriverTest : public ServerTest {};

TEST_F(DriverTest, WithoutPrefixesPrintsUsageAndTouchesNothing) {
  Arguments args{u"echo-server"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), -1);
  EXPECT_EQ(Console(),
            "echo-server: <Url1> [Url2] ... \n"
            "where Url must be Fully qualified, for example: http://127.0.0.1:88/test \n"
            "besides you must run CMD.exe as administrator \n");
  EXPECT_TRUE(httpapi_double::calls().empty());
}

TEST_F(DriverTest, InitializeFailureExitsAtOnce) {
  script().initialize = ERROR_INVALID_PARAMETER;
  Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 87);
  EXPECT_EQ(Console(), "HttpInitialize failed with 87 \n");
  EXPECT_EQ(Ops(), std::vector<Op>{Op::Initialize});
}

TEST_F(DriverTest, InitializeAsksForServerModeVersionOne) {
  Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
  RunServer(args.argc(), args.argv());
  std::vector<Call> inits = callsOf(Op::Initialize);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].version, 0x10000u);
  EXPECT_EQ(inits[0].flags, HTTP_INITIALIZE_SERVER);
  EXPECT_TRUE(inits[0].plainArguments);
  std::vector<Call> terms = callsOf(Op::Terminate);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].flags, HTTP_INITIALIZE_SERVER);
  EXPECT_TRUE(terms[0].plainArguments);
  EXPECT_TRUE(callsOf(Op::CreateHandle).at(0).plainArguments);
  EXPECT_TRUE(callsOf(Op::AddUrl).at(0).plainArguments);
}

TEST_F(DriverTest, QueueCreationFailureCleansUpWithoutClosingOrRemoving) {
  script().createHandle = ERROR_NOT_ENOUGH_MEMORY;
  Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 8);
  EXPECT_EQ(Console(), kStart + "HttpCreateHttpHandle failed with 8 \n" + kCleanUp);
  EXPECT_EQ(Ops(), (std::vector<Op>{Op::Initialize, Op::CreateHandle, Op::Terminate}));
}

TEST_F(DriverTest, RefusedPrefixUnregistersOnlyThoseBeforeIt) {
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
    script().receives.push_back(ReceiveStep{});
    Arguments args{u"echo-server", u"http://127.0.0.1:88/a/", u"http://127.0.0.1:89/b/",
                   u"http://[::1]:90/c/"};
    EXPECT_EQ(RunServer(args.argc(), args.argv()), static_cast<int>(c.exit));

    std::string expected = kStart + QueueLine();
    for (std::size_t i = 0; i < c.tried; i++) expected += Listening(urls[i]);
    expected += "HttpAddUrl failed with " + std::to_string(c.exit) + " \n" + kCleanUp;
    EXPECT_EQ(Console().substr(consoleBefore), expected);

    std::vector<Op> ops{Op::Initialize, Op::CreateHandle};
    ops.insert(ops.end(), c.tried, Op::AddUrl);
    ops.insert(ops.end(), c.removed, Op::RemoveUrl);
    ops.push_back(Op::CloseQueue);
    ops.push_back(Op::Terminate);
    EXPECT_EQ(Ops(), ops);
    std::vector<Call> removes = callsOf(Op::RemoveUrl);
    for (std::size_t i = 0; i < removes.size(); i++) {
      EXPECT_EQ(removes[i].prefix, callsOf(Op::AddUrl)[i].prefix);
      EXPECT_TRUE(removes[i].queueValid);
    }
  }
}

TEST_F(DriverTest, ServingEndsWithTheOrderedShutDownAndStatusZero) {
  ReceiveStep get;
  get.url = u"http://127.0.0.1:88/caf\u00e9/";
  script().receives.push_back(get);
  Arguments args{u"echo-server", u"http://127.0.0.1:88/caf\u00e9/", u"http://localhost:88/x/"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 0);
  // The queue line has no line feed: the first prefix's line continues it.
  EXPECT_EQ(Console(), kStart + QueueLine() + Listening("http://127.0.0.1:88/caf\xc3\xa9/") +
                           Listening("http://localhost:88/x/") +
                           "Got a GET request for http://127.0.0.1:88/caf\xc3\xa9/ \n" + kCleanUp);
  EXPECT_EQ(Ops(), (std::vector<Op>{Op::Initialize, Op::CreateHandle, Op::AddUrl, Op::AddUrl,
                                    Op::ReceiveRequest, Op::SendResponse, Op::ReceiveRequest,
                                    Op::RemoveUrl, Op::RemoveUrl, Op::CloseQueue,
                                    Op::Terminate}));
  std::vector<Call> adds = callsOf(Op::AddUrl);
  std::vector<Call> removes = callsOf(Op::RemoveUrl);
  ASSERT_EQ(removes.size(), 2u);
  EXPECT_EQ(adds[0].prefix, u"http://127.0.0.1:88/caf\u00e9/");
  EXPECT_EQ(removes[0].prefix, adds[0].prefix);
  EXPECT_EQ(removes[1].prefix, adds[1].prefix);
  for (const Call& call : httpapi_double::calls()) {
    if (call.op != Op::Initialize && call.op != Op::Terminate && call.op != Op::CreateHandle) {
      EXPECT_TRUE(call.queueValid);
    }
  }
}

TEST_F(DriverTest, ServingEndedByAHandlerFailureStillExitsZero) {
  script().receives.push_back(ReceiveStep{});
  script().sendResponse.push_back(ERROR_INVALID_PARAMETER);
  Arguments args{u"echo-server", u"http://127.0.0.1:88/test/"};
  EXPECT_EQ(RunServer(args.argc(), args.argv()), 0);
  EXPECT_EQ(Console(), kStart + QueueLine() + Listening("http://127.0.0.1:88/test/") +
                           "Got a GET request for http://127.0.0.1:88/test/ \n"
                           "HttpSendHttpResponse failed with 87 \n" +
                           kCleanUp);
  EXPECT_EQ(callsOf(Op::CloseQueue).size(), 1u);
  EXPECT_EQ(callsOf(Op::Terminate).size(), 1u);
}

}  // namespace
