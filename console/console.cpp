// console.cpp — formatted wide messages on standard output.
//
// A whole message is formatted first and goes out in one write, so messages
// from a server and its tests never interleave mid-line. Nothing about the
// console may stop the server: a message is offered to the output without
// waiting, and whatever the output does not take at once is kept, in order,
// for a writer thread of this layer, which does the waiting. Past
// kConsoleKeptBytes further messages are dropped and counted; the count goes
// to standard error once the output has taken everything kept, and at exit.
//
// While the serving thread has a turn open (kernel.h: output gathered for a
// turn), messages are gathered instead, and go out together when the turn
// ends: one write for the lines of a turn rather than one each.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "kernel/text.h"

namespace {

// A message's UTF-8 bytes: on the stack while they fit, on the heap after.
class MessageBuffer {
 public:
  void Append(const char* bytes, std::size_t count) {
    if (heap_.empty() && length_ + count <= sizeof(stack_)) {
      std::memcpy(stack_ + length_, bytes, count);
      length_ += count;
      return;
    }
    if (heap_.empty()) heap_.assign(stack_, length_);
    heap_.append(bytes, count);
    length_ = heap_.size();
  }
  const char* Data() const { return heap_.empty() ? stack_ : heap_.data(); }
  std::size_t Length() const { return length_; }

