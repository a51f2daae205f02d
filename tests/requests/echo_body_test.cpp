// The POST echo: the spool file, the response it sends and every failure.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel_testing.h"
#include "requests/requests.h"
#include "tests/doubles/server_test.h"

namespace {

using httpapi_double::BodyStep;
using httpapi_double::Call;
using httpapi_double::callsOf;
using httpapi_double::Op;

// A nonzero id, so an echo that passed on an id left at 0 would fail the comparisons with the
// recorded calls.
constexpr HTTP_REQUEST_ID kId = 42;

// Each test scripts what the HTTP double returns, runs one or more echoes, then checks four
// things: the returned status, the recorded calls, the console text and the files left in the
// working directory.
class EchoBodyTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Counted after the base set-up and compared before the base tear-down, so whatever the base
    // class opens or closes there stays out of the comparison.
    descriptorsBefore_ = OpenDescriptorCount();
  }
  // The spool file's handle is closed on every path, not only deleted.
  void TearDown() override {
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore_);
    ServerTest::TearDown();
  }

  // Builds the smallest request the echo needs. The body is not in the request: it comes from
  // script().bodies, one entry per receive, so those must be pushed before this call. The flags
  // decide whether the echo asks for a body at all.
  ServerStatus Echo(ULONG flags) {
    HTTP_REQUEST request;
    // Zeroes every field that is not set below, so the echo never acts on leftover stack bytes.
    memset(&request, 0, sizeof(request));
    request.Flags = flags;
    request.RequestId = kId;
    request.Verb = HttpVerbPOST;
    return EchoRequestBody(httpapi_double::OpenQueue(), &request);
  }
  ServerStatus EchoBody() { return Echo(HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS); }

  // Looks at all calls recorded since the last Reset(), so a loop has to reset the double on each
  // pass or an earlier pass would be counted too.
  void ExpectNoResponseAndNoFile() {
    EXPECT_TRUE(callsOf(Op::SendResponse).empty());
    EXPECT_TRUE(callsOf(Op::SendBody).empty());
    EXPECT_TRUE(WorkDirFiles().empty());
  }

 private:
  std::size_t descriptorsBefore_ = 0;
};

// With flags 0 the echo must not try to receive. The response goes out in one call whose own flags
// are 0, meaning that no body call follows it.
TEST_F(EchoBodyTest, WithoutABodyTheAnswerIsAnEmpty200) {
  EXPECT_EQ(Echo(0), NO_ERROR);
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(callsOf(Op::ReceiveBody).empty());
  EXPECT_TRUE(callsOf(Op::SendBody).empty());
  std::vector<Call> sends = callsOf(Op::SendResponse);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].plainArguments);
  EXPECT_TRUE(sends[0].bytesSentGiven);
  EXPECT_EQ(sends[0].id, kId);
  EXPECT_EQ(sends[0].flags, 0u);
  EXPECT_EQ(sends[0].statusCode, 200);
  EXPECT_EQ(sends[0].reason, "OK");
  EXPECT_FALSE(sends[0].hasContentType);
  EXPECT_FALSE(sends[0].hasContentLength);
  EXPECT_EQ(sends[0].otherHeaders, 0);
  EXPECT_TRUE(sends[0].chunks.empty());
  EXPECT_TRUE(WorkDirFiles().empty());
}

// Makes a pattern that shows misplaced data. The sum wraps at 256 when cast to char, and since 7
// is odd the pattern repeats only every 256 bytes. Seed 'a' starts 97, 104, 111 and seed 'b' 98,
// 105, 112, so pieces that are swapped or written over each other differ at every position.
std::string Bytes(std::size_t count, char seed) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; i++) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

struct BodyCase {
  const char* name = "";
  std::vector<BodyStep> pieces = {};  // what each receive gives: its status and bytes
};

