// Raw requests in, and what comes of them: a request the caller receives, or
// an answer the engine gives by itself before closing.
#include "engine_fixture.h"

namespace enginetest {
namespace {

// Feeds raw HTTP/1.x bytes to the engine over a socket and checks which side deals with them. A
// nonzero answer in a row sends it down the refusal path of Check, where the engine must reply and
// close by itself; zero sends it down the delivery path, where verb, url and flags are compared
// with the received record. Delivered rows are replayed in small pieces as well, so each one also
// tests resuming a half-read head. Two tests outside the table look at the record's pointers and
// lengths, and at request ids over one kept-open connection.
struct Case {
  const char* name = "";
  std::string raw = "";
  int answer = 0;                     // engine's status code, or 0: delivered to the caller
  HTTP_VERB verb = HttpVerbUnparsed;  // when delivered
  const char* url = "";               // full URL after "http://127.0.0.1:<port>", when delivered
  ULONG flags = 0;                    // when delivered; a body, if any, is "abc"
};

// Ends one header line only, so a row adds a further "\r\n" to finish its head.
const std::string kHost = "Host: 127.0.0.1\r\n";

// A row with nonzero flags must carry the body "abc", because Check reads and compares it. Rows
// name only the fields that differ from the defaults, in the order the struct declares them.
std::vector<Case> Cases() {
  return {
      {.name = "plain GET", .raw = Get("/"), .verb = HttpVerbGET, .url = "/"},
      {.name = "path and query", .raw = Get("/a/b?x=1&y"), .verb = HttpVerbGET, .url = "/a/b?x=1&y"},
      {.name = "decoded path, dot segments", .raw = Get("/a/./c/../%7Euser"), .verb = HttpVerbGET, .url = "/a/~user"},
      {.name = "UTF-8 path", .raw = Get("/caf%C3%A9"), .verb = HttpVerbGET, .url = "/caf\xC3\xA9"},
      {.name = "absolute form",
       .raw = "GET http://127.0.0.1:1/abs HTTP/1.1\r\nHost: ignored\r\n\r\n",
       .verb = HttpVerbGET,
       .url = "/abs"},
      {.name = "POST with length",
       .raw = PostRequest("/p", "abc"),
       .verb = HttpVerbPOST,
       .url = "/p",
       .flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS},
      {.name = "POST with length 0", .raw = PostRequest("/p", ""), .verb = HttpVerbPOST, .url = "/p"},
      {.name = "chunked POST",
       .raw = ChunkedRequest("/c", "abc"),
       .verb = HttpVerbPOST,
       .url = "/c",
       .flags = HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS},
      {.name = "unknown method",
       .raw = "BREW /pot HTTP/1.1\r\n" + kHost + "\r\n",
       .verb = HttpVerbUnknown,
       .url = "/pot"},
      {.name = "HEAD", .raw = "HEAD /h HTTP/1.1\r\n" + kHost + "\r\n", .verb = HttpVerbHEAD, .url = "/h"},
      {.name = "HTTP/1.0 without Host", .raw = "GET /old HTTP/1.0\r\n\r\n", .verb = HttpVerbGET, .url = "/old"},
      {.name = "leading empty line", .raw = "\r\n" + Get("/"), .verb = HttpVerbGET, .url = "/"},
      {.name = "leading empty lines", .raw = "\r\n\r\n\r\n" + Get("/e"), .verb = HttpVerbGET, .url = "/e"},

      {.name = "no Host on 1.1", .raw = "GET / HTTP/1.1\r\n\r\n", .answer = 400},
      {.name = "HTTP/2.0", .raw = "GET / HTTP/2.0\r\n" + kHost + "\r\n", .answer = 505},
      {.name = "control byte in target", .raw = "GET /\x01 HTTP/1.1\r\n" + kHost + "\r\n", .answer = 400},
      {.name = "encoded NUL", .raw = "GET /%00 HTTP/1.1\r\n" + kHost + "\r\n", .answer = 400},
      {.name = "invalid UTF-8", .raw = "GET /%C3%28 HTTP/1.1\r\n" + kHost + "\r\n", .answer = 400},
      {.name = "two lengths",
       .raw = "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       .answer = 400},
      {.name = "length and chunked",
       .raw = "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       .answer = 400},
      {.name = "unknown coding before chunked",
       .raw = "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       .answer = 501},
      {.name = "codings that don't end in chunked",
       .raw = "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n",
       .answer = 400},
      {.name = "obs-fold", .raw = "GET / HTTP/1.1\r\n" + kHost + "X: a\r\n b\r\n\r\n", .answer = 400},
      {.name = "space before colon", .raw = "GET / HTTP/1.1\r\n" + kHost + "X : a\r\n\r\n", .answer = 400},
      {.name = "bare LF", .raw = "GET / HTTP/1.1\n" + kHost + "\r\n", .answer = 400},
      {.name = "bare LFs only", .raw = "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", .answer = 400},
      {.name = "head too large",
       .raw = "GET / HTTP/1.1\r\n" + kHost + "X: " + std::string(20000, 'a') + "\r\n\r\n",
       .answer = 431},
      {.name = "unknown host", .raw = "GET / HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", .answer = 400},
  };
}

class RequestTable : public EngineTest {
 protected:
  // Sends `raw` in pieces of `step` bytes (0: all at once), then checks the
  // outcome against `c`.
  void Check(const Case& c, std::size_t step) {
    // All rows fail on the same source lines, so the trace is what tells which row and piece size
    // went wrong.
    SCOPED_TRACE(std::string(c.name) + (step ? " split by " + std::to_string(step) : ""));
    Client client(port_);
    ASSERT_TRUE(client.connected());
    // This branch sends the bytes whole whatever step is.
    if (c.answer != 0) {
      ASSERT_TRUE(client.Send(c.raw));
      // The engine answers while the caller waits for something else; the
      // next good request lets the wait end.
      Client next(port_);
      ASSERT_TRUE(next.Send(Get("/next")));
      Received r = Receive();
      ASSERT_EQ(r.status, NO_ERROR);
      // Receiving /next first also shows that the refused request was not queued for the caller
      // ahead of it.
      EXPECT_EQ(r.absPath, "/next");
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.answer);
      EXPECT_EQ(answer->Get("connection"), "close");
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
      return;
    }
    Received r;
    if (step == 0) {
      ASSERT_TRUE(client.Send(c.raw));
      r = Receive();
    } else {
      // Byte by byte is the hard case for an engine fed by partial reads:
      // every prefix must be "not yet", never a request or a refusal.
      std::size_t headEnd = c.raw.find("\r\n\r\n") + 4;
      // Stops before the piece that would reach headEnd, so each piece sent here leaves the head
      // incomplete. The HTTP/1.0 row has a 21-byte head: with step 7 the loop sends at 0 and 7,
      // then ends because 14 + 7 is not below 21.
      for (std::size_t at = 0; at + step < headEnd; at += step) {
        ASSERT_TRUE(client.Send(c.raw.substr(at, step)));
        PumpHttpQueueForTesting(queue_, kWaitMs);  // the engine reads this piece alone
        EXPECT_FALSE(client.Readable(0)) << "an answer before the head was complete";
      }
      // Recomputes where the loop stopped. For 21 bytes and step 7, 20 / 7 * 7 = 14; the -1 keeps
      // a head that divides evenly from giving 21, which would skip its last piece.
      std::size_t sent = (headEnd - 1) / step * step;
      // The last piece takes everything left, so a body travels together with the end of its head
      // and is not split.
      ASSERT_TRUE(client.Send(c.raw.substr(sent)));
      r = Receive();
    }
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_EQ(r.verb, c.verb);
    // Host and port come from the local endpoint: the absolute-form row names port 1 and "Host:
    // ignored", yet port_ is expected.
    EXPECT_EQ(r.fullUrl, "http://127.0.0.1:" + std::to_string(port_) + c.url);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_NE(r.id, HTTP_NULL_ID);
    if (c.flags != 0) {
      std::string body;
      // ERROR_HANDLE_EOF is the normal end of a body here, not a failure. The POST with length 0
      // has no flag and skips this read.
      EXPECT_EQ(ReadBody(r.id, body), ERROR_HANDLE_EOF);
      EXPECT_EQ(body, "abc");
    }
    ASSERT_EQ(Respond(r.id, 200, "done"), NO_ERROR);
    // A HEAD answer has no body even if its headers give a length, so the reader has to know the
    // method.
    auto answer = client.Read(c.verb == HttpVerbHEAD);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
  }
};

TEST_F(RequestTable, EachRequestIsDeliveredOrAnsweredByTheEngine) {
  // A failed ASSERT inside Check returns from Check alone, so the remaining rows still run.
  for (const Case& c : Cases()) Check(c, 0);
}

TEST_F(RequestTable, WellFormedRequestsSplitAtEveryByteGiveTheSameResult) {
  for (const Case& c : Cases()) {
    // Refused rows would only repeat the whole-send test, since Check does not split them.
    if (c.answer != 0) continue;
    Check(c, 1);
  }
}

TEST_F(RequestTable, WellFormedRequestsInOddPieces) {
  for (const Case& c : Cases()) {
    if (c.answer != 0) continue;
    // Different sizes cut at different places. In the 21-byte HTTP/1.0 head, 2 and 3 both cut
    // between CR and LF at byte 18, while 7 cuts inside the version at byte 14.
    for (std::size_t step : {2u, 3u, 7u}) Check(c, step);
  }
}

TEST_F(EngineTest, RecordCarriesHeadersAddressesAndTexts) {
  Client client(port_);
  ASSERT_TRUE(client.Send("BREW /pot/?q=%41 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUser-Agent: t\r\n"
                          "Accept: a\r\nAccept: b\r\nX-One: 1\r\nX-Two:  two  \r\n\r\n"));
  // 4096 elements of 8 bytes give the 32768 passed below, and 64-bit elements give the record its
  // alignment. The record points into this storage, so it must outlive every use of request.
  std::vector<std::uint64_t> storage(4096);
  auto* request = reinterpret_cast<HTTP_REQUEST*>(storage.data());
  ULONG bytes = 0;
  ASSERT_EQ(HttpReceiveHttpRequest(queue_, HTTP_NULL_ID, 0, request, 32768, &bytes, nullptr), NO_ERROR);
  Received r;
  CopyRecord(*request, r);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(r.fullUrl, base + "/pot/?q=%41");
  EXPECT_EQ(r.host, "127.0.0.1:" + std::to_string(port_));  // the local port, not Host's
  EXPECT_EQ(r.absPath, "/pot/");
  // The parts are views into the one full URL text.
  EXPECT_EQ(request->CookedUrl.pHost, request->CookedUrl.pFullUrl + 7);
  // Pointer steps count 16-bit characters, 5 for "/pot/", but the length fields count bytes: 5 * 2
  // = 10, and 6 * 2 = 12 for "?q=%41".
  EXPECT_EQ(request->CookedUrl.pQueryString, request->CookedUrl.pAbsPath + 5);
  EXPECT_EQ(request->CookedUrl.AbsPathLength, 10u);   // "/pot/" in bytes
  EXPECT_EQ(request->CookedUrl.QueryStringLength, 12u);  // "?q=%41"
  EXPECT_EQ(r.query, "?q=%41");
  // Halving the byte length gives the index just past the text, so the terminator exists but is
  // not counted.
  EXPECT_EQ(request->CookedUrl.pFullUrl[request->CookedUrl.FullUrlLength / 2], u'\0');
  EXPECT_EQ(r.rawUrl, "/pot/?q=%41");
  EXPECT_EQ(r.unknownVerb, "BREW");
  EXPECT_EQ(r.known[HttpHeaderUserAgent], "t");
  // Repeated known headers are joined into one value in the order sent.
  EXPECT_EQ(r.known[HttpHeaderAccept], "a, b");
  EXPECT_EQ(r.known[HttpHeaderHost], "127.0.0.1:9");
  ASSERT_EQ(r.unknown.size(), 2u);
  EXPECT_EQ(r.unknown[0], std::make_pair(std::string("X-One"), std::string("1")));
  // Blanks around a value are dropped on both sides.
  EXPECT_EQ(r.unknown[1], std::make_pair(std::string("X-Two"), std::string("two")));
  EXPECT_EQ(r.minorVersion, 1);
  ASSERT_NE(request->Address.pRemoteAddress, nullptr);
  ASSERT_NE(request->Address.pLocalAddress, nullptr);
  auto* local = reinterpret_cast<sockaddr_in*>(request->Address.pLocalAddress);
  EXPECT_EQ(local->sin_family, AF_INET);
  EXPECT_EQ(ntohs(local->sin_port), port_);
  auto* remote = reinterpret_cast<sockaddr_in*>(request->Address.pRemoteAddress);
  EXPECT_EQ(remote->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(request->ConnectionId, 0u);
  EXPECT_GT(request->BytesReceived, 0u);
  // Every pointer lands inside the bytes the call says it used.
  auto inside = [&](const void* p) {
    auto* c = static_cast<const char*>(p);
    // The limit is the reported size, not the 32768 available, so a pointer into the unused tail
    // fails too.
    return c >= reinterpret_cast<char*>(request) && c < reinterpret_cast<char*>(request) + bytes;
  };
  EXPECT_TRUE(inside(request->CookedUrl.pFullUrl));
  EXPECT_TRUE(inside(request->pRawUrl));
  EXPECT_TRUE(inside(request->Headers.pUnknownHeaders));
  EXPECT_TRUE(inside(request->Headers.KnownHeaders[HttpHeaderAccept].pRawValue));
  // The header array shares the buffer with text of varying length, so its alignment needs its own
  // check.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(request->Headers.pUnknownHeaders) % alignof(HTTP_UNKNOWN_HEADER), 0u);
  EXPECT_EQ(Respond(request->RequestId, 200), NO_ERROR);
}

TEST_F(EngineTest, RequestIdsAreNeverReused) {
  Client client(port_);
  std::vector<HTTP_REQUEST_ID> ids;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client.Send(Get("/" + std::to_string(i))));
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    // All five requests share one connection, so an id derived from the connection alone would
    // repeat here.
    for (HTTP_REQUEST_ID old : ids) EXPECT_NE(old, r.id);
    ids.push_back(r.id);
    ASSERT_EQ(Respond(r.id, 200, "x"), NO_ERROR);
    ASSERT_TRUE(client.Read().has_value());
  }
  // An id already answered is not a live request any more.
  EXPECT_EQ(Respond(ids[0], 200), ERROR_CONNECTION_INVALID);
  std::string body;
  // Reading the body of an answered request must fail like this, not report ERROR_HANDLE_EOF as
  // for a live one.
  EXPECT_EQ(ReadBody(ids[1], body), ERROR_CONNECTION_INVALID);
}

}  // namespace
}  // namespace enginetest
