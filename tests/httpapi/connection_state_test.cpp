// The connection and HTTP/1 on it, driven directly: connections over socket
// pairs, taken over the way accepted ones are, moved through their states
// by the engine's own functions, with the test as the client. The
// connection's own states (choosing its protocol, Closing, Lingering, the
// send-rate rule) are tested apart from HTTP/1's (its request states, their
// deadlines, keep-alive).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "httpapi/engine/connection.h"
#include "httpapi/engine/http1.h"
#include "httpapi/engine/http2.h"
#include "httpapi/engine/queue.h"
#include "httpapi/limits.h"
#include "unit_support.h"

namespace {

using httpapi::AdoptConnection;
using httpapi::AdvanceConnection;
using httpapi::BodyFraming;
using httpapi::Connection;
using httpapi::ConnState;
using httpapi::ExpireConnection;
using httpapi::FinishRequest;
using httpapi::Http1Connection;
using httpapi::Http1Request;
using httpapi::Http1State;
using httpapi::KeepAlive;
using httpapi::kPollRead;
using httpapi::kPollWrite;
using httpapi::KillConnection;
using httpapi::Millis;
using httpapi::NowMillis;
using httpapi::QueueSettings;
using httpapi::ResponseFraming;
using httpapi::Segment;
using unittest::Drained;
using unittest::Pattern;
using unittest::PeerEnd;
using unittest::ReadAvailable;
using unittest::SameBytes;
using unittest::SocketPair;

constexpr int kSmallBuffer = 16 * 1024;  // fills after some tens of KiB
// 262144 bytes, far more than a socket pair with kSmallBuffer takes at once, so part of an answer
// this long has to wait in the connection's own send queue.
constexpr std::size_t kBig = 256 * 1024;
// All 24 bytes are needed to choose HTTP/2. The tests also send prefixes of it, such as the 12
// bytes of "PRI * HTTP/2", which could still go either way.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The capacity of a string that owns no heap memory.
const std::size_t kNoHeap = std::string().capacity();

// Owns one queue and the socket pairs of the connections adopted into it. Tests call the engine's
// functions themselves and act as the client on the peer descriptor, so nothing moves between two
// calls. Because q_ is declared after pairs_, it is destroyed first.
class ConnectionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works on a queue without a
    // poller.
    ASSERT_EQ(q_.poller.Open(), NO_ERROR);
    // Distinct values, so a state that takes another's timeout shows.
    q_.settings.headerWait = 1100;
    q_.settings.idle = 2200;
    q_.settings.entityBody = 3300;
    q_.settings.sendWindow = 4400;
    q_.settings.linger = 5500;
  }

  // A failed Adopt leaves c null, which is why the tests assert on it before use. The pointer
  // doesn't own the connection: the queue does, in its live map and, after a kill, in its
  // graveyard.
  struct Adopted {
    Connection* c = nullptr;
    int peer = -1;
  };

  // A connection as the listener hands it over, on 127.0.0.1:8080.
  Adopted Adopt(int sendBuffer = 0) {
    // Each pair sits behind a unique_ptr, so the reference taken below survives growth of the
    // vector. Tests rely on pairs_.back() being the pair of the connection adopted last.
    pairs_.push_back(std::make_unique<SocketPair>(sendBuffer));
    SocketPair& pair = *pairs_.back();
    httpapi::Listener listener;
    listener.address.family = AF_INET;
    listener.address.bytes = {127, 0, 0, 1};
    listener.address.port = 8080;
    sockaddr_storage remote{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(40000);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT macros need a function returning void, so failures in this helper are recorded with
    // ADD_FAILURE and an empty Adopted goes back to the caller.
    if (!AdoptConnection(q_, listener, pair.engine, remote, sizeof(sockaddr_in))) {
      ADD_FAILURE() << "AdoptConnection refused the socket";
      return {};
    }
    // AdoptConnection reports only whether it worked, so the new connection is found by its
    // descriptor. The transport is checked first because a connection can be without one.
    for (auto& [id, conn] : q_.connections.live)
      if (conn->transport && conn->transport->fd() == pair.engine) return {conn.get(), pair.peer};
    ADD_FAILURE() << "the adopted connection is not in the queue";
    return {};
  }

  // The connection speaks HTTP/1 from now on.
  Http1Connection& Http1(Connection& c) {
    // The cast below is unchecked and relies on StartHttp1 having installed an Http1Connection.
    // The reference returned lives only as long as c.protocol keeps that object.
    EXPECT_TRUE(httpapi::StartHttp1(q_, c));
    return static_cast<Http1Connection&>(*c.protocol);
  }

  // A request in flight on `h`, as a routed head leaves it.
  Http1Request& NewRequest(Connection& c, Http1Connection& h) {
    // h.req owns the request, and assigning it frees the one before. The reference returned here
    // dangles once FinishRequest or a kill lets the request go, so tests copy what they need, such
    // as the id, beforehand.
    h.req = std::make_unique<Http1Request>();
    h.req->owner = &h;
    h.req->connection = &c;
    httpapi::AttachRequest(h.req->request, *h.req, c);
    return *h.req;
  }

  // Plays a client that reads all it gets, until the connection's output is out.
  std::string PumpOut(Connection& c, int peer) {
    std::string got;
    // Flushing and reading take turns on one thread: each read empties the socket and so makes
    // room for the next flush. The round limit turns output that can't leave into a failed
    // expectation instead of a hang. AdvanceConnection is not called, so the connection's state
    // has no chance to follow until the test advances it.
    for (int round = 0; round < 100000 && !c.dead() && !c.out.empty(); ++round) {
      httpapi::FlushConnection(q_, c);
      got += ReadAvailable(peer).bytes;
    }
    EXPECT_TRUE(c.out.empty()) << "the output never drained";
    return got;
  }

  // The dead flag and the live map have to agree. A connection marked dead but still listed, or
  // dropped from the map without being marked, is neither Alive nor Buried.
  bool Alive(const Connection& c) const { return !c.dead() && q_.connections.live.count(c.id) == 1; }
  // Asks for the whole burial: marked dead, gone from the live map, and owned by the graveyard.
  // That ownership is what lets a test still use its reference to c after the kill.
  bool Buried(const Connection& c) const {
    if (!c.dead() || q_.connections.live.count(c.id) != 0) return false;
    for (const auto& dead : q_.connections.graveyard)
      if (dead.get() == &c) return true;
    return false;
  }

  std::vector<std::unique_ptr<SocketPair>> pairs_;
  httpapi::Queue q_;
};