// The sizes sit around the 2048 byte receive buffer. Only ERROR_HANDLE_EOF ends a body, and that
// last receive may itself carry bytes. A short piece (1000 of 2048) or an empty one with NO_ERROR
// does not end it: the empty receives case takes six receives to give "abcd". The binary case
// passes its length 5 explicitly, because its leading zero byte would otherwise make an empty
// string.
const BodyCase kBodyCases[] = {
    {.name = "one byte", .pieces = {{NO_ERROR, "x"}, {ERROR_HANDLE_EOF, ""}}},
    {.name = "one byte with the end", .pieces = {{ERROR_HANDLE_EOF, "x"}}},
    {.name = "exactly one buffer", .pieces = {{NO_ERROR, Bytes(2048, 'a')}, {ERROR_HANDLE_EOF, ""}}},
    {.name = "one byte past a buffer", .pieces = {{NO_ERROR, Bytes(2048, 'a')}, {ERROR_HANDLE_EOF, "z"}}},
    {.name = "several pieces, the last with the end",
     .pieces = {{NO_ERROR, Bytes(2048, 'a')},
                {NO_ERROR, Bytes(2048, 'b')},
                {NO_ERROR, Bytes(1000, 'c')},
                {NO_ERROR, Bytes(2048, 'd')},
                {ERROR_HANDLE_EOF, Bytes(517, 'e')}}},
    {.name = "empty receives in between",
     .pieces = {{NO_ERROR, ""}, {NO_ERROR, "ab"}, {NO_ERROR, ""}, {NO_ERROR, ""}, {NO_ERROR, "cd"},
                {ERROR_HANDLE_EOF, ""}}},
    {.name = "binary bytes", .pieces = {{NO_ERROR, std::string("\0\r\n\xff\x80", 5)}, {ERROR_HANDLE_EOF, ""}}},
};

TEST_F(EchoBodyTest, TheBodyIsSpooledAndSentBackFromTheFile) {
  for (const BodyCase& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    // Drops the calls and script of the previous case, so the counts below belong to this case
    // alone.
    httpapi_double::Reset();
    std::string body;
    for (const BodyStep& piece : c.pieces) {
      script().bodies.push_back(piece);
      body += piece.bytes;
    }
    // A second bit is set beside the body flag, so the echo has to test the flag as a mask;
    // comparing the whole word would miss the body.
    EXPECT_EQ(Echo(HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS | 0x10), NO_ERROR);

    std::vector<Call> receives = callsOf(Op::ReceiveBody);
    // One receive per scripted piece: stopping early would lose bytes, and going on after the end
    // would make an extra call.
    ASSERT_EQ(receives.size(), c.pieces.size());
    for (const Call& receive : receives) {
      EXPECT_EQ(receive.id, kId);
      EXPECT_EQ(receive.flags, 0u);
      EXPECT_EQ(receive.bufferLength, 2048u);
      EXPECT_TRUE(receive.plainArguments);
    }
    std::vector<Call> heads = callsOf(Op::SendResponse);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].id, kId);
    // The head is sent alone and announces that more follows; the body call below has flags 0 and
    // so completes the response.
    EXPECT_EQ(heads[0].flags, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    EXPECT_EQ(heads[0].statusCode, 200);
    EXPECT_EQ(heads[0].reason, "OK");
    EXPECT_FALSE(heads[0].hasContentType);
    EXPECT_TRUE(heads[0].hasContentLength);
    // The length is the sum of all pieces, known before the head is sent because the whole body is
    // spooled first. For the several pieces case it is 3 * 2048 + 1000 + 517 = 7661.
    EXPECT_EQ(heads[0].contentLength, std::to_string(body.size()));
    EXPECT_EQ(heads[0].otherHeaders, 0);
    EXPECT_TRUE(heads[0].chunks.empty());
    EXPECT_TRUE(heads[0].plainArguments);

    std::vector<Call> tails = callsOf(Op::SendBody);
    ASSERT_EQ(tails.size(), 1u);
    EXPECT_EQ(tails[0].id, kId);
    EXPECT_EQ(tails[0].flags, 0u);
    EXPECT_FALSE(tails[0].bytesSentGiven);
    EXPECT_TRUE(tails[0].plainArguments);
    ASSERT_EQ(tails[0].chunks.size(), 1u);
    const httpapi_double::Chunk& chunk = tails[0].chunks[0];
    EXPECT_EQ(chunk.type, HttpDataChunkFromFileHandle);
    EXPECT_EQ(chunk.offset, 0u);
    // Starting at offset 0 and running to the end of the file, the range covers everything
    // written, wherever the writes left the file position.
    EXPECT_EQ(chunk.length, HTTP_BYTE_RANGE_TO_EOF);
    // Name, existence and content were recorded while the body was being sent. The file must still
    // exist at that moment, though it is gone once the echo returns.
    EXPECT_TRUE(chunk.fileExists);
    EXPECT_TRUE(chunk.fileName.starts_with("New")) << chunk.fileName;
    EXPECT_TRUE(chunk.fileName.ends_with(".TMP")) << chunk.fileName;
    EXPECT_EQ(chunk.content, body);

    EXPECT_TRUE(WorkDirFiles().empty());
  }
  // Checked once after the loop, as the console text builds up over the cases: none of them may
  // print anything.
  EXPECT_EQ(Console(), "");
}

