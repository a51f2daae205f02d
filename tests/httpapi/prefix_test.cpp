// URL prefixes through HttpAddUrl / HttpRemoveUrl, the listeners behind
// them, and which requests reach the caller.
#include "engine_fixture.h"

namespace enginetest {
namespace {

// A socket of someone else's that listens on `address`:`port`.
class Holder {
 public:
  Holder(const char* address, USHORT port) {
    sockaddr_storage storage{};
    socklen_t length = SocketAddress(address, port, &storage);
    fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (storage.ss_family == AF_INET6) {
      int on = 1;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && listen(fd_, 4) == 0;
  }
  ~Holder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool Ipv6LoopbackWorks() {
  Holder probe("::1", 0);
  return probe.ok();
}

class PrefixTest : public EngineTest {
 protected:
  ServerStatus Add(const std::u16string& text) { return HttpAddUrl(queue_, text.c_str(), nullptr); }
  ServerStatus Remove(const std::u16string& text) { return HttpRemoveUrl(queue_, text.c_str()); }

  // Sends one request and tells what came of it: 0 when the caller got it
  // (it is then answered), else the status of the engine's own answer.
  int Outcome(USHORT port, const std::string& host, const std::string& path,
              const char* address = "127.0.0.1") {
    Client client(port, address);
    if (!client.connected()) return -1;
    if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return -1;
    // A request on the default prefix ends each receive. An engine answer is
    // written while the engine reads, so once the sentinel is through and no
    // request came, the answer is there, or the engine has not read yet.
    for (int round = 0; round < 50; ++round) {
      Client sentinel(port_);
      sentinel.Send(Get("/sentinel"));
      Received r = Receive();
      if (r.status != NO_ERROR) return -2;
      Respond(r.id, 200);
      if (r.absPath != "/sentinel") return 0;
      if (client.Readable(0)) {
        auto answer = client.Read();
        return answer ? answer->status : -3;
      }
    }
    return -4;
  }
};

TEST_F(PrefixTest, MalformedUnsupportedAndDuplicatePrefixes) {
  const std::u16string base = Prefix("http://127.0.0.1:%u/", port_);
  struct Case {
    std::u16string text = u"";
    ServerStatus status = NO_ERROR;
  };
  const Case cases[] = {
      {.text = u"http://127.0.0.1/no-port/", .status = ERROR_INVALID_PARAMETER},
      {.text = u"ftp://127.0.0.1:21/", .status = ERROR_INVALID_PARAMETER},
      {.text = u"127.0.0.1:80/", .status = ERROR_INVALID_PARAMETER},
      {.text = u"http://127.0.0.1:0/", .status = ERROR_INVALID_PARAMETER},
      {.text = u"http://127.0.0.1:65536/", .status = ERROR_INVALID_PARAMETER},
      {.text = Prefix("https://127.0.0.1:%u/", port_), .status = ERROR_ALREADY_EXISTS},  // http's port
      {.text = base, .status = ERROR_ALREADY_EXISTS},
      {.text = Prefix("http://127.0.0.1:%u", port_), .status = ERROR_ALREADY_EXISTS},  // the same once parsed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    EXPECT_EQ(Add(c.text), c.status);
  }
  EXPECT_EQ(HttpAddUrl(queue_, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(PrefixTest, PortHeldByAnotherSocketGives32AndLeavesNothingBehind) {
  USHORT port = 0;
  std::unique_ptr<Holder> holder;
  for (int attempt = 0; attempt < 20 && (holder == nullptr || !holder->ok()); ++attempt) {
    port = PickFreePort();
    holder = std::make_unique<Holder>("127.0.0.1", port);
  }
  ASSERT_TRUE(holder->ok());
  {
    const std::u16string text = Prefix("http://127.0.0.1:%u/", port);
    EXPECT_EQ(Add(text), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Add(Prefix("http://+:%u/", port)), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Remove(text), ERROR_FILE_NOT_FOUND) << "a failed add registers nothing";
    holder.reset();
  }
  // Once the port is free the same prefix registers.
  EXPECT_EQ(Add(Prefix("http://127.0.0.1:%u/", port)), NO_ERROR);
  EXPECT_EQ(Outcome(port, "127.0.0.1", "/"), 0);
}

TEST_F(PrefixTest, FailedWildcardRestoresTheSpecificListenerItReplaced) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  Holder holder("::1", port_);  // the IPv6 half of the wildcard can't bind
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(Add(Prefix("http://+:%u/", port_)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Outcome(port_, "127.0.0.1", "/still"), 0);
}

TEST_F(PrefixTest, RemoveTakesExactlyARegisteredText) {
  const std::u16string a = Prefix("http://127.0.0.1:%u/a/", port_);
  ASSERT_EQ(Add(a), NO_ERROR);
  EXPECT_EQ(Remove(Prefix("http://127.0.0.1:%u/a", port_)), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Remove(u"http://127.0.0.1:1/elsewhere/"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Remove(a), NO_ERROR);
  EXPECT_EQ(Remove(a), ERROR_FILE_NOT_FOUND);
}

TEST_F(PrefixTest, ListenerLivesWhileAnyPrefixOnItsPortDoes) {
  USHORT port = AddPrefixOnFreePort("http://127.0.0.1:%u/a/");
  ASSERT_NE(port, 0);
  const std::u16string a = Prefix("http://127.0.0.1:%u/a/", port);
  const std::u16string b = Prefix("http://127.0.0.1:%u/b/", port);
  ASSERT_EQ(Add(b), NO_ERROR);  // same address and port: shares the listener
  ASSERT_EQ(Remove(a), NO_ERROR);
  EXPECT_EQ(Outcome(port, "127.0.0.1", "/b/x"), 0);
  EXPECT_EQ(Outcome(port, "127.0.0.1", "/a/x"), 404);
  ASSERT_EQ(Remove(b), NO_ERROR);
  Client refused(port);
  EXPECT_FALSE(refused.connected()) << "no prefix left on the port, so no listener";
}

TEST_F(PrefixTest, RoutingByHostAndPath) {
  USHORT port = AddPrefixOnFreePort("http://127.0.0.1:%u/app/");
  ASSERT_NE(port, 0);
  ASSERT_EQ(Add(Prefix("http://127.0.0.1:%u/app/deep/", port)), NO_ERROR);
  struct Case {
    const char* host = "127.0.0.1";
    const char* path = "";
    int outcome = 0;  // 0: delivered to the caller, else the engine's own answer
  };
  const Case cases[] = {
      {.path = "/app", .outcome = 0},  // the prefix without its final slash
      {.path = "/app/", .outcome = 0},
      {.path = "/APP/x", .outcome = 0},  // paths match case-insensitively
      {.path = "/app/deep/x", .outcome = 0},
      {.path = "/application", .outcome = 404},  // segment boundaries only
      {.path = "/", .outcome = 404},
      {.host = "127.0.0.1:80", .path = "/app/", .outcome = 0},  // Host's port does not matter, the socket's does
      {.host = "example.com", .path = "/app/", .outcome = 400},  // no prefix for this host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    EXPECT_EQ(Outcome(port, c.host, c.path), c.outcome);
  }
}

TEST_F(PrefixTest, WildcardTakesOverTheSpecificListenerAndHandsItBack) {
  USHORT port = AddPrefixOnFreePort("http://127.0.0.1:%u/ip/");
  ASSERT_NE(port, 0);
  const std::u16string strong = Prefix("http://+:%u/any/", port);
  const std::u16string weak = Prefix("http://*:%u/", port);
  ASSERT_EQ(Add(strong), NO_ERROR);
  ASSERT_EQ(Add(weak), NO_ERROR);
  EXPECT_EQ(Outcome(port, "127.0.0.1", "/ip/x"), 0);
  EXPECT_EQ(Outcome(port, "some.name", "/any/x"), 0);
  EXPECT_EQ(Outcome(port, "some.name", "/other"), 0);  // the weak wildcard catches the rest
  ASSERT_EQ(Remove(weak), NO_ERROR);
  EXPECT_EQ(Outcome(port, "some.name", "/other"), 404);
  ASSERT_EQ(Remove(strong), NO_ERROR);
  // Only the specific prefix is left; its own listener is back.
  EXPECT_EQ(Outcome(port, "127.0.0.1", "/ip/x"), 0);
  EXPECT_EQ(Outcome(port, "some.name", "/ip/x"), 400);
}

TEST_F(PrefixTest, LocalhostListensOnBothLoopbacks) {
  USHORT port = AddPrefixOnFreePort("http://localhost:%u/");
  ASSERT_NE(port, 0);
  EXPECT_EQ(Outcome(port, "localhost", "/v4"), 0);
  if (Ipv6LoopbackWorks()) {
    EXPECT_EQ(Outcome(port, "localhost", "/v6", "::1"), 0);
  }
}

TEST_F(PrefixTest, Ipv6LiteralPrefix) {
  if (!Ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  USHORT port = AddPrefixOnFreePort("http://[::1]:%u/six/");
  ASSERT_NE(port, 0);
  Client client(port, "::1");
  ASSERT_TRUE(client.Send("GET /six/x HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
  Received r = Receive();
  ASSERT_EQ(r.status, NO_ERROR);
  EXPECT_EQ(r.fullUrl, "http://[::1]:" + std::to_string(port) + "/six/x");
  EXPECT_EQ(Respond(r.id, 200), NO_ERROR);
}

TEST_F(EngineTest, OperationsBeforeInitialiseAndOnOtherHandles) {
  // The fixture holds one initialisation; a second pair nests inside it.
  EXPECT_EQ(HttpInitialize({2, 0}, HTTP_INITIALIZE_SERVER, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr), ERROR_INVALID_PARAMETER);
  TempFile file("x");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(HttpAddUrl(file.handle(), u"http://127.0.0.1:1/", nullptr), ERROR_INVALID_HANDLE);
  HANDLE second = nullptr;
  ASSERT_EQ(HttpCreateHttpHandle(&second, 0), NO_ERROR);
  EXPECT_NE(second, queue_);
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(HttpRemoveUrl(second, u"http://127.0.0.1:1/"), ERROR_INVALID_HANDLE);
}

TEST(EngineLifecycle, EverythingBeforeInitialiseGives1114) {
  HANDLE queue = nullptr;
  EXPECT_EQ(HttpCreateHttpHandle(&queue, 0), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(HttpAddUrl(queue, u"http://127.0.0.1:1/", nullptr), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), ERROR_DLL_INIT_FAILED);
  ULONG bytes = 0;
  EXPECT_EQ(HttpReceiveRequestEntityBody(queue, 1, 0, &bytes, 4, &bytes, nullptr), ERROR_DLL_INIT_FAILED);
}

TEST(EngineLifecycle, TerminateReleasesTheQueueButLeavesTheHandleToItsOwner) {
  ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
  HANDLE queue = nullptr;
  ASSERT_EQ(HttpCreateHttpHandle(&queue, 0), NO_ERROR);
  std::string text;
  USHORT port = AddPrefixOnFreePort(queue, "http://127.0.0.1:%u/", &text);
  ASSERT_NE(port, 0);
  Client early(port);
  ASSERT_TRUE(early.connected());
  ASSERT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
  Client late(port);
  EXPECT_FALSE(late.connected()) << "the listener went with the API";
  ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
  EXPECT_EQ(HttpAddUrl(queue, Wide(text).c_str(), nullptr), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(queue));
  EXPECT_FALSE(CloseHandle(queue));
  EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr), NO_ERROR);
}

}  // namespace
}  // namespace enginetest
