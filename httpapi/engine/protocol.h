// protocol.h — what a connection speaks, once it is chosen: HTTP/1
// (http1.h) or HTTP/2 (http2.h), two siblings behind one small interface.
//
// The connection (connection.h) moves bytes, keeps the send queue, the
// deadline and the poller's interest, and knows nothing of HTTP versions.
// The protocol is chosen once, when the connection's first input can tell:
// by what the transport agreed (ALPN on TLS), else by the first bytes (the
// HTTP/2 client preface, or anything else for HTTP/1). From then on the
// connection hands the protocol its input, asks it to advance after every
// event, and to expire when its deadline passes; the protocol turns bytes
// into Requests (request.h) and the caller's answers into bytes for the send
// queue.
#pragma once

#include <cstddef>

#include "httpapi/io/clock.h"

namespace httpapi {

struct Connection;
struct Queue;
struct Request;

class Protocol {
 public:
  virtual ~Protocol() = default;

  // Bytes read from the transport, `size` at most what InputRoom allowed.
  virtual void TakeInput(Queue& q, Connection& c, const char* data, std::size_t size) = 0;
  // Moves through every change the connection's input and output allow
  // now: heads parsed, bodies stored, answers made into output. May end the
  // connection (Kill, or close after the output: CloseAfterOutput).
  virtual void Advance(Queue& q, Connection& c) = 0;
  // The connection's deadline, set by the protocol, has passed.
  virtual void Expire(Queue& q, Connection& c, Millis now) noexcept = 0;

  // How many input bytes it takes in one read now; 0: none, don't poll.
  virtual std::size_t InputRoom(const Connection& c) const noexcept = 0;
  // Output it would make as soon as the socket has room.
  virtual bool WantsWrite(const Connection& c) const noexcept = 0;
  // Answers owed to the client that wait on its flow control rather than
  // in the send queue: the send-rate rule runs for them too.
  virtual bool OwesOutput() const noexcept = 0;

  // The queue is closing: the client is told (GOAWAY), if the socket takes it.
  virtual void GoAway(Queue& q, Connection& c) noexcept = 0;
  // The connection is gone: every request of it finds nothing now.
  virtual void Close(Queue& q, Connection& c) noexcept = 0;

  // Memory held for requests the client has not finished (a partial head,
  // an unfinished header block), and since when the oldest of them made no
  // progress; 0: nothing that a bound on such memory may shed.
  virtual std::size_t UnfinishedBytes(const Connection& c) const noexcept = 0;
  virtual Millis UnfinishedSince() const noexcept = 0;
  // A keep-alive connection between requests, where whatever the transport
  // holds of the client's next bytes (a TLS record's start) is the start of
  // an unfinished request. Not an HTTP/2 connection with no stream open:
  // only its idle timeout bounds it.
  virtual bool BetweenRequests() const noexcept { return false; }
  // The request a connection-wide event of the error log is about, if any.
  virtual const Request* CurrentRequest(const Connection& c) const noexcept = 0;
};

// The connection's protocol, from what the transport agreed or from the
// first bytes; it takes the input so far. False while the first bytes
// can't tell yet (a part of the HTTP/2 preface).
bool ChooseProtocol(Queue& q, Connection& c);
// The client spoke in the clear to a port that encrypts: it is told so, in
// the clear, and the connection closes (http1.cpp).
void AnswerInClear(Queue& q, Connection& c);

}  // namespace httpapi