// There is no reset between the two echoes, so their calls add up and index 1 is the second one.
// Its length must be 4; a total carried over from "one" would give 7.
TEST_F(EchoBodyTest, TwoEchoesUseTwoFilesBothDeleted) {
  script().bodies.push_back({ERROR_HANDLE_EOF, "one"});
  script().bodies.push_back({ERROR_HANDLE_EOF, "two!"});
  EXPECT_EQ(EchoBody(), NO_ERROR);
  EXPECT_TRUE(WorkDirFiles().empty());
  EXPECT_EQ(EchoBody(), NO_ERROR);
  EXPECT_TRUE(WorkDirFiles().empty());
  std::vector<Call> tails = callsOf(Op::SendBody);
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_EQ(tails[0].chunks.at(0).content, "one");
  EXPECT_EQ(tails[1].chunks.at(0).content, "two!");
  EXPECT_EQ(callsOf(Op::SendResponse).at(1).contentLength, "4");
}

TEST_F(EchoBodyTest, BodyBufferAllocationFailure) {
  // Both kinds of request fail alike, because the buffer is needed before the body flag matters.
  // Nothing has been received, sent or created by then.
  for (ULONG flags : {0u, HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS}) {
    SCOPED_TRACE(flags);
    httpapi_double::Reset();
    // Marks where earlier passes stopped printing, so only the text of this echo is compared.
    std::size_t consoleBefore = Console().size();
    script().bodies.push_back({ERROR_HANDLE_EOF, "abc"});
    InjectKernelFault(KernelFault::HeapAlloc, 0, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Echo(flags), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Console().substr(consoleBefore), "Insufficient resources \n");
    EXPECT_TRUE(httpapi_double::calls().empty());
    EXPECT_TRUE(WorkDirFiles().empty());
  }
}

TEST_F(EchoBodyTest, EmptyResponseSendFailure) {
  // ERROR_CONNECTION_ABORTED is the 1236 in the printed text. The send is tried once and its
  // status is returned.
  script().sendResponse.push_back(ERROR_CONNECTION_ABORTED);
  EXPECT_EQ(Echo(0), ERROR_CONNECTION_ABORTED);
  EXPECT_EQ(Console(), "HttpSendHttpResponse failed with 1236 \n");
  EXPECT_EQ(callsOf(Op::SendResponse).size(), 1u);
}

// No name or no file is no single body's fault, whatever the status: even
// a full disk here ends serving, with no answer.
TEST_F(EchoBodyTest, TemporaryNameFailureInjected) {
  for (ServerStatus status : {ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_FILE_TOO_LARGE}) {
    SCOPED_TRACE(status);
    httpapi_double::Reset();
    ClearKernelFaults();
    std::size_t consoleBefore = Console().size();
    script().bodies.push_back({ERROR_HANDLE_EOF, "abc"});
    InjectKernelFault(KernelFault::GetTempFileName, 0, status);
    EXPECT_EQ(EchoBody(), status);
    EXPECT_EQ(Console().substr(consoleBefore),
              "GetTempFileName failed with " + std::to_string(status) + " \n");
    // The name is made before the first receive, so the scripted body stays untouched.
    EXPECT_TRUE(callsOf(Op::ReceiveBody).empty());
    ExpectNoResponseAndNoFile();
  }
}

// Here the failure is real, not injected, so the exact status is not fixed: it must be nonzero,
// and the number printed must be the one returned.
TEST_F(EchoBodyTest, TemporaryNameFailsInARemovedWorkingDirectory) {
  script().bodies.push_back({ERROR_HANDLE_EOF, "abc"});
  RemoveWorkDir();
  ServerStatus status = EchoBody();
  EXPECT_NE(status, NO_ERROR);
  EXPECT_EQ(Console(), "GetTempFileName failed with " + std::to_string(status) + " \n");
  EXPECT_TRUE(callsOf(Op::ReceiveBody).empty());
  EXPECT_TRUE(callsOf(Op::SendResponse).empty());
}

