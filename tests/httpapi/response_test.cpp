// Responses: status line, headers, Date, framing, HEAD, file chunks, and the
// checks that keep the caller's texts from breaking the stream.
#include <thread>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// Stores only the pointer, so `value` has to stay alive until the send has returned. The length
// leaves out the terminating null and is cut to a USHORT, which the short texts used here fit
// easily.
void SetKnown(HTTP_RESPONSE& r, int id, const char* value) {
  r.Headers.KnownHeaders[id].pRawValue = value;
  r.Headers.KnownHeaders[id].RawValueLength = static_cast<USHORT>(std::strlen(value));
}

class ResponseTest : public EngineTest {
 protected:
  // A client with one request delivered; the test answers it.
  HTTP_REQUEST_ID Ask(Client& client, const std::string& request) {
    // The checks here are EXPECT and not ASSERT because gtest's fatal checks need a function that
    // returns void, and this one returns the id. After a failed check the test goes on with
    // whatever id Receive gave.
    EXPECT_TRUE(client.Send(request));
    Received r = Receive();
    EXPECT_EQ(r.status, NO_ERROR);
    return r.id;
  }

  // Without HTTP_SEND_RESPONSE_FLAG_MORE_DATA in `flags` the response is complete with this one
  // call. The byte count goes into `sent` and is dropped; the tests judge by the status and by
  // what the client reads.
  ServerStatus Send(HTTP_REQUEST_ID id, HTTP_RESPONSE& response, ULONG flags = 0) {
    ULONG sent = 0;
    return HttpSendHttpResponse(queue_, id, flags, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr);
  }

  // The chunks are taken by value so that a test can pass a braced list and the call still gets a
  // pointer to writable elements. The handles and memory the chunks point to remain the test's.
  ServerStatus SendChunks(HTTP_REQUEST_ID id, std::vector<HTTP_DATA_CHUNK> chunks, ULONG flags = 0) {
    return HttpSendResponseEntityBody(queue_, id, flags, static_cast<USHORT>(chunks.size()), chunks.data(),
                                      nullptr, nullptr, 0, nullptr, nullptr);
  }
};

TEST_F(ResponseTest, CompleteResponseGetsAComputedLengthDateAndTheCallersHeaders) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  HTTP_RESPONSE r{};
  r.StatusCode = 201;  // no reason given: the standard one
  SetKnown(r, HttpHeaderContentType, "text/html");
  SetKnown(r, HttpHeaderServer, "echo");
  // The fields are name length, value length, name, value: 5 for "X-One" and 3 for "yes". The
  // lengths are written by hand and must be changed along with the texts.
  HTTP_UNKNOWN_HEADER extra{5, 3, "X-One", "yes"};
  r.Headers.UnknownHeaderCount = 1;
  r.Headers.pUnknownHeaders = &extra;
  HTTP_DATA_CHUNK chunks[] = {MemoryChunk("Hey! "), MemoryChunk("You hit the server \r\n")};
  r.EntityChunkCount = 2;
  r.pEntityChunks = chunks;
  ASSERT_EQ(Send(id, r), NO_ERROR);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  // 22 characters cover the whole first line: 8 for the version, a space, 3 digits, a space, 7 for
  // "Created" and 2 for the line end.
  EXPECT_EQ(answer->head.substr(0, 22), "HTTP/1.1 201 Created\r\n");
  EXPECT_EQ(answer->body, "Hey! You hit the server \r\n");
  // Both chunks count towards one length: 5 bytes for "Hey! " and 21 for the second text with its
  // CR and LF make 26.
  EXPECT_EQ(answer->Get("content-length"), "26");
  EXPECT_EQ(answer->Get("content-type"), "text/html");
  EXPECT_EQ(answer->Get("server"), "echo");
  EXPECT_EQ(answer->Get("x-one"), "yes");
  // An HTTP/1.1 connection stays open by default, so an answer that doesn't end it needs no
  // Connection header.
  EXPECT_FALSE(answer->Has("connection"));
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string date = answer->Get("date");
  // This has to be an ASSERT: with a date shorter than 25 characters the substr(25) below would
  // throw.
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_EQ(date.substr(25), " GMT");
}

