// HTTP/2 through the API: streams as requests, bodies and answers across
// many frames, streams reset by the client, the deadlines of a session, and
// h2 over TLS chosen by ALPN. The test is the caller and drives an nghttp2
// client over loopback from the same thread (h2_kit.h).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "h2_kit.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queue.h"
#include "httpapi/httpapi_testing.h"
#include "httpapi/limits.h"
#include "tls_kit.h"
#include "unit_support.h"

namespace enginetest {
namespace {

class Http2Test : public EngineTest {
 protected:
  // The base fixture goes first because queue_ has to exist before it can be looked up.
  void SetUp() override {
    EngineTest::SetUp();
    // Turns the API's queue handle into the engine's own object, so tests can read its
    // connections, requests and body counters without going through the API.
    ASSERT_EQ(httpapi::LookupQueue(queue_, &engine_), NO_ERROR);
  }

  // The H2Client keeps this callback and runs it between its own exchanges. It captures the
  // fixture, which outlives the clients because they are locals of the test bodies.
  std::function<void()> Pump() {
    return [this] { PumpHttpQueueForTesting(queue_, 1); };
  }

  // The port is part of the authority, and the tests compare the received Host and full URL with
  // this same string. H2Request's default authority has no port, so requests meant to be served
  // set this one.
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "http://" + Authority() + path; }

  // Runs the client and the engine until a request is ready, then receives it.
  Received Next(H2Client& client, ULONG size = 16384) {
    if (!client.PumpUntil([&] { return httpapi::NextReady(engine_->requests) != nullptr; })) {
      ADD_FAILURE() << "no request became ready";
      return {};
    }
    return Receive(size);
  }

  // The one HTTP/2 session the queue holds (nullptr if there is none).
  httpapi::Http2Session* Session() {
    for (auto& [id, c] : engine_->connections.live)
      if (auto* session = dynamic_cast<httpapi::Http2Session*>(c->protocol.get())) return session;
    return nullptr;
  }

  // Set in SetUp() and borrowed from the engine; the fixture doesn't free it.
  httpapi::Queue* engine_ = nullptr;
};

// A frame as the client would put it on the wire, past its nghttp2 session.
std::string RawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, const std::string& payload) {
  std::string f;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(length >> shift & 0xFF));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(static_cast<std::uint32_t>(stream) >> shift & 0xFF));
  return f + payload;
}

// ---- Streams as requests -------------------------------------------------------

TEST_F(Http2Test, ConcurrentStreamsReachTheCallerOneAtATimeWithFullRecords) {
  Client h1(port_);
  ASSERT_TRUE(h1.Send(Get("/plain")));
  Client wire(port_);
  H2Client h2(wire, Pump());
  struct Case {
    H2Request request;
    HTTP_VERB verb;
    std::string unknownVerb = "";
    std::string absPath = "", query = "";
    std::map<int, std::string> known = {};   // besides Host
    H2Fields unknown = {};
    bool moreBody = false;
  } cases[] = {
      {.request = {.path = "/a/b?x=1&y",
                   .headers = {{"user-agent", "kit/1"}, {"x-trace", "abc"}, {"cookie", "a=1"}, {"cookie", "b=2"}}},
       .verb = HttpVerbGET, .absPath = "/a/b", .query = "?x=1&y",
       .known = {{HttpHeaderUserAgent, "kit/1"}, {HttpHeaderCookie, "a=1; b=2"}},
       .unknown = {{"x-trace", "abc"}}, .moreBody = false},
      {.request = {.method = "POST", .path = "/post", .headers = {{"content-length", "5"}, {"accept", "*/*"}},
                   .hasBody = true, .body = "hello"},
       .verb = HttpVerbPOST, .absPath = "/post",
       .known = {{HttpHeaderContentLength, "5"}, {HttpHeaderAccept, "*/*"}}, .moreBody = true},
      // Trailers end the body; they are not part of the record.
      {.request = {.method = "POST", .path = "/trailed", .hasBody = true, .body = "with trailers",
                   .trailers = {{"x-sum", "1"}}},
       .verb = HttpVerbPOST, .absPath = "/trailed", .moreBody = true},
      {.request = {.method = "PURGE", .path = "/caf%C3%A9", .headers = {{"x-one", "1"}, {"x-two", ""}}},
       .verb = HttpVerbUnknown, .unknownVerb = "PURGE", .absPath = "/caf\xC3\xA9",
       .unknown = {{"x-one", "1"}, {"x-two", ""}}, .moreBody = false},
  };
  std::map<std::string, const Case*> byPath;
  std::map<std::string, std::int32_t> streamOf;
  for (Case& c : cases) {
    c.request.authority = Authority();
    const std::int32_t id = h2.Submit(c.request);
    ASSERT_GT(id, 0);
    byPath[c.absPath] = &c;
    streamOf[c.absPath] = id;
  }
  std::set<HTTP_REQUEST_ID> ids;
  std::map<std::string, HTTP_REQUEST_ID> idOf;
  for (std::size_t n = 0; n < std::size(cases) + 1; ++n) {
    Received r = Next(h2);
    ASSERT_EQ(r.status, NO_ERROR);
    ids.insert(r.id);
    idOf[r.absPath] = r.id;
    if (r.absPath == "/plain") {
      EXPECT_EQ(r.majorVersion, 1);
      EXPECT_EQ(r.minorVersion, 1);
      continue;
    }
    ASSERT_TRUE(byPath.count(r.absPath)) << r.absPath;
    const Case& c = *byPath[r.absPath];
    SCOPED_TRACE(c.absPath);
    EXPECT_EQ(r.majorVersion, 2);
    EXPECT_EQ(r.minorVersion, 0);
    EXPECT_EQ(r.verb, c.verb);
    EXPECT_EQ(r.unknownVerb, c.unknownVerb);
    EXPECT_EQ(r.rawUrl, c.request.path);
    EXPECT_EQ(r.fullUrl, Url(c.absPath + c.query));
    EXPECT_EQ(r.host, Authority());
    EXPECT_EQ(r.query, c.query);
    std::map<int, std::string> known = c.known;
    known[HttpHeaderHost] = Authority();
    EXPECT_EQ(r.known, known);
    std::vector<std::pair<std::string, std::string>> unknown(c.unknown.begin(), c.unknown.end());
    EXPECT_EQ(r.unknown, unknown);
    EXPECT_EQ((r.flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) != 0, c.moreBody);
    if (c.moreBody) {
      std::string body;
      EXPECT_EQ(ReadBody(r.id, body), ERROR_HANDLE_EOF);
      EXPECT_EQ(body, c.request.body);
    }
  }
  // Every request has its own id, whichever protocol it came by.
  EXPECT_EQ(ids.size(), std::size(cases) + 1);
  EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
  for (const Case& c : cases) ASSERT_EQ(Respond(idOf[c.absPath], 200, "answer " + c.absPath), NO_ERROR);
  ASSERT_EQ(Respond(idOf["/plain"], 200, "plain"), NO_ERROR);
  for (const Case& c : cases) {
    const std::int32_t id = streamOf[c.absPath];
    ASSERT_TRUE(h2.PumpUntilDone(id));
    EXPECT_EQ(h2.Stream(id).status, 200);
    EXPECT_TRUE(h2.Stream(id).ended);
    EXPECT_EQ(h2.Stream(id).body, "answer " + c.absPath);
    EXPECT_EQ(h2.Stream(id).Get("content-length"), std::to_string(7 + c.absPath.size()));
  }
  auto plain = h1.Read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
  EXPECT_EQ(h2.protocolError(), 0);
}