TEST_F(EchoBodyTest, FileThatCannotBeOpenedLeavesNoEmptyFileBehind) {
  // The name is made by creating the file; the echo must remove it itself.
  WCHAR name[MAX_PATH];
  ASSERT_NE(GetTempFileNameW(u".", u"New", 0, name), 0u);
  ASSERT_EQ(WorkDirFiles().size(), 1u);
  // Removes the probe file again; left in place, it would fail the check for an empty directory
  // below.
  ASSERT_TRUE(DeleteFileW(name));

  for (ServerStatus status : {ERROR_SHARING_VIOLATION, ERROR_DISK_FULL}) {
    SCOPED_TRACE(status);
    httpapi_double::Reset();
    ClearKernelFaults();
    std::size_t consoleBefore = Console().size();
    script().bodies.push_back({ERROR_HANDLE_EOF, "abc"});
    InjectKernelFault(KernelFault::CreateFile, 0, status);
    EXPECT_EQ(EchoBody(), status);
    EXPECT_EQ(Console().substr(consoleBefore),
              "Cannot create temporary file. Error " + std::to_string(status) + " \n");
    EXPECT_TRUE(callsOf(Op::ReceiveBody).empty());
    ExpectNoResponseAndNoFile();
  }
}

// A receive that fails, even with the status a full disk gives a write, is
// no body that failed to fit: it is not answered.
TEST_F(EchoBodyTest, BodyReceiveFailureSendsNothingAndDeletesTheFile) {
  for (ServerStatus status : {ERROR_CONNECTION_ABORTED, ERROR_DISK_FULL}) {
    SCOPED_TRACE(status);
    httpapi_double::Reset();
    std::size_t consoleBefore = Console().size();
    script().bodies.push_back({NO_ERROR, Bytes(2048, 'a')});
    script().bodies.push_back({NO_ERROR, "more"});
    script().bodies.push_back({status, ""});
    // An echo that kept receiving after the failure would take this piece and make a fourth call,
    // which the count of 3 catches.
    script().bodies.push_back({ERROR_HANDLE_EOF, "never read"});
    EXPECT_EQ(EchoBody(), status);
    EXPECT_EQ(Console().substr(consoleBefore),
              "HttpReceiveRequestEntityBody failed with " + std::to_string(status) + " \n");
    EXPECT_EQ(callsOf(Op::ReceiveBody).size(), 3u);
    ExpectNoResponseAndNoFile();
  }
}

TEST_F(EchoBodyTest, HeaderSendFailureSendsNoBody) {
  script().bodies.push_back({ERROR_HANDLE_EOF, "abc"});
  script().sendResponse.push_back(ERROR_CONNECTION_INVALID);
  EXPECT_EQ(EchoBody(), ERROR_CONNECTION_INVALID);
  // 1229 is ERROR_CONNECTION_INVALID. Once the head has failed, the body must not be sent, but the
  // spool file still has to go.
  EXPECT_EQ(Console(), "HttpSendHttpResponse failed with 1229 \n");
  EXPECT_EQ(callsOf(Op::SendResponse).size(), 1u);
  EXPECT_TRUE(callsOf(Op::SendBody).empty());
  EXPECT_TRUE(WorkDirFiles().empty());
}

TEST_F(EchoBodyTest, BodySendFailure) {
  script().bodies.push_back({ERROR_HANDLE_EOF, "abc"});
  script().sendBody.push_back(ERROR_CONNECTION_ABORTED);
  EXPECT_EQ(EchoBody(), ERROR_CONNECTION_ABORTED);
  // This message is worded differently from the others: no "with", and no space before the
  // newline. The comparison is exact.
  EXPECT_EQ(Console(), "HttpSendResponseEntityBody failed 1236\n");
  EXPECT_EQ(callsOf(Op::SendBody).size(), 1u);
  EXPECT_TRUE(WorkDirFiles().empty());
}