// A protocol that only owes output the peer's flow control holds back:
// what the connection does for any protocol that does.
class OwingProtocol final : public httpapi::Protocol {
 public:
  void TakeInput(httpapi::Queue&, Connection&, const char*, std::size_t) override {}
  void Advance(httpapi::Queue&, Connection&) override {}
  void Expire(httpapi::Queue&, Connection&, Millis) noexcept override {}
  std::size_t InputRoom(const Connection&) const noexcept override { return 0; }
  // Wanting no write while OwesOutput says true is the combination under test: there is output
  // due, but none of it can be handed to the socket now.
  bool WantsWrite(const Connection&) const noexcept override { return false; }
  bool OwesOutput() const noexcept override { return owes; }
  void GoAway(httpapi::Queue&, Connection&) noexcept override {}
  void Close(httpapi::Queue&, Connection&) noexcept override {}
  std::size_t UnfinishedBytes(const Connection&) const noexcept override { return 0; }
  Millis UnfinishedSince() const noexcept override { return 0; }
  const httpapi::Request* CurrentRequest(const Connection&) const noexcept override { return nullptr; }
  // Public so that a test can pay the debt off midway and see whether the rate window stops.
  bool owes = true;
};

// ---- The connection: its protocol chosen once ----------------------------------

struct ChoiceCase {
  // The case tables use designated initializers, which C++ accepts only in declaration order, so
  // moving a field here means reordering the rows too.
  const char* name;
  std::string first;     // the first bytes the client sends
  bool thenClose;        // and then it ends its side
  // None stands for a connection whose protocol pointer is still null. It is compared only when
  // the connection is expected to live.
  enum { None, Http1, Http2 } want;
  bool wantDead;
};

// Each row gets a fresh connection. Bytes that differ from the preface settle on HTTP/1 at once:
// "X" already fails against the leading "P". Bytes that match so far leave the choice open, and an
// end of input at that point kills the connection.
TEST_F(ConnectionStateTest, TheFirstBytesChooseTheProtocolOnce) {
  const ChoiceCase cases[] = {
      {.name = "a request head: HTTP/1", .first = "GET / HTTP/1.1\r\nHost: a\r\n", .thenClose = false,
       .want = ChoiceCase::Http1, .wantDead = false},
      {.name = "one byte that can't begin the preface: HTTP/1", .first = "X", .thenClose = false,
       .want = ChoiceCase::Http1, .wantDead = false},
      {.name = "the whole preface: HTTP/2", .first = std::string(kPreface), .thenClose = false,
       .want = ChoiceCase::Http2, .wantDead = false},
      {.name = "part of the preface: not yet", .first = "PRI * HTTP/2", .thenClose = false,
       .want = ChoiceCase::None, .wantDead = false},
      {.name = "part of the preface, then the end: nobody's request", .first = "PRI * HTTP/2", .thenClose = true,
       .want = ChoiceCase::None, .wantDead = true},
      {.name = "nothing, then the end", .first = "", .thenClose = true, .want = ChoiceCase::None, .wantDead = true},
  };
  for (const ChoiceCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt();
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    EXPECT_EQ(c.protocol, nullptr) << "chosen before any byte came";
    if (!row.first.empty()) {
      ASSERT_EQ(write(a.peer, row.first.data(), row.first.size()), static_cast<ssize_t>(row.first.size()));
    }
    // Bytes already written stay readable after the client closes, so the engine meets them before
    // the end of the stream.
    if (row.thenClose) pairs_.back()->ClosePeer();
    httpapi::ReadInput(q_, c);
    // The first read may stop after the bytes that came, so a second one makes sure the end of the
    // stream is seen before the connection is advanced.
    if (row.thenClose) httpapi::ReadInput(q_, c);
    AdvanceConnection(q_, c);
    EXPECT_EQ(c.dead(), row.wantDead);
    if (row.wantDead) continue;
    switch (row.want) {
      case ChoiceCase::None:
        EXPECT_EQ(c.protocol, nullptr);
        // The 12 bytes must all still be there, since whichever protocol is chosen later has to
        // parse the stream from its first byte.
        EXPECT_EQ(InputSize(c), row.first.size()) << "the first bytes are kept until they tell";
        break;
      case ChoiceCase::Http1:
        EXPECT_NE(dynamic_cast<Http1Connection*>(c.protocol.get()), nullptr);
        break;
      case ChoiceCase::Http2:
        EXPECT_NE(dynamic_cast<httpapi::Http2Session*>(c.protocol.get()), nullptr);
        EXPECT_EQ(InputSize(c), 0u) << "the preface went to the session";
        break;
    }
  }
}