// ---- Bodies and answers -----------------------------------------------------------

TEST_F(Http2Test, BodiesAndAnswersCrossManyFramesWhole) {
  Client wire(port_);
  H2Client h2(wire, Pump());
  // Up: 1 MiB and a bit in 4 KiB frames, past the memory bound into a file.
  const std::string upload = BinaryPattern((1u << 20) + 333);
  const std::int32_t up = h2.Submit({.method = "POST", .path = "/up", .authority = Authority(),
                                     .hasBody = true, .body = upload, .frameBytes = 4096});
  ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.body = upload, .answer = "stored"}, h2.AnswerOf(up)));

  // Down: memory and file chunks of several MiB, the file read in blocks
  // and cut into frames as the windows allow.
  const std::string fileBytes = Pattern((6u << 20) + 5);
  TempFile file(fileBytes);
  ASSERT_TRUE(file.ok());
  const std::string memory = BinaryPattern((5u << 20) + 3);
  const std::string small = "-middle-";
  struct Case {
    const char* name;
    std::vector<HTTP_DATA_CHUNK> chunks;
    std::string want;
  } cases[] = {
      {.name = "memory", .chunks = {MemoryChunk(memory)}, .want = memory},
      {.name = "file", .chunks = {FileChunk(file.handle())}, .want = fileBytes},
      {.name = "file, memory, file",
       .chunks = {FileChunk(file.handle(), 0, 100001), MemoryChunk(small), FileChunk(file.handle(), 100001)},
       .want = fileBytes.substr(0, 100001) + small + fileBytes.substr(100001)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = h2.Submit({.path = "/down", .authority = Authority()});
    Received down = Next(h2);
    ASSERT_EQ(down.status, NO_ERROR);
    HTTP_RESPONSE response{};
    response.StatusCode = 200;
    response.EntityChunkCount = static_cast<USHORT>(c.chunks.size());
    response.pEntityChunks = c.chunks.data();
    ULONG sent = 0;
    ASSERT_EQ(HttpSendHttpResponse(queue_, down.id, 0, &response, nullptr, &sent, nullptr, 0, nullptr, nullptr),
              NO_ERROR);
    ASSERT_TRUE(h2.PumpUntilDone(id));
    const H2Stream& s = h2.Stream(id);
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(s.resetByServer);
    EXPECT_EQ(s.Get("content-length"), std::to_string(c.want.size()));
    EXPECT_TRUE(unittest::SameBytes(s.body, c.want));
    EXPECT_GT(s.dataFrames, static_cast<int>(c.want.size() / 16384) - 1);
  }
  EXPECT_FALSE(h2.closed());
}

