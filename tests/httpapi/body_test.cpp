// Request bodies, read ahead whole before their request is handed out:
// pieces, the end reported with the last bytes, chunked coding,
// 100-continue, bodies nobody read, and the connection after them.
#include <thread>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// Chunks of `piece` bytes, each size with an extension, and a trailer: the
// parts of the coding a decoder must skip.
Chunking Decorated(std::size_t piece) {
  // ChunkedBody puts the extension after every hex size and the trailer before the closing blank
  // line. With piece 1000 a full chunk opens with "3e8;ext=1". The trailer line carries its own
  // CRLF, because ChunkedBody adds only the one that ends the message.
  return {.piece = piece, .extension = ";ext=1", .trailers = "Trailer-Field: x\r\n"};
}

// What a run of body reads gave. A failing call adds its status but no size, so statuses can be
// one longer than sizes.
struct Pieces {
  std::vector<ULONG> sizes;
  std::vector<ServerStatus> statuses;
  std::string body;
};

class BodyTest : public EngineTest {
 protected:
  // Reads with a fixed buffer size until the end or an error. It does not judge the outcome: a
  // caller has to look at statuses.back() to tell a whole body from a read that failed.
  Pieces ReadAll(HTTP_REQUEST_ID id, ULONG piece = 2048) {
    Pieces p;
    std::vector<char> buffer(piece);
    // The bound turns an engine that keeps answering NO_ERROR without reaching the end into a
    // failed test instead of a hang.
    for (int n = 0; n < 10000; ++n) {
      ULONG got = 12345;
      ServerStatus s = HttpReceiveRequestEntityBody(queue_, id, 0, buffer.data(), piece, &got, nullptr);
      p.statuses.push_back(s);
      // ERROR_HANDLE_EOF is not a failure here: that call may still carry bytes, so they are
      // appended before the loop stops for it.
      if (s != NO_ERROR && s != ERROR_HANDLE_EOF) break;
      p.sizes.push_back(got);
      p.body.append(buffer.data(), got);
      if (s == ERROR_HANDLE_EOF) break;
    }
    return p;
  }
};

TEST_F(BodyTest, LengthBodyInPiecesEndsWithItsLastBytes) {
  const std::string body = Pattern(5000);
  Client client(port_);
  ASSERT_TRUE(client.Send(PostRequest("/up", body)));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  // The flag is set although the engine already holds the whole body: it tells the caller that
  // there are bytes to fetch.
  ASSERT_EQ(r.flags, HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS);
  Pieces p = ReadAll(r.id);
  EXPECT_EQ(p.body, body);
  // 5000 bytes through a 2048-byte buffer need at least three calls, for example 2048 + 2048 +
  // 904. More are allowed, as a call may return less than it was offered.
  ASSERT_GE(p.statuses.size(), 3u);
  EXPECT_EQ(p.statuses.back(), ERROR_HANDLE_EOF);
  EXPECT_GT(p.sizes.back(), 0u) << "the final bytes come together with the end";
  for (ULONG size : p.sizes) EXPECT_LE(size, 2048u);
  // After the end, the end again, and nothing more.
  char buffer[16];
  // Starts off zero so that the check below proves the call wrote the count.
  ULONG got = 99;
  EXPECT_EQ(HttpReceiveRequestEntityBody(queue_, r.id, 0, buffer, sizeof buffer, &got, nullptr),
            ERROR_HANDLE_EOF);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(Respond(r.id, 200, "ok"), NO_ERROR);
  EXPECT_EQ(client.Read()->body, "ok");
}

