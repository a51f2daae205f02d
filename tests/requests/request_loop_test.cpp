// The request loop: its buffer, its exits and the dispatch on the method.
#include <string>
#include <vector>

#include "kernel/kernel_testing.h"
#include "requests/requests.h"
#include "tests/doubles/server_test.h"

namespace {

using httpapi_double::Call;
using httpapi_double::callsOf;
using httpapi_double::Op;
using httpapi_double::ReceiveStep;

// Sent as it stands, with the space before the line break: 24 characters plus \r\n make the 26
// bytes that the GET test checks.
const std::string kGreeting = "Hey! You hit the server \r\n";

// Builds a receive that delivers a request. The status stays at the default of ReceiveStep, and
// the URL is UTF-16 here while the console checks expect it back in narrow characters. A caller
// that needs a body sets the flags on the returned step.
ReceiveStep Request(HTTP_VERB verb, HTTP_REQUEST_ID id, std::u16string url = u"http://127.0.0.1:88/test/") {
  ReceiveStep step;
  step.verb = verb;
  step.id = id;
  step.url = std::move(url);
  return step;
}

// Builds a receive that fails with the given status and leaves the id at its default. Whether 1229
// ends the loop depends on what came before it: straight after a TooSmall step it costs one
// request, otherwise it ends serving.
ReceiveStep Failure(ServerStatus status) {
  ReceiveStep step;
  step.status = status;
  return step;
}

// Status 234 together with the two values the loop must take from a head that did not fit: the id
// to ask for again and the size to grow to.
ReceiveStep TooSmall(HTTP_REQUEST_ID id, ULONG bytesNeeded) {
  ReceiveStep step;
  step.status = ERROR_MORE_DATA;
  step.id = id;
  step.bytesNeeded = bytesNeeded;
  return step;
}

class RequestLoopTest : public ServerTest {
 protected:
  // Runs the loop to its end on the calling thread. Once the scripted receives are used up, the
  // next one returns kEndOfScript and the loop leaves with it, so a run that serves everything
  // records one receive more than were queued.
  ServerStatus Run() { return RunRequestLoop(httpapi_double::OpenQueue()); }
};

// The whole line with its newline, since the tests compare it for equality. The status is written
// in decimal, so ERROR_CONNECTION_INVALID reads as 1229.
std::string ReceiveFailedLine(ServerStatus status) {
  return "echo-server: serving ends: HttpReceiveHttpRequest failed with " +
         std::to_string(status) + "\n";
}

// The size is the one that was asked for: 2520 for the first buffer, the reported size when
// growing.
std::string NoBufferLine(ULONG bytes) {
  return "echo-server: serving ends: the request buffer could not be allocated (" +
         std::to_string(bytes) + " bytes)\n";
}

// Ends that standard output has no message for are told on standard error,
// in one line; standard output stays as it was.
TEST_F(RequestLoopTest, StartAllocationFailureReceivesNothingAndSaysSoOnStandardError) {
  CaptureStandardError();
  // A request is waiting, so an empty call record shows that the loop gave up before its first
  // receive and did not merely find nothing to do.
  script().receives.push_back(Request(HttpVerbGET, 1));
  // The 0 picks the first heap allocation, which is the loop's starting buffer. The growth test
  // passes 1 to let that one succeed and fail the next.
  InjectKernelFault(KernelFault::HeapAlloc, 0, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Run(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(httpapi_double::calls().empty());
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(StandardError(), NoBufferLine(2520));
}

TEST_F(RequestLoopTest, ReceiveFailuresEndTheLoopWithTheirStatusAndOneLineOnStandardError) {
  CaptureStandardError();
  // 1229 with no request being fetched again is not absorbed.
  for (ServerStatus status : {ERROR_CONNECTION_INVALID, ERROR_INVALID_PARAMETER,
                              ERROR_INVALID_HANDLE, ERROR_HANDLE_EOF, ERROR_INSUFFICIENT_BUFFER,
                              ERROR_OPERATION_ABORTED, ServerStatus{256}}) {
    // Two of these statuses have a meaning elsewhere but none here: ERROR_HANDLE_EOF closes a body
    // and not a head, and ERROR_INSUFFICIENT_BUFFER does not make the buffer grow as
    // ERROR_MORE_DATA does.
    SCOPED_TRACE(status);
    httpapi_double::Reset();
    // Captured text adds up over the rounds, so each round remembers where its own part begins and
    // compares from there.
    std::size_t errorsBefore = StandardError().size();
    script().receives.push_back(Failure(status));
    // Would be received and answered if the loop went on after the failure. One receive and no
    // send prove that it did not.
    script().receives.push_back(Request(HttpVerbGET, 1));
    EXPECT_EQ(Run(), status);
    std::vector<Call> receives = callsOf(Op::ReceiveRequest);
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].result, status);
    EXPECT_TRUE(callsOf(Op::SendResponse).empty());
    EXPECT_EQ(StandardError().substr(errorsBefore), ReceiveFailedLine(status));
  }
  EXPECT_EQ(Console(), "");
}

TEST_F(RequestLoopTest, FirstReceiveAsksForANewRequestInAZeroed2520ByteBuffer) {
  // With nothing scripted the first receive already ends the loop, which leaves exactly one call
  // to look at.
  Run();
  std::vector<Call> receives = callsOf(Op::ReceiveRequest);
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_TRUE(receives[0].queueValid);
  EXPECT_TRUE(receives[0].plainArguments);
  EXPECT_EQ(receives[0].id, HTTP_NULL_ID);
  EXPECT_EQ(receives[0].flags, 0u);
  EXPECT_EQ(receives[0].bufferLength, 2520u);
  EXPECT_TRUE(receives[0].bufferZeroed);
}

TEST_F(RequestLoopTest, GetIsAnsweredWithTheGreeting) {
  script().receives.push_back(Request(HttpVerbGET, 17, u"http://127.0.0.1:88/test/a?b=c"));
  Run();
  EXPECT_EQ(Console(), "Got a GET request for http://127.0.0.1:88/test/a?b=c \n");
  std::vector<Call> sends = callsOf(Op::SendResponse);
  ASSERT_EQ(sends.size(), 1u);
  const Call& send = sends[0];
  EXPECT_TRUE(send.queueValid);
  EXPECT_TRUE(send.plainArguments);
  EXPECT_TRUE(send.bytesSentGiven);
  EXPECT_EQ(send.id, 17u);
  // Flags 0 mean that the response is complete with this call and that the connection is not asked
  // to close. The refusal of a POST that does not fit differs here.
  EXPECT_EQ(send.flags, 0u);
  EXPECT_EQ(send.statusCode, 200);
  EXPECT_EQ(send.reason, "OK");
  EXPECT_TRUE(send.hasContentType);
  EXPECT_EQ(send.contentType, "text/html");
  EXPECT_FALSE(send.hasContentLength);
  EXPECT_EQ(send.otherHeaders, 0);
  ASSERT_EQ(send.chunks.size(), 1u);
  EXPECT_EQ(send.chunks[0].type, HttpDataChunkFromMemory);
  EXPECT_EQ(send.chunks[0].content, kGreeting);
  // The length is checked apart from the text: 26 bytes, so no terminating null goes out with the
  // greeting.
  EXPECT_EQ(send.chunks[0].content.size(), 26u);
  EXPECT_TRUE(callsOf(Op::SendBody).empty());
  // Served: the next receive waits for a new request again.
  std::vector<Call> receives = callsOf(Op::ReceiveRequest);
  // The second receive is the one that meets the end of the script. It shows that the id is back
  // to HTTP_NULL_ID and the buffer is cleared again after request 17.
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[1].id, HTTP_NULL_ID);
  EXPECT_TRUE(receives[1].bufferZeroed);
}