TEST_F(Http2Test, AnswersWithoutABodyAndBodiesCutByTheCallersLength) {
  Client wire(port_);
  H2Client h2(wire, Pump());
  // Without a length from the caller the engine works out its own: HEAD still announces the 3
  // bytes it doesn't send, while 204 has no such field at all. With a length, the body is held to
  // it: 10 bytes under a length of 5 arrive as the first 5. With 4 bytes under a length of 10 the
  // promise can't be kept, so the stream has to end in a reset and not in a normal end.
  struct Case {
    const char* name;
    const char* method;
    USHORT code;
    std::string body;
    const char* contentLength;   // the caller's, or none
    std::string want;
    const char* wantLength;      // the content-length field that arrives, or none
    bool reset;                  // the stream ends in a reset: fewer bytes than promised
  } cases[] = {
      {.name = "HEAD", .method = "HEAD", .code = 200, .body = "abc", .contentLength = nullptr, .want = "",
       .wantLength = "3", .reset = false},
      {.name = "204", .method = "GET", .code = 204, .body = "abc", .contentLength = nullptr, .want = "",
       .wantLength = nullptr, .reset = false},
      {.name = "length cuts", .method = "GET", .code = 200, .body = "0123456789", .contentLength = "5",
       .want = "01234", .wantLength = "5", .reset = false},
      {.name = "length exact", .method = "GET", .code = 200, .body = "0123456789", .contentLength = "10",
       .want = "0123456789", .wantLength = "10", .reset = false},
      {.name = "length short of its promise", .method = "GET", .code = 200, .body = "0123", .contentLength = "10",
       .want = "0123", .wantLength = "10", .reset = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = h2.Submit({.method = c.method, .path = "/x", .authority = Authority()});
    Received r = Next(h2);
    ASSERT_EQ(r.status, NO_ERROR);
    ASSERT_EQ(Respond(r.id, c.code, c.body, 0, c.contentLength), NO_ERROR);
    ASSERT_TRUE(h2.PumpUntilDone(id));
    const H2Stream& s = h2.Stream(id);
    EXPECT_EQ(s.status, c.code);
    EXPECT_EQ(s.body, c.want);
    // Get() returns an empty string for a missing field as well as for an empty one, so presence
    // is checked separately.
    EXPECT_EQ(s.Has("content-length"), c.wantLength != nullptr);
    if (c.wantLength != nullptr) {
      EXPECT_EQ(s.Get("content-length"), c.wantLength);
    }
    EXPECT_EQ(s.resetByServer, c.reset);
    // A reset answer must not also carry END_STREAM, or the client would take the 4 bytes for the
    // whole body.
    EXPECT_EQ(s.ended, !c.reset);
    if (c.want.empty()) {
      // dataFrames counts frames with bytes in them, so an empty DATA frame that merely ends the
      // stream would still pass.
      EXPECT_EQ(s.dataFrames, 0);
    }
  }
  // A short answer costs its stream, not the connection.
  EXPECT_FALSE(h2.closed());
  EXPECT_FALSE(h2.goaway());
}

TEST_F(Http2Test, DisconnectFlagEndsTheConnectionWithGoawayAfterTheStream) {
  // The long deadlines keep a timeout from ending the connection in place of the flag under test.
  // The short linger keeps the wait for the close short once the last answer is out.
  SetTimeouts({.headerWaitMs = 10000, .idleMs = 10000, .entityBodyMs = 10000, .sendWindowMs = 10000, .lingerMs = 50});
  Client wire(port_);
  H2Client h2(wire, Pump());
  const std::int32_t first = h2.Submit({.path = "/first", .authority = Authority()});
  const std::int32_t second = h2.Submit({.path = "/second", .authority = Authority()});
  Received a = Next(h2);
  Received b = Next(h2);
  ASSERT_EQ(a.absPath, "/first");
  ASSERT_EQ(b.absPath, "/second");
  ASSERT_EQ(Respond(a.id, 200, "last words", HTTP_SEND_RESPONSE_FLAG_DISCONNECT), NO_ERROR);
  // The wait ends at GOAWAY, and the checks below then demand the first answer complete. That
  // fixes the order: the flagged answer has to be out by the time the client learns that the
  // connection is ending.
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.goaway(); }));
  EXPECT_EQ(h2.goawayCode(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(h2.Stream(first).body, "last words");
  EXPECT_TRUE(h2.Stream(first).ended);
  // The stream already open is still answered; then the connection ends.
  EXPECT_FALSE(h2.closed());
  ASSERT_EQ(Respond(b.id, 200, "after"), NO_ERROR);
  // This wait comes after the second answer because the engine keeps the connection for streams
  // that are still open. Waiting for the close any earlier would wait for something that can't
  // happen yet.
  ASSERT_TRUE(h2.PumpUntilClosed());
  EXPECT_EQ(h2.Stream(second).body, "after");
  EXPECT_TRUE(h2.Stream(second).ended);
  EXPECT_TRUE(PumpUntilConnections(0));
}

// An answer given in several sends: the head first, then body pieces, the
// end in a send of its own; an interim status is no answer on a stream.
TEST_F(Http2Test, AnswersGivenInSeveralSends) {
  SetTimeouts({.headerWaitMs = 10000, .idleMs = 10000, .entityBodyMs = 10000, .sendWindowMs = 10000, .lingerMs = 50});
  Client wire(port_);
  H2Client h2(wire, Pump());
  // The rows share one connection, so the one with DISCONNECT must stay last: after it there is
  // nothing left to open a stream on.
  struct Case {
    const char* name;
    const char* method;
    USHORT code;
    const char* contentLength;          // the head's, or none
    std::vector<std::string> pieces;    // sent with MORE_DATA, after the head
    std::string last;                   // the last send's body
    ULONG lastFlags;
    std::string want;
    bool goaway;
  } cases[] = {
      {.name = "pieces, then an empty end", .method = "GET", .code = 200, .contentLength = nullptr, .pieces = {"ab", "", "cd"},
       .last = "", .lastFlags = 0, .want = "abcd", .goaway = false},
      {.name = "length given first", .method = "GET", .code = 200, .contentLength = "6", .pieces = {"abc"}, .last = "def",
       .lastFlags = 0, .want = "abcdef", .goaway = false},
      // As over HTTP/1.1, every send of a body that can't be sent succeeds.
      {.name = "HEAD keeps its length, sends no body", .method = "HEAD", .code = 200, .contentLength = "10",
       .pieces = {"01234"}, .last = "56789", .lastFlags = 0, .want = "", .goaway = false},
      {.name = "204 sends no body", .method = "GET", .code = 204, .contentLength = nullptr, .pieces = {"01", "23"},
       .last = "45", .lastFlags = 0, .want = "", .goaway = false},
      {.name = "DISCONNECT on the last send", .method = "GET", .code = 200, .contentLength = nullptr, .pieces = {"by"},
       .last = "e", .lastFlags = HTTP_SEND_RESPONSE_FLAG_DISCONNECT, .want = "bye", .goaway = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = h2.Submit({.method = c.method, .path = "/pieces", .authority = Authority()});
    Received r = Next(h2);
    ASSERT_EQ(r.status, NO_ERROR);
    // A 1xx can't be the answer; the request is still the caller's to answer.
    EXPECT_EQ(Respond(r.id, 103), ERROR_INVALID_PARAMETER);
    // The head goes out alone, and MORE_DATA keeps the answer open for the pieces. An empty piece
    // sent with that flag, as in the first row, must not be taken for the end.
    ASSERT_EQ(Respond(r.id, c.code, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, c.contentLength), NO_ERROR);
    for (const std::string& piece : c.pieces) ASSERT_EQ(SendBody(r.id, piece, HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
    // An empty last send passes no chunks at all instead of a chunk with no bytes. Flags of 0,
    // without MORE_DATA, are what end the answer.
    ASSERT_EQ(c.last.empty()
                  ? HttpSendResponseEntityBody(queue_, r.id, c.lastFlags, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr)
                  : SendBody(r.id, c.last, c.lastFlags),
              NO_ERROR);
    ASSERT_TRUE(h2.PumpUntilDone(id));
    const H2Stream& s = h2.Stream(id);
    EXPECT_EQ(s.status, c.code);
    EXPECT_TRUE(s.interim.empty());
    EXPECT_EQ(s.body, c.want);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.Get("content-length"), c.contentLength != nullptr ? c.contentLength : "");
    // Once the last send has gone, the request id no longer names anything, so a further send
    // fails and can't add to a finished stream.
    EXPECT_EQ(SendBody(r.id, "late"), ERROR_CONNECTION_INVALID);
    if (c.goaway) {
      ASSERT_TRUE(h2.PumpUntilClosed());
    }
    EXPECT_EQ(h2.goaway(), c.goaway);
  }
}

// "Expect: 100-continue" is answered with 100 before the body is read.
TEST_F(Http2Test, ExpectContinueGetsAnInterimAnswerFirst) {
  Client wire(port_);
  H2Client h2(wire, Pump());
  const std::string body = Pattern(70000);
  const std::int32_t id = h2.Submit({.method = "POST", .path = "/continue", .authority = Authority(),
                                     .headers = {{"expect", "100-continue"}}, .hasBody = true, .body = body,
                                     .release = 0});
  ASSERT_TRUE(h2.PumpUntil([&] { return !h2.Stream(id).interim.empty(); }));
  EXPECT_EQ(h2.Stream(id).interim, std::vector<int>{100});
  EXPECT_EQ(h2.Stream(id).status, 0);
  h2.Release(id);
  ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.body = body, .answer = "continued"}, h2.AnswerOf(id)));
}

// What the engine answers itself goes out on the stream, and the client is
// told to stop a body nobody will read only after that answer.
TEST_F(Http2Test, TheEnginesOwnAnswersArriveOnTheirStreams) {
  Client wire(port_);
  H2Client h2(wire, Pump());
  struct Case {
    const char* name;
    H2Request request;
    int status;
    bool reset;   // RST_STREAM(NO_ERROR) after the answer: the body was still coming
    std::string text;  // the line that says why: the body, but for HEAD, which is told only its length
  } cases[] = {
      {.name = "host no prefix serves", .request = {.authority = "elsewhere.test"}, .status = 400, .reset = false,
       .text = "400 Bad Request: no prefix serves the host\r\n"},
      {.name = "the same, body still coming",
       .request = {.method = "POST", .authority = "elsewhere.test", .headers = {{"content-length", "100"}},
                   .hasBody = true, .body = Pattern(100), .release = 10},
       .status = 400, .reset = true, .text = "400 Bad Request: no prefix serves the host\r\n"},
      {.name = "expectation not met",
       .request = {.method = "POST", .headers = {{"expect", "something-else"}}, .hasBody = true, .body = "x"},
       .status = 417, .reset = false, .text = "417 Expectation Failed: expectation other than 100-continue\r\n"},
      {.name = "header list a bit too large",
       .request = {.headers = {{"x-big", std::string(16 * 1024, 'b')}}}, .status = 431, .reset = false,
       .text = "431 Request Header Fields Too Large: head longer than the limit\r\n"},
      {.name = "HEAD: the same head, no body", .request = {.method = "HEAD", .authority = "elsewhere.test"},
       .status = 400, .reset = false, .text = "400 Bad Request: no prefix serves the host\r\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.request.authority == "127.0.0.1") c.request.authority = Authority();
    const std::int32_t id = h2.Submit(c.request);
    ASSERT_TRUE(h2.PumpUntil([&] {
      const H2Stream& s = h2.Stream(id);
      return s.closed || h2.closed();
    }));
    const H2Stream& s = h2.Stream(id);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.Get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(s.Get("content-length"), std::to_string(c.text.size()));
    const bool head = c.request.method == "HEAD";
    EXPECT_EQ(s.body, head ? "" : c.text);
    EXPECT_EQ(s.dataFrames, head ? 0 : 1);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.resetByServer, c.reset);
    EXPECT_EQ(s.resetCode, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
  }
  // The connection goes on.
  const std::int32_t id = h2.Submit({.path = "/fine", .authority = Authority()});
  ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.path = "/fine", .answer = "fine"}, h2.AnswerOf(id)));
}