TEST_F(ConnectionStateTest, APrefaceAfterTheFirstRequestIsThatConnectionsHttp1) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  // There is no blank line yet, so the request is still unfinished when the preface follows.
  // Joined, the stream reads "Host: aPRI * HTTP/2.0" and then a blank line: to HTTP/1 the preface
  // is just the rest of a header value and the end of the head.
  const std::string first = "GET / HTTP/1.1\r\nHost: a";
  ASSERT_EQ(write(a.peer, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  httpapi::ReadInput(q_, c);
  AdvanceConnection(q_, c);
  // The object's address is remembered, so that even a replacement of the same type would normally
  // show in the last check.
  const httpapi::Protocol* chosen = c.protocol.get();
  ASSERT_NE(dynamic_cast<const Http1Connection*>(chosen), nullptr);
  ASSERT_EQ(write(a.peer, kPreface.data(), kPreface.size()), static_cast<ssize_t>(kPreface.size()));
  httpapi::ReadInput(q_, c);
  AdvanceConnection(q_, c);
  EXPECT_EQ(c.protocol.get(), chosen) << "the protocol was chosen again";
}

// What a connection holds for requests its client has not finished counts
// in the queue's bound, whatever it speaks, and nothing once it is done.
TEST_F(ConnectionStateTest, UnfinishedRequestsAreChargedToTheQueue) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  const std::string part = "PRI * HTTP";
  ASSERT_EQ(write(a.peer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  httpapi::ReadInput(q_, c);
  AdvanceConnection(q_, c);
  ASSERT_EQ(c.protocol, nullptr);
  // Only a lower bound of 10 bytes is checked for the charge itself. The exact rule is the next
  // one: the queue's total equals the sum of what its connections are charged.
  EXPECT_GE(c.charged, part.size()) << "first bytes not yet telling are held for nobody";
  EXPECT_EQ(q_.budgets.unfinishedBytes, c.charged);

  Adopted b = Adopt();
  ASSERT_NE(b.c, nullptr);
  const std::string head = "GET /half HTTP/1.1\r\nHost: a";
  ASSERT_EQ(write(b.peer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  httpapi::ReadInput(q_, *b.c);
  AdvanceConnection(q_, *b.c);
  ASSERT_NE(dynamic_cast<Http1Connection*>(b.c->protocol.get()), nullptr);
  EXPECT_GE(b.c->charged, head.size()) << "a partial head";
  // With two connections the total must be the sum of both charges, one made before a protocol was
  // chosen and one made under HTTP/1.
  EXPECT_EQ(q_.budgets.unfinishedBytes, c.charged + b.c->charged);

  // Killing must give back each connection's whole charge. Anything left over would shrink the
  // queue's bound for good, because no later event belongs to the dead connection.
  KillConnection(q_, c);
  KillConnection(q_, *b.c);
  EXPECT_EQ(q_.budgets.unfinishedBytes, 0u) << "the dead still count";
}

// ---- HTTP/1's states and their deadlines ------------------------------------------

struct DeadlineCase {
  const char* name;
  Http1State state;
  // A pointer to member, so the expected wait is read from the fixture's settings when the row
  // runs and the table needs no numbers of its own.
  Millis QueueSettings::*wait;  // null: the state has no deadline of its own
};

TEST_F(ConnectionStateTest, EnterSetsTheDeadlineOfEachHttp1State) {
  const DeadlineCase cases[] = {
      {.name = "Idle", .state = Http1State::Idle, .wait = &QueueSettings::idle},
      {.name = "ReadingHead", .state = Http1State::ReadingHead, .wait = &QueueSettings::headerWait},
      {.name = "ReadingBody: its silence first", .state = Http1State::ReadingBody, .wait = &QueueSettings::entityBody},
      {.name = "Ready", .state = Http1State::Ready, .wait = nullptr},
      {.name = "Delivered", .state = Http1State::Delivered, .wait = nullptr},
      {.name = "Sending", .state = Http1State::Sending, .wait = nullptr},
  };
  for (const DeadlineCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt();
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    // This makes the null rows mean something: the deadline is nonzero before Enter, so finding 0
    // afterwards proves that Enter cleared it.
    ASSERT_NE(c.deadline, 0) << "an adopted connection waits for its first head";
    Http1Connection& h = Http1(c);
    const Millis before = NowMillis();
    Http1Request& req = NewRequest(c, h);
    // The body's silence is counted from the arrival record, so it starts at the same instant as
    // the lower bound checked below.
    req.request.arrival.Start(before, q_.settings);
    // Cleared so that what is found later comes from Enter. Otherwise the head wait of 1100 set at
    // adoption could stay in place as the earlier time and hide Idle's 2200.
    q_.loop.earliestDeadline = 0;
    httpapi::Enter(q_, c, h, row.state);
    const Millis after = NowMillis();
    EXPECT_EQ(h.state, row.state);
    if (row.wait == nullptr) {
      EXPECT_EQ(c.deadline, 0) << "the last state's deadline was kept";
      EXPECT_EQ(q_.loop.earliestDeadline, 0);
    } else {
      const Millis wait = q_.settings.*row.wait;
      // Enter reads the clock itself, so the exact deadline isn't known, only its bounds. If
      // before is 5000 and after is 5002, Idle's deadline must lie from 7200 to 7202.
      EXPECT_GE(c.deadline, before + wait);
      EXPECT_LE(c.deadline, after + wait);
      EXPECT_EQ(q_.loop.earliestDeadline, c.deadline) << "the loop would not wake for it";
    }
  }
}

// ---- KeepAlive ---------------------------------------------------------------------

struct KeepAliveCase {
  // Apart from want, the defaults describe a connection that may go on to another request. A row
  // names just what it changes, so a wrong result points at that one condition.
  const char* name;
  bool noRequest = false;
  bool keepAlive = true;       // what the request's headers allow
  bool closeAsked = false;     // the caller's answer asked for close
  bool framingBroken = false;
  bool peerClosed = false;
  bool inputLeft = false;      // pipelined bytes still unread
  ResponseFraming framing = ResponseFraming::Length;
  BodyFraming bodyFraming = BodyFraming::None;
  bool bodyDone = true;
  std::uint64_t bodyLeft = 0;
  bool want = false;
};

// KeepAlive decides from the fields of the connection and its request alone, so bare objects will
// do, without a queue or a socket.
TEST(KeepAliveTest, DecidesWhetherAnotherRequestMayFollow) {
  const KeepAliveCase cases[] = {
      {.name = "all fine", .want = true},
      {.name = "no request on the connection", .noRequest = true, .want = false},
      {.name = "the request turned keep-alive off", .keepAlive = false, .want = false},
      {.name = "the caller asked for close", .closeAsked = true, .want = false},
      {.name = "the answer broke its framing", .framingBroken = true, .want = false},
      {.name = "the peer has finished", .peerClosed = true, .want = false},
      {.name = "the peer stopped sending after pipelining more", .peerClosed = true, .inputLeft = true,
       .want = true},
      {.name = "an HTTP/1.0 answer ended by the close", .framing = ResponseFraming::UntilClose,
       .want = false},
      {.name = "an answer without a body", .framing = ResponseFraming::NoBody, .want = true},
      {.name = "a chunked answer", .framing = ResponseFraming::Chunked, .want = true},
      {.name = "a body refused before it was read whole", .bodyFraming = BodyFraming::Length,
       .bodyDone = false, .bodyLeft = 10, .want = false},
      {.name = "a chunked body refused midway", .bodyFraming = BodyFraming::Chunked, .bodyDone = false,
       .want = false},
      {.name = "a body read whole", .bodyFraming = BodyFraming::Length, .bodyDone = true, .want = true},
  };
  for (const KeepAliveCase& row : cases) {
    SCOPED_TRACE(row.name);
    Connection c;
    Http1Connection h;
    if (!row.noRequest) {
      h.req = std::make_unique<Http1Request>();
      Http1Request& req = *h.req;
      req.semantics.keepAlive = row.keepAlive;
      req.closeAsked = row.closeAsked;
      req.framingBroken = row.framingBroken;
      req.framing = row.framing;
      req.semantics.framing = row.bodyFraming;
      // Length and remainder are set alike: in the refused row 10 bytes were announced and 10 are
      // still to come. The next request can't be found in the stream until those have been read.
      req.semantics.contentLength = row.bodyLeft;
      req.bodyDone = row.bodyDone;
      req.bodyLeft = row.bodyLeft;
    }
    c.peerClosed = row.peerClosed;
    // A whole request is already buffered, so it can be answered even though the peer will send no
    // more. That is why this row differs from the plain peerClosed one.
    if (row.inputLeft) c.in = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    EXPECT_EQ(KeepAlive(c, h), row.want);
  }
}

// ---- After the last send ---------------------------------------------------------------

struct SendingCase {
  const char* name;
  std::string input;            // arrived behind the request
  bool answerHeld = false;      // the answer is held back instead of waiting for room
  Http1State want;
  Millis QueueSettings::*wait;  // the deadline the next state brings
};

TEST_F(ConnectionStateTest, AnAnswerThatIsOutLetsTheNextRequestBegin) {
  const SendingCase cases[] = {
      {.name = "nothing more came: idle", .input = "", .want = Http1State::Idle,
       .wait = &QueueSettings::idle},
      {.name = "the next head has begun: reading it", .input = "GET /next HTTP/1.1\r\nHost: a",
       .want = Http1State::ReadingHead, .wait = &QueueSettings::headerWait},
      {.name = "a held answer does not hold up the next request",
       .input = "GET /next HTTP/1.1\r\nHost: a", .answerHeld = true, .want = Http1State::ReadingHead,
       .wait = &QueueSettings::headerWait},
  };
  for (const SendingCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt(kSmallBuffer);
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    Http1Connection& h = Http1(c);
    NewRequest(c, h).framing = ResponseFraming::Length;
    // An earlier head, consumed, left its small buffer behind.
    c.in = std::string(3000, 'P') + row.input;
    // Everything before inPos counts as consumed. With the next head behind it the buffer holds
    // 3027 bytes, of which 27 are unread; without it nothing is unread, yet the 3000-byte buffer
    // is still allocated.
    c.inPos = 3000;
    // 2000 bytes are enough for a held answer, which isn't sent yet. The other rows need kBig, so
    // that the socket fills and the answer has to wait for room.
    const std::string answer = Pattern(row.answerHeld ? 2000 : kBig, 7);
    Segment s[] = {Segment::Borrow(answer)};
    ASSERT_EQ(httpapi::SendToClient(q_, c, s, row.answerHeld), NO_ERROR);
    std::string got;
    Millis before = NowMillis();
    // The outcome depends on the output. An answer waiting for room keeps the connection in
    // Sending, while a held one lets it move on within this call.
    FinishRequest(q_, c, h);
    if (!row.answerHeld) {
      EXPECT_EQ(h.state, Http1State::Sending) << "the answer still waits for room";
      EXPECT_EQ(c.deadline, 0) << "the send-rate rule bounds Sending, no state deadline";
      EXPECT_EQ(c.interest, kPollRead | kPollWrite);
      // Advancing while output is still queued must change nothing: the next request may begin
      // only after the last byte has left the queue.
      AdvanceConnection(q_, c);
      EXPECT_EQ(h.state, Http1State::Sending);
      got = PumpOut(c, a.peer);
      EXPECT_EQ(h.state, Http1State::Sending) << "flushing alone moved the state";
      // The lower bound is taken again because in these rows the next state's deadline is set by
      // the following AdvanceConnection, not by FinishRequest.
      before = NowMillis();
      AdvanceConnection(q_, c);
    }
    const Millis after = NowMillis();
    EXPECT_EQ(h.state, row.want);
    EXPECT_EQ(h.req, nullptr) << "the finished request is still the connection's";
    EXPECT_GE(c.deadline, before + q_.settings.*row.wait);
    EXPECT_LE(c.deadline, after + q_.settings.*row.wait);
    EXPECT_EQ(c.interest, kPollRead) << "write interest with no output to send now";
    if (row.answerHeld) {
      EXPECT_TRUE(c.out.held());
      // All 2000 bytes must still be queued. Moving on to the next request doesn't push a held
      // answer out.
      EXPECT_EQ(c.out.bytes(), answer.size());
      ASSERT_EQ(q_.connections.held.size(), 1u);
      EXPECT_EQ(q_.connections.held[0], c.id) << "FlushHeld would not find it";
    } else {
      EXPECT_TRUE(SameBytes(got, answer));
    }
    if (row.want == Http1State::Idle) {
      EXPECT_EQ(InputSize(c), 0u);
      // Clearing the string would not be enough, since clear() normally keeps the capacity. The
      // 3000-byte buffer has to be released, so that many idle connections cost little memory.
      EXPECT_EQ(c.in.capacity(), kNoHeap) << "an idle connection kept its input buffer";
      if (!row.answerHeld) {
        EXPECT_EQ(c.out.segmentCapacity(), 0u) << "an idle connection kept its send queue";
      }
    } else {
      EXPECT_EQ(std::string(httpapi::InputData(c), InputSize(c)), row.input);
    }
    // The queue is shared by the rows, and a row that holds its answer expects to find exactly one
    // id in this list.
    q_.connections.held.clear();
  }
}

TEST_F(ConnectionStateTest, ARequestAnsweredAtOnceIsForgottenAndTheConnectionIdlesEmpty) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  Http1Connection& h = Http1(c);
  Http1Request& req = NewRequest(c, h);
  req.framing = ResponseFraming::Length;
  httpapi::MakeReady(q_.requests, req.request);
  // Copied because FinishRequest frees the request, and the lookups afterwards still need its id.
  const HTTP_REQUEST_ID id = req.request.id;
  httpapi::Deliver(q_.requests, req.request);
  httpapi::Enter(q_, c, h, Http1State::Delivered);
  ASSERT_NE(httpapi::FindDelivered(q_.requests, id), nullptr);
  c.in = std::string(3000, 'P');
  c.inPos = 3000;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  Segment s[] = {Segment::Borrow(answer)};
  // This answer is short enough to leave at once, so FinishRequest finds no output waiting and
  // goes straight to Idle without a stop in Sending.
  ASSERT_EQ(httpapi::SendToClient(q_, c, s, false), NO_ERROR);
  FinishRequest(q_, c, h);
  EXPECT_EQ(h.state, Http1State::Idle);
  EXPECT_EQ(h.req, nullptr);
  // The request must be gone from the queue's tables too. An entry left behind would point to
  // freed memory the next time the caller used the id.
  EXPECT_EQ(httpapi::FindDelivered(q_.requests, id), nullptr);
  EXPECT_EQ(q_.requests.byId.count(id), 0u);
  EXPECT_EQ(c.in.capacity(), kNoHeap);
  EXPECT_EQ(c.interest, kPollRead);
  EXPECT_EQ(ReadAvailable(a.peer).bytes, answer);
}

// ---- Closing and lingering ----------------------------------------------------------

TEST_F(ConnectionStateTest, ClosingShutsTheWriteSideOnceTheOutputIsOut) {
  Adopted a = Adopt(kSmallBuffer);
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  Http1Connection& h = Http1(c);
  Http1Request& req = NewRequest(c, h);
  req.framing = ResponseFraming::Length;
  // This makes KeepAlive say no, so FinishRequest turns to closing instead of looking for another
  // request. The stray input set below must then be dropped, not parsed.
  req.closeAsked = true;
  c.in = "stray bytes behind the request";
  const std::string answer = Pattern(kBig, 8);
  Segment s[] = {Segment::Borrow(answer)};
  ASSERT_EQ(httpapi::SendToClient(q_, c, s, false), NO_ERROR);
  FinishRequest(q_, c, h);
  EXPECT_EQ(c.state, ConnState::Closing) << "the output still waits";
  EXPECT_EQ(c.interest, kPollWrite) << "Closing reads nothing";
  std::string got = PumpOut(c, a.peer);
  // Draining the queue alone doesn't shut the write side. The step to Lingering is taken by the
  // next AdvanceConnection, which also starts the linger deadline.
  EXPECT_EQ(c.state, ConnState::Closing);
  const Millis before = NowMillis();
  AdvanceConnection(q_, c);
  const Millis after = NowMillis();
  EXPECT_EQ(c.state, ConnState::Lingering);
  EXPECT_GE(c.deadline, before + q_.settings.linger);
  EXPECT_LE(c.deadline, after + q_.settings.linger);
  EXPECT_EQ(InputSize(c), 0u) << "input is dropped while lingering";
  EXPECT_EQ(c.interest, kPollRead) << "lingering reads until the peer's EOF";
  // The tail of the answer and the end of the stream are read together, which shows that the
  // shutdown came after the last byte and cut nothing off.
  const Drained rest = ReadAvailable(a.peer);
  got += rest.bytes;
  EXPECT_EQ(rest.end, PeerEnd::Eof) << "the write side was not shut";
  EXPECT_TRUE(SameBytes(got, answer));
  // On TCP, closing a socket while the client's bytes lie unread can reset the connection and cost
  // the client the end of its answer. Lingering keeps reading to avoid that.
  EXPECT_TRUE(Alive(c)) << "the socket must stay open while lingering";
}

// Goes through the close without any protocol chosen, so what is seen here is the connection's own
// doing.
TEST_F(ConnectionStateTest, LingeringDropsInputAndDiesWhenThePeerCloses) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  httpapi::CloseAfterOutput(q_, c);
  AdvanceConnection(q_, c);
  ASSERT_EQ(c.state, ConnState::Lingering) << "nothing waited, so the close goes on at once";
  // The client sees the end although the socket is still open: only the engine's write side is
  // shut, so the client can go on sending, as it does next.
  EXPECT_EQ(ReadAvailable(a.peer).end, PeerEnd::Eof);
  const std::string late = "late bytes from the client";
  ASSERT_EQ(write(a.peer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  httpapi::ReadInput(q_, c);
  AdvanceConnection(q_, c);
  EXPECT_EQ(c.state, ConnState::Lingering);
  // The late bytes are read and counted, then dropped. Leaving them in the socket would keep it
  // readable and hide the peer's end behind them.
  EXPECT_EQ(c.bytesRead, late.size());
  EXPECT_EQ(InputSize(c), 0u) << "lingering keeps no input";
  pairs_.back()->ClosePeer();
  // Reading only records the end in peerClosed. The kill comes from the AdvanceConnection that
  // follows, so both calls are needed, in this order.
  httpapi::ReadInput(q_, c);
  EXPECT_TRUE(c.peerClosed);
  AdvanceConnection(q_, c);
  EXPECT_TRUE(Buried(c)) << "the peer's EOF ends the linger";
}

// ---- Deadlines ----------------------------------------------------------------------

struct ExpireCase {
  const char* name;
  enum { Choosing, Http1, Lingering } where;
  Http1State state = Http1State::ReadingHead;  // for Http1
  bool hasDeadline;
};

TEST_F(ConnectionStateTest, ExpireKillsOnlyOnceTheDeadlineHasPassed) {
  const ExpireCase cases[] = {
      {.name = "before a protocol is chosen: the head wait", .where = ExpireCase::Choosing, .hasDeadline = true},
      {.name = "Idle", .where = ExpireCase::Http1, .state = Http1State::Idle, .hasDeadline = true},
      {.name = "ReadingHead", .where = ExpireCase::Http1, .state = Http1State::ReadingHead, .hasDeadline = true},
      {.name = "ReadingBody", .where = ExpireCase::Http1, .state = Http1State::ReadingBody, .hasDeadline = true},
      {.name = "Lingering", .where = ExpireCase::Lingering, .hasDeadline = true},
      {.name = "Delivered: the caller has all the time it takes", .where = ExpireCase::Http1,
       .state = Http1State::Delivered, .hasDeadline = false},
  };
  for (const ExpireCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt();
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    if (row.where == ExpireCase::Http1) {
      Http1Connection& h = Http1(c);
      Http1Request& req = NewRequest(c, h);
      req.request.arrival.Start(NowMillis(), q_.settings);
      req.request.arrival.windowEnd = NowMillis() + 1000 * 1000 * 1000;  // only the silence is judged here
      httpapi::Enter(q_, c, h, row.state);
    } else if (row.where == ExpireCase::Lingering) {
      httpapi::CloseAfterOutput(q_, c);
      AdvanceConnection(q_, c);
      ASSERT_EQ(c.state, ConnState::Lingering);
    }
    if (!row.hasDeadline) {
      ASSERT_EQ(c.deadline, 0);
      // A deadline of 0 means none, not one long past. A plain comparison with the time would kill
      // this connection at once.
      ExpireConnection(q_, c, NowMillis() + 1000 * 1000);
      EXPECT_TRUE(Alive(c));
      continue;
    }
    // Copied because a kill sets the connection's deadline back to 0. The two calls below pin the
    // boundary: one millisecond early it lives, at the deadline itself it dies.
    const Millis deadline = c.deadline;
    ASSERT_NE(deadline, 0);
    ExpireConnection(q_, c, deadline - 1);
    EXPECT_TRUE(Alive(c)) << "killed before its deadline";
    EXPECT_EQ(c.deadline, deadline);
    ExpireConnection(q_, c, deadline);
    EXPECT_TRUE(Buried(c)) << "alive past its deadline";
    EXPECT_EQ(ReadAvailable(a.peer).end, PeerEnd::Eof);
  }
}

// The body timeout counts silence: bytes that keep coming while a body is
// read ahead move its deadline on.
TEST_F(ConnectionStateTest, BodyBytesWhileReadingAheadRestartTheSilenceTimeout) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  Http1Connection& h = Http1(c);
  Http1Request& req = NewRequest(c, h);
  // Sets up by hand what a parsed head would leave: a body of 5000 bytes with none of it read yet.
  req.semantics.framing = BodyFraming::Length;
  req.semantics.contentLength = 5000;
  req.bodyLeft = 5000;
  req.bodyDone = false;
  ASSERT_EQ(httpapi::OpenBody(q_, req.request, 5000), httpapi::RequestError::None);
  // As if the body began most of a timeout ago, and the client has been
  // sending all along.
  req.request.arrival.lastInput -= q_.settings.entityBody - 10;
  // Moved far ahead so that the other limit on a body's arrival plays no part and only the silence
  // can end the connection.
  req.request.arrival.windowEnd = NowMillis() + 1000 * 1000 * 1000;
  httpapi::Enter(q_, c, h, Http1State::ReadingBody);
  const std::string part(1000, 'b');
  ASSERT_EQ(write(a.peer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  const Millis arrived = NowMillis();
  httpapi::ReadInput(q_, c);
  AdvanceConnection(q_, c);
  ASSERT_EQ(h.state, Http1State::ReadingBody);
  // The 1000 bytes move from one count to the other: 5000 - 1000 = 4000 still to come, and 1000 in
  // the request's store.
  ASSERT_EQ(req.bodyLeft, 4000u);
  EXPECT_EQ(httpapi::StoredBodyBytes(req.request), 1000u);
  EXPECT_GE(c.deadline, arrived + q_.settings.entityBody)
      << "the body timeout counts silence, and bytes just came";
  // The old deadline lay about 10 ms after the body began, 3300 minus the 3290 already used up. 20
  // ms after the new bytes is past it, so the connection survives only if the deadline has moved.
  ExpireConnection(q_, c, arrived + 20);
  EXPECT_TRUE(Alive(c)) << "a client that is still sending its body was cut off";
}

struct RateExpireCase {
  const char* name;
  bool owedBeyond;   // the output waits on the client's flow control, not in the send queue
  bool peerReads;
  bool wantAlive;
};

// A send window of 4400 runs while output is due. When it ends, the connection is killed unless
// the client took enough in that time, and then the next window starts. Output queued in the
// engine and output a protocol still owes are judged alike.
TEST_F(ConnectionStateTest, ExpireJudgesTheSendRateAtTheEndOfItsWindow) {
  const RateExpireCase cases[] = {
      {.name = "queued output a reader took nothing of", .owedBeyond = false, .peerReads = false, .wantAlive = false},
      {.name = "queued output a reader took more than the floor of", .owedBeyond = false, .peerReads = true,
       .wantAlive = true},
      {.name = "answers owed beyond the queue, nothing taken", .owedBeyond = true, .peerReads = false,
       .wantAlive = false},
  };
  for (const RateExpireCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt(kSmallBuffer);
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    const Millis before = NowMillis();
    const std::string answer = Pattern(kBig, 9);
    if (row.owedBeyond) {
      c.protocol = std::make_unique<OwingProtocol>();
      // Adoption left the head wait of 1100, which falls before the rate window's 4400 and would
      // be what NextDeadline reports below.
      httpapi::SetDeadline(q_, c, 0);  // a protocol with no deadline of its own
      AdvanceConnection(q_, c);
    } else {
      Http1Connection& h = Http1(c);
      Segment s[] = {Segment::Borrow(answer)};
      ASSERT_EQ(httpapi::SendToClient(q_, c, s, false), NO_ERROR);
      // Sending has no deadline of its own, so entering it clears the one left from adoption and
      // only the send-rate rule remains.
      httpapi::Enter(q_, c, h, Http1State::Sending);
    }
    const Millis after = NowMillis();
    const Millis rate = c.out.rateDeadline();
    ASSERT_GE(rate, before + q_.settings.sendWindow);
    ASSERT_LE(rate, after + q_.settings.sendWindow);
    // The loop must wake for the rate window too, even though the connection's own deadline is 0.
    EXPECT_EQ(httpapi::NextDeadline(c), rate);
    ExpireConnection(q_, c, rate - 1);
    EXPECT_TRUE(Alive(c)) << "judged before the window ended";
    if (row.peerReads) {
      // Checks the row's own premise: the client has to take more than the floor, or surviving
      // would prove nothing.
      ASSERT_GT(ReadAvailable(a.peer).bytes.size(), q_.settings.WindowFloor());
    }
    ExpireConnection(q_, c, rate);
    EXPECT_EQ(Alive(c), row.wantAlive);
    if (row.wantAlive) {
      // The new window starts where the old one ended, so the deadline moves on by exactly 4400
      // from rate.
      EXPECT_EQ(c.out.rateDeadline(), rate + q_.settings.sendWindow);
    }
  }
}

TEST_F(ConnectionStateTest, TheRateWindowStopsWhenNothingIsOwedAnyMore) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  auto owing = std::make_unique<OwingProtocol>();
  // Taken before the move below. Moving the unique_ptr hands over ownership but leaves the object
  // where it is, so p stays valid while the connection lives.
  OwingProtocol& p = *owing;
  c.protocol = std::move(owing);
  AdvanceConnection(q_, c);
  ASSERT_NE(c.out.rateDeadline(), 0) << "owed answers start no window";
  p.owes = false;
  AdvanceConnection(q_, c);
  EXPECT_EQ(c.out.rateDeadline(), 0) << "the window runs on with nothing owed";
  // Ten windows, 44000 ms, ahead. A window still running would be judged there with nothing taken
  // and would end the connection.
  ExpireConnection(q_, c, NowMillis() + 10 * q_.settings.sendWindow);
  EXPECT_TRUE(Alive(c));
}

// ---- KillConnection ------------------------------------------------------------------

struct KillCase {
  const char* name;
  bool delivered;  // the caller has taken the request; otherwise it waits in the ready list
};

TEST_F(ConnectionStateTest, KillConnectionClosesItForEveryone) {
  const KillCase cases[] = {
      {.name = "a request waiting to be taken", .delivered = false},
      {.name = "a request the caller has", .delivered = true},
  };
  for (const KillCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Buried connections stay until the graveyard is cleared, so the one from the row before would
    // spoil the count of 1 below.
    q_.connections.graveyard.clear();
    Adopted a = Adopt();
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    const std::uint64_t connectionId = c.id;
    Http1Connection& h = Http1(c);
    Http1Request& req = NewRequest(c, h);
    httpapi::MakeReady(q_.requests, req.request);
    const HTTP_REQUEST_ID id = req.request.id;
    if (row.delivered) {
      httpapi::Deliver(q_.requests, req.request);
      ASSERT_NE(httpapi::FindDelivered(q_.requests, id), nullptr);
    } else {
      ASSERT_EQ(httpapi::NextReady(q_.requests), &req.request);
    }
    httpapi::Enter(q_, c, h, row.delivered ? Http1State::Delivered : Http1State::Ready);
    // The answer to the request before, held back to leave with the next.
    const std::string held = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld";
    Segment s[] = {Segment::Borrow(held)};
    // The last argument holds the answer back, so at the time of the kill these bytes are still in
    // the engine and have not reached the client.
    ASSERT_EQ(httpapi::SendToClient(q_, c, s, true), NO_ERROR);
    ASSERT_TRUE(c.out.held());

    KillConnection(q_, c);
    EXPECT_TRUE(c.dead());
    EXPECT_EQ(q_.connections.live.count(connectionId), 0u);
    ASSERT_EQ(q_.connections.graveyard.size(), 1u);
    EXPECT_EQ(q_.connections.graveyard[0].get(), &c) << "the record must outlive the call, for callers up the stack";
    EXPECT_EQ(c.transport, nullptr);
    EXPECT_EQ(c.deadline, 0);
    EXPECT_EQ(httpapi::FindDelivered(q_.requests, id), nullptr);
    EXPECT_EQ(q_.requests.byId.count(id), 0u);
    // In the row where the request was never taken, this shows that the kill unlinked it from the
    // ready list. Otherwise the next caller would be handed a request without a connection.
    EXPECT_EQ(httpapi::NextReady(q_.requests), nullptr);
    const Drained seen = ReadAvailable(a.peer);
    // The kill has to try to send what was held before it closes the socket, because the next
    // answer it was waiting for will never come.
    EXPECT_EQ(seen.bytes, held) << "an answer already given was lost";
    // Any end but Open will do, since the test only asks that the engine let go of the socket, not
    // how the client sees it.
    EXPECT_NE(seen.end, PeerEnd::Open) << "the socket is still open";

    // Several callers on one stack may each decide to kill the same connection, so a second call
    // has to do nothing.
    KillConnection(q_, c);
    EXPECT_EQ(q_.connections.graveyard.size(), 1u) << "a second kill buried it twice";
    q_.connections.held.clear();
  }
}

}  // namespace
