// Clients that misbehave: never read, reset mid-way. None of them may hold
// up, crash or confuse the engine for the others.
#include <sys/resource.h>

#include <thread>

#include "engine_fixture.h"

namespace enginetest {
namespace {

class RobustnessTest : public EngineTest {
 protected:
  // Answers `id` with `bytes` from memory in pieces of 64 KiB; the statuses.
  std::vector<ServerStatus> StreamBody(HTTP_REQUEST_ID id, std::size_t bytes) {
    std::vector<ServerStatus> statuses;
    const std::string piece(64 * 1024, 'z');
    statuses.push_back(Respond(id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, std::to_string(bytes).c_str()));
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) {
      bool last = sent + piece.size() >= bytes;
      statuses.push_back(SendBody(id, piece, last ? 0 : HTTP_SEND_RESPONSE_FLAG_MORE_DATA));
      if (statuses.back() != NO_ERROR) break;
    }
    return statuses;
  }

  void ExpectServed(const std::string& path) {
    Client client(port_);
    ASSERT_TRUE(client.Send(Get(path)));
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_EQ(r.absPath, path);
    ASSERT_EQ(Respond(r.id, 200, "served"), NO_ERROR);
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "served");
  }
};

TEST_F(RobustnessTest, ReaderThatNeverReadsDoesNotHoldUpOthers) {
  Client stalled(port_);
  ASSERT_TRUE(stalled.Send(Get("/huge")));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  // 32 MiB the client never reads: every send still returns at once.
  for (ServerStatus s : StreamBody(r.id, 32u << 20)) EXPECT_EQ(s, NO_ERROR);
  ExpectServed("/other");
  ExpectServed("/and-another");
  stalled.Reset();
  EXPECT_TRUE(PumpUntilConnections(0));
}

TEST_F(RobustnessTest, ResetDuringTheHeadIsForgotten) {
  for (const char* partial : {"GE", "GET / HTTP/1.1\r\nHost: 127.0", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
    Client client(port_);
    ASSERT_TRUE(client.Send(partial));
    PumpHttpQueueForTesting(queue_, kWaitMs);
    client.Reset();
    EXPECT_TRUE(PumpUntilConnections(0));
  }
  ExpectServed("/after");
}

TEST_F(RobustnessTest, ResetDuringTheBodyDropsTheRequestUnseen) {
  Client client(port_);
  ASSERT_TRUE(client.Send(PostHead("/p", 50000) + std::string(1000, 'b')));
  ASSERT_TRUE(PumpUntilConnections(1));
  client.Reset();
  EXPECT_TRUE(PumpUntilConnections(0));
  ExpectServed("/after");
}

TEST_F(RobustnessTest, ResetDuringTheResponseEndsItQuietly) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/big")));
  Received r = Receive();
  ASSERT_EQ(Respond(r.id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, "100000000"), NO_ERROR);
  client.Reset();
  // The engine learns of the reset on a send or while it waits; from then on
  // every send says the connection is gone, and nothing else happens.
  const std::string piece(256 * 1024, 'r');
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    ServerStatus s = SendBody(r.id, piece, HTTP_SEND_RESPONSE_FLAG_MORE_DATA);
    ASSERT_TRUE(s == NO_ERROR || s == ERROR_CONNECTION_INVALID) << s;
    gone = s == ERROR_CONNECTION_INVALID;
    if (!gone) PumpHttpQueueForTesting(queue_, 0);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(SendBody(r.id, piece), ERROR_CONNECTION_INVALID);
  ExpectServed("/after");
}

TEST_F(RobustnessTest, OutOfDescriptorsWaitsForOneInsteadOfDroppingClients) {
  Client first(port_);
  ASSERT_TRUE(first.Send(Get("/first")));
  Received r = Receive();
  ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  ASSERT_TRUE(first.Read().has_value());
  Client second(port_);  // waits in the backlog: the engine can't accept it
  ASSERT_TRUE(second.Send(Get("/second")));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor number is taken
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  PumpHttpQueueForTesting(queue_, 200);  // accept fails: EMFILE
  EXPECT_EQ(HttpConnectionCountForTesting(queue_), 1u);
  // The first client leaving frees a descriptor, and the second gets it:
  // still under the tight limit, the second request comes through.
  first.Close();
  Received next = Receive();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(next.status, NO_ERROR);
  EXPECT_EQ(next.absPath, "/second");
  ASSERT_EQ(Respond(next.id, 200, "late"), NO_ERROR);
  EXPECT_EQ(second.Read()->body, "late");
}

TEST_F(RobustnessTest, ManyClientsAtOnceAreAllServed) {
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Send(Get("/c" + std::to_string(i))));
  }
  std::set<std::string> seen;
  for (int i = 0; i < kClients; ++i) {
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    seen.insert(r.absPath);
    ASSERT_EQ(Respond(r.id, 200, r.absPath), NO_ERROR);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    auto answer = clients[i]->Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "/c" + std::to_string(i));
  }
}

}  // namespace
}  // namespace enginetest
