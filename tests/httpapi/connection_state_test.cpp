// The connection state machine, driven directly: connections over socket
// pairs, taken over the way accepted ones are, moved through their states
// by the engine's own functions, with the test as the client.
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
using httpapi::Http1Request;
using httpapi::KeepAlive;
using httpapi::kPollRead;
using httpapi::kPollWrite;
using httpapi::KillConnection;
using httpapi::Millis;
using httpapi::NowMillis;
using httpapi::QueueSettings;
using httpapi::ResponseFraming;
using httpapi::Segment;
using httpapi::Transition;
using unittest::Drained;
using unittest::Pattern;
using unittest::PeerEnd;
using unittest::ReadAvailable;
using unittest::SameBytes;
using unittest::SocketPair;

constexpr int kSmallBuffer = 16 * 1024;  // fills after some tens of KiB
// Far more than a kSmallBuffer socket takes at once, so an answer of this size leaves output
// waiting in the connection.
constexpr std::size_t kBig = 256 * 1024;

// The capacity of a string that owns no heap memory.
const std::size_t kNoHeap = std::string().capacity();

// No thread and no event loop runs here. The test calls flush, read, advance and expire itself, in
// the order it wants, and can look at the connection between any two of them.
class ConnectionStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // poller.
    ASSERT_EQ(q_.poller.Open(), NO_ERROR);
    // Distinct values, so a state that takes another's timeout shows.
    q_.settings.headerWait = 1100;
    q_.settings.idle = 2200;
    q_.settings.entityBody = 3300;
    q_.settings.sendWindow = 4400;
    q_.settings.linger = 5500;
  }

  // Neither member owns anything. The record belongs to q_.connections and, once killed, to
  // q_.graveyard; the peer's descriptor belongs to the pair in pairs_. A null c means the adoption
  // failed, so a test asserts on it before use.
  struct Adopted {
    Connection* c = nullptr;
    int peer = -1;
  };

  // A connection as the listener hands it over, on 127.0.0.1:8080.
  Adopted Adopt(int sendBuffer = 0) {
    // Kept in pairs_ so that the peer's end outlives this call. The newest pair is at the back,
    // which is where a test finds it to close the peer.
    pairs_.push_back(std::make_unique<SocketPair>(sendBuffer));
    SocketPair& pair = *pairs_.back();
    httpapi::Listener listener;
    listener.address.family = AF_INET;
    listener.address.bytes = {127, 0, 0, 1};
    listener.address.port = 8080;
    sockaddr_storage remote{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
    v4->sin_family = AF_INET;
    // Socket addresses hold port and address in network byte order, while the listener's port
    // above is a plain number.
    v4->sin_port = htons(40000);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!AdoptConnection(q_, listener, pair.engine, remote, sizeof(sockaddr_in))) {
      // ADD_FAILURE is used because the fatal ASSERT macros work only in functions that return
      // void.
      ADD_FAILURE() << "AdoptConnection refused the socket";
      return {};
    }
    // AdoptConnection reports only success, so the new record is looked up by its descriptor.
    // Connections of earlier rows may still be in the queue, and a record without a transport has
    // no descriptor to compare.
    for (auto& [id, conn] : q_.connections)
      if (conn->transport && conn->transport->fd() == pair.engine) return {conn.get(), pair.peer};
    ADD_FAILURE() << "the adopted connection is not in the queue";
    return {};
  }

  // Plays a client that reads all it gets, until the connection's output is out.
  std::string PumpOut(Connection& c, int peer) {
    // Flushing and reading take turns because the small socket buffer takes only a part of the
    // output at a time: each read makes room for the next flush. AdvanceConnection is never called
    // here, so the tests can check that flushing leaves the state alone.
    std::string got;
    for (int round = 0; round < 100000 && !c.dead() && !c.out.empty(); ++round) {
      httpapi::FlushConnection(q_, c);
      got += ReadAvailable(peer).bytes;
    }
    // The loop also stops for a dead connection or after its last round, and output left over then
    // is a failure.
    EXPECT_TRUE(c.out.empty()) << "the output never drained";
    return got;
  }

  // Alive and Buried are not opposites. A connection that is marked dead but still in the map, or
  // taken out without reaching the graveyard, is neither, so a kill done by half fails both
  // checks.
  bool Alive(const Connection& c) const { return !c.dead() && q_.connections.count(c.id) == 1; }
  // Reading c after a kill is possible only because the graveyard still owns the record, so this
  // must be called before the graveyard is emptied.
  bool Buried(const Connection& c) const {
    if (!c.dead() || q_.connections.count(c.id) != 0) return false;
    for (const auto& dead : q_.graveyard)
      if (dead.get() == &c) return true;
    return false;
  }

  // Declared before q_ and therefore destroyed after it: the queue and its connections go first,
  // then the socket pairs.
  std::vector<std::unique_ptr<SocketPair>> pairs_;
  httpapi::Queue q_;
};