// A header list far past the limit costs only its stream; frames that carry
// nothing, or streams opened only to be reset, past their allowance cost the
// connection.
TEST_F(Http2Test, AHugeHeaderListLosesItsStreamAndFloodsLoseTheConnection) {
  SetTimeouts({.headerWaitMs = 10000, .idleMs = 10000, .entityBodyMs = 10000, .sendWindowMs = 10000, .lingerMs = 50});
  {
    Client wire(port_);
    H2Client h2(wire, Pump(), {.maxHeaderBlock = 200000});
    const std::int32_t huge = h2.Submit({.path = "/huge", .authority = Authority(),
                                         .headers = {{"x-one", std::string(35000, 'h')}, {"x-two", std::string(35000, 'h')}}});
    ASSERT_TRUE(h2.PumpUntilDone(huge));
    EXPECT_TRUE(h2.Stream(huge).resetByServer);
    EXPECT_EQ(h2.Stream(huge).status, 0);
    const std::int32_t next = h2.Submit({.path = "/next", .authority = Authority()});
    ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.path = "/next", .answer = "served"}, h2.AnswerOf(next)));
    EXPECT_FALSE(h2.goaway());
  }
  struct Case {
    const char* name;
    std::function<void(H2Client&)> flood;
    std::uint32_t code;   // the GOAWAY's
  } cases[] = {
      {.name = "PING",
       .flood = [](H2Client& h2) {
         for (int i = 0; i < 1100; ++i) nghttp2_submit_ping(h2.session(), NGHTTP2_FLAG_NONE, nullptr);
       },
       .code = NGHTTP2_ENHANCE_YOUR_CALM},
      {.name = "PRIORITY",
       .flood = [](H2Client& h2) {
         const nghttp2_priority_spec weight{0, 16, 0};
         for (int i = 0; i < 1100; ++i) nghttp2_submit_priority(h2.session(), NGHTTP2_FLAG_NONE, 2 * i + 1, &weight);
       },
       .code = NGHTTP2_ENHANCE_YOUR_CALM},
      // nghttp2's rapid reset rule answers INTERNAL_ERROR.
      {.name = "rapid reset",
       .flood = [this](H2Client& h2) {
         for (int i = 0; i < 300; ++i) {
           const std::int32_t id = h2.Submit({.path = "/r", .authority = Authority()});
           nghttp2_submit_rst_stream(h2.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
         }
       },
       .code = NGHTTP2_INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client wire(port_);
    H2Client h2(wire, Pump());
    c.flood(h2);
    ASSERT_TRUE(h2.PumpUntilClosed());
    EXPECT_TRUE(h2.goaway());
    EXPECT_EQ(h2.goawayCode(), c.code);
    EXPECT_TRUE(PumpUntilConnections(0));
    // Whatever of it became a request is gone with it.
    EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
    EXPECT_TRUE(engine_->requests.byId.empty());
  }
}

// ---- Streams the client resets ------------------------------------------------------

TEST_F(Http2Test, AStreamResetMidAnswerFailsOnlyItsOwnRequest) {
  Client wire(port_);
  H2Client h2(wire, Pump());
  const std::int32_t doomed = h2.Submit({.path = "/doomed", .authority = Authority()});
  const std::int32_t kept = h2.Submit({.path = "/kept", .authority = Authority()});
  Received a = Next(h2);
  Received b = Next(h2);
  ASSERT_EQ(a.absPath, "/doomed");
  ASSERT_EQ(b.absPath, "/kept");
  // MORE_DATA leaves the answer open, so the reset hits a request that the caller is still in the
  // middle of answering.
  ASSERT_EQ(Respond(a.id, 200, "part one", HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
  ASSERT_TRUE(h2.PumpUntil([&] { return h2.Stream(doomed).body == "part one"; }));
  EXPECT_EQ(h2.Stream(doomed).status, 200);
  // Until the reset is read, the record is there to fetch again.
  EXPECT_EQ(Receive(16384, a.id).status, NO_ERROR);
  h2.Reset(doomed, NGHTTP2_CANCEL);
  // The reset takes effect only when the engine reads it, so the id is asked for again on each
  // turn until it stops being known.
  ASSERT_TRUE(h2.PumpUntil([&] { return Receive(16384, a.id).status == ERROR_CONNECTION_INVALID; }));
  EXPECT_EQ(SendBody(a.id, "part two"), ERROR_CONNECTION_INVALID);
  // The empty closing send must fail as well; success would tell the caller that the answer had
  // been delivered.
  EXPECT_EQ(SendBody(a.id, "", 0), ERROR_CONNECTION_INVALID);
  // The other stream on the connection knows nothing of it.
  EXPECT_EQ(Receive(16384, b.id).status, NO_ERROR);
  ASSERT_EQ(Respond(b.id, 200, "whole"), NO_ERROR);
  ASSERT_TRUE(h2.PumpUntilDone(kept));
  EXPECT_EQ(h2.Stream(kept).body, "whole");
  EXPECT_TRUE(h2.Stream(kept).ended);
  EXPECT_EQ(h2.Stream(doomed).body, "part one");
  EXPECT_FALSE(h2.closed());
  EXPECT_FALSE(h2.goaway());
}

TEST_F(Http2Test, AStreamResetMidBodyNeverReachesTheCaller) {
  Client wire(port_);
  H2Client h2(wire, Pump());
  struct Case {
    const char* name;
    H2Fields headers;
    std::size_t bodyBytes, sentBytes;
  } cases[] = {
      {.name = "with a length", .headers = {{"content-length", "1000"}}, .bodyBytes = 1000, .sentBytes = 500},
      {.name = "without a length", .headers = {}, .bodyBytes = 3000, .sentBytes = 2000},
      {.name = "past the memory bound", .headers = {}, .bodyBytes = 900000, .sentBytes = 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = h2.Submit({.method = "POST", .path = "/gone", .authority = Authority(), .headers = c.headers,
                                       .hasBody = true, .body = Pattern(c.bodyBytes), .release = c.sentBytes});
    // The engine has stored what came of the body.
    ASSERT_TRUE(h2.PumpUntil([&] { return engine_->budgets.bodyMemory >= std::min<std::size_t>(c.sentBytes, 65536); }));
    h2.Reset(id, NGHTTP2_CANCEL);
    ASSERT_TRUE(h2.PumpUntil([&] { return engine_->budgets.bodyMemory == 0; }));
    EXPECT_EQ(engine_->budgets.bodyDiskPromised, 0u) << "room promised to the reset body";
    const std::int32_t after = h2.Submit({.path = "/after", .authority = Authority()});
    Received r = Next(h2);
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_EQ(r.absPath, "/after");
    ASSERT_EQ(Respond(r.id, 200, "ok"), NO_ERROR);
    ASSERT_TRUE(h2.PumpUntilDone(after));
    EXPECT_EQ(h2.Stream(after).body, "ok");
    EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
  }
  EXPECT_FALSE(h2.closed());
}

// ---- Deadlines ---------------------------------------------------------------------------

class Http2TimeoutTest : public Http2Test {
 protected:
  void SetUp() override {
    Http2Test::SetUp();
    // One second each is short enough to wait out in a test. Tests that look at a single rule set
    // their own values, lengthening the others so that those can't fire first.
    SetTimeouts({.headerWaitMs = 1000, .idleMs = 1000, .entityBodyMs = 1000, .sendWindowMs = 1000, .lingerMs = 1000});
  }
};

TEST_F(Http2TimeoutTest, AnIdleConnectionIsClosedWithGoaway) {
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "after a stream" : "without a stream");
    Client wire(port_);
    H2Client h2(wire, Pump());
    if (served) {
      const std::int32_t id = h2.Submit({.path = "/once", .authority = Authority()});
      ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.answer = "x"}, h2.AnswerOf(id)));
    }
    ASSERT_TRUE(h2.PumpUntilClosed());
    EXPECT_TRUE(h2.goaway());
    EXPECT_EQ(h2.goawayCode(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_TRUE(PumpUntilConnections(0));
  }
}

TEST_F(Http2TimeoutTest, AStreamWhoseBodyGoesSilentIsResetWhileOthersAreServed) {
  Client wire(port_);
  H2Client h2(wire, Pump());
  const std::int32_t silent = h2.Submit({.method = "POST", .path = "/silent", .authority = Authority(),
                                         .headers = {{"content-length", "100"}}, .hasBody = true,
                                         .body = Pattern(100), .release = 10});
  // HEADERS without END_STREAM, and then no DATA at all.
  const std::int32_t open = h2.Submit({.method = "POST", .path = "/open", .authority = Authority(),
                                       .hasBody = true, .endStream = false});
  const std::int32_t other = h2.Submit({.path = "/other", .authority = Authority()});
  ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.path = "/other", .answer = "served"}, h2.AnswerOf(other)));
  for (std::int32_t id : {silent, open}) {
    ASSERT_TRUE(h2.PumpUntilDone(id));
    EXPECT_TRUE(h2.Stream(id).resetByServer);
    EXPECT_EQ(h2.Stream(id).resetCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(h2.Stream(id).status, 0);
  }
  // The rest of a body that was on its way when the reset went is ignored.
  h2.SendRaw(RawFrame(NGHTTP2_DATA, 0, silent, "late bytes") + RawFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, open, "x"));
  // The connection goes on.
  EXPECT_FALSE(h2.closed());
  const std::int32_t later = h2.Submit({.path = "/later", .authority = Authority()});
  Received l = Next(h2);
  EXPECT_EQ(l.absPath, "/later");
  ASSERT_EQ(Respond(l.id, 200, "still"), NO_ERROR);
  ASSERT_TRUE(h2.PumpUntilDone(later));
  EXPECT_EQ(h2.Stream(later).body, "still");
  EXPECT_FALSE(h2.goaway());
  for (std::int32_t id : {silent, open})
    EXPECT_EQ(h2.Stream(id).resetCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << "reset again";
  EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
  EXPECT_EQ(engine_->budgets.bodyMemory, 0u);
}

