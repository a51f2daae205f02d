// How a connection ends must not cost the client an answer it was given:
// neither the close after a last request nor a connection dropped for what
// follows an answer that is still held back.
#include <atomic>
#include <thread>

#include "engine_fixture.h"

namespace enginetest {
namespace {

class ClosingTest : public EngineTest {
 protected:
  // Runs the engine until the connection is gone, while `reader` runs.
  void PumpWhile(std::thread& reader) {
    EXPECT_TRUE(PumpUntilConnections(0));
    reader.join();
  }
};

TEST_F(ClosingTest, StrayBytesAfterALastRequestDoNotResetTheAnswer) {
  Client client(port_);
  client.SetReceiveBuffer(64 * 1024);  // the answer has to wait in the server's socket
  ASSERT_TRUE(client.Send(PostRequest("/last", "hello", "Connection: close\r\n")));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  std::string body;
  ASSERT_EQ(ReadBody(r.id, body), ERROR_HANDLE_EOF);
  const std::string answer(8 << 20, 'a');
  ASSERT_EQ(Respond(r.id, 200, answer), NO_ERROR);
  // Some clients end a body with an extra CRLF; this one sends it while
  // most of the answer is still on its way.
  ASSERT_TRUE(client.Send("\r\n"));
  std::optional<Response> got;
  std::thread reader([&] {
    got = client.Read();
    client.Close();  // the end the server lingers for
  });
  PumpWhile(reader);
  ASSERT_TRUE(got.has_value()) << "the answer was cut off";
  EXPECT_EQ(got->body.size(), answer.size());
  EXPECT_EQ(got->Get("connection"), "close");
}

struct LastRequestCase {
  const char* name;
  std::string request;
  ULONG flags = 0;        // the answer's
  bool lingers;           // the connection waits for the client's end
};

// A client that asked to close and sent no body says it sends nothing more:
// the close needs no linger. After a body some clients send a CRLF, and a
// close the server decides may meet anything still coming: those linger.
TEST_F(ClosingTest, OnlyAClientsLastRequestWithoutABodyClosesWithoutLingering) {
  HttpTestTimeouts t{.headerWaitMs = 60000, .idleMs = 60000, .entityBodyMs = 60000, .sendWindowMs = 60000,
                     .lingerMs = 60000};
  SetTimeouts(t);
  const LastRequestCase cases[] = {
      {.name = "GET with Connection: close", .request = Get("/a", "Connection: close\r\n"), .lingers = false},
      {.name = "HTTP/1.0 GET", .request = "GET /a HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", .lingers = false},
      {.name = "POST with Connection: close", .request = PostRequest("/a", "hello", "Connection: close\r\n"),
       .lingers = true},
      {.name = "the server closes on a GET", .request = Get("/a"), .flags = HTTP_SEND_RESPONSE_FLAG_DISCONNECT,
       .lingers = true},
  };
  for (const LastRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request));
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    std::string body;
    if (r.flags & HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS) {
      ASSERT_EQ(ReadBody(r.id, body), ERROR_HANDLE_EOF);
    }
    ASSERT_EQ(Respond(r.id, 200, "last", c.flags), NO_ERROR);
    const std::optional<Response> got = client.Read();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, "last");
    if (c.lingers) {
      // The server has shut its side and waits for the client's end (the
      // linger is a minute here): the connection is still there.
      EXPECT_TRUE(client.WaitClosed()) << "the server's end of sending";
      PumpHttpQueueForTesting(queue_, 50);
      EXPECT_EQ(HttpConnectionCountForTesting(queue_), 1u) << "closed without lingering";
      client.Close();
    } else {
      EXPECT_TRUE(PumpUntilConnections(0)) << "waited for the client's end";
      EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_TRUE(PumpUntilConnections(0));
  }
}

struct DropCase {
  const char* name = "";
  std::string after = "";   // what follows the first, answered request
  bool endSending = false;  // the client then shuts its write side
  int refusal = 0;          // the engine's own answer to what follows, if any
};

TEST_F(ClosingTest, AHeldBackAnswerOutlivesTheRequestBehindIt) {
  const DropCase cases[] = {
      {.name = "bad chunked syntax", .after = ChunkedHead("/b") + "ZZZ\r\n", .refusal = 400},
      {.name = "the client stops in the middle of the body",
       .after = PostHead("/b", 100) + "only part",
       .endSending = true},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // One segment: the second head is parsed while the first answer is held back.
    ASSERT_TRUE(client.Send(Get("/a") + c.after));
    if (c.endSending) client.ShutdownWrite();
    Received a = Receive();
    ASSERT_EQ(a.status, NO_ERROR);
    ASSERT_EQ(a.absPath, "/a");
    ASSERT_EQ(Respond(a.id, 200, "first"), NO_ERROR);
    // The second request never reaches the caller: the engine refuses it or
    // drops the connection while reading its body.
    std::optional<Response> answer, refusal;
    std::thread reading([&] {
      answer = client.Read();
      if (c.refusal != 0) refusal = client.Read();
    });
    PumpWhile(reading);
    ASSERT_TRUE(answer.has_value()) << "the first answer was lost with the second request";
    EXPECT_EQ(answer->body, "first");
    if (c.refusal != 0) {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->status, c.refusal);
    }
    EXPECT_TRUE(client.WaitClosed());
  }
}

}  // namespace
}  // namespace enginetest
