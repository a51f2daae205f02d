// Clients that stop sending but keep reading (shutdown of their write side,
// as `nc` and many scripts do at the end of their input). What they sent
// before is still theirs to have answered.
#include <thread>

#include "engine_fixture.h"

namespace enginetest {
namespace {

class HalfCloseTest : public EngineTest {
 protected:
  // Runs the engine until it has read the client's end; the connection stays.
  void PumpUntilEndSeen(Client& client) {
    client.ShutdownWrite();
    // Nothing in the API tells when the engine has read the end, but its
    // event is due at once; a few turns of the loop take it in.
    for (int i = 0; i < 5; ++i) PumpHttpQueueForTesting(queue_, 10);
  }
};

TEST_F(HalfCloseTest, PipelinedRequestsBeforeTheEndAreAllAnswered) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/one") + Get("/two") + Get("/three")));
  PumpUntilEndSeen(client);
  const char* paths[] = {"/one", "/two", "/three"};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    EXPECT_EQ(r.absPath, paths[i]);
    ASSERT_EQ(Respond(r.id, 200, paths[i]), NO_ERROR);
    // An answer to a pipelined request may be held back until the engine
    // next looks at its sockets.
    PumpHttpQueueForTesting(queue_, 0);
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << "answer " << i;
    EXPECT_EQ(answer->body, paths[i]);
    // Only the last answer may say the connection ends; a "close" earlier
    // would leave the requests after it unanswered.
    ASSERT_EQ(answer->Get("connection"), i + 1 == std::size(paths) ? "close" : "");
  }
  EXPECT_TRUE(PumpUntilConnections(0));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HalfCloseTest, UnreadBodyThenEndStillAnswersTheNextRequest) {
  Client client(port_);
  ASSERT_TRUE(client.Send(PostRequest("/skip", "hello") + Get("/after")));
  PumpUntilEndSeen(client);
  Received skip = Receive();
  ASSERT_EQ(skip.status, NO_ERROR);
  ASSERT_EQ(Respond(skip.id, 200, "skipped"), NO_ERROR);
  // The first answer may wait for the second, which is already here.
  Received after = Receive();
  ASSERT_EQ(after.status, NO_ERROR);
  EXPECT_EQ(after.absPath, "/after");
  ASSERT_EQ(Respond(after.id, 200, "after"), NO_ERROR);
  auto first = client.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "skipped");
  ASSERT_NE(first->Get("connection"), "close") << "the request after the body would go unanswered";
  auto second = client.Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "after");
  EXPECT_TRUE(PumpUntilConnections(0));
  EXPECT_TRUE(client.WaitClosed());
}

// The end came while the body was still owed: no next request can follow,
// but the answer already given must reach the client whole.
TEST_F(HalfCloseTest, EndWhileALargeAnswerWaitsKeepsTheQueuedAnswer) {
  Client client(port_);
  ASSERT_TRUE(client.Send(PostRequest("/short", "0123456789")));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  // More than the socket buffers hold, so most of it waits in the engine.
  const std::string body(32u << 20, 'q');
  ASSERT_EQ(Respond(r.id, 200, body), NO_ERROR);
  PumpUntilEndSeen(client);
  std::optional<Response> answer;
  std::thread reading([&] { answer = client.Read(); });
  EXPECT_TRUE(PumpUntilConnections(0));
  reading.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body.size(), body.size());
}

}  // namespace
}  // namespace enginetest