// Bodies must keep arriving over HTTP/2 as over HTTP/1.1: the rate floor
// judges each window in which some bytes came, silence the windows in
// which none did. Over each 500 ms window a body must bring 5 bytes,
// unless it brings none at all; 2.5 s of silence ends it.
class Http2RateTest : public Http2Test {
 protected:
  void SetUp() override {
    Http2Test::SetUp();
    SetTimeouts({.headerWaitMs = 60000, .idleMs = 60000, .entityBodyMs = 2500, .sendWindowMs = 500,
                 .lingerMs = 1000, .minBytesPerSecond = 10});
  }
};

// Side by side on one connection: the client paces every body itself, from
// the thread that also runs the engine and serves what becomes ready.
TEST_F(Http2RateTest, SilentOrTooSlowBodiesLoseTheirStreamAndSlowSteadyOnesAreServed) {
  struct Case {
    const char* name = "";
    std::string path = "";
    bool hasBody = true;
    bool announced = false;      // with a content-length
    std::string body = "";
    std::size_t pieceBytes = 0;  // one DATA frame each
    std::size_t pieces = 0;      // sent before the client stops
    int pauseMs = 0;             // between pieces
    std::size_t holdAfter = 0;   // the pieces before one long pause; 0: none
    int holdMs = 0;
    bool served = false;         // else reset, never delivered
  };
  const std::string steady = Pattern(4000);
  const Case cases[] = {
      {.name = "no body", .path = "/plain", .hasBody = false, .served = true},
      {.name = "silent after a few bytes", .path = "/silent", .announced = true, .body = Pattern(1000),
       .pieceBytes = 10, .pieces = 1},
      // 5 bytes a second: never silent for long, always under the floor.
      {.name = "dripping below the floor", .path = "/drip", .body = Pattern(1000), .pieceBytes = 1, .pieces = 1000,
       .pauseMs = 200},
      // About 1000 bytes a second for 4 s, longer than the silence allowed.
      {.name = "slow but above the floor", .path = "/steady", .announced = true, .body = steady, .pieceBytes = 50,
       .pieces = 80, .pauseMs = 50, .served = true},
      {.name = "slow but above the floor, no length", .path = "/steady-open", .body = steady, .pieceBytes = 100,
       .pieces = 40, .pauseMs = 100, .served = true},
      // Two whole windows and more without a byte are not too slow:
      // silence judges them, and this one is not silent long enough.
      {.name = "pausing for whole windows", .path = "/pause", .announced = true, .body = steady,
       .pieceBytes = 100, .pieces = 40, .pauseMs = 20, .holdAfter = 1, .holdMs = 1250, .served = true},
  };
  constexpr std::size_t kCases = std::size(cases);
  Client wire(port_);
  H2Client h2(wire, Pump());
  using Clock = std::chrono::steady_clock;
  std::int32_t ids[kCases] = {};
  std::size_t sent[kCases] = {};
  Clock::time_point nextPiece[kCases];
  bool served[kCases] = {};
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    ids[i] = h2.Submit({.method = c.hasBody ? "POST" : "GET", .path = c.path, .authority = Authority(),
                        .headers = c.announced ? H2Fields{{"content-length", std::to_string(c.body.size())}}
                                               : H2Fields{},
                        .hasBody = c.hasBody, .body = c.body, .frameBytes = std::max<std::size_t>(1, c.pieceBytes),
                        .release = 0});
    ASSERT_GT(ids[i], 0) << c.name;
    nextPiece[i] = Clock::now();
  }
  auto over = [&](std::size_t i) { return served[i] || h2.Stream(ids[i]).closed || h2.closed(); };
  // Whether every body the caller is served was still coming when the
  // stream without one was served.
  bool plainServedMeanwhile = false;
  const bool allOver = enginetest::PumpUntil(
      [&] {
        for (std::size_t i = 0; i < kCases; ++i)
          if (!over(i)) return false;
        return true;
      },
      [&] {
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < kCases; ++i) {
          const Case& c = cases[i];
          if (!c.hasBody || sent[i] == c.pieces || now < nextPiece[i] || h2.Stream(ids[i]).closed) continue;
          h2.Release(ids[i], c.pieceBytes);
          ++sent[i];
          nextPiece[i] = now + std::chrono::milliseconds(c.pauseMs + (sent[i] == c.holdAfter ? c.holdMs : 0));
        }
        PumpHttpQueueForTesting(queue_, 1);
        h2.Exchange();
        if (httpapi::NextReady(engine_->requests) == nullptr) return;
        const Received r = Receive();
        ASSERT_EQ(r.status, NO_ERROR);
        const Case* c =
            std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.path == r.absPath; });
        if (c == std::end(cases) || !c->served) {
          ADD_FAILURE() << r.absPath << " reached the caller";
          (void)Respond(r.id, 200);
          return;
        }
        const std::size_t i = static_cast<std::size_t>(c - cases);
        if (!c->hasBody) {
          plainServedMeanwhile = true;
          for (std::size_t k = 0; k < kCases; ++k)
            if (cases[k].served && cases[k].hasBody && sent[k] == cases[k].pieces) plainServedMeanwhile = false;
        }
        served[i] = true;
        ASSERT_NO_FATAL_FAILURE(
            Serve(r, {.path = c->path, .body = c->hasBody ? std::optional(c->body) : std::nullopt,
                      .answer = "whole " + c->path},
                  h2.AnswerOf(ids[i])));
      },
      20000);
  EXPECT_TRUE(allOver) << "a stream was neither served nor reset";
  EXPECT_TRUE(plainServedMeanwhile) << "the stream without a body waited for the bodies";
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const H2Stream& s = h2.Stream(ids[i]);
    if (c.served) {
      EXPECT_TRUE(served[i]);
      EXPECT_TRUE(s.ended);
      EXPECT_FALSE(s.resetByServer);
    } else {
      EXPECT_FALSE(served[i]);
      EXPECT_TRUE(s.resetByServer);
      EXPECT_EQ(s.resetCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_EQ(s.status, 0);
    }
  }
  ASSERT_TRUE(allOver);
  // Only the streams went: the connection serves on.
  EXPECT_FALSE(h2.closed());
  EXPECT_FALSE(h2.goaway());
  EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
  EXPECT_TRUE(engine_->requests.byId.empty());
  const std::int32_t after = h2.Submit({.path = "/after", .authority = Authority()});
  ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.path = "/after", .answer = "after"}, h2.AnswerOf(after)));
  // Nothing of the bodies is held once their streams are freed (at the
  // call after the last one closed).
  PumpHttpQueueForTesting(queue_, 0);
  EXPECT_EQ(engine_->budgets.bodyMemory, 0u);
}