// GET and POST are left out because they have handlers of their own. The verbs here share one
// answer, and the console calls each of them unknown, even well-known ones such as HEAD.
TEST_F(RequestLoopTest, EveryOtherMethodIsNotImplemented) {
  const HTTP_VERB verbs[] = {HttpVerbHEAD,    HttpVerbPUT,     HttpVerbDELETE,
                             HttpVerbOPTIONS, HttpVerbTRACE,   HttpVerbUnknown,
                             HttpVerbCONNECT, HttpVerbPROPFIND};
  HTTP_REQUEST_ID id = 100;
  // The ids run from 100 to 107 in the order of the array, so comparing send i with 100 + i also
  // proves that answers keep the order of the requests.
  for (HTTP_VERB verb : verbs) script().receives.push_back(Request(verb, id++));
  Run();
  std::string expected;
  for (std::size_t i = 0; i < std::size(verbs); i++) {
    expected += "Got a unknown request for http://127.0.0.1:88/test/ \n";
  }
  EXPECT_EQ(Console(), expected);
  std::vector<Call> sends = callsOf(Op::SendResponse);
  ASSERT_EQ(sends.size(), std::size(verbs));
  for (std::size_t i = 0; i < sends.size(); i++) {
    SCOPED_TRACE(verbs[i]);
    EXPECT_EQ(sends[i].id, 100 + i);
    EXPECT_EQ(sends[i].flags, 0u);
    EXPECT_EQ(sends[i].statusCode, 501);
    EXPECT_EQ(sends[i].reason, "Not Implemented");
    EXPECT_EQ(sends[i].contentType, "text/html");
    EXPECT_FALSE(sends[i].hasContentLength);
    EXPECT_EQ(sends[i].otherHeaders, 0);
    EXPECT_TRUE(sends[i].chunks.empty());
  }
}

