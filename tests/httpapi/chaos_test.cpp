// Many clients sending damaged requests in random pieces, leaving and
// resetting at random, while the caller answers whatever it gets in random
// ways. The engine must keep serving, and a good request after each round
// must come through. The seed is fixed, so a failure repeats.
#include <random>

#include "engine_fixture.h"

namespace enginetest {
namespace {

// Written out rather than built: the damage is drawn over these exact bytes,
// so the fixed seed gives the same run only while they stay the same.
const char* const kSeeds[] = {
    "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\nhello world!",
    "POST /c HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n",
    "POST /e HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "HEAD /h HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "GET http://127.0.0.1/abs?q=%41 HTTP/1.1\r\nHost: x\r\nCookie: a\r\nCookie: b\r\n\r\n",
};

class ChaosTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A truncated body must not keep the caller waiting for minutes.
    SetTimeouts({.headerWaitMs = 5000, .idleMs = 5000, .entityBodyMs = 300, .sendWindowMs = 5000, .lingerMs = 300});
  }

  std::mt19937 rng_{20261222};

  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string Damaged() {
    std::string s;
    for (int i = 0, n = 1 + static_cast<int>(Pick(3)); i < n; ++i) s += kSeeds[Pick(std::size(kSeeds))];
    switch (Pick(4)) {
      case 0:
        break;  // intact, maybe pipelined
      case 1:
        for (int i = 0; i < 3; ++i) s[Pick(s.size())] = static_cast<char>(Pick(256));
        break;
      case 2:
        s.resize(Pick(s.size()));
        break;
      default:
        s.insert(Pick(s.size()), std::string(Pick(40), static_cast<char>(Pick(256))));
        break;
    }
    return s;
  }

  // Answers a delivered request in one of several ways.
  void Answer(const Received& r) {
    std::string body;
    switch (Pick(5)) {
      case 0:
        Respond(r.id, 200, "plain");
        break;
      case 1:
        ReadBody(r.id, body, 7);
        Respond(r.id, 200, body);
        break;
      case 2:
        if (Respond(r.id, 200, "a", HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == NO_ERROR) SendBody(r.id, "b");
        break;
      case 3:
        Respond(r.id, 200, "short", 0, "100");
        break;
      default:
        Respond(r.id, 204, "", HTTP_SEND_RESPONSE_FLAG_DISCONNECT);
        break;
    }
  }

  // Receives and answers until the sentinel arrives; false if it never does.
  bool ServeUntilSentinel() {
    Client sentinel(port_);
    sentinel.Send(Get("/sentinel"));
    for (int i = 0; i < 200; ++i) {
      const ULONG sizes[] = {16384, 1200, 200};  // roomy, too small for big heads, too small for any
      Received r = Receive(sizes[Pick(3)]);
      if (r.status == ERROR_INSUFFICIENT_BUFFER) r = Receive(r.bytes);
      if (r.status == ERROR_MORE_DATA) r = Receive(r.bytes, r.id);
      if (r.status == ERROR_CONNECTION_INVALID) continue;
      if (r.status != NO_ERROR) return false;
      if (r.absPath == "/sentinel") {
        Respond(r.id, 200, "alive");
        auto answer = sentinel.Read();
        return answer && answer->body == "alive";
      }
      Answer(r);
    }
    return false;
  }
};

TEST_F(ChaosTest, EngineKeepsServingThroughDamagedInputAndRudeClients) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
      auto client = std::make_unique<Client>(port_);
      std::string bytes = Damaged();
      for (std::size_t at = 0; at < bytes.size();) {
        std::size_t n = 1 + Pick(std::min<std::size_t>(bytes.size() - at, 64));
        client->Send(std::string_view(bytes).substr(at, n));
        at += n;
        if (Pick(4) == 0) PumpHttpQueueForTesting(queue_, 0);
      }
      switch (Pick(3)) {
        case 0:
          client->Reset();
          break;
        case 1:
          client->ShutdownWrite();
          break;
        default:
          break;  // stays, maybe half way through a request
      }
      clients.push_back(std::move(client));
    }
    ASSERT_TRUE(ServeUntilSentinel());
  }
}

}  // namespace
}  // namespace enginetest