// ---- Transition ---------------------------------------------------------------

struct DeadlineCase {
  const char* name;
  ConnState state;
  Millis QueueSettings::*wait;  // null: the state has no deadline of its own
};

// Each row starts from an adopted connection, which already has a deadline. That way a state
// without one must clear it, and a state with one must replace it.
TEST_F(ConnectionStateTest, TransitionSetsTheDeadlineOfEachState) {
  const DeadlineCase cases[] = {
      {.name = "Idle", .state = ConnState::Idle, .wait = &QueueSettings::idle},
      {.name = "ReadingHead", .state = ConnState::ReadingHead, .wait = &QueueSettings::headerWait},
      {.name = "ReadingBody", .state = ConnState::ReadingBody, .wait = &QueueSettings::entityBody},
      {.name = "Lingering", .state = ConnState::Lingering, .wait = &QueueSettings::linger},
      {.name = "Ready", .state = ConnState::Ready, .wait = nullptr},
      {.name = "Delivered", .state = ConnState::Delivered, .wait = nullptr},
      {.name = "Sending", .state = ConnState::Sending, .wait = nullptr},
      {.name = "Closing", .state = ConnState::Closing, .wait = nullptr},
      {.name = "Dead", .state = ConnState::Dead, .wait = nullptr},
  };
  for (const DeadlineCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt();
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    ASSERT_NE(c.deadline, 0) << "an adopted connection waits for its head";
    // Cleared so that only the Transition below can set it.
    q_.earliestDeadline = 0;
    // The clock may tick during the call, so the deadline is checked against both readings. With
    // 1000 before and 1001 after, Idle must give 3200 or 3201.
    const Millis before = NowMillis();
    Transition(q_, c, row.state);
    const Millis after = NowMillis();
    EXPECT_EQ(c.state, row.state);
    if (row.wait == nullptr) {
      EXPECT_EQ(c.deadline, 0) << "the last state's deadline was kept";
      // A state without a deadline must not give the loop a time to wake for.
      EXPECT_EQ(q_.earliestDeadline, 0);
    } else {
      // Reads the setting that the row names through its member pointer, for example 3300 for
      // ReadingBody.
      const Millis wait = q_.settings.*row.wait;
      EXPECT_GE(c.deadline, before + wait);
      EXPECT_LE(c.deadline, after + wait);
      EXPECT_EQ(q_.earliestDeadline, c.deadline) << "the loop would not wake for it";
    }
  }
}

// ---- KeepAlive ---------------------------------------------------------------------