// A head that does not fit: the buffer grows to exactly the reported size,
// the same request is fetched again by its id, and the larger buffer stays.
TEST_F(RequestLoopTest, TooSmallBufferGrowsToTheReportedSizeAndStays) {
  // The URL fills the grown buffer to its last byte, so a zeroing that
  // covered only the old length would leave it dirty.
  ReceiveStep big = Request(HttpVerbGET, 77, u"http://127.0.0.1:88/test/" + std::u16string(3000, u'x'));
  ULONG needed = httpapi_double::RequestBytes(big);
  // Guards the test itself: the URL has 25 + 3000 characters of two bytes, 6050 bytes, and so
  // can't fit the first buffer. If it did, nothing here would test growth.
  ASSERT_GT(needed, 2520u);
  script().receives.push_back(TooSmall(77, needed));
  script().receives.push_back(big);
  script().receives.push_back(Request(HttpVerbGET, 78));
  Run();

  std::vector<Call> receives = callsOf(Op::ReceiveRequest);
  ASSERT_EQ(receives.size(), 4u);
  // Receive by receive: a new request is reported as too big, 77 is fetched again into the grown
  // buffer, 78 arrives as a new request, and the last receive meets the end of the script. The
  // size does not fall back to 2520 for the small request.
  const HTTP_REQUEST_ID ids[] = {HTTP_NULL_ID, 77, HTTP_NULL_ID, HTTP_NULL_ID};
  const ULONG lengths[] = {2520, needed, needed, needed};
  for (std::size_t i = 0; i < receives.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(receives[i].id, ids[i]);
    EXPECT_EQ(receives[i].bufferLength, lengths[i]);
    EXPECT_TRUE(receives[i].bufferZeroed);
  }
  EXPECT_EQ(receives[1].result, NO_ERROR);
  std::vector<Call> sends = callsOf(Op::SendResponse);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].id, 77u);
  EXPECT_EQ(sends[1].id, 78u);
  // No message for the 234 itself: one line per request answered.
  EXPECT_EQ(Console(), "Got a GET request for http://127.0.0.1:88/test/" + std::string(3000, 'x') +
                           " \nGot a GET request for http://127.0.0.1:88/test/ \n");
}

TEST_F(RequestLoopTest, GrowthAllocationFailureEndsTheLoopWithTheSizeOnStandardError) {
  CaptureStandardError();
  script().receives.push_back(TooSmall(5, 9000));
  script().receives.push_back(Request(HttpVerbGET, 5));
  // Lets the 2520 byte buffer be allocated and fails the one of 9000 bytes that replaces it.
  InjectKernelFault(KernelFault::HeapAlloc, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Run(), ERROR_NOT_ENOUGH_MEMORY);
  // The loop does not try again with the old buffer: request 5 is neither fetched a second time
  // nor answered.
  EXPECT_EQ(callsOf(Op::ReceiveRequest).size(), 1u);
  EXPECT_TRUE(callsOf(Op::SendResponse).empty());
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(StandardError(), NoBufferLine(9000));
}