TEST_F(Http2TimeoutTest, APeerWhoseWindowsStayShutIsDisconnected) {
  const std::string body = Pattern(300000);
  // HTTP/2 has a window for each stream and one for the whole connection, and each row shuts a
  // different one. A stream window of 0 stops the first DATA byte. Without automatic updates the
  // default 65,535 bytes get through and then nothing more.
  struct Case {
    const char* name;
    H2Options options;
    std::size_t mostReceived;   // the body bytes the windows let through
  } cases[] = {
      {.name = "stream window 0", .options = {.initialWindow = 0}, .mostReceived = 0},
      {.name = "connection window used up", .options = {.autoWindowUpdate = false}, .mostReceived = 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client wire(port_);
    H2Client h2(wire, Pump(), c.options);
    const std::int32_t id = h2.Submit({.path = "/big", .authority = Authority()});
    Received r = Next(h2);
    ASSERT_EQ(r.status, NO_ERROR);
    // The call succeeds although most or all of the body can't leave yet; the engine keeps it and
    // waits for the window.
    ASSERT_EQ(Respond(r.id, 200, body), NO_ERROR);
    // Nothing more can move: the send-rate rule ends the connection.
    ASSERT_TRUE(h2.PumpUntilClosed());
    EXPECT_TRUE(PumpUntilConnections(0));
    // Windows hold back DATA but not HEADERS, so the status arrives even in the row where no body
    // byte can.
    EXPECT_EQ(h2.Stream(id).status, 200);
    EXPECT_EQ(h2.Stream(id).body.size(), c.mostReceived);
    EXPECT_FALSE(h2.Stream(id).ended);
    // Its request id finds nothing now.
    EXPECT_EQ(SendBody(r.id, "more"), ERROR_CONNECTION_INVALID);
  }
}

// One stream's window kept shut while the connection itself keeps moving:
// the connection passes the send-rate rule, the stalled answer doesn't, and
// only its stream is reset.
TEST_F(Http2TimeoutTest, AnAnswerWhoseStreamWindowStaysShutIsResetWhileTheConnectionGoesOn) {
  SetTimeouts({.headerWaitMs = 10000, .idleMs = 10000, .entityBodyMs = 10000, .sendWindowMs = 400, .lingerMs = 1000});
  Client wire(port_);
  // Every stream starts with a window of 0: answers without a body still go.
  H2Client h2(wire, Pump(), {.initialWindow = 0});
  const std::int32_t held = h2.Submit({.path = "/held", .authority = Authority()});
  Received r = Next(h2);
  ASSERT_EQ(r.status, NO_ERROR);
  ASSERT_EQ(Respond(r.id, 200, Pattern(100000)), NO_ERROR);
  // Heads of empty answers keep the connection busy, several a window.
  int ticks = 0;
  const bool reset = h2.PumpUntil([&] {
    if (h2.Stream(held).closed) return true;
    const std::int32_t tick = h2.Submit({.path = "/tick", .authority = Authority()});
    Received t = Next(h2);
    if (t.status != NO_ERROR || Respond(t.id, 204, "") != NO_ERROR || !h2.PumpUntilDone(tick)) return true;
    ++ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  });
  ASSERT_TRUE(reset);
  EXPECT_TRUE(h2.Stream(held).resetByServer);
  EXPECT_EQ(h2.Stream(held).resetCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(h2.Stream(held).status, 200);
  EXPECT_EQ(h2.Stream(held).body, "");
  // It took a whole send window of nothing (the ticks ran beside it), and the
  // connection still serves.
  EXPECT_GE(ticks, 4);
  EXPECT_FALSE(h2.closed());
  EXPECT_FALSE(h2.goaway());
  const std::int32_t after = h2.Submit({.path = "/after", .authority = Authority()});
  ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.status = 204}, h2.AnswerOf(after)));
}

