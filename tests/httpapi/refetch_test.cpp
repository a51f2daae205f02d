// A head that does not fit the caller's buffer: 234 with the id and the size,
// the same request again by id, and 1229 when its connection is gone meanwhile.
#include "engine_fixture.h"

namespace enginetest {
namespace {

std::string ManyHeaders() {
  std::string request = "GET /big?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 40; ++i) request += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  return request + "\r\n";
}

class RefetchTest : public EngineTest {
 protected:
  // A first receive into 2520 bytes, as the request loop does it.
  Received FirstTry() {
    Received r = Receive(2520);
    EXPECT_EQ(r.status, ERROR_MORE_DATA);
    EXPECT_NE(r.id, HTTP_NULL_ID);
    EXPECT_GT(r.bytes, 2520u);
    return r;
  }
};

TEST_F(RefetchTest, RefetchWithTheReportedSizeReturnsTheSameRequest) {
  Client client(port_);
  ASSERT_TRUE(client.Send(ManyHeaders()));
  Received first = FirstTry();
  Received again = Receive(first.bytes, first.id);
  ASSERT_EQ(again.status, NO_ERROR);
  EXPECT_EQ(again.bytes, first.bytes) << "exactly the size reported";
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.absPath, "/big");
  EXPECT_EQ(again.query, "?x=1");
  ASSERT_EQ(again.unknown.size(), 40u);
  EXPECT_EQ(again.unknown[39].first, "X-Filler-39");
  // One byte short still does not fit; the size stays the same.
  Received shortBy1 = Receive(first.bytes - 1, first.id);
  EXPECT_EQ(shortBy1.status, ERROR_MORE_DATA);
  EXPECT_EQ(shortBy1.bytes, first.bytes);
  ASSERT_EQ(Respond(first.id, 200, "big"), NO_ERROR);
  EXPECT_EQ(client.Read()->body, "big");
}

TEST_F(RefetchTest, ClientResetBetweenTheTwoReceivesGives1229) {
  auto client = std::make_unique<Client>(port_);
  ASSERT_TRUE(client->Send(ManyHeaders()));
  Received first = FirstTry();
  client->Reset();
  Received again = Receive(first.bytes, first.id);
  EXPECT_EQ(again.status, ERROR_CONNECTION_INVALID);
  EXPECT_EQ(Respond(first.id, 200), ERROR_CONNECTION_INVALID);
  // And the queue goes on serving.
  Client next(port_);
  ASSERT_TRUE(next.Send(Get("/next")));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.absPath, "/next");
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

// A client that ends its sending side after the head still reads the answer,
// whether the head fitted the caller's buffer at once or needed a second try.
TEST_F(RefetchTest, ClientThatShutsItsSendingSideAfterABigHeadIsServed) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "head past the buffer" : "head that fits");
    Client client(port_);
    ASSERT_TRUE(client.Send(big ? ManyHeaders() : Get("/big?x=1")));
    client.ShutdownWrite();
    PumpHttpQueueForTesting(queue_, 50);  // the engine sees the end before the caller asks again
    HTTP_REQUEST_ID id = HTTP_NULL_ID;
    if (big) {
      Received first = FirstTry();
      PumpHttpQueueForTesting(queue_, 50);
      Received again = Receive(first.bytes, first.id);
      ASSERT_EQ(again.status, NO_ERROR);
      id = again.id;
    } else {
      Received r = Receive(2520);
      ASSERT_EQ(r.status, NO_ERROR);
      id = r.id;
    }
    ASSERT_EQ(Respond(id, 200, "served"), NO_ERROR);
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "served");
    // Its end has been seen by now, so the engine closes after the answer.
    for (int i = 0; i < 5; ++i) PumpHttpQueueForTesting(queue_, 20);
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_F(RefetchTest, IdsNeverIssuedOrAlreadyAnsweredGive1229) {
  Received never = Receive(4096, 0x7777777777ull);
  EXPECT_EQ(never.status, ERROR_CONNECTION_INVALID);
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/a")));
  Received r = Receive();
  ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  EXPECT_EQ(Receive(4096, r.id).status, ERROR_CONNECTION_INVALID);
}

TEST_F(RefetchTest, BufferSmallerThanTheRecordLeavesTheRequestFirstInLine) {
  Client client(port_);
  ASSERT_TRUE(client.Send(Get("/tiny")));
  Received tiny = Receive(16);
  EXPECT_EQ(tiny.status, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(tiny.bytes, sizeof(HTTP_REQUEST));
  Received r = Receive(tiny.bytes);
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.absPath, "/tiny");
  EXPECT_EQ(r.bytes, tiny.bytes);
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

TEST_F(RefetchTest, BadArgumentsAreRefused) {
  std::vector<std::uint64_t> storage(512);
  ULONG bytes = 0;
  auto* buffer = reinterpret_cast<HTTP_REQUEST*>(storage.data());
  EXPECT_EQ(HttpReceiveHttpRequest(queue_, 0, 1, buffer, 4096, &bytes, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(HttpReceiveHttpRequest(queue_, 0, 0, nullptr, 4096, &bytes, nullptr), ERROR_INVALID_PARAMETER);
  auto* misaligned = reinterpret_cast<HTTP_REQUEST*>(reinterpret_cast<char*>(storage.data()) + 1);
  EXPECT_EQ(HttpReceiveHttpRequest(queue_, 0, 0, misaligned, 4000, &bytes, nullptr), ERROR_INVALID_PARAMETER);
  HANDLE notAQueue = reinterpret_cast<HANDLE>(std::uintptr_t{999999});
  EXPECT_EQ(HttpReceiveHttpRequest(notAQueue, 0, 0, buffer, 4096, &bytes, nullptr), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace enginetest
