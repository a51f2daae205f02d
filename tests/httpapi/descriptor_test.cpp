// Descriptors the engine holds for a response still on its way: the socket
// and the duplicate of each queued file chunk. Every way a connection can
// end must give all of them back, or a long-running server runs out.
#include <dirent.h>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// Open descriptors of this process right now.
int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

enum class Ending { ClientResets, QueueClosed, ApiTerminated };

class DescriptorTest : public EngineTest, public ::testing::WithParamInterface<Ending> {
 protected:
  // A client that never reads, answered from a file far larger than the
  // socket buffers: most of the file waits in the engine on its own
  // descriptor. The file itself is closed and deleted on return.
  void QueueFileAnswer(Client& client) {
    ASSERT_TRUE(client.Send(Get("/file")));
    Received r = Receive();
    ASSERT_EQ(r.status, NO_ERROR);
    TempFile file(std::string(32u << 20, 'f'));
    ASSERT_TRUE(file.ok());
    HTTP_DATA_CHUNK chunk = FileChunk(file.handle());
    ASSERT_EQ(Respond(r.id, 200, "", HTTP_SEND_RESPONSE_FLAG_MORE_DATA, "33554432"), NO_ERROR);
    ASSERT_EQ(HttpSendResponseEntityBody(queue_, r.id, 0, 1, &chunk, nullptr, nullptr, 0, nullptr, nullptr),
              NO_ERROR);
  }
};

TEST_P(DescriptorTest, QueuedFileChunksAndSocketsAreReleased) {
  // A first connection opens whatever the engine keeps for good.
  {
    Client warm(port_);
    ASSERT_TRUE(warm.Send(Get("/warm")));
    Received r = Receive();
    ASSERT_EQ(Respond(r.id, 200), NO_ERROR);
  }
  ASSERT_TRUE(PumpUntilConnections(0));
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);

  auto client = std::make_unique<Client>(port_);
  QueueFileAnswer(*client);
  ASSERT_GT(OpenDescriptors(), before + 1) << "the queued chunk should hold its own descriptor";
  switch (GetParam()) {
    case Ending::ClientResets:
      client->Reset();
      ASSERT_TRUE(PumpUntilConnections(0));
      (void)HttpConnectionCountForTesting(queue_);  // an API call frees what died
      break;
    case Ending::QueueClosed:
      ASSERT_TRUE(CloseQueue());
      EXPECT_EQ(Terminate(), NO_ERROR);
      client->Close();
      break;
    case Ending::ApiTerminated:
      // The queue stays an empty shell until its handle is closed.
      EXPECT_EQ(Terminate(), NO_ERROR);
      client->Close();
      break;
  }
  client.reset();
  // Ending the queue also ends its listener and epoll instance.
  const int kept = GetParam() == Ending::ClientResets ? 0 : 2;
  EXPECT_EQ(OpenDescriptors(), before - kept);
  if (GetParam() == Ending::ApiTerminated) {
    EXPECT_TRUE(CloseQueue());
  }
}

std::string EndingName(const ::testing::TestParamInfo<Ending>& param) {
  static const char* const kNames[] = {"ClientResets", "QueueClosed", "ApiTerminated"};
  return kNames[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Endings, DescriptorTest,
                         ::testing::Values(Ending::ClientResets, Ending::QueueClosed, Ending::ApiTerminated),
                         EndingName);

}  // namespace
}  // namespace enginetest