TEST_F(RequestLoopTest, ConnectionGoneWhileFetchingAgainDropsThatRequestSilently) {
  script().receives.push_back(TooSmall(5, 4000));
  script().receives.push_back(Failure(ERROR_CONNECTION_INVALID));
  script().receives.push_back(Request(HttpVerbGET, 6));
  Run();
  std::vector<Call> receives = callsOf(Op::ReceiveRequest);
  // The four receives are the 234 for request 5, its failed second fetch, request 6 and the end of
  // the script. The drop must clear the pending id, or the third receive would still ask for 5;
  // the grown 4000 bytes are kept.
  ASSERT_EQ(receives.size(), 4u);
  EXPECT_EQ(receives[1].id, 5u);
  EXPECT_EQ(receives[2].id, HTTP_NULL_ID);
  EXPECT_EQ(receives[2].bufferLength, 4000u);
  std::vector<Call> sends = callsOf(Op::SendResponse);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].id, 6u);
  EXPECT_EQ(Console(), "Got a GET request for http://127.0.0.1:88/test/ \n");
}

// Shows that the pending id excuses one failure, not a series. The first 1229 answers the fetch of
// request 5 and is absorbed; after it the loop waits for a new request, so the next 1229 ends
// serving and request 6 stays in the script.
TEST_F(RequestLoopTest, TwoDropsInARowThenAnIdlessConnectionFailureEnds) {
  CaptureStandardError();
  script().receives.push_back(TooSmall(5, 4000));
  script().receives.push_back(Failure(ERROR_CONNECTION_INVALID));
  script().receives.push_back(Failure(ERROR_CONNECTION_INVALID));
  script().receives.push_back(Request(HttpVerbGET, 6));
  // The second 1229 comes with no id pending, so it is not absorbed.
  EXPECT_EQ(Run(), ERROR_CONNECTION_INVALID);
  EXPECT_EQ(callsOf(Op::ReceiveRequest).size(), 3u);
  EXPECT_TRUE(callsOf(Op::SendResponse).empty());
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(StandardError(), ReceiveFailedLine(ERROR_CONNECTION_INVALID));
}

// A handler that fails because its client has gone does not stop serving.
struct DroppedCase {
  const char* name = "";
  HTTP_VERB verb = HttpVerbGET;
  // Without the flag for a waiting body, a POST goes on to its send without receiving one, which
  // is how the empty post case fails there.
  ULONG flags = 0;
  bool bodyFails = false;  // else the first send fails
  // Output of the failing request alone; the test appends the line of the GET that follows.
  const char* console = "";
};

// One case for each place where a handler can meet the 1229: the sends of the GET, 501 and POST
// answers, and the receiving of a body. The second console line names the call that failed, which
// tells the two POST cases apart.
const DroppedCase kDroppedCases[] = {
    {.name = "get send",
     .verb = HttpVerbGET,
     .console = "Got a GET request for http://127.0.0.1:88/test/ \n"
                "HttpSendHttpResponse failed with 1229 \n"},
    {.name = "not implemented send",
     .verb = HttpVerbPUT,
     .console = "Got a unknown request for http://127.0.0.1:88/test/ \n"
                "HttpSendHttpResponse failed with 1229 \n"},
    {.name = "empty post send",
     .verb = HttpVerbPOST,
     .console = "Got a POST request for http://127.0.0.1:88/test/ \n"
                "HttpSendHttpResponse failed with 1229 \n"},
    {.name = "post body receive",
     .verb = HttpVerbPOST,
     .flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS,
     .bodyFails = true,
     .console = "Got a POST request for http://127.0.0.1:88/test/ \n"
                "HttpReceiveRequestEntityBody failed with 1229 \n"},
};