 private:
  char stack_[1024];
  std::size_t length_ = 0;
  std::string heap_;
};

// Turns wide text into UTF-8 as it arrives; a surrogate pair may be split
// between the format and an argument, so a high surrogate waits for the
// next unit.
class Utf8Writer {
 public:
  explicit Utf8Writer(MessageBuffer& out) : out_(out) {}
  void Put(char32_t unit) {
    if (pendingHigh_ != 0) {
      const char32_t high = pendingHigh_;
      pendingHigh_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        Emit(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        return;
      }
      Emit(0xFFFD);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pendingHigh_ = unit;
    } else {
      Emit(unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
  }
  void PutText(PCWSTR text) {
    while (*text != 0) text = PutAsciiRun(text, u'\0');
  }
  // ASCII units up to `stop` (or the end) in one piece, which is what
  // nearly every message is made of; anything else one unit at a time.
  // Returns where it stopped.
  PCWSTR PutAsciiRun(PCWSTR text, char16_t stop) {
    if (pendingHigh_ != 0 || *text >= 0x80) {
      Put(*text);
      return text + 1;
    }
    char run[256];
    std::size_t n = 0;
    while (*text != 0 && *text != stop && *text < 0x80 && n < sizeof run) run[n++] = static_cast<char>(*text++);
    out_.Append(run, n);
    return text;
  }
  void PutAscii(const char* text) {
    for (; *text != 0; ++text) Put(static_cast<unsigned char>(*text));
  }
  void PutNumber(unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Put(static_cast<unsigned char>(digits[--count]));
  }
  void Finish() {
    if (pendingHigh_ != 0) Emit(0xFFFD);
    pendingHigh_ = 0;
  }

 private:
  void Emit(char32_t codePoint) {
    char bytes[4];
    out_.Append(bytes, kernel::EncodeUtf8(codePoint, bytes));
  }
  MessageBuffer& out_;
  char32_t pendingHigh_ = 0;
};

bool Starts(PCWSTR at, const char* text) noexcept {
  for (; *text != 0; ++at, ++text) {
    if (*at != static_cast<char16_t>(*text)) return false;
  }
  return true;
}

void Format(Utf8Writer& writer, PCWSTR format, va_list ap) {
  for (PCWSTR at = format; *at != 0;) {
    if (*at != u'%') {
      at = writer.PutAsciiRun(at, u'%');
    } else if (Starts(at, "%ws") || Starts(at, "%s")) {
      at += at[1] == u'w' ? 3 : 2;
      PCWSTR text = va_arg(ap, PCWSTR);
      if (text == nullptr) {
        writer.PutAscii("(null)");
      } else {
        writer.PutText(text);
      }
    } else if (Starts(at, "%llu")) {
      at += 4;
      writer.PutNumber(va_arg(ap, unsigned long long));
    } else if (Starts(at, "%lu")) {
      at += 3;
      writer.PutNumber(va_arg(ap, unsigned int));
    } else if (Starts(at, "%%")) {
      at += 2;
      writer.Put(u'%');
    } else {
      writer.Put(*at++);  // not a conversion we know: copied as it stands
    }
  }
  writer.Finish();
}

// Once per process, and only if nobody chose otherwise: a reader that went
// away must give EPIPE here, not a signal that ends the server.
void IgnoreBrokenPipes() noexcept {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if (current.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// How a message is offered to an output without waiting for it.
enum class Route {
  kUnprobed,
  kFile,         // regular file, block device, /dev/null: no reader to wait for
  kSocket,       // send() with MSG_DONTWAIT
  kReopened,     // a pipe or terminal opened anew as our own non-blocking
                 // description: O_NONBLOCK on the inherited one would change
                 // it for the shell that shares it
  kNonBlocking,  // the inherited description is non-blocking already
  kWriterOnly,   // no way found: every message goes through the writer thread
};

struct Output {
  int fd = 1;
  Route route = Route::kUnprobed;
  int ownFd = -1;  // kReopened: our description of the same pipe or terminal
};

struct Console {
  std::mutex mutex;
  std::condition_variable wake;     // something is kept for the writer
  std::condition_variable drained;  // the writer has nothing left
  Output out;
  std::string kept;                 // messages the output has not taken yet, in order
  std::vector<std::size_t> keptLengths;
  std::size_t inFlightBytes = 0;    // taken by the writer, not written yet
  std::size_t inFlightMessages = 0;
  std::size_t dropped = 0;          // since the last report
  unsigned generation = 0;          // a new descriptor or the exit abandons a batch
  bool writerStarted = false;
  bool batchOpen = false;           // the writer holds a batch and a descriptor for it
  bool reporting = false;           // the writer is writing a report line
  bool exiting = false;
  std::string gathered;             // messages of the turn in progress, in order
  std::vector<std::size_t> gatheredLengths;
};

// What a turn may gather before it goes out on its own.
constexpr std::size_t kGatheredBytes = 64 * 1024;

constexpr auto kExitWait = std::chrono::seconds(3);
constexpr auto kReportWait = std::chrono::seconds(1);
constexpr auto kAbandonWait = std::chrono::milliseconds(500);
constexpr int kPollSliceMs = 100;  // how often a waiting writer looks for a new descriptor

// Never destroyed: the writer thread may still be waiting on the output
// while the process exits.
alignas(Console) unsigned char g_storage[sizeof(Console)];
Console* g_console = nullptr;
std::once_flag g_setUpOnce;

// Something waits for the output: a new message must queue behind it.
bool Backlogged(const Console& c) noexcept { return !c.kept.empty() || c.inFlightMessages > 0; }

bool Idle(const Console& c) noexcept { return !Backlogged(c) && !c.reporting; }

bool WouldBlock(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

bool SameFile(int a, int b) noexcept {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

// Finds out.fd's route. A status means the output cannot be written at all
// now (closed, a named pipe without a reader); the route then stays unprobed
// and the next message asks again. *settled is false when the route holds
// for this message only (out of descriptors while reopening).
ServerStatus Probe(Output& out, bool* settled) noexcept {
  *settled = true;
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return StatusFromErrno(errno);
  const bool devNull = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || devNull) {
    out.route = Route::kFile;
    return NO_ERROR;
  }
  if (S_ISSOCK(st.st_mode)) {
    out.route = Route::kSocket;
    return NO_ERROR;
  }
  if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(out.fd) == 1)) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", out.fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0 && SameFile(own, out.fd)) {
      out.ownFd = own;
      out.route = Route::kReopened;
      return NO_ERROR;
    }
    const int error = errno;
    if (own >= 0) ::close(own);
    if (own < 0 && error == ENXIO) return ERROR_CONNECTION_INVALID;  // as a write would say
    if (own < 0 && (error == EMFILE || error == ENFILE || error == ENOMEM)) *settled = false;
  }
  const int flags = ::fcntl(out.fd, F_GETFL);
  out.route = flags >= 0 && (flags & O_NONBLOCK) != 0 ? Route::kNonBlocking : Route::kWriterOnly;
  return NO_ERROR;
}

// One write on `fd` by `route`; like write(2).
ssize_t Offer(Route route, int fd, const char* data, std::size_t length) noexcept {
  if (route == Route::kSocket) return ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return ::write(fd, data, length);
}

// Writes what the output takes now into *done. NO_ERROR also when it took
// only part: the rest is for the writer.
ServerStatus OfferNow(const Output& out, const char* data, std::size_t length,
                      std::size_t* done) noexcept {
  if (out.route == Route::kNonBlocking) {
    // Shared with whoever started us, who may have made it blocking again.
    const int flags = ::fcntl(out.fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) return NO_ERROR;
  }
  const int fd = out.route == Route::kReopened ? out.ownFd : out.fd;
  while (*done < length) {
    const ssize_t n = Offer(out.route, fd, data + *done, length - *done);
    if (n > 0) {
      *done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && WouldBlock(errno)) {
      return NO_ERROR;
    } else {
      return n < 0 ? StatusFromErrno(errno) : ERROR_WRITE_FAULT;
    }
  }
  return NO_ERROR;
}

// Writes `line` to `fd` (standard error), waiting until `deadline` at most.
void WriteWithin(int fd, const std::string& line,
                 std::chrono::steady_clock::time_point deadline) noexcept {
  Output out;
  out.fd = fd;
  bool settled = false;
  if (Probe(out, &settled) != NO_ERROR) return;
  const int target = out.route == Route::kReopened ? out.ownFd : out.fd;
  std::size_t done = 0;
  while (done < line.size()) {
    if (out.route == Route::kWriterOnly) {
      // Nothing non-blocking to use: write only once poll says it has room.
      pollfd ready{target, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = ::write(target, line.data() + done, line.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n <= 0 && errno != EINTR) break;
      continue;
    }
    if (OfferNow(out, line.data(), line.size(), &done) != NO_ERROR) break;
    if (done == line.size()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{target, POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
  if (out.ownFd >= 0) ::close(out.ownFd);
}

void ReportDropped(std::size_t count, std::chrono::steady_clock::time_point deadline) noexcept {
  char line[96];
  std::snprintf(line, sizeof line, "echo-server: console output was blocked: %zu message%s dropped\n",
                count, count == 1 ? "" : "s");
  try {
    WriteWithin(2, std::string(line), deadline);
  } catch (const std::exception&) {
  }
}

// Writes one chunk of the batch taken at `generation`, waiting for the
// output as long as it takes. False when the batch is to be given up: the
// output failed, or the descriptor changed, or the process is exiting.
bool WriteChunk(Console& c, std::unique_lock<std::mutex>& lock, Route route, int fd,
                unsigned generation, const char* data, std::size_t length) noexcept {
  std::size_t done = 0;
  while (done < length) {
    if (c.generation != generation) return false;
    ssize_t n;
    if (route != Route::kSocket && route != Route::kReopened) {
      // A write that may wait (for the disk, or on a description whoever
      // shares it may have made blocking) is what this thread is for; it
      // waits without the lock.
      lock.unlock();
      n = Offer(route, fd, data + done, length - done);
      const int error = errno;
      lock.lock();
      errno = error;
      if (c.generation != generation) return false;
    } else {
      n = Offer(route, fd, data + done, length - done);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      c.inFlightBytes -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && WouldBlock(errno)) {
      lock.unlock();
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, kPollSliceMs);
      lock.lock();
    } else {
      return false;
    }
  }
  return true;
}

void WriterLoop(Console* console) noexcept {
  Console& c = *console;
  try {
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
      c.wake.wait(lock, [&c] { return !c.kept.empty(); });
      std::string batch;
      std::vector<std::size_t> lengths;
      batch.swap(c.kept);
      lengths.swap(c.keptLengths);
      c.inFlightBytes = batch.size();
      c.inFlightMessages = lengths.size();
      const unsigned generation = c.generation;
      const Route route = c.out.route;
      const int target = route == Route::kReopened ? c.out.ownFd : c.out.fd;
      // A copy of our own, so a descriptor closed and reused meanwhile is
      // never written by mistake; without one (out of descriptors) the
      // generation check is all there is.
      const int copy = ::fcntl(target, F_DUPFD_CLOEXEC, 0);
      const int fd = copy >= 0 ? copy : target;
      c.batchOpen = true;

      // Chunks of whole messages up to PIPE_BUF: a pipe takes such a write
      // whole or not at all, so a reader that stops never gets half a line.
      std::size_t at = 0;
      for (std::size_t index = 0; index < lengths.size();) {
        std::size_t chunk = lengths[index];
        std::size_t count = 1;
        while (index + count < lengths.size() && chunk + lengths[index + count] <= PIPE_BUF) {
          chunk += lengths[index + count++];
        }
        if (!WriteChunk(c, lock, route, fd, generation, batch.data() + at, chunk)) break;
        c.inFlightMessages -= count;
        at += chunk;
        index += count;
      }
      if (copy >= 0) ::close(copy);
      c.batchOpen = false;
      if (c.generation == generation) {
        // What a failed output did not take is lost with it.
        c.inFlightBytes = 0;
        c.inFlightMessages = 0;
      }
      if (c.kept.empty() && c.dropped > 0 && !c.exiting) {
        const std::size_t count = c.dropped;
        c.dropped = 0;
        c.reporting = true;
        lock.unlock();
        ReportDropped(count, std::chrono::steady_clock::now() + kReportWait);
        lock.lock();
        c.reporting = false;
      }
      if (Idle(c)) c.drained.notify_all();
    }
  } catch (const std::exception&) {
    // Only the lock can fail here; the kept messages then wait for the exit.
  }
}

// With the lock held.
void StartWriter(Console& c) noexcept {
  if (!c.writerStarted) {
    // All signals blocked in the new thread: they stay the serving thread's.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread(WriterLoop, &c).detach();
      c.writerStarted = true;
    } catch (const std::exception&) {
      // No thread now: the next message or the exit tries again.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  c.wake.notify_one();
}

// Keeps what is left of a message for the writer. `whole` is false for the
// rest of one the output has begun: that is kept past the bound, since a
// line cut short would garble what the reader gets.
ServerStatus Keep(Console& c, const char* data, std::size_t length, bool whole) noexcept {
  if (c.exiting ||
      (whole && c.kept.size() + c.inFlightBytes + length > kConsoleKeptBytes)) {
    c.dropped++;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  try {
    c.keptLengths.push_back(length);
    try {
      c.kept.append(data, length);
    } catch (const std::exception&) {
      c.keptLengths.pop_back();
      throw;
    }
  } catch (const std::exception&) {
    c.dropped++;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  StartWriter(c);
  return NO_ERROR;
}

ServerStatus Deliver(const char* data, std::size_t length) noexcept {
  if (length == 0) return NO_ERROR;
  Console& c = *g_console;
  std::lock_guard<std::mutex> lock(c.mutex);
  bool settled = true;
  if (c.out.route == Route::kUnprobed) {
    const ServerStatus status = Probe(c.out, &settled);
    if (status != NO_ERROR) return status;
  }
  ServerStatus status = NO_ERROR;
  if (!Backlogged(c) && c.out.route != Route::kWriterOnly) {
    std::size_t done = 0;
    status = OfferNow(c.out, data, length, &done);
    if (done < length && status == NO_ERROR) status = Keep(c, data + done, length - done, done == 0);
  } else {
    status = Keep(c, data, length, true);
  }
  if (!settled) c.out.route = Route::kUnprobed;
  return status;
}

// With the lock held: the messages gathered in the turn go out together, as
// far as the output takes them at once; the rest is kept, message by
// message, as if each had been offered alone.
ServerStatus DeliverGathered(Console& c) noexcept {
  if (c.gatheredLengths.empty()) return NO_ERROR;
  bool settled = true;
  ServerStatus status = NO_ERROR;
  if (c.out.route == Route::kUnprobed) status = Probe(c.out, &settled);
  std::size_t done = 0;
  if (status == NO_ERROR && !Backlogged(c) && c.out.route != Route::kWriterOnly)
    status = OfferNow(c.out, c.gathered.data(), c.gathered.size(), &done);
  if (status == NO_ERROR) {
    std::size_t at = 0;
    for (const std::size_t length : c.gatheredLengths) {
      const std::size_t end = at + length;
      if (done < end) {
        const std::size_t from = std::max(at, done);
        (void)Keep(c, c.gathered.data() + from, end - from, from == at);
      }
      at = end;
    }
  }
  if (!settled) c.out.route = Route::kUnprobed;
  c.gathered.clear();
  c.gatheredLengths.clear();
  if (c.gathered.capacity() > kGatheredBytes) std::string().swap(c.gathered);
  return status;
}

// Gathers a message of the turn in progress; false when it must go now.
bool Gather(Console& c, const char* data, std::size_t length) noexcept {
  if (c.exiting) return false;
  if (c.gathered.size() + length > kGatheredBytes) (void)DeliverGathered(c);
  if (length > kGatheredBytes) return false;
  try {
    c.gatheredLengths.push_back(length);
    try {
      c.gathered.append(data, length);
    } catch (const std::exception&) {
      c.gatheredLengths.pop_back();
      throw;
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The end of the serving thread's turn (kernel.h).
void EndTurn() noexcept {
  Console& c = *g_console;
  try {
    std::lock_guard<std::mutex> lock(c.mutex);
    (void)DeliverGathered(c);
  } catch (const std::exception&) {
  }
}

// At exit: what is kept gets kExitWait to go out; anything that did not,
// and anything dropped, is counted on standard error.
void FlushAtExit() noexcept {
  Console& c = *g_console;
  std::size_t lost = 0;
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  try {
    std::unique_lock<std::mutex> lock(c.mutex);
    (void)DeliverGathered(c);  // a normal exit in the middle of a turn
    if (!Idle(c)) {
      StartWriter(c);
      c.drained.wait_until(lock, deadline, [&c] { return Idle(c); });
    }
    lost = c.dropped + c.keptLengths.size() + c.inFlightMessages;
    c.exiting = true;
    c.generation++;
    c.kept.clear();
    c.keptLengths.clear();
    c.inFlightBytes = 0;
    c.inFlightMessages = 0;
    c.dropped = 0;
    // The process leaves with only the descriptors it was given: a writer
    // that waits in poll lets go of its batch within a slice.
    if (c.out.route == Route::kSocket || c.out.route == Route::kReopened) {
      c.drained.wait_for(lock, kAbandonWait, [&c] { return !c.batchOpen; });
    }
    if (c.out.ownFd >= 0) {
      ::close(c.out.ownFd);
      c.out.ownFd = -1;
      c.out.route = Route::kWriterOnly;  // from now on: kept, which is dropped
    }
  } catch (const std::exception&) {
    return;
  }
  if (lost > 0) ReportDropped(lost, std::chrono::steady_clock::now() + kReportWait);
}

void SetUp() noexcept {
  IgnoreBrokenPipes();
  g_console = new (g_storage) Console();
  std::atexit(FlushAtExit);
  SetOutputTurnEnd(EndTurn);
}

}  // namespace

ServerStatus ConsolePrint(PCWSTR format, ...) noexcept {
  std::call_once(g_setUpOnce, SetUp);
  if (format == nullptr) return ERROR_INVALID_PARAMETER;
  MessageBuffer message;
  va_list ap;
  va_start(ap, format);
  ServerStatus status = NO_ERROR;
  try {
    Utf8Writer writer(message);
    Format(writer, format, ap);
  } catch (const std::exception&) {
    status = ERROR_NOT_ENOUGH_MEMORY;
  }
  va_end(ap);
  if (status != NO_ERROR) return status;
  if (message.Length() != 0 && OutputTurnOpen()) {
    Console& c = *g_console;
    try {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (Gather(c, message.Data(), message.Length())) return NO_ERROR;
    } catch (const std::exception&) {
    }
  }
  return Deliver(message.Data(), message.Length());
}

int SetConsoleDescriptor(int fd) noexcept {
  std::call_once(g_setUpOnce, SetUp);
  Console& c = *g_console;
  std::lock_guard<std::mutex> lock(c.mutex);
  const int previous = c.out.fd;
  if (c.out.ownFd >= 0) ::close(c.out.ownFd);
  c.out = Output{};
  c.out.fd = fd;
  c.kept.clear();
  c.keptLengths.clear();
  c.inFlightBytes = 0;
  c.inFlightMessages = 0;
  c.dropped = 0;
  c.gathered.clear();
  c.gatheredLengths.clear();
  c.generation++;
  c.drained.notify_all();
  return previous;
}