TEST_F(ResponseTest, AnnouncedLengthIsNeverExceeded) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  // Ten bytes are given but "4" is announced. The call still succeeds, and only the first four
  // bytes may reach the client; the other six would be read as the start of the next answer.
  ASSERT_EQ(Respond(id, 200, "0123456789", 0, "4"), NO_ERROR);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "0123");
  // The caller and the wire disagree: the connection can't be reused.
  EXPECT_TRUE(ClosedAfterwards(client));
}

TEST_F(ResponseTest, FewerBytesThanAnnouncedCloseTheConnection) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  ASSERT_EQ(Respond(id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, "10"), NO_ERROR);
  ASSERT_EQ(SendBody(id, "abc"), NO_ERROR);
  std::string received;
  // The body stays seven bytes short of what was announced, so the test collects raw bytes itself.
  // The loop ends on a close, on an error, or when kWaitMs passes with nothing to read.
  while (client.Readable(kWaitMs)) {
    char buffer[256];
    ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(received.find("Content-Length: 10\r\n"), std::string::npos);
  // The three bytes that were given are the last on the wire: nothing is filled in to reach the
  // announced ten.
  EXPECT_EQ(received.substr(received.size() - 3), "abc");
}

TEST_F(ResponseTest, HeadKeepsTheLengthButSendsNoBody) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(Respond(id, 200, "twelve bytes"), NO_ERROR);
  // The client has to be told that it asked with HEAD; otherwise it would wait for the 12 bytes
  // that Content-Length promises.
  auto answer = client.Read(/*headRequest=*/true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Get("content-length"), "12");
  // Had a body gone out, it would now be read as the next response's head.
  id = Ask(client, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Only 7 of the announced 1000 bytes are given. For a GET that would end the connection, but
  // here no body goes out at all, so the stream stays in step and the GET to "/after" is served on
  // the same connection.
  ASSERT_EQ(Respond(id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, "1000"), NO_ERROR);
  ASSERT_EQ(SendBody(id, "ignored"), NO_ERROR);
  answer = client.Read(true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Get("content-length"), "1000");
  id = Ask(client, Get("/after"));
  ASSERT_EQ(Respond(id, 200, "body"), NO_ERROR);
  answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "body");
}

TEST_F(ResponseTest, NoContentAndNotModifiedCarryNoBodyOrLength) {
  // These two codes end at their head by the rules of HTTP. The seven bytes of "dropped" are
  // accepted without an error and must not appear on the wire.
  for (USHORT code : {USHORT{204}, USHORT{304}}) {
    Client client(port_);
    HTTP_REQUEST_ID id = Ask(client, Get("/"));
    ASSERT_EQ(Respond(id, code, "dropped"), NO_ERROR);
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, code);
    EXPECT_FALSE(answer->Has("content-length"));
    // A second round on the same connection shows that no stray body byte was left in front of the
    // next answer.
    id = Ask(client, Get("/next"));
    ASSERT_EQ(Respond(id, 200, "n"), NO_ERROR);
    EXPECT_EQ(client.Read()->body, "n");
  }
}

// A client takes any 1xx for an interim answer and goes on waiting for the
// final one; a 1xx given as the final answer would make it take the answer
// to its next request for this one. The connection must end there.
TEST_F(ResponseTest, InterimCodeAsTheFinalAnswerEndsTheConnection) {
  for (USHORT code : {USHORT{100}, USHORT{103}, USHORT{199}}) {
    SCOPED_TRACE(code);
    Client client(port_);
    // Both requests go out in one send, and only the first is taken with Receive. The second is
    // therefore already on its way when the interim code is given as the answer, which is the case
    // where answers could be matched to the wrong request.
    HTTP_REQUEST_ID id = Ask(client, Get("/first") + Get("/second"));
    ASSERT_EQ(Respond(id, code), NO_ERROR);
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, code);
    EXPECT_EQ(answer->Get("connection"), "close");
    EXPECT_TRUE(ClosedAfterwards(client)) << "the request after it would get an answer out of step";
  }
}