struct KeepAliveCase {
  // The defaults describe a finished exchange that may be followed by another. A row sets only
  // what it is about, so a different answer comes from those fields.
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

TEST(KeepAliveTest, DecidesWhetherAnotherRequestMayFollow) {
  // The refusals fall into three groups: one side asked for the close, the client cannot tell
  // where the answer ends without it, or the input is not at the start of a new request. A closed
  // peer alone rules out another request, but not when pipelined bytes are already in the buffer.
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
    // KeepAlive needs only the connection, so there is no queue or socket behind this one.
    Connection c;
    if (!row.noRequest) {
      c.req = std::make_unique<Http1Request>();
      Http1Request& req = *c.req;
      req.semantics.keepAlive = row.keepAlive;
      req.closeAsked = row.closeAsked;
      req.framingBroken = row.framingBroken;
      req.framing = row.framing;
      req.semantics.framing = row.bodyFraming;
      // The announced length equals what is left, so in the refused row none of the 10 bytes has
      // been read.
      req.semantics.contentLength = row.bodyLeft;
      req.bodyDone = row.bodyDone;
      req.bodyLeft = row.bodyLeft;
    }
    c.peerClosed = row.peerClosed;
    if (row.inputLeft) c.in = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    EXPECT_EQ(KeepAlive(c), row.want);
  }
}

// ---- AdvanceConnection ---------------------------------------------------------------

struct SendingCase {
  // One way for a finished answer to make room for what follows: by leaving the socket, or by
  // being held back.
  const char* name;
  std::string input;            // arrived behind the request
  bool answerHeld = false;      // the answer is held back instead of waiting for room
  ConnState want;
  Millis QueueSettings::*wait;  // the deadline the next state brings
};

TEST_F(ConnectionStateTest, AnAnswerThatIsOutLetsTheNextRequestBegin) {
  const SendingCase cases[] = {
      {.name = "nothing more came: idle", .input = "", .want = ConnState::Idle,
       .wait = &QueueSettings::idle},
      {.name = "the next head has begun: reading it", .input = "GET /next HTTP/1.1\r\nHost: a",
       .want = ConnState::ReadingHead, .wait = &QueueSettings::headerWait},
      {.name = "a held answer does not hold up the next request",
       .input = "GET /next HTTP/1.1\r\nHost: a", .answerHeld = true, .want = ConnState::ReadingHead,
       .wait = &QueueSettings::headerWait},
  };
  for (const SendingCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt(kSmallBuffer);
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    c.req = std::make_unique<Http1Request>();
    c.req->framing = ResponseFraming::Length;
    // An earlier head, consumed, left its small buffer behind.
    c.in = std::string(3000, 'P') + row.input;
    // Only row.input counts as unread. The 3000 consumed bytes are there to make the string
    // allocate, so that the capacity check below has something to find if the buffer is kept.
    c.inPos = 3000;
    const std::string answer = Pattern(row.answerHeld ? 2000 : kBig, 7);
    Segment s[] = {Segment::Borrow(answer)};
    // With the last argument true the answer stays in c.out and nothing is sent yet. With false,
    // as much as fits goes to the socket and the rest waits.
    ASSERT_EQ(httpapi::SendToClient(q_, c, s, row.answerHeld), NO_ERROR);
    std::string got;
    // A held answer lets FinishRequest go straight to the next state, so the clock is read here.
    // In the other rows the move happens in the last AdvanceConnection, and the reading is taken
    // again just before it.
    Millis before = NowMillis();
    FinishRequest(q_, c);
    if (!row.answerHeld) {
      EXPECT_EQ(c.state, ConnState::Sending) << "the answer still waits for room";
      EXPECT_EQ(c.deadline, 0) << "the send-rate rule bounds Sending, no state deadline";
      EXPECT_EQ(c.interest, kPollRead | kPollWrite);
      // Advancing with output still waiting must change nothing.
      AdvanceConnection(q_, c);
      EXPECT_EQ(c.state, ConnState::Sending);
      got = PumpOut(c, a.peer);
      EXPECT_EQ(c.state, ConnState::Sending) << "flushing alone moved the state";
      before = NowMillis();
      AdvanceConnection(q_, c);
    }
    const Millis after = NowMillis();
    EXPECT_EQ(c.state, row.want);
    EXPECT_EQ(c.req, nullptr) << "the finished request's memory was kept";
    EXPECT_GE(c.deadline, before + q_.settings.*row.wait);
    EXPECT_LE(c.deadline, after + q_.settings.*row.wait);
    EXPECT_EQ(c.interest, kPollRead) << "write interest with no output to send now";
    if (row.answerHeld) {
      EXPECT_TRUE(c.out.held());
      EXPECT_EQ(c.out.bytes(), answer.size());
      // The rows share one queue and only the last holds its answer back, so exactly one entry is
      // expected.
      ASSERT_EQ(q_.held.size(), 1u);
      EXPECT_EQ(q_.held[0], c.id) << "FlushHeld would not find it";
    } else {
      EXPECT_TRUE(SameBytes(got, answer));
    }
    if (row.want == ConnState::Idle) {
      EXPECT_EQ(InputSize(c), 0u);
      // Capacity is checked and not size, because clearing a string usually keeps its allocation,
      // which adds up over many idle connections.
      EXPECT_EQ(c.in.capacity(), kNoHeap) << "an idle connection kept its input buffer";
      // A held answer still sits in the send queue, so its memory cannot be given up yet.
      if (!row.answerHeld) {
        EXPECT_EQ(c.out.segmentCapacity(), 0u) << "an idle connection kept its send queue";
      }
    } else {
      // Dropping the consumed bytes must not touch the part of the next head that has already
      // arrived.
      EXPECT_EQ(std::string(httpapi::InputData(c), InputSize(c)), row.input);
    }
  }
}