// A failed or short write must never become a 200 whose body is shorter
// than its Content-Length. A body the disk (112) or the file size limit
// (223) can't take is refused to its client alone, on a connection that
// closes, and the echo reports success so serving goes on; any other write
// failure ends serving unanswered.
TEST_F(EchoBodyTest, WriteFailures) {
  struct {
    const char* name = "";
    KernelFault fault = KernelFault::WriteFile;
    // Counts writes, not receives. The script below gives 2048 bytes, nothing, 100 bytes and
    // "end", and the empty piece causes no write. So skip 1 hits the write after the third receive
    // and skip 2 the one after the fourth, which is why .receives is 3 and 4.
    ULONG skip = 0;  // writes that succeed before the fault
    ServerStatus status = NO_ERROR;
    std::size_t receives = 0;  // body receives made before the echo gives up
    USHORT answer = 0;         // the refusal sent, 0: none
    const char* reason = "";
  } const cases[] = {
      {.name = "first write fails", .fault = KernelFault::WriteFile, .status = ERROR_WRITE_FAULT, .receives = 1},
      {.name = "last write fails",
       .fault = KernelFault::WriteFile,
       .skip = 2,
       .status = ERROR_ACCESS_DENIED,
       .receives = 4},
      {.name = "first write finds the disk full",
       .fault = KernelFault::WriteFile,
       .status = ERROR_DISK_FULL,
       .receives = 1,
       .answer = 507,
       .reason = "Insufficient Storage"},
      {.name = "first write short, disk full",
       .fault = KernelFault::ShortWrite,
       .status = ERROR_DISK_FULL,
       .receives = 1,
       .answer = 507,
       .reason = "Insufficient Storage"},
      {.name = "second write short, disk full",
       .fault = KernelFault::ShortWrite,
       .skip = 1,
       .status = ERROR_DISK_FULL,
       .receives = 3,
       .answer = 507,
       .reason = "Insufficient Storage"},
      {.name = "first write past the size limit",
       .fault = KernelFault::WriteFile,
       .status = ERROR_FILE_TOO_LARGE,
       .receives = 1,
       .answer = 413,
       .reason = "Content Too Large"},
      {.name = "last write crosses the size limit",
       .fault = KernelFault::ShortWrite,
       .skip = 2,
       .status = ERROR_FILE_TOO_LARGE,
       .receives = 4,
       .answer = 413,
       .reason = "Content Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpapi_double::Reset();
    ClearKernelFaults();
    std::size_t consoleBefore = Console().size();
    script().bodies.push_back({NO_ERROR, Bytes(2048, 'a')});
    script().bodies.push_back({NO_ERROR, ""});
    script().bodies.push_back({NO_ERROR, Bytes(100, 'b')});
    script().bodies.push_back({ERROR_HANDLE_EOF, "end"});
    InjectKernelFault(c.fault, c.skip, c.status);
    // A refused body counts as handled and returns NO_ERROR; without a refusal the write status
    // itself comes back. The console line is the same in both cases.
    EXPECT_EQ(EchoBody(), c.answer != 0 ? NO_ERROR : c.status);
    EXPECT_EQ(Console().substr(consoleBefore),
              "WriteFile failed with " + std::to_string(c.status) + " \n");
    EXPECT_EQ(callsOf(Op::ReceiveBody).size(), c.receives);
    EXPECT_TRUE(callsOf(Op::SendBody).empty());
    EXPECT_TRUE(WorkDirFiles().empty());
    std::vector<Call> sends = callsOf(Op::SendResponse);
    if (c.answer == 0) {
      EXPECT_TRUE(sends.empty());
      continue;
    }
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(sends[0].queueValid);
    EXPECT_TRUE(sends[0].plainArguments);
    EXPECT_EQ(sends[0].id, kId);
    // The refusal can go out with part of the body still unread, three of the four pieces when
    // .receives is 1, so the connection is not kept for another request.
    EXPECT_EQ(sends[0].flags, HTTP_SEND_RESPONSE_FLAG_DISCONNECT);
    EXPECT_EQ(sends[0].statusCode, c.answer);
    EXPECT_EQ(sends[0].reason, c.reason);
    EXPECT_FALSE(sends[0].hasContentType);
    EXPECT_FALSE(sends[0].hasContentLength);
    EXPECT_EQ(sends[0].otherHeaders, 0);
    EXPECT_TRUE(sends[0].chunks.empty());
    // The file is gone before its client hears why, so the room it took is
    // free again for whatever that client does next.
    EXPECT_TRUE(sends[0].workDirFiles.empty());
  }
}

// A write that fails without a reason, or "succeeds" with fewer bytes than
// asked, is taken for a full disk: never a status of 0, and the client is
// told 507.
TEST_F(EchoBodyTest, WritesFallingShortWithoutAReasonCountAsDiskFull) {
  for (KernelFault fault : {KernelFault::WriteFile, KernelFault::ShortWrite}) {
    SCOPED_TRACE(static_cast<int>(fault));
    httpapi_double::Reset();
    ClearKernelFaults();
    std::size_t consoleBefore = Console().size();
    // Left over from the receive: must not be taken for the reason.
    script().bodies.push_back({ERROR_HANDLE_EOF, "0123456789", ERROR_ACCESS_DENIED});
    // NO_ERROR as the injected status leaves the write without a reason. The echo must put 112 in
    // its place, both in the printed text and in choosing the 507.
    InjectKernelFault(fault, 0, NO_ERROR);
    EXPECT_EQ(EchoBody(), NO_ERROR);
    EXPECT_EQ(Console().substr(consoleBefore), "WriteFile failed with 112 \n");
    std::vector<Call> sends = callsOf(Op::SendResponse);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].statusCode, 507);
    EXPECT_TRUE(callsOf(Op::SendBody).empty());
    EXPECT_TRUE(WorkDirFiles().empty());
  }
}