// The same rule while the caller is still giving its answer (MORE_DATA): its
// bytes wait on a stream window the client keeps shut, and the stream is
// reset after a send window rather than held, with the caller's copy of
// them, for as long as the connection lives. Its request id then finds
// nothing, and the connection goes on.
TEST_F(Http2TimeoutTest, AnAnswerStillBeingGivenIsResetWhenItsStreamWindowStaysShut) {
  SetTimeouts({.headerWaitMs = 10000, .idleMs = 10000, .entityBodyMs = 10000, .sendWindowMs = 400, .lingerMs = 1000});
  Client wire(port_);
  H2Client h2(wire, Pump(), {.initialWindow = 0});
  const std::int32_t held = h2.Submit({.path = "/held", .authority = Authority()});
  Received r = Next(h2);
  ASSERT_EQ(r.status, NO_ERROR);
  ASSERT_EQ(Respond(r.id, 200, Pattern(50000), HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
  ASSERT_EQ(SendBody(r.id, Pattern(50000), HTTP_SEND_RESPONSE_FLAG_MORE_DATA), NO_ERROR);
  ASSERT_TRUE(h2.PumpUntilDone(held));
  EXPECT_TRUE(h2.Stream(held).resetByServer);
  EXPECT_EQ(h2.Stream(held).resetCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(h2.Stream(held).status, 200);
  EXPECT_EQ(h2.Stream(held).body, "");
  EXPECT_EQ(SendBody(r.id, "more"), ERROR_CONNECTION_INVALID);
  EXPECT_FALSE(h2.closed());
  const std::int32_t after = h2.Submit({.path = "/after", .authority = Authority()});
  ASSERT_NO_FATAL_FAILURE(Serve(Next(h2), {.status = 204}, h2.AnswerOf(after)));
}

// A silent stream's reset can't leave while the socket is full (the client
// has stopped reading a large answer): the stream is reset once, not again
// on every turn of the engine, each with its log line, until the socket
// drains.
class Http2ErrorLogTest : public Http2TimeoutTest {
 protected:
  // mkstemp() writes the final name into the array, so it can't be a string literal, and the
  // descriptor is closed because just the name is needed. The variable is set before the base
  // SetUp() so that it is in place before the queue is.
  void SetUp() override {
    char name[] = "/tmp/echo-h2-error-log-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    setenv("ECHO_ERROR_LOG", path_.c_str(), 1);
    Http2TimeoutTest::SetUp();
  }
  // Undoes SetUp() in reverse: the base fixture is taken down while the log file and the variable
  // still exist.
  void TearDown() override {
    Http2TimeoutTest::TearDown();
    unsetenv("ECHO_ERROR_LOG");
    unlink(path_.c_str());
  }
  // Counts lines, so a line with the text in it twice counts once. A file that can't be opened
  // gives 0.
  std::size_t LinesWith(const std::string& needle) const {
    std::ifstream in(path_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string path_;
};

TEST_F(Http2ErrorLogTest, ASilentStreamIsResetOnceWhileTheSocketIsFull) {
  SetTimeouts({.headerWaitMs = 10000, .idleMs = 10000, .entityBodyMs = 300, .sendWindowMs = 10000, .lingerMs = 1000});
  Client wire(port_);
  H2Client h2(wire, Pump(), {.initialWindow = 0x7fffffff});
  ASSERT_EQ(nghttp2_session_set_local_window_size(h2.session(), NGHTTP2_FLAG_NONE, 0, 0x7fffffff), 0);
  const std::int32_t silent = h2.Submit({.method = "POST", .path = "/silent", .authority = Authority(),
                                         .hasBody = true, .endStream = false});
  const std::int32_t big = h2.Submit({.path = "/big", .authority = Authority()});
  Received r = Next(h2);
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.absPath, "/big");
  const std::string body = Pattern(32 << 20);
  ASSERT_EQ(Respond(r.id, 200, body), NO_ERROR);
  // Only the engine runs: the client reads nothing while the silent
  // stream's body timeout passes, and the answer fills the socket.
  for (int i = 0; i < 1000; ++i) {
    PumpHttpQueueForTesting(queue_, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  bool socketFull = false;
  for (auto& [id, c] : engine_->connections.live) socketFull = socketFull || !c->out.empty();
  ASSERT_TRUE(socketFull);
  ASSERT_TRUE(h2.PumpUntilDone(big));
  ASSERT_TRUE(h2.PumpUntilDone(silent));
  EXPECT_EQ(h2.Stream(big).body.size(), body.size());
  EXPECT_TRUE(h2.Stream(silent).resetByServer);
  EXPECT_EQ(h2.Stream(silent).resetCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(LinesWith("silent too long"), 1u);
  EXPECT_FALSE(h2.closed());
}

// Streams come and go on one connection: what the engine holds for bodies
// stays within its bounds, and nothing is left behind per stream.
TEST_F(Http2TimeoutTest, MemoryStaysBoundedAcrossManyStreams) {
  const std::size_t oneBody = 64 * 1024, allBodies = 512 * 1024;
  SetTimeouts({.headerWaitMs = 5000, .idleMs = 5000, .entityBodyMs = 5000, .sendWindowMs = 5000, .lingerMs = 1000,
               .bodyMemoryBytes = oneBody, .bodiesMemoryBytes = allBodies});
  Client wire(port_);
  H2Client h2(wire, Pump());
  const std::string body = BinaryPattern(100 * 1024 + 7);
  std::size_t most = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 100; ++i)
      ids.push_back(h2.Submit({.method = "POST", .path = "/m" + std::to_string(i), .authority = Authority(),
                               .hasBody = true, .body = body, .frameBytes = 8192}));
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(h2.PumpUntil([&] {
        most = std::max(most, engine_->budgets.bodyMemory);
        return httpapi::NextReady(engine_->requests) != nullptr;
      }));
      Received r = Receive();
      ASSERT_EQ(r.status, NO_ERROR);
      seen.insert(r.absPath);
      std::string got;
      ASSERT_EQ(ReadBody(r.id, got, 65536), ERROR_HANDLE_EOF);
      ASSERT_TRUE(unittest::SameBytes(got, body));
      ASSERT_EQ(Respond(r.id, 200, "k"), NO_ERROR);
    }
    EXPECT_EQ(seen.size(), 100u);
    for (std::int32_t id : ids) {
      ASSERT_TRUE(h2.PumpUntilDone(id));
      EXPECT_EQ(h2.Stream(id).body, "k");
    }
    ASSERT_TRUE(h2.PumpUntil([&] { return Session() != nullptr && Session()->streams.empty(); }));
    // Closed streams are freed at the next call.
    PumpHttpQueueForTesting(queue_, 0);
    EXPECT_TRUE(engine_->connections.retired.empty());
    EXPECT_EQ(engine_->budgets.bodyMemory, 0u);
    EXPECT_TRUE(engine_->requests.byId.empty());
    EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
  }
  EXPECT_LE(most, allBodies);
  EXPECT_GT(most, 0u);
  EXPECT_EQ(HttpConnectionCountForTesting(queue_), 1u);
}

// Streams by the hundred thousand on one connection: the record of closed
// streams and nghttp2's own heap stay where the first thousand left them,
// and the record still knows a stream that closed a hundred streams ago.
// The client asks for answers without an HPACK table: the server's would
// take in each second's date, up to its bound, whatever the streams.
TEST_F(Http2Test, AHundredThousandStreamsCostNoMoreThanAThousand) {
  Client wire(port_);
  H2Client h2(wire, Pump(), {.headerTable = 0});
  const std::string elsewhere = "elsewhere.test:" + std::to_string(port_);
  std::int32_t batchFirst = 0;
  // Batches of 100 at once: one the caller serves, the others answered by
  // the engine itself (400: no prefix names the host).
  auto streams = [&](int count) {
    for (int done = 0; done < count; done += 100) {
      std::vector<std::int32_t> ids = {h2.Submit({.path = "/served", .authority = Authority()})};
      for (int i = 1; i < 100; ++i) ids.push_back(h2.Submit({.path = "/refused", .authority = elsewhere}));
      ASSERT_GT(ids.back(), 0);
      Received r = Next(h2);
      ASSERT_EQ(r.absPath, "/served");
      ASSERT_EQ(Respond(r.id, 200, "k"), NO_ERROR);
      ASSERT_TRUE(h2.PumpUntil([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return h2.Stream(id).closed; });
      }));
      ASSERT_EQ(h2.Stream(ids.front()).body, "k");
      ASSERT_EQ(h2.Stream(ids.back()).status, 400);
      batchFirst = ids.front();
    }
    ASSERT_TRUE(h2.PumpUntil([&] { return Session() != nullptr && Session()->streams.empty(); }));
    PumpHttpQueueForTesting(queue_, 0);
  };
  ASSERT_NO_FATAL_FAILURE(streams(1000));
  const HttpTestHttp2Memory first = Http2MemoryForTesting(queue_);
  ASSERT_EQ(first.sessions, 1u);
  EXPECT_EQ(first.closedStreamBytes, httpapi::kHttp2ClosedStreamsKept * sizeof(std::uint32_t));
  EXPECT_GT(first.nghttp2Bytes, 0u);
  ASSERT_NO_FATAL_FAILURE(streams(99000));
  const HttpTestHttp2Memory later = Http2MemoryForTesting(queue_);
  ASSERT_EQ(later.sessions, 1u);
  EXPECT_LE(later.closedStreamBytes, first.closedStreamBytes);
  EXPECT_LE(later.nghttp2Bytes, first.nghttp2Bytes) << "after 1,000 streams: " << first.nghttp2Bytes;
  EXPECT_FALSE(h2.closed());
  // DATA on the first stream of the last batch, long closed: a connection error.
  h2.SendRaw(RawFrame(NGHTTP2_DATA, 0, batchFirst, "late"));
  ASSERT_TRUE(h2.PumpUntilClosed());
  EXPECT_TRUE(h2.goaway());
  EXPECT_EQ(h2.goawayCode(), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
}

// ---- Over TLS ---------------------------------------------------------------------------------

class Http2TlsTest : public Http2Test {
 protected:
  // The bindings file ties the port to the certificate and key, and the variable names that file.
  // Both are ready before the https URL is added, so the binding can be found from then on.
  void SetUp() override {
    Http2Test::SetUp();
    pki_.MakeLeaf("site", "localhost");
    tlsPort_ = PickFreePort();
    pki_.Write("bindings", "*:" + std::to_string(tlsPort_) + " " + pki_.Path("site.pem") + " " +
                               pki_.Path("site.key") + "\n");
    setenv("ECHO_TLS_BINDINGS", pki_.Path("bindings").c_str(), 1);
    ASSERT_EQ(HttpAddUrl(queue_, Prefix("https://+:%u/", tlsPort_).c_str(), nullptr), NO_ERROR);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable would otherwise carry over
    // into later tests.
    unsetenv("ECHO_TLS_BINDINGS");
    Http2Test::TearDown();
  }
  // The client trusts the test's own CA and expects the name "localhost"; the protocols it offers
  // are all that changes between tests.
  TlsOptions Offering(const std::string& alpn) const {
    return {.serverName = "localhost", .caFile = pki_.CaFile(), .alpn = alpn};
  }

  TestPki pki_;
  USHORT tlsPort_ = 0;
};

TEST_F(Http2TlsTest, AlpnChoosesH2WhenOfferedAndHttp11Otherwise) {
  {
    TlsClient tls(tlsPort_, Pump(), Offering(kAlpnH2AndHttp11));
    ASSERT_TRUE(tls.handshaken()) << tls.failure();
    EXPECT_EQ(tls.Alpn(), "h2");
    H2Client h2(tls, Pump());
    const std::int32_t id =
        h2.Submit({.path = "/h2", .authority = "localhost:" + std::to_string(tlsPort_), .scheme = "https"});
    Received r = Next(h2);
    EXPECT_EQ(r.majorVersion, 2);
    EXPECT_EQ(r.fullUrl, "https://localhost:" + std::to_string(tlsPort_) + "/h2");
    ASSERT_NO_FATAL_FAILURE(Serve(r, {.answer = "over h2"}, h2.AnswerOf(id)));
    EXPECT_TRUE(h2.peerSettings());
    // Megabytes up and back, across many records and frames.
    const std::string upload = BinaryPattern((2u << 20) + 11);
    const std::int32_t echo = h2.Submit({.method = "POST", .path = "/echo", .authority = "localhost:" + std::to_string(tlsPort_),
                                         .scheme = "https", .hasBody = true, .body = upload});
    Received e = Next(h2);
    ASSERT_EQ(e.status, NO_ERROR);
    std::string got;
    ASSERT_EQ(ReadBody(e.id, got, 65536), ERROR_HANDLE_EOF);
    EXPECT_TRUE(unittest::SameBytes(got, upload));
    ASSERT_EQ(RespondFromFile(e.id, got), NO_ERROR);
    ASSERT_TRUE(h2.PumpUntilDone(echo));
    EXPECT_TRUE(h2.Stream(echo).ended);
    EXPECT_TRUE(unittest::SameBytes(h2.Stream(echo).body, upload));
  }
  {
    TlsClient tls(tlsPort_, Pump(), Offering(kAlpnHttp11));
    ASSERT_TRUE(tls.handshaken()) << tls.failure();
    EXPECT_EQ(tls.Alpn(), "http/1.1");
    ASSERT_TRUE(tls.Send("GET /h1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    Received r = Receive();
    EXPECT_EQ(r.majorVersion, 1);
    EXPECT_EQ(r.minorVersion, 1);
    ASSERT_NO_FATAL_FAILURE(Serve(r, {.answer = "over 1.1"}, tls));
  }
}

TEST_F(Http2TlsTest, AStreamForAHostTheCertificateDoesNotNameGets421) {
  TlsClient tls(tlsPort_, Pump(), Offering(kAlpnH2AndHttp11));
  ASSERT_TRUE(tls.handshaken()) << tls.failure();
  ASSERT_EQ(tls.Alpn(), "h2");
  H2Client h2(tls, Pump());
  const std::string port = ":" + std::to_string(tlsPort_);
  struct Case {
    std::string authority;
    int status;   // 200: the caller sees it and answers
  } cases[] = {
      {.authority = "localhost" + port, .status = 200},
      {.authority = "other.test" + port, .status = 421},
      {.authority = "127.0.0.1" + port, .status = 200},
      {.authority = "LOCALHOST" + port, .status = 200},
  };
  std::map<std::string, std::int32_t> streams;
  for (const Case& c : cases) streams[c.authority] = h2.Submit({.path = "/who", .authority = c.authority, .scheme = "https"});
  int served = 0;
  for (const Case& c : cases) served += c.status == 200;
  std::set<std::string> hosts;
  for (int i = 0; i < served; ++i) {
    Received r = Next(h2);
    ASSERT_EQ(r.status, NO_ERROR);
    hosts.insert(r.known[HttpHeaderHost]);
    ASSERT_EQ(Respond(r.id, 200, r.known[HttpHeaderHost]), NO_ERROR);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authority);
    const std::int32_t id = streams[c.authority];
    ASSERT_TRUE(h2.PumpUntilDone(id));
    EXPECT_EQ(h2.Stream(id).status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(hosts.count(c.authority), 1u);
      EXPECT_EQ(h2.Stream(id).body, c.authority);
    } else {
      const std::string text = "421 Misdirected Request: the connection's certificate does not name the host\r\n";
      EXPECT_EQ(h2.Stream(id).body, text);
      EXPECT_EQ(h2.Stream(id).Get("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(h2.Stream(id).Get("content-length"), std::to_string(text.size()));
    }
  }
  EXPECT_EQ(httpapi::NextReady(engine_->requests), nullptr);
  EXPECT_FALSE(h2.closed());
}

}  // namespace
}  // namespace enginetest