// The short way through: the answer fits in the socket, so FinishRequest alone reaches Idle, with
// no Sending in between and no AdvanceConnection.
TEST_F(ConnectionStateTest, ARequestAnsweredAtOnceIsForgottenAndTheConnectionIdlesEmpty) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  c.req = std::make_unique<Http1Request>();
  c.req->framing = ResponseFraming::Length;
  httpapi::MakeReady(q_, c.req->request);
  // Copied now, because FinishRequest frees the request it is read from.
  const HTTP_REQUEST_ID id = c.req->request.id;
  httpapi::Deliver(q_, c.req->request);
  Transition(q_, c, ConnState::Delivered);
  // Shows that the id can be found beforehand, so that the null expected later means it was
  // removed.
  ASSERT_NE(httpapi::FindDelivered(q_, id), nullptr);
  c.in = std::string(3000, 'P');
  c.inPos = 3000;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  Segment s[] = {Segment::Borrow(answer)};
  ASSERT_EQ(httpapi::SendToClient(q_, c, s, false), NO_ERROR);
  FinishRequest(q_, c);
  EXPECT_EQ(c.state, ConnState::Idle);
  EXPECT_EQ(c.req, nullptr);
  EXPECT_EQ(httpapi::FindDelivered(q_, id), nullptr);
  EXPECT_EQ(q_.requests.count(id), 0u);
  EXPECT_EQ(c.in.capacity(), kNoHeap);
  EXPECT_EQ(c.interest, kPollRead);
  EXPECT_EQ(ReadAvailable(a.peer).bytes, answer);
}

TEST_F(ConnectionStateTest, ClosingShutsTheWriteSideOnceTheOutputIsOut) {
  Adopted a = Adopt(kSmallBuffer);
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  c.req = std::make_unique<Http1Request>();
  c.req->framing = ResponseFraming::Length;
  // Makes KeepAlive refuse another request, which sends FinishRequest to Closing instead of
  // Sending.
  c.req->closeAsked = true;
  // These bytes stay unread. They must neither start a new request nor survive into Lingering.
  c.in = "stray bytes behind the request";
  const std::string answer = Pattern(kBig, 8);
  Segment s[] = {Segment::Borrow(answer)};
  ASSERT_EQ(httpapi::SendToClient(q_, c, s, false), NO_ERROR);
  FinishRequest(q_, c);
  EXPECT_EQ(c.state, ConnState::Closing) << "the output still waits";
  EXPECT_EQ(c.interest, kPollWrite) << "Closing reads nothing";
  std::string got = PumpOut(c, a.peer);
  // All output is gone, yet the write side stays open until AdvanceConnection acts on it.
  EXPECT_EQ(c.state, ConnState::Closing);
  const Millis before = NowMillis();
  AdvanceConnection(q_, c);
  const Millis after = NowMillis();
  EXPECT_EQ(c.state, ConnState::Lingering);
  EXPECT_GE(c.deadline, before + q_.settings.linger);
  EXPECT_LE(c.deadline, after + q_.settings.linger);
  EXPECT_EQ(InputSize(c), 0u) << "input is dropped while lingering";
  EXPECT_EQ(c.interest, kPollRead) << "lingering reads until the peer's EOF";
  // Takes whatever PumpOut left behind, together with the end of the stream. The end must come
  // after the last byte of the answer.
  const Drained rest = ReadAvailable(a.peer);
  got += rest.bytes;
  EXPECT_EQ(rest.end, PeerEnd::Eof) << "the write side was not shut";
  EXPECT_TRUE(SameBytes(got, answer));
  EXPECT_TRUE(Alive(c)) << "the socket must stay open while lingering";
}

