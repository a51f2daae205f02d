// Timeouts, shortened through the test hook. Each test waits for the
// engine's reaction with a generous bound and checks what happened, never
// how long it took.
#include <atomic>
#include <thread>

#include "engine_fixture.h"

namespace enginetest {
namespace {

class TimeoutTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Short, but long enough that a test never trips one it does not mean to.
    SetTimeouts({.headerWaitMs = 1000, .idleMs = 1000, .entityBodyMs = 1000, .sendWindowMs = 1000, .lingerMs = 1000});
  }
};

TEST_F(TimeoutTest, HeadThatNeverCompletesIsDropped) {
  Client client(port_);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(PumpUntilConnections(1));
  EXPECT_TRUE(PumpUntilConnections(0));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(TimeoutTest, ConnectionThatSendsNothingIsDropped) {
  Client client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(PumpUntilConnections(1));
  EXPECT_TRUE(PumpUntilConnections(0));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(TimeoutTest, IdleKeepAliveConnectionIsDropped) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/once")));
  Received r = Receive();
  ASSERT_EQ(Respond(r.id, 200, "x"), NO_ERROR);
  ASSERT_TRUE(client.Read().has_value());
  EXPECT_TRUE(PumpUntilConnections(0));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(TimeoutTest, SilentBodyDropsTheConnectionUnseen) {
  Client client(port_);
  ASSERT_TRUE(client.Send(PostHead("/", 100) + "0123456789"));
  ASSERT_TRUE(PumpUntilConnections(1));
  EXPECT_TRUE(PumpUntilConnections(0));
  EXPECT_TRUE(client.WaitClosed());
  // The caller never saw it: the next request is the first it gets.
  Client next(port_);
  ASSERT_TRUE(next.Send(Get("/next")));
  Received r = Receive();
  EXPECT_EQ(r.absPath, "/next");
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

TEST_F(TimeoutTest, BodyDrippingBelowTheRateFloorDropsTheConnection) {
  // Never silent long enough for the body timeout, yet far below 150 bytes
  // a second: without a floor it would hold its memory and descriptor for ever.
  SetTimeouts({.headerWaitMs = 1000, .idleMs = 1000, .entityBodyMs = 60000, .sendWindowMs = 1000, .lingerMs = 1000});
  Client client(port_);
  ASSERT_TRUE(client.Send(PostHead("/drip", 100000)));
  ASSERT_TRUE(PumpUntilConnections(1));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // At most 20 bytes a second, for longer than any test may run.
    for (int i = 0; i < 6000 && !stop; ++i) {
      if (!client.Send("x")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(PumpUntilConnections(0));
  stop = true;
  drip.join();
}

TEST_F(TimeoutTest, SlowBodyAboveTheFloorOutlastsTheBodyTimeout) {
  // The body timeout counts silence, not the whole upload.
  SetTimeouts({.headerWaitMs = 1000, .idleMs = 1000, .entityBodyMs = 300, .sendWindowMs = 200,
               .lingerMs = 1000, .minBytesPerSecond = 100});
  const std::string body = Pattern(1500);
  Client client(port_);
  ASSERT_TRUE(client.Send(PostHead("/steady", body.size())));
  std::thread sender([&] {
    // 100 bytes every 50 ms: 2,000 bytes a second, for 750 ms in all.
    for (std::size_t at = 0; at < body.size(); at += 100) {
      if (!client.Send(body.substr(at, 100))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Received r = Receive();
  sender.join();
  ASSERT_EQ(r.status, NO_ERROR);
  std::string got;
  EXPECT_EQ(ReadBody(r.id, got), ERROR_HANDLE_EOF);
  EXPECT_EQ(got, body);
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

TEST_F(TimeoutTest, StalledReaderIsDisconnected) {
  Client stalled(port_);
  ASSERT_TRUE(stalled.Send(Get("/huge")));
  Received r = Receive();
  const std::size_t total = 32u << 20;
  const std::string piece(1u << 20, 's');
  ASSERT_EQ(Respond(r.id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, std::to_string(total).c_str()), NO_ERROR);
  for (std::size_t sent = 0; sent < total; sent += piece.size())
    ASSERT_EQ(SendBody(r.id, piece, sent + piece.size() < total ? HTTP_SEND_RESPONSE_FLAG_MORE_DATA : 0), NO_ERROR);
  // Nothing moves for a whole send window: the engine gives up on it.
  EXPECT_TRUE(PumpUntilConnections(0));
  // What the client can still read is what had left before: not all of it.
  std::size_t received = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(stalled.fd(), buffer, sizeof buffer, 0)) > 0) received += static_cast<std::size_t>(n);
  EXPECT_LT(received, total);
}

// The rate rule counts what the client has taken, not what went into the
// kernel: a send buffer of megabytes can take a large answer at once and then
// signal no room for many windows while a steady reader empties it.
TEST_F(TimeoutTest, SlowButSteadyReaderGetsTheWholeAnswer) {
  SetTimeouts({.headerWaitMs = 1000, .idleMs = 1000, .entityBodyMs = 1000,
               .sendWindowMs = 400, .lingerMs = 1000,
               .minBytesPerSecond = 128 * 1024});
  Client reader(port_);
  ASSERT_TRUE(reader.Send(Get("/steady")));
  Received r = Receive();
  const std::string body(6u << 20, 'r');
  ASSERT_EQ(Respond(r.id, 200, body), NO_ERROR);
  // The kernel buffers fill first; then the client reads about four times
  // the floor: 16 KiB every 25 ms.
  std::atomic<bool> finished{false};
  std::string got;
  std::thread reading([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[16 * 1024];
    const std::size_t expected = body.size() + 200;  // the head is under 200 bytes
    while (got.size() < expected) {
      ssize_t n = recv(reader.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos &&
          got.size() - got.find("\r\n\r\n") - 4 >= body.size())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    finished = true;
  });
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!finished && std::chrono::steady_clock::now() < give_up) PumpHttpQueueForTesting(queue_, 10);
  reading.join();
  const std::size_t headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(got.size() - headEnd - 4, body.size()) << "the answer was cut off";
}

TEST_F(TimeoutTest, LongDownloadOutlastsTheIdleTimeout) {
  // Heads must come quickly, senders must keep up over a long window.
  SetTimeouts({.headerWaitMs = 1000, .idleMs = 1000, .entityBodyMs = 10000, .sendWindowMs = 10000, .lingerMs = 1000});
  Client reader(port_);
  ASSERT_TRUE(reader.Send(Get("/download")));
  Received r = Receive();
  const std::string body(32u << 20, 'd');
  ASSERT_EQ(Respond(r.id, 200, body), NO_ERROR);
  // A connection opened later than the download's end is dropped for
  // idleness; by then the download's own idle time has passed as well.
  Client idle(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(PumpUntilConnections(2));
  ASSERT_TRUE(PumpUntilConnections(1));
  std::optional<Response> answer;
  std::thread reading([&] {
    answer = reader.Read();
    Client done(port_);
    done.Send(Get("/done"));
    done.Read();
  });
  Received done = Receive();
  EXPECT_EQ(done.absPath, "/done");
  EXPECT_EQ(Respond(done.id, 200), NO_ERROR);
  reading.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body.size(), body.size());
}

TEST_F(TimeoutTest, RequestWaitingForTheCallerIsNotTimedOut) {
  // The head wait ends with the head: a request the caller holds stays
  // valid however long the caller takes.
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/held")));
  Received r = Receive();
  Client other(port_);
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(PumpUntilConnections(2));
  EXPECT_TRUE(PumpUntilConnections(1)) << "only the idle second client is dropped";
  EXPECT_TRUE(other.WaitClosed());
  ASSERT_EQ(Respond(r.id, 200, "late"), NO_ERROR);
  EXPECT_EQ(client.Read()->body, "late");
}

}  // namespace
}  // namespace enginetest