TEST_F(BodyTest, ChunkedBodyIsDecodedAcrossChunksExtensionsAndTrailers) {
  const std::string body = Pattern(7000);
  Client client(port_);
  // Seven chunks of 1000 bytes against reads of 2048: a full read takes two chunks and 48 bytes of
  // a third, so size lines and extensions fall inside a piece and must not show in it.
  ASSERT_TRUE(client.Send(ChunkedRequest("/c", body, Decorated(1000))));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.flags, HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS);
  Pieces p = ReadAll(r.id);
  EXPECT_EQ(p.body, body);
  EXPECT_EQ(p.statuses.back(), ERROR_HANDLE_EOF);
  ASSERT_EQ(Respond(r.id, 200, "ok"), NO_ERROR);
  EXPECT_EQ(client.Read()->body, "ok");
  // The trailers were consumed: the connection is ready for the next request.
  ASSERT_TRUE(client.Send(Get("/after")));
  // A trailer byte left in the input would be parsed as the start of this request line.
  Received next = Receive();
  EXPECT_EQ(next.absPath, "/after");
  EXPECT_EQ(Respond(next.id, 200), NO_ERROR);
}

TEST_F(BodyTest, BufferFilledByTheLastBytesReportsTheEndAtOnce) {
  struct Case {
    const char* name = "";
    std::string request = "";
  };
  const Case cases[] = {
      {.name = "length", .request = PostRequest("/l", "abcd")},
      {.name = "chunked", .request = ChunkedRequest("/c", "abcd", {.piece = 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    Received r = Receive();
    // Exactly as long as the body. A full buffer alone does not show that the body is over, so the
    // engine must report the end in this call and not leave it to an empty second one. In the
    // chunked case the four bytes come as "ab" and "cd", with the zero chunk behind them.
    char buffer[4];
    ULONG got = 0;
    EXPECT_EQ(HttpReceiveRequestEntityBody(queue_, r.id, 0, buffer, sizeof buffer, &got, nullptr),
              ERROR_HANDLE_EOF);
    EXPECT_EQ(std::string(buffer, got), "abcd");
    EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
  }
}

TEST_F(BodyTest, BodyThatArrivesLaterIsReadAheadBeforeTheRequestIsHandedOut) {
  const std::string body = Pattern(30000);
  Client client(port_);
  ASSERT_TRUE(client.Send(PostHead("/slow", body.size())));
  // Ten parts of 3000 bytes with a pause after each, sent from another thread so that they arrive
  // while Receive is already waiting.
  std::thread sender([&] {
    for (std::size_t at = 0; at < body.size(); at += 3000) {
      client.Send(body.substr(at, 3000));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The request comes only once its whole body is here.
  Received r = Receive();
  // Joined before the first fatal assertion: an ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  sender.join();
  ASSERT_EQ(r.status, NO_ERROR);
  Pieces p = ReadAll(r.id, 4096);
  EXPECT_EQ(p.body, body);
  EXPECT_EQ(p.statuses.back(), ERROR_HANDLE_EOF);
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

TEST_F(BodyTest, RequestWithoutBodyEndsAtOnce) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/")));
  Received r = Receive();
  ASSERT_EQ(r.flags, 0u);
  char buffer[64];
  // Not zero, so that the zero expected below must come from the call.
  ULONG got = 7;
  EXPECT_EQ(HttpReceiveRequestEntityBody(queue_, r.id, 0, buffer, sizeof buffer, &got, nullptr),
            ERROR_HANDLE_EOF);
  EXPECT_EQ(got, 0u);
  // Bad arguments win over the state of the body: this request is already at its end, yet nonzero
  // flags and, below, an empty buffer give ERROR_INVALID_PARAMETER and not ERROR_HANDLE_EOF.
  EXPECT_EQ(HttpReceiveRequestEntityBody(queue_, r.id, 1, buffer, sizeof buffer, &got, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(HttpReceiveRequestEntityBody(queue_, r.id, 0, buffer, 0, &got, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

TEST_F(BodyTest, ContinueIsSentWhenTheEngineStartsReadingTheBody) {
  Client client(port_);
  ASSERT_TRUE(client.Send(PostHead("/e", 5, "Expect: 100-continue\r\n")));
  // No caller has asked for anything yet: the engine answers the head itself.
  std::optional<Response> interim;
  // The test thread has to run the engine itself, since no Receive is pending. The bound makes a
  // missing 100 fail the test rather than block it in Read.
  for (int i = 0; i < 100 && !client.Readable(0); ++i) PumpHttpQueueForTesting(queue_, 10);
  interim = client.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  Pieces p = ReadAll(r.id);
  EXPECT_EQ(p.body, "hello");
  ASSERT_EQ(Respond(r.id, 200, "done"), NO_ERROR);
  auto final = client.Read();
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->status, 200);
  // HTTP/1.1 connections persist by default, so no Connection header means that this one stays
  // open.
  EXPECT_FALSE(final->Has("connection"));
}

TEST_F(BodyTest, BodyAlreadyOnItsWayUnderExpectGetsNoContinue) {
  Client client(port_);
  // Head and body go out in one send, so the body is there when the engine comes to decide about
  // the 100.
  ASSERT_TRUE(client.Send(PostHead("/e", 5, "Expect: 100-continue\r\n") + "hello"));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(ReadAll(r.id).body, "hello");
  ASSERT_EQ(Respond(r.id, 200, "done"), NO_ERROR);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << "the first answer is the final one, not a 100";
  EXPECT_FALSE(answer->Has("connection"));
}

TEST_F(BodyTest, UnreadBodiesAreDroppedSoPipelinedRequestsParse) {
  Client client(port_);
  // One burst: 3000 bytes by length, then 2500 bytes in chunks of 700, 700, 700 and 400, then a
  // GET. Any body byte left over would be taken for the next request line.
  ASSERT_TRUE(client.Send(PostRequest("/skip", Pattern(3000)) +
                          ChunkedRequest("/chunks", Pattern(2500), Decorated(700)) + Get("/third")));
  // Answers to pipelined requests may wait for the ones behind them: all
  // three are answered before the client reads.
  for (const char* path : {"/skip", "/chunks", "/third"}) {
    // No body is read in this loop, so answering alone must be enough to get past it.
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_EQ(r.absPath, path);
    ASSERT_EQ(Respond(r.id, 200, path), NO_ERROR);
  }
  // No Receive follows the last answer, so the engine is run once more to let held answers leave
  // before the client blocks in Read.
  PumpHttpQueueForTesting(queue_, 0);
  for (const char* path : {"/skip", "/chunks", "/third"}) {
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, path);
  }
}

TEST_F(BodyTest, HalfReadBodyIsDiscardedToo) {
  Client client(port_);
  ASSERT_TRUE(client.Send(PostRequest("/half", Pattern(6000)) + Get("/next")));
  Received r = Receive();
  char buffer[2048];
  ULONG got = 0;
  // At most 2048 of the 6000 bytes are taken, so the status is NO_ERROR and at least 3952 bytes
  // are left for the engine to drop.
  ASSERT_EQ(HttpReceiveRequestEntityBody(queue_, r.id, 0, buffer, sizeof buffer, &got, nullptr), NO_ERROR);
  EXPECT_EQ(std::string(buffer, got), Pattern(6000).substr(0, got));
  ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  Received next = Receive();
  EXPECT_EQ(next.absPath, "/next");
  EXPECT_EQ(Respond(next.id, 200), NO_ERROR);
}

TEST_F(BodyTest, AnUnreadLargeBodyIsDroppedAndTheConnectionGoesOn) {
  Client client(port_);
  const std::string body = Pattern(3000000);
  // Sent from its own thread: three million bytes may not fit in the socket buffers, and then Send
  // blocks until the engine, run by Receive on this thread, takes them in.
  std::thread sender([&] { client.Send(PostRequest("/big", body) + Get("/after")); });
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  ASSERT_EQ(Respond(r.id, 200, "no"), NO_ERROR);
  Received next = Receive();
  ASSERT_EQ(next.status, NO_ERROR);
  EXPECT_EQ(next.absPath, "/after");
  ASSERT_EQ(Respond(next.id, 200, "yes"), NO_ERROR);
  sender.join();
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "no");
  EXPECT_FALSE(answer->Has("connection")) << "the whole body was read: the connection can go on";
  auto second = client.Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "yes");
}

TEST_F(BodyTest, BadChunkedSyntaxMidBodyIsRefusedBeforeTheCallerSeesIt) {
  Client client(port_);
  // A good first chunk, then a size line that is no hex number.
  ASSERT_TRUE(client.Send(ChunkedHead("/c") + "4\r\nabcd\r\nZZ\r\n"));
  // A second client gives Receive something to return, since the broken request is not handed out.
  Client next(port_);
  ASSERT_TRUE(next.Send(Get("/next")));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.absPath, "/next") << "the refused request never shows";
  ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  auto refusal = client.Read();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 400);
  // Once the chunk syntax is broken nobody can tell where the next request would start, so the
  // connection cannot be kept.
  EXPECT_EQ(refusal->Get("connection"), "close");
  EXPECT_TRUE(ClosedAfterwards(client));
}

TEST_F(BodyTest, ClientLeavingMidBodyIsNobodysRequest) {
  Client client(port_);
  ASSERT_TRUE(client.Send(PostHead("/gone", 100000) + Pattern(5000)));
  // The engine must have taken the connection before the client leaves. Otherwise the wait for
  // zero connections could succeed before it was ever counted.
  ASSERT_TRUE(PumpUntilConnections(1));
  client.Close();
  EXPECT_TRUE(PumpUntilConnections(0));
  Client next(port_);
  ASSERT_TRUE(next.Send(Get("/next")));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.absPath, "/next") << "the upload left unfinished never shows";
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

TEST_F(BodyTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port_);
  std::string burst;
  // Gives /g0, /p1, /g2, /p3, /g4, /p5, so requests with and without a body alternate on one
  // connection.
  for (int i = 0; i < 6; ++i) burst += i % 2 ? PostRequest("/p" + std::to_string(i), "b" + std::to_string(i))
                                             : Get("/g" + std::to_string(i));
  ASSERT_TRUE(client.Send(burst));
  for (int i = 0; i < 6; ++i) {
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_EQ(r.absPath, (i % 2 ? "/p" : "/g") + std::to_string(i));
    std::string body;
    if (i % 2) {
      ASSERT_EQ(ReadBody(r.id, body), ERROR_HANDLE_EOF);
    }
    // The path and the body are echoed together, as in "/p3b3", so a body matched to the wrong
    // request shows in the answer.
    ASSERT_EQ(Respond(r.id, 200, r.absPath + body), NO_ERROR);
  }
  for (int i = 0; i < 6; ++i) {
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    std::string path = (i % 2 ? "/p" : "/g") + std::to_string(i);
    EXPECT_EQ(answer->body, path + (i % 2 ? "b" + std::to_string(i) : ""));
  }
}

TEST_F(BodyTest, KeepAliveAndHttp10) {
  struct Case {
    std::string request = "";
    bool closes = false;
    const char* connection = "";  // expected Connection header ("" none)
  };
  // HTTP/1.1 stays open unless told otherwise and then says nothing about it. HTTP/1.0 closes
  // unless asked to stay, and the answer must then confirm it with "keep-alive".
  const Case cases[] = {
      {.request = Get("/k")},
      {.request = Get("/k", "Connection: close\r\n"), .closes = true, .connection = "close"},
      {.request = "GET /k HTTP/1.0\r\n\r\n", .closes = true, .connection = "close"},
      {.request = "GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", .connection = "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    // A connection that stays open serves three rounds, which shows it is really reused. One that
    // closes can serve only the first.
    for (int round = 0; round < (c.closes ? 1 : 3); ++round) {
      ASSERT_TRUE(client.Send(c.request));
      Received r = Receive();
      ASSERT_EQ(r.status, NO_ERROR);
      ASSERT_EQ(Respond(r.id, 200, "hi"), NO_ERROR);
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "hi");
      EXPECT_EQ(answer->Get("connection"), c.connection);
    }
    if (c.closes) {
      EXPECT_TRUE(ClosedAfterwards(client));
    }
  }
}

}  // namespace
}  // namespace enginetest