// Closing is entered directly with nothing to send, so a single AdvanceConnection shuts the write
// side and starts the linger.
TEST_F(ConnectionStateTest, LingeringDropsInputAndDiesWhenThePeerCloses) {
  Adopted a = Adopt();
  ASSERT_NE(a.c, nullptr);
  Connection& c = *a.c;
  Transition(q_, c, ConnState::Closing);
  AdvanceConnection(q_, c);
  ASSERT_EQ(c.state, ConnState::Lingering) << "nothing waited, so the close goes on at once";
  EXPECT_EQ(ReadAvailable(a.peer).end, PeerEnd::Eof);
  const std::string late = "late bytes from the client";
  // The client can still write, because only the engine's sending direction has been shut.
  ASSERT_EQ(write(a.peer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  httpapi::ReadInput(q_, c);
  AdvanceConnection(q_, c);
  EXPECT_EQ(c.state, ConnState::Lingering);
  // The count is the proof that the bytes were taken from the socket and then dropped, and not
  // just left there.
  EXPECT_EQ(c.bytesRead, late.size());
  EXPECT_EQ(InputSize(c), 0u) << "lingering keeps no input";
  pairs_.back()->ClosePeer();
  // ReadInput only notes the end of the stream in peerClosed. The connection dies in the
  // AdvanceConnection after it, so both calls are needed, in this order.
  httpapi::ReadInput(q_, c);
  EXPECT_TRUE(c.peerClosed);
  AdvanceConnection(q_, c);
  EXPECT_TRUE(Buried(c)) << "the peer's EOF ends the linger";
}

// ---- Deadlines ----------------------------------------------------------------------

struct ExpireCase {
  const char* name;
  ConnState state;
  bool hasDeadline;
  bool withRequest = false;  // the state reads a request's body
};

TEST_F(ConnectionStateTest, ExpireKillsOnlyOnceTheStateDeadlineHasPassed) {
  const ExpireCase cases[] = {
      {.name = "Idle", .state = ConnState::Idle, .hasDeadline = true},
      {.name = "ReadingHead", .state = ConnState::ReadingHead, .hasDeadline = true},
      {.name = "ReadingBody", .state = ConnState::ReadingBody, .hasDeadline = true, .withRequest = true},
      {.name = "Lingering", .state = ConnState::Lingering, .hasDeadline = true},
      {.name = "Delivered: the caller has all the time it takes", .state = ConnState::Delivered,
       .hasDeadline = false},
  };
  for (const ExpireCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt();
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    if (row.withRequest) {
      c.req = std::make_unique<Http1Request>();
      // A billion milliseconds is more than eleven days, so the body's rate window cannot end
      // within this test.
      c.req->rateWindowEnd = NowMillis() + 1000 * 1000 * 1000;  // only the silence is judged here
    }
    Transition(q_, c, row.state);
    if (!row.hasDeadline) {
      ASSERT_EQ(c.deadline, 0);
      // About 16 minutes ahead, far beyond the longest timeout set in SetUp, which is 5500.
      ExpireConnection(q_, c, NowMillis() + 1000 * 1000);
      EXPECT_TRUE(Alive(c));
      EXPECT_EQ(c.state, row.state);
      continue;
    }
    const Millis deadline = c.deadline;
    ASSERT_NE(deadline, 0);
    // The time is an argument, so nothing has to sleep. The limit is inclusive: one millisecond
    // before the deadline spares the connection, the deadline itself kills it.
    ExpireConnection(q_, c, deadline - 1);
    EXPECT_TRUE(Alive(c)) << "killed before its deadline";
    EXPECT_EQ(c.state, row.state);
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
  c.req = std::make_unique<Http1Request>();
  c.req->semantics.framing = BodyFraming::Length;
  c.req->semantics.contentLength = 5000;
  // Length, remainder and bodyDone have to agree: all 5000 bytes are still to come.
  c.req->bodyLeft = 5000;
  c.req->bodyDone = false;
  c.req->body = std::make_unique<httpapi::BodyStore>(&q_.bodyMemory, &q_.bodyDiskPromised);
  c.req->rateWindowEnd = NowMillis() + 1000 * 1000 * 1000;
  Transition(q_, c, ConnState::ReadingBody);
  // As if the state began most of a timeout ago, and the client has been
  // sending all along.
  c.deadline -= q_.settings.entityBody - 10;
  const std::string part(1000, 'b');
  ASSERT_EQ(write(a.peer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  const Millis arrived = NowMillis();
  httpapi::ReadInput(q_, c);
  // ReadInput takes the bytes from the socket and AdvanceConnection goes on with the body. The
  // checks look at both together: 1000 bytes stored, 4000 left, and a new deadline.
  AdvanceConnection(q_, c);
  ASSERT_EQ(c.state, ConnState::ReadingBody);
  ASSERT_EQ(c.req->bodyLeft, 4000u);
  EXPECT_EQ(c.req->body->size(), 1000u);
  EXPECT_GE(c.deadline, arrived + q_.settings.entityBody)
      << "the body timeout counts silence, and bytes just came";
  // The shortened deadline lay 10 ms after the state began, so this moment is past it. Measured
  // from the bytes that just came, it is only 20 ms into 3300.
  ExpireConnection(q_, c, arrived + 20);
  EXPECT_TRUE(Alive(c)) << "a client that is still sending its body was cut off";
}

struct RateExpireCase {
  const char* name;
  bool peerReads;
  bool wantAlive;
};

// Sending has no deadline of its own. What limits it is the rate window of the waiting output,
// judged by how much the peer took before the window ended.
TEST_F(ConnectionStateTest, ExpireJudgesTheSendRateAtTheEndOfItsWindow) {
  const RateExpireCase cases[] = {
      {.name = "a reader that took nothing", .peerReads = false, .wantAlive = false},
      {.name = "a reader that took more than the floor", .peerReads = true, .wantAlive = true},
  };
  for (const RateExpireCase& row : cases) {
    SCOPED_TRACE(row.name);
    Adopted a = Adopt(kSmallBuffer);
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    const std::string answer = Pattern(kBig, 9);
    Segment s[] = {Segment::Borrow(answer)};
    // Brackets the start of the rate window, which opens when the send leaves output waiting. Its
    // end must lie 4400 ms after a moment between the two readings.
    const Millis before = NowMillis();
    ASSERT_EQ(httpapi::SendToClient(q_, c, s, false), NO_ERROR);
    const Millis after = NowMillis();
    Transition(q_, c, ConnState::Sending);
    const Millis rate = c.out.rateDeadline();
    ASSERT_GE(rate, before + q_.settings.sendWindow);
    ASSERT_LE(rate, after + q_.settings.sendWindow);
    // With no state deadline set, the end of the rate window is the next time the loop has to look
    // at this connection.
    EXPECT_EQ(httpapi::NextDeadline(c), rate);
    ExpireConnection(q_, c, rate - 1);
    EXPECT_TRUE(Alive(c)) << "judged before the window ended";
    if (row.peerReads) {
      // Makes sure the row tests what it says: the bytes the peer just took must exceed the floor
      // for one window.
      ASSERT_GT(ReadAvailable(a.peer).bytes.size(), q_.settings.WindowFloor());
    }
    ExpireConnection(q_, c, rate);
    EXPECT_EQ(Alive(c), row.wantAlive);
    if (row.wantAlive) {
      // Passing once is not enough for good: the next window ends 4400 ms after this one, and the
      // reader is judged again then.
      EXPECT_EQ(c.out.rateDeadline(), rate + q_.settings.sendWindow);
    }
  }
}

// ---- KillConnection ------------------------------------------------------------------

struct KillCase {
  const char* name;
  bool delivered;  // the caller has taken the request; otherwise it waits in the ready list
};

// A kill has to undo every place that knows the connection: the map, the ready list or the
// delivered requests, the deadline and the socket. Output that was held back still goes to the
// client.
TEST_F(ConnectionStateTest, KillConnectionClosesItForEveryone) {
  const KillCase cases[] = {
      {.name = "a request waiting to be taken", .delivered = false},
      {.name = "a request the caller has", .delivered = true},
  };
  for (const KillCase& row : cases) {
    SCOPED_TRACE(row.name);
    // The row before left its record here. Without this the count of one below would be wrong.
    q_.graveyard.clear();
    Adopted a = Adopt();
    ASSERT_NE(a.c, nullptr);
    Connection& c = *a.c;
    // Kept aside to look the connection up in the map after the kill.
    const std::uint64_t connectionId = c.id;
    c.req = std::make_unique<Http1Request>();
    httpapi::MakeReady(q_, c.req->request);
    const HTTP_REQUEST_ID id = c.req->request.id;
    if (row.delivered) {
      httpapi::Deliver(q_, c.req->request);
      ASSERT_NE(httpapi::FindDelivered(q_, id), nullptr);
    } else {
      // The request must be in the ready list now, so that the null expected after the kill shows
      // it was taken out and can no longer be handed to a caller.
      ASSERT_EQ(httpapi::NextReady(q_), &c.req->request);
    }
    Transition(q_, c, row.delivered ? ConnState::Delivered : ConnState::Ready);
    // The answer to the request before, held back to leave with the next.
    const std::string held = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld";
    Segment s[] = {Segment::Borrow(held)};
    ASSERT_EQ(httpapi::SendToClient(q_, c, s, true), NO_ERROR);
    // If the answer had already left, the check of the peer's bytes below would prove nothing
    // about the kill.
    ASSERT_TRUE(c.out.held());

    KillConnection(q_, c);
    EXPECT_TRUE(c.dead());
    EXPECT_EQ(q_.connections.count(connectionId), 0u);
    ASSERT_EQ(q_.graveyard.size(), 1u);
    EXPECT_EQ(q_.graveyard[0].get(), &c) << "the record must outlive the call, for callers up the stack";
    EXPECT_EQ(c.transport, nullptr);
    EXPECT_EQ(c.deadline, 0);
    EXPECT_EQ(httpapi::FindDelivered(q_, id), nullptr);
    EXPECT_EQ(q_.requests.count(id), 0u);
    EXPECT_EQ(httpapi::NextReady(q_), nullptr);
    const Drained seen = ReadAvailable(a.peer);
    EXPECT_EQ(seen.bytes, held) << "an answer already given was lost";
    // Any kind of end will do, an orderly one or a reset. Only a socket that is still open is
    // wrong.
    EXPECT_NE(seen.end, PeerEnd::Open) << "the socket is still open";

    // A function further up the stack may kill the same connection again, so a second call must
    // find it dead and do nothing.
    KillConnection(q_, c);
    EXPECT_EQ(q_.graveyard.size(), 1u) << "a second kill buried it twice";
  }
}

}  // namespace