TEST_F(RequestLoopTest, HandlerConnectionInvalidDropsTheRequestAndServesTheNext) {
  for (const DroppedCase& c : kDroppedCases) {
    SCOPED_TRACE(c.name);
    httpapi_double::Reset();
    std::size_t consoleBefore = Console().size();
    ReceiveStep first = Request(c.verb, 1);
    first.flags = c.flags;
    script().receives.push_back(first);
    script().receives.push_back(Request(HttpVerbGET, 2));
    if (c.bodyFails) {
      // The first part arrives well and the connection fails on the second, so the handler is
      // stopped in the middle of a body. The check of workDirFiles below then shows that it left
      // no file behind.
      script().bodies.push_back({NO_ERROR, "part"});
      script().bodies.push_back({ERROR_CONNECTION_INVALID, ""});
    } else {
      script().sendResponse.push_back(ERROR_CONNECTION_INVALID);
    }
    Run();
    EXPECT_EQ(Console().substr(consoleBefore),
              std::string(c.console) + "Got a GET request for http://127.0.0.1:88/test/ \n");
    std::vector<Call> receives = callsOf(Op::ReceiveRequest);
    ASSERT_EQ(receives.size(), 3u);
    EXPECT_EQ(receives[1].id, HTTP_NULL_ID);
    EXPECT_TRUE(receives[1].workDirFiles.empty());
    std::vector<Call> sends = callsOf(Op::SendResponse);
    ASSERT_FALSE(sends.empty());
    // A failed send is recorded as well, so the greeting for request 2 is looked for at the end of
    // the list, not at a fixed place.
    EXPECT_EQ(sends.back().id, 2u);
    EXPECT_EQ(sends.back().chunks.at(0).content, kGreeting);
  }
}

// Any other handler failure ends serving with its status: nothing more is
// received, and the handler's own line on standard output is all there is.
TEST_F(RequestLoopTest, HandlerFailureEndsServingWithItsStatus) {
  CaptureStandardError();
  // The statuses reach the handlers through the same failing send as 1229 does, yet they end the
  // loop. Even 1236, which also tells of a lost connection, does not count as a dropped client.
  struct {
    HTTP_VERB verb = HttpVerbGET;
    ServerStatus status = NO_ERROR;  // of the handler's first send
    const char* console = "";
  } const cases[] = {
      {.verb = HttpVerbGET,
       .status = ERROR_CONNECTION_ABORTED,
       .console = "Got a GET request for http://127.0.0.1:88/test/ \nHttpSendHttpResponse failed with 1236 \n"},
      {.verb = HttpVerbDELETE,
       .status = ERROR_INVALID_PARAMETER,
       .console = "Got a unknown request for http://127.0.0.1:88/test/ \nHttpSendHttpResponse failed with 87 \n"},
      {.verb = HttpVerbPOST,
       .status = ERROR_TIMEOUT,
       .console = "Got a POST request for http://127.0.0.1:88/test/ \nHttpSendHttpResponse failed with 1460 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    httpapi_double::Reset();
    std::size_t consoleBefore = Console().size();
    script().receives.push_back(Request(c.verb, 1));
    script().receives.push_back(Request(HttpVerbGET, 2));
    script().sendResponse.push_back(c.status);
    EXPECT_EQ(Run(), c.status);
    EXPECT_EQ(Console().substr(consoleBefore), c.console);
    // Request 2 is still in the script when the loop returns, and the failed send is not repeated.
    EXPECT_EQ(callsOf(Op::ReceiveRequest).size(), 1u);
    EXPECT_EQ(callsOf(Op::SendResponse).size(), 1u);
  }
  // Checked once after the rounds, as the captured text covers them all.
  EXPECT_EQ(StandardError(), "");
}

// A body the disk or the file size limit can't take is that client's
// fault: it is refused, and the next client is served.
TEST_F(RequestLoopTest, PostThatDoesNotFitIsRefusedAndServingGoesOn) {
  struct {
    ServerStatus write = NO_ERROR;  // what the spool file's write fails with
    // Status code sent to the client: 507 when the disk is full, 413 when the file may not grow
    // further.
    USHORT answer = 0;
  } const cases[] = {
      {.write = ERROR_DISK_FULL, .answer = 507},
      {.write = ERROR_FILE_TOO_LARGE, .answer = 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    httpapi_double::Reset();
    // Kernel faults are kept apart from the script, so Reset is paired with this call to start
    // each round without the fault of the round before.
    ClearKernelFaults();
    std::size_t consoleBefore = Console().size();
    ReceiveStep post = Request(HttpVerbPOST, 1, u"http://127.0.0.1:88/big");
    post.flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
    script().receives.push_back(post);
    script().receives.push_back(Request(HttpVerbGET, 2));
    script().bodies.push_back({NO_ERROR, std::string(2048, 'x')});
    script().bodies.push_back({ERROR_HANDLE_EOF, "rest"});
    // Hits the first write, so the failure comes while the 2048 bytes of the first part are being
    // spooled.
    InjectKernelFault(KernelFault::ShortWrite, 0, c.write);
    // Ending with kEndOfScript, not with the write's status, shows that the error stayed with its
    // request. For a full disk the console has 112 while Run returns the end of the script.
    EXPECT_EQ(Run(), httpapi_double::kEndOfScript);
    EXPECT_EQ(Console().substr(consoleBefore),
              "Got a POST request for http://127.0.0.1:88/big \n"
              "WriteFile failed with " + std::to_string(c.write) + " \n"
              "Got a GET request for http://127.0.0.1:88/test/ \n");
    std::vector<Call> sends = callsOf(Op::SendResponse);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].id, 1u);
    EXPECT_EQ(sends[0].statusCode, c.answer);
    // The refusal also asks for the connection to be closed, unlike the greeting and the 501
    // answer, which are sent with flags 0.
    EXPECT_EQ(sends[0].flags, HTTP_SEND_RESPONSE_FLAG_DISCONNECT);
    EXPECT_EQ(sends[1].id, 2u);
    EXPECT_EQ(sends[1].chunks.at(0).content, kGreeting);
    // The refused body's file is gone before the next request is received.
    std::vector<Call> receives = callsOf(Op::ReceiveRequest);
    ASSERT_EQ(receives.size(), 3u);
    EXPECT_EQ(receives[1].id, HTTP_NULL_ID);
    EXPECT_TRUE(receives[1].workDirFiles.empty());
  }
}

