// Pipelined requests: however the engine batches the answers on their way
// out, each comes back whole and in order, also when the queue closes
// right after the caller answered.
#include "engine_fixture.h"

namespace enginetest {
namespace {

class PipelineTest : public EngineTest {
 protected:
  // The body each answer carries: its path, padded to `size` bytes.
  static std::string BodyFor(const std::string& path, std::size_t size) {
    std::string body = path;
    while (body.size() < size) body += static_cast<char>('a' + body.size() % 26);
    return body;
  }

};

TEST_F(PipelineTest, AnswersComeBackWholeAndInOrder) {
  struct Case {
    const char* name = "";
    int requests = 0;
    std::size_t bodyBytes = 10;
    int fileAnswerAt = -1;  // this request is answered from a file; -1: none
  };
  const Case cases[] = {
      {.name = "two", .requests = 2},
      {.name = "many small", .requests = 60},
      {.name = "more than one batch holds", .requests = 40, .bodyBytes = 3000},
      {.name = "a file answer among them", .requests = 8, .bodyBytes = 100, .fileAnswerAt = 3},
      {.name = "a file answer last", .requests = 5, .bodyBytes = 100, .fileAnswerAt = 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    std::string batch;
    for (int i = 0; i < c.requests; ++i) batch += Get("/r" + std::to_string(i));
    ASSERT_TRUE(client.Send(batch));
    for (int i = 0; i < c.requests; ++i) {
      Received r = Receive();
      ASSERT_EQ(r.status, NO_ERROR) << "request " << i;
      const std::string path = "/r" + std::to_string(i);
      ASSERT_EQ(r.absPath, path);
      const std::string body = BodyFor(path, c.bodyBytes);
      ASSERT_EQ(i == c.fileAnswerAt ? RespondFromFile(r.id, body) : Respond(r.id, 200, body), NO_ERROR);
    }
    // The last answer found no request behind it, so nothing is held back
    // any more: the client reads everything without the engine running.
    for (int i = 0; i < c.requests; ++i) {
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value()) << "answer " << i;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, BodyFor("/r" + std::to_string(i), c.bodyBytes)) << "answer " << i;
    }
    EXPECT_FALSE(client.Readable(50)) << "nothing beyond the answers";
  }
}

TEST_F(PipelineTest, HeldBackAnswersLeaveWhenTheEngineWaits) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/first") + Get("/second")));
  Received first = Receive();
  ASSERT_EQ(first.status, NO_ERROR);
  ASSERT_EQ(Respond(first.id, 200, "one"), NO_ERROR);
  // The caller now works on the second request; whenever the engine next
  // looks at its sockets, the first answer goes.
  PumpHttpQueueForTesting(queue_, 0);
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "one");
  Received second = Receive();
  ASSERT_EQ(second.status, NO_ERROR);
  EXPECT_EQ(second.absPath, "/second");
  ASSERT_EQ(Respond(second.id, 200, "two"), NO_ERROR);
  answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "two");
}

TEST_F(PipelineTest, HeldBackAnswersLeaveWhenTheQueueCloses) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/first") + Get("/second")));
  Received first = Receive();
  ASSERT_EQ(first.status, NO_ERROR);
  ASSERT_EQ(Respond(first.id, 200, "given"), NO_ERROR);
  // Serving ends before the second request is answered.
  ASSERT_TRUE(CloseQueue());
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value()) << "an answer the caller gave must not be lost";
  EXPECT_EQ(answer->body, "given");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(PipelineTest, HeldBackAnswerThenTheClientLeavesMidRequest) {
  Client client(port_);
  // The second request never completes: its head is cut off.
  ASSERT_TRUE(client.Send(Get("/first") + "GET /second HTTP/1.1\r\nHo"));
  Received first = Receive();
  ASSERT_EQ(first.status, NO_ERROR);
  ASSERT_EQ(Respond(first.id, 200, "kept"), NO_ERROR);
  client.ShutdownWrite();
  EXPECT_TRUE(PumpUntilConnections(0));
  auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "kept");
}

}  // namespace
}  // namespace enginetest
