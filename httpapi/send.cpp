// send.cpp — response bytes to the socket: straight away when it takes them,
// queued on the connection when it doesn't, flushed by the event loop later.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "httpapi/engine.h"

namespace httpapi {
namespace {

constexpr int kMaxGather = 64;                         // iovecs per sendmsg
constexpr std::uint64_t kMaxSendfileBytes = 1u << 30;  // per sendfile call

// A piece of output that we do not own yet: the caller's memory or file.
struct Piece {
  const char* data = nullptr;
  std::size_t size = 0;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t Bytes() const noexcept { return fd < 0 ? size : length; }
};

bool Broken(int error) noexcept { return error != EAGAIN && error != EWOULDBLOCK && error != EINTR; }

ssize_t SendGathered(int fd, iovec* iov, int count) noexcept {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<std::size_t>(count);
  ssize_t n;
  do {
    n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SendFile(int socket, int file, std::uint64_t offset, std::uint64_t count) noexcept {
  off_t at = static_cast<off_t>(offset);
  ssize_t n;
  do {
    n = sendfile(socket, file, &at, static_cast<std::size_t>(std::min(count, kMaxSendfileBytes)));
  } while (n < 0 && errno == EINTR);
  return n;
}

void NoteProgress(Connection& c, std::uint64_t n) noexcept { c.windowBytes += n; }

// The queued memory chunks at the front of `out`, as iovecs; how many.
int GatherQueued(const Connection& c, iovec (&iov)[kMaxGather]) noexcept {
  int count = 0;
  for (auto it = c.out.begin(); it != c.out.end() && it->fd < 0 && count < kMaxGather; ++it)
    iov[count++] = {const_cast<char*>(it->bytes.data()) + it->sent, it->bytes.size() - it->sent};
  return count;
}

// Nagle's algorithm would hold a small segment back while an earlier small
// one is unacknowledged, which only happens from a connection's second send
// on. So the option costs a call only where it matters: not for a
// connection answered once, in one send.
void NoDelay(Connection& c) noexcept {
  if (c.noDelay) return;
  int on = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  c.noDelay = true;
}

// Sends pieces from `i` (of which `done` bytes are out) while the socket
// takes them. False: the connection broke.
bool SendDirect(Connection& c, const std::vector<Piece>& pieces, std::size_t& i, std::uint64_t& done) {
  while (i < pieces.size()) {
    const Piece& p = pieces[i];
    if (p.fd >= 0) {
      ssize_t n = SendFile(c.fd, p.fd, p.offset + done, p.length - done);
      if (n < 0) return !Broken(errno);
      if (n == 0) return false;  // the file is shorter than promised
      NoteProgress(c, static_cast<std::uint64_t>(n));
      done += static_cast<std::uint64_t>(n);
      if (done < p.length) return true;
      ++i;
      done = 0;
      continue;
    }
    iovec iov[kMaxGather];
    int count = 0;
    std::uint64_t gathered = 0;
    for (std::size_t j = i; j < pieces.size() && pieces[j].fd < 0 && count < kMaxGather; ++j) {
      std::size_t skip = j == i ? static_cast<std::size_t>(done) : 0;
      iov[count++] = {const_cast<char*>(pieces[j].data) + skip, pieces[j].size - skip};
      gathered += pieces[j].size - skip;
    }
    ssize_t n = SendGathered(c.fd, iov, count);
    if (n < 0) return !Broken(errno);
    NoteProgress(c, static_cast<std::uint64_t>(n));
    auto sent = static_cast<std::uint64_t>(n);
    while (sent > 0) {
      std::uint64_t left = pieces[i].size - done;
      if (sent < left) {
        done += sent;
        break;
      }
      sent -= left;
      ++i;
      done = 0;
    }
    if (static_cast<std::uint64_t>(n) < gathered) return true;  // the socket is full
  }
  return true;
}

// Queues what SendDirect left: memory is copied, a file gets our own
// descriptor, so the caller's buffers and handles are free when we return.
ServerStatus QueueRest(Connection& c, const std::vector<Piece>& pieces, std::size_t i, std::uint64_t done) {
  for (; i < pieces.size(); ++i, done = 0) {
    const Piece& p = pieces[i];
    if (p.fd < 0) {
      std::string_view rest(p.data + done, p.size - static_cast<std::size_t>(done));
      if (!c.out.empty() && c.out.back().fd < 0) {
        c.out.back().bytes += rest;
      } else {
        OutChunk chunk;
        chunk.bytes.assign(rest);
        c.out.push_back(std::move(chunk));
      }
    } else {
      OutChunk chunk;
      chunk.fd = fcntl(p.fd, F_DUPFD_CLOEXEC, 0);
      // Out of descriptors, or into the caller's reserve: this connection
      // can't hold the rest of its answer and goes; serving goes on.
      if (chunk.fd < 0 && (errno == EMFILE || errno == ENFILE)) return ERROR_CONNECTION_INVALID;
      if (chunk.fd < 0) return StatusFromErrno(errno);
      if (InCallerReserve(chunk.fd)) return ERROR_CONNECTION_INVALID;
      chunk.offset = p.offset + done;
      chunk.left = p.length - done;
      c.out.push_back(std::move(chunk));
    }
    c.outBytes += p.Bytes() - done;
  }
  return NO_ERROR;
}

// `cork`: the answer may wait for the ones after it (see kMaxCorkedBytes).
ServerStatus SendPieces(Queue& q, Connection& c, const std::vector<Piece>& pieces, bool cork) {
  if (c.dead) return ERROR_CONNECTION_INVALID;
  std::size_t i = 0;
  std::uint64_t done = 0;
  const bool wasEmpty = c.out.empty();
  if (cork) {
    std::uint64_t bytes = 0;
    for (const Piece& p : pieces) {
      if (p.fd >= 0) cork = false;
      bytes += p.Bytes();
    }
    cork = cork && (wasEmpty || c.corked) && c.outBytes + bytes <= kMaxCorkedBytes;
  }
  if (cork) {
    ServerStatus status = QueueRest(c, pieces, 0, 0);
    if (status != NO_ERROR) {
      KillConnection(q, c);
      return status;
    }
    if (!c.corked) {
      c.corked = true;
      q.corked.push_back(c.id);
      c.windowBytes = 0;
      c.sendDeadline = NowMillis() + CurrentTimeouts().sendWindow;
      NoteDeadline(q, c.sendDeadline);
    }
    return NO_ERROR;
  }
  if (c.corked) {
    // Everything held back goes out now, ahead of this answer, in one send.
    ServerStatus status = QueueRest(c, pieces, 0, 0);
    if (status != NO_ERROR) {
      KillConnection(q, c);
      return status;
    }
    c.corked = false;
    FlushOutput(q, c);
    return c.dead ? ERROR_CONNECTION_INVALID : NO_ERROR;
  }
  bool fromFile = false;
  for (const Piece& p : pieces) fromFile = fromFile || p.fd >= 0;
  // A file, or more pieces than one sendmsg takes, goes in more than one send.
  if (c.sentBefore || fromFile || pieces.size() > static_cast<std::size_t>(kMaxGather)) NoDelay(c);
  c.sentBefore = true;
  if (wasEmpty && !SendDirect(c, pieces, i, done)) {
    KillConnection(q, c);
    return ERROR_CONNECTION_INVALID;
  }
  ServerStatus status = QueueRest(c, pieces, i, done);
  if (status != NO_ERROR) {
    // Part of the response is already out; the rest can't follow.
    KillConnection(q, c);
    return status;
  }
  if (wasEmpty && !c.out.empty()) {
    c.windowBytes = 0;
    c.sendDeadline = NowMillis() + CurrentTimeouts().sendWindow;
    NoteDeadline(q, c.sendDeadline);
  }
  UpdateInterest(q, c);
  return NO_ERROR;
}

// The caller's chunks as pieces, within what the framing allows. Returns
// the payload bytes taken.
std::uint64_t AppendBodyPieces(Connection& c, const HTTP_DATA_CHUNK* chunks,
                               const std::vector<std::uint64_t>& lengths, std::vector<Piece>& pieces) {
  Request& req = c.req;
  std::uint64_t payload = 0;
  for (std::size_t i = 0; i < lengths.size() && req.framing != ResponseFraming::NoBody; ++i) {
    std::uint64_t length = lengths[i];
    if (req.framing == ResponseFraming::Length) {
      // Never past the announced length: the rest is cut, and the
      // connection, now out of step with the caller, closes after.
      if (length > req.responseLeft) {
        length = req.responseLeft;
        c.closeAfter = true;
      }
      req.responseLeft -= length;
    }
    if (length == 0) continue;
    Piece p;
    if (chunks[i].DataChunkType == HttpDataChunkFromMemory) {
      p.data = static_cast<const char*>(chunks[i].FromMemory.pBuffer);
      p.size = static_cast<std::size_t>(length);
    } else {
      p.fd = GetHandleDescriptor(chunks[i].FromFileHandle.FileHandle);
      p.offset = chunks[i].FromFileHandle.ByteRange.StartingOffset;
      p.length = length;
    }
    pieces.push_back(p);
    payload += length;
  }
  return payload;
}

}  // namespace

OutChunk::OutChunk(OutChunk&& other) noexcept
    : bytes(std::move(other.bytes)), sent(other.sent), fd(other.fd), offset(other.offset), left(other.left) {
  other.fd = -1;
}

OutChunk& OutChunk::operator=(OutChunk&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    bytes = std::move(other.bytes);
    sent = other.sent;
    fd = other.fd;
    offset = other.offset;
    left = other.left;
    other.fd = -1;
  }
  return *this;
}

OutChunk::~OutChunk() {
  if (fd >= 0) close(fd);
}

void FlushOutput(Queue& q, Connection& c) {
  if (!c.out.empty()) {
    NoDelay(c);
    c.sentBefore = true;
  }
  std::uint64_t budget = kMaxFlushBytesPerTurn;
  while (!c.out.empty() && budget > 0 && !c.dead) {
    OutChunk& front = c.out.front();
    ssize_t n;
    if (front.fd >= 0) {
      n = SendFile(c.fd, front.fd, front.offset, std::min(front.left, budget));
      if (n == 0) n = -2;  // the file shrank under us: the promised bytes can't come
    } else {
      iovec iov[kMaxGather];
      const int count = GatherQueued(c, iov);
      n = SendGathered(c.fd, iov, count);
    }
    if (n < 0) {
      if (n == -2 || Broken(errno)) KillConnection(q, c);
      break;
    }
    auto sent = static_cast<std::uint64_t>(n);
    NoteProgress(c, sent);
    c.outBytes -= sent;
    budget -= std::min(budget, sent);
    if (front.fd >= 0) {
      front.offset += sent;
      front.left -= sent;
      if (front.left == 0) c.out.pop_front();
      continue;
    }
    while (sent > 0) {
      OutChunk& chunk = c.out.front();
      std::uint64_t left = chunk.bytes.size() - chunk.sent;
      if (sent < left) {
        chunk.sent += static_cast<std::size_t>(sent);
        break;
      }
      sent -= left;
      c.out.pop_front();
    }
  }
  if (c.dead) return;
  if (c.out.empty()) c.sendDeadline = 0;
  UpdateInterest(q, c);
}

void SendHeldBack(Connection& c) noexcept {
  iovec iov[kMaxGather];
  const int count = GatherQueued(c, iov);
  if (count > 0) (void)SendGathered(c.fd, iov, count);
}

void QueueOwnedBytes(Queue& q, Connection& c, std::string bytes) {
  std::vector<Piece> pieces(1);
  pieces[0].data = bytes.data();
  pieces[0].size = bytes.size();
  (void)SendPieces(q, c, pieces, false);
}

ServerStatus MeasureChunks(const HTTP_DATA_CHUNK* chunks, USHORT count,
                           std::vector<std::uint64_t>& lengths, std::uint64_t* total) {
  *total = 0;
  if (count > 0 && chunks == nullptr) return ERROR_INVALID_PARAMETER;
  for (USHORT i = 0; i < count; ++i) {
    const HTTP_DATA_CHUNK& chunk = chunks[i];
    std::uint64_t length = 0;
    if (chunk.DataChunkType == HttpDataChunkFromMemory) {
      if (chunk.FromMemory.BufferLength > 0 && chunk.FromMemory.pBuffer == nullptr)
        return ERROR_INVALID_PARAMETER;
      length = chunk.FromMemory.BufferLength;
    } else if (chunk.DataChunkType == HttpDataChunkFromFileHandle) {
      SetLastError(NO_ERROR);
      int fd = GetHandleDescriptor(chunk.FromFileHandle.FileHandle);
      // Not a file handle, or one whose gathered writes could not be written out.
      if (fd < 0) return GetLastError() != NO_ERROR ? GetLastError() : ERROR_INVALID_HANDLE;
      struct stat info{};
      if (fstat(fd, &info) != 0) return StatusFromErrno(errno);
      const HTTP_BYTE_RANGE& range = chunk.FromFileHandle.ByteRange;
      if (!S_ISREG(info.st_mode)) return ERROR_INVALID_PARAMETER;
      auto size = static_cast<std::uint64_t>(info.st_size);
      if (range.Length == HTTP_BYTE_RANGE_TO_EOF) {
        length = range.StartingOffset < size ? size - range.StartingOffset : 0;
      } else {
        // A range past the end would break the framing halfway through.
        if (range.StartingOffset > size || range.Length > size - range.StartingOffset)
          return ERROR_INVALID_PARAMETER;
        length = range.Length;
      }
    } else if (chunk.DataChunkType == HttpDataChunkFromFragmentCache) {
      return ERROR_NOT_SUPPORTED;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    lengths.push_back(length);
    *total += length;
  }
  return NO_ERROR;
}

ServerStatus SubmitOutput(Queue& q, Connection& c, std::string head, const HTTP_DATA_CHUNK* chunks,
                          const std::vector<std::uint64_t>& lengths, bool last,
                          std::uint64_t* wireBytes) {
  std::vector<Piece> pieces;
  if (!head.empty()) pieces.push_back({head.data(), head.size()});
  const std::size_t bodyStart = pieces.size();
  const std::uint64_t payload = AppendBodyPieces(c, chunks, lengths, pieces);
  std::string sizeLine;
  if (c.req.framing == ResponseFraming::Chunked) {
    // One chunk per call, around everything this call brings.
    if (payload > 0) {
      AppendHex(sizeLine, payload);
      sizeLine += "\r\n";
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(bodyStart), {sizeLine.data(), sizeLine.size()});
      pieces.push_back({"\r\n", 2});
    }
    if (last) pieces.push_back({"0\r\n\r\n", 5});
  }
  std::uint64_t total = 0;
  for (const Piece& p : pieces) total += p.Bytes();
  *wireBytes = total;
  // The last bytes of an answer while the client's next request is already
  // here: hold them back so a pipelined batch goes out in one send.
  const bool cork = last && !c.closeAfter && c.req.bodyDone && InputSize(c) > 0;
  return SendPieces(q, c, pieces, cork);
}

Connection* FindRequest(Queue& q, HTTP_REQUEST_ID id) noexcept {
  auto it = q.requests.find(id);
  if (it == q.requests.end() || it->second->dead) return nullptr;
  return it->second;
}

}  // namespace httpapi