TEST_F(ResponseTest, StreamedResponseIsChunkedOn11AndCloseDelimitedOn10) {
  {
    Client client(port_);
    HTTP_REQUEST_ID id = Ask(client, Get("/"));
    // More data is to come and no length is given, so the engine can't compute one when the head
    // is made. On HTTP/1.1 it has to fall back to chunked coding.
    ASSERT_EQ(Respond(id, 200, "first,", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    ASSERT_EQ(SendBody(id, "second,", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    // Leaving out the MORE_DATA flag is what ends the body and brings the closing chunk.
    ASSERT_EQ(SendBody(id, "last"), NO_ERROR);
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Get("transfer-encoding"), "chunked");
    EXPECT_EQ(answer->body, "first,second,last");
    id = Ask(client, Get("/again"));  // the chunked end left the stream in step
    EXPECT_EQ(Respond(id, 200), NO_ERROR);
    EXPECT_EQ(client.Read()->status, 200);
  }
  {
    Client client(port_);
    // HTTP/1.0 has no chunked coding, so with an unknown length only the close can mark the end of
    // the body. That overrides the keep-alive the client asks for.
    HTTP_REQUEST_ID id = Ask(client, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_EQ(Respond(id, 200, "old ", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    ASSERT_EQ(SendBody(id, "style"), NO_ERROR);
    auto answer = client.Read();  // no length: reads to the close
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Get("connection"), "close");
    EXPECT_FALSE(answer->Has("transfer-encoding"));
    EXPECT_EQ(answer->body, "old style");
  }
}

TEST_F(ResponseTest, DisconnectFlagClosesAfterTheResponse) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  ASSERT_EQ(Respond(id, 200, "bye", HTTP_SEND_RESPONSE_FLAG_DISCONNECT), NO_ERROR);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Get("connection"), "close");
  EXPECT_TRUE(ClosedAfterwards(client));
}

TEST_F(ResponseTest, FileChunksHonourTheirRanges) {
  const std::string content = "0123456789abcdefghij";
  TempFile file(content);
  ASSERT_TRUE(file.ok());
  struct Case {
    ULONGLONG offset = 0;
    ULONGLONG length = HTTP_BYTE_RANGE_TO_EOF;
    std::string expected = "";
  };
  // The content is 20 bytes long, with the digits at 0 to 9 and the letters at 10 to 19. Offset 3
  // with length 5 gives bytes 3 to 7, and offset 15 without a length runs from "f" to the end.
  // Offset 20 equals the size and is still valid, but empty.
  const Case cases[] = {
      {.offset = 3, .length = 5, .expected = "34567"},
      {.offset = 0, .expected = content},
      {.offset = 15, .expected = "fghij"},
      {.offset = 20, .expected = ""},  // at the very end: nothing
  };
  // One connection serves all the cases, so a wrong computed length in one of them would also
  // upset the answer to the next.
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    HTTP_REQUEST_ID id = Ask(client, Get("/file"));
    HTTP_RESPONSE r{};
    r.StatusCode = 200;
    // The brackets around the file range show a byte too many or too few at either edge. In the
    // first case the length comes to 1 + 5 + 1 = 7, in the last to 2.
    HTTP_DATA_CHUNK chunks[] = {MemoryChunk("<"), FileChunk(file.handle(), c.offset, c.length), MemoryChunk(">")};
    r.EntityChunkCount = 3;
    r.pEntityChunks = chunks;
    ASSERT_EQ(Send(id, r), NO_ERROR);  // the length is computed from the file
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "<" + c.expected + ">");
  }
}

TEST_F(ResponseTest, FileChunksInAChunkedResponse) {
  TempFile file("0123456789");
  ASSERT_TRUE(file.ok());
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  ASSERT_EQ(Respond(id, 200, "[", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
  // Memory and file ranges are mixed in one call. Bytes 2 to 5 of the file give "2345", and the
  // range from 8 without a length gives "89".
  ASSERT_EQ(SendChunks(id, {FileChunk(file.handle(), 2, 4), MemoryChunk("|"), FileChunk(file.handle(), 8)},
                       HTTP_SEND_RESPONSE_FLAG_MORE_DATA),
            NO_ERROR);
  ASSERT_EQ(SendChunks(id, {MemoryChunk("]")}), NO_ERROR);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Get("transfer-encoding"), "chunked");
  EXPECT_EQ(answer->body, "[2345|89]");
  // A range past the end of the file is refused before anything is sent.
  id = Ask(client, Get("/past"));
  HTTP_RESPONSE r{};
  r.StatusCode = 200;
  // The range would end at 5 + 6 = 11, one byte past the ten the file has.
  HTTP_DATA_CHUNK past = FileChunk(file.handle(), 5, 6);
  r.EntityChunkCount = 1;
  r.pEntityChunks = &past;
  EXPECT_EQ(Send(id, r), ERROR_INVALID_PARAMETER);
  // The refusal leaves the request open, so the same id still takes a proper answer.
  EXPECT_EQ(Respond(id, 200, "ok"), NO_ERROR);
  EXPECT_EQ(client.Read()->body, "ok");
}

TEST_F(ResponseTest, FileMayBeClosedAndDeletedAsSoonAsTheSendReturns) {
  // More than loopback's socket buffers take at once, so most of it waits in
  // the engine's queue on its own descriptor.
  const std::string content = BinaryPattern(16 << 20);
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/big"));
  {
    TempFile file(content);
    ASSERT_TRUE(file.ok());
    // The body comes in a separate call, so its length is announced here. Without it the answer
    // would be chunked.
    ASSERT_EQ(Respond(id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, std::to_string(content.size()).c_str()),
              NO_ERROR);
    ASSERT_EQ(SendChunks(id, {FileChunk(file.handle(), 0, HTTP_BYTE_RANGE_TO_EOF)}), NO_ERROR);
  }  // closed and deleted here, long before 16 MiB can have reached the client
  std::optional<Response> answer;
  // The client must read while this thread sits in Receive, because that is where the engine goes
  // on sending. The request to "/done" goes out only after the big answer has been read or given
  // up, so Receive can't return before then.
  std::thread reader([&] {
    answer = client.Read();
    Client done(port_);
    done.Send(Get("/done"));
    done.Read();
  });
  Received r = Receive();  // the engine flushes while it waits
  EXPECT_EQ(r.absPath, "/done");
  // This has to come before the join: the reader thread is waiting for the answer to "/done".
  // After the join `answer` can be read here without a race.
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
  reader.join();
  ASSERT_TRUE(answer.has_value());
  // The comparison is done inside EXPECT_TRUE so that a failure doesn't print 16 MiB of binary
  // data.
  EXPECT_TRUE(answer->body == content) << "body of " << answer->body.size() << " bytes differs";
}

TEST_F(ResponseTest, CallersTextsCannotInjectHeadersOrBreakTheFraming) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  // Each attempt starts from a fresh valid response and spoils one thing, so a refusal can only
  // come from that change. They share one id, which works because a refused response doesn't use
  // up the request.
  auto attempt = [&](auto change) {
    HTTP_RESPONSE r{};
    r.StatusCode = 200;
    r.pReason = "OK";
    r.ReasonLength = 2;
    change(r);
    return Send(id, r);
  };
  // The seven value bytes hold a line break; sent as they are, they would put a second header "b:
  // c" on the wire.
  HTTP_UNKNOWN_HEADER injected{5, 7, "X-Bad", "a\r\nb: c"};
  // Content-Length has a known-header slot of its own. Accepted under its name here, it could
  // contradict the length the engine uses for framing.
  HTTP_UNKNOWN_HEADER framing{14, 1, "Content-Length", "5"};
  // A space and a colon can't be part of a header name: a receiver would end the name early.
  HTTP_UNKNOWN_HEADER badName{4, 1, "X Y:", "v"};
  // 99 and 1000 are the nearest values on either side of the three-digit codes.
  EXPECT_EQ(attempt([](HTTP_RESPONSE& r) { r.StatusCode = 99; }), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([](HTTP_RESPONSE& r) { r.StatusCode = 1000; }), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([](HTTP_RESPONSE& r) { r.pReason = "O\nK"; r.ReasonLength = 3; }), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([](HTTP_RESPONSE& r) { SetKnown(r, HttpHeaderContentType, "text/html\r\nX: y"); }),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([&](HTTP_RESPONSE& r) { r.Headers.UnknownHeaderCount = 1; r.Headers.pUnknownHeaders = &injected; }),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([&](HTTP_RESPONSE& r) { r.Headers.UnknownHeaderCount = 1; r.Headers.pUnknownHeaders = &framing; }),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([&](HTTP_RESPONSE& r) { r.Headers.UnknownHeaderCount = 1; r.Headers.pUnknownHeaders = &badName; }),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([](HTTP_RESPONSE& r) { SetKnown(r, HttpHeaderContentLength, "12a"); }), ERROR_INVALID_PARAMETER);
  // The two headers give two different ways to find the end of the body, and receivers may not
  // agree on which one counts.
  EXPECT_EQ(attempt([](HTTP_RESPONSE& r) {
              SetKnown(r, HttpHeaderContentLength, "1");
              SetKnown(r, HttpHeaderTransferEncoding, "chunked");
            }),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(attempt([](HTTP_RESPONSE& r) { SetKnown(r, HttpHeaderTransferEncoding, "gzip"); }),
            ERROR_INVALID_PARAMETER);
  // The handle is a number the test never opened. The expected status differs from the others: the
  // response itself is well formed, and it is the file that can't be used.
  HTTP_DATA_CHUNK badFile = FileChunk(reinterpret_cast<HANDLE>(std::uintptr_t{987654}), 0, HTTP_BYTE_RANGE_TO_EOF);
  EXPECT_EQ(attempt([&](HTTP_RESPONSE& r) { r.EntityChunkCount = 1; r.pEntityChunks = &badFile; }),
            ERROR_INVALID_HANDLE);
  EXPECT_FALSE(client.Readable(0)) << "a refused response sends nothing";
  // The request is still the caller's to answer properly.
  EXPECT_EQ(SendBody(id, "x"), ERROR_INVALID_PARAMETER) << "no body before the response";
  ASSERT_EQ(Respond(id, 200, "fine"), NO_ERROR);
  EXPECT_EQ(client.Read()->body, "fine");
}

// The head of an answer whose body follows waits for the first body chunk:
// a chunk that fails its checks fails before any byte has left, and the
// caller can still give another answer instead of a cut-off 200.
TEST_F(ResponseTest, AHeadWaitsForItsFirstBodyChunk) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  ASSERT_EQ(Respond(id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, "5"), NO_ERROR);
  // Gives the engine a chance to send. Without it the silence checked next could just mean that
  // the engine hadn't run.
  PumpHttpQueueForTesting(queue_, 20);
  EXPECT_FALSE(client.Readable(50)) << "the head went out before its body";
  HTTP_DATA_CHUNK bad{};
  bad.DataChunkType = HttpDataChunkFromFileHandle;
  bad.FromFileHandle.FileHandle = reinterpret_cast<HANDLE>(0x7ffff0);
  bad.FromFileHandle.ByteRange = {0, HTTP_BYTE_RANGE_TO_EOF};
  // Only the failure matters here, not which code it has.
  EXPECT_NE(HttpSendResponseEntityBody(queue_, id, 0, 1, &bad, nullptr, nullptr, 0, nullptr, nullptr), NO_ERROR);
  PumpHttpQueueForTesting(queue_, 20);
  EXPECT_FALSE(client.Readable(50)) << "a failed body chunk let the head out";
  // The first response was accepted with NO_ERROR, yet it can still be replaced, because nothing
  // of it has left. Once the head has gone out with body bytes, a second response is refused, as
  // OneResponsePerRequest checks.
  ASSERT_EQ(Respond(id, 507), NO_ERROR);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 507);
  EXPECT_EQ(answer->head.find("200"), std::string::npos);
}

TEST_F(ResponseTest, AHeldHeadLeavesWithItsBody) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  ASSERT_EQ(Respond(id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, "5"), NO_ERROR);
  // The five bytes complete the announced length and the call has no MORE_DATA flag, so the
  // request ends here and its id is no longer valid.
  ASSERT_EQ(SendBody(id, "hello"), NO_ERROR);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
  EXPECT_EQ(Respond(id, 200), ERROR_CONNECTION_INVALID) << "the request is over";
}

TEST_F(ResponseTest, OneResponsePerRequest) {
  Client client(port_);
  HTTP_REQUEST_ID id = Ask(client, Get("/"));
  ASSERT_EQ(Respond(id, 200, "a", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, "2"), NO_ERROR);
  // While the answer is unfinished the request still exists, so a second head is a wrong
  // parameter. After the last byte the id itself is gone, and the error changes to
  // ERROR_CONNECTION_INVALID.
  EXPECT_EQ(Respond(id, 200, "again"), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(SendBody(id, "b"), NO_ERROR);
  EXPECT_EQ(SendBody(id, "c"), ERROR_CONNECTION_INVALID) << "the request is over";
  EXPECT_EQ(client.Read()->body, "ab");
}

}  // namespace
}  // namespace enginetest