TEST_F(RequestLoopTest, TwoPostsEachSpoolThroughTheirOwnFileGoneBeforeTheNextReceive) {
  for (HTTP_REQUEST_ID id : {1, 2}) {
    ReceiveStep post = Request(HttpVerbPOST, id);
    post.flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
    script().receives.push_back(post);
  }
  // Both requests draw from one queue of body steps. ERROR_HANDLE_EOF ends a body but still brings
  // bytes: request 1 takes one step, and request 2 joins its two to "second body!". Reading past
  // the end in request 1 would take the start of the second body.
  script().bodies.push_back({ERROR_HANDLE_EOF, "first body"});
  script().bodies.push_back({NO_ERROR, "second"});
  script().bodies.push_back({ERROR_HANDLE_EOF, " body!"});
  Run();
  EXPECT_EQ(Console(),
            "Got a POST request for http://127.0.0.1:88/test/ \n"
            "Got a POST request for http://127.0.0.1:88/test/ \n");
  std::vector<Call> bodies = callsOf(Op::SendBody);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].id, 1u);
  EXPECT_EQ(bodies[1].id, 2u);
  EXPECT_EQ(bodies[0].chunks.at(0).content, "first body");
  EXPECT_EQ(bodies[1].chunks.at(0).content, "second body!");
  // Recorded at the moment of the send: the file must still be there while it is being sent, and
  // be gone by the next receive.
  EXPECT_TRUE(bodies[0].chunks.at(0).fileExists);
  EXPECT_TRUE(bodies[1].chunks.at(0).fileExists);
  // Includes the last receive, the one that meets the end of the script, so the second file is
  // covered as well as the first.
  for (const Call& receive : callsOf(Op::ReceiveRequest)) {
    EXPECT_TRUE(receive.workDirFiles.empty());
  }
  EXPECT_TRUE(WorkDirFiles().empty());
}

}  // namespace