// The refusal may not reach its client (it has gone): that is printed as
// any failed send is, and serving still goes on.
TEST_F(EchoBodyTest, RefusalThatCannotBeSentStillLetsServingGoOn) {
  for (ServerStatus sendStatus : {ERROR_CONNECTION_INVALID, ERROR_CONNECTION_ABORTED,
                                  ERROR_INVALID_PARAMETER}) {
    SCOPED_TRACE(sendStatus);
    httpapi_double::Reset();
    ClearKernelFaults();
    std::size_t consoleBefore = Console().size();
    script().bodies.push_back({ERROR_HANDLE_EOF, "abc"});
    script().sendResponse.push_back(sendStatus);
    InjectKernelFault(KernelFault::WriteFile, 0, ERROR_FILE_TOO_LARGE);
    // Success even though the send failed, unlike a failed 200 head, whose status is returned. The
    // write failure is printed first, then the send failure, and the refusal is not tried again.
    EXPECT_EQ(EchoBody(), NO_ERROR);
    EXPECT_EQ(Console().substr(consoleBefore),
              "WriteFile failed with 223 \nHttpSendHttpResponse failed with " +
                  std::to_string(sendStatus) + " \n");
    EXPECT_EQ(callsOf(Op::SendResponse).size(), 1u);
    EXPECT_TRUE(WorkDirFiles().empty());
  }
}

// The values sit on both sides of the 32-bit limit: 4294967296 and 1099511627776 have all their
// low 32 bits zero, so a count cut to 32 bits would print "0" for them. The last value is the
// largest ULONGLONG and needs 20 digits plus the terminator.
TEST(ContentLengthTest, FormatsTheWhole64BitCount) {
  struct {
    ULONGLONG total = 0;
    const char* text = "";
  } const cases[] = {
      {.total = 0, .text = "0"},
      {.total = 1, .text = "1"},
      {.total = 2049, .text = "2049"},
      {.total = 4294967295ull, .text = "4294967295"},
      {.total = 4294967296ull, .text = "4294967296"},
      {.total = 1099511627776ull, .text = "1099511627776"},
      {.total = 18446744073709551615ull, .text = "18446744073709551615"},
  };
  for (const auto& c : cases) {
    char text[CONTENT_LENGTH_TEXT_SIZE];
    // Filled with '#' and not zeros, so a terminator the formatter failed to write is not hidden
    // by the buffer's earlier content.
    memset(text, '#', sizeof(text));
    USHORT length = FormatContentLength(c.total, text);
    EXPECT_STREQ(text, c.text);
    // The returned length leaves out the terminating zero: 4 for "2049".
    EXPECT_EQ(length, strlen(c.text));
  }
}

}  // namespace
