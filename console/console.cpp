// console.cpp — formatted wide messages on standard output.
//
// A whole message is formatted first and goes out in one write, so messages
// from a server and its tests never interleave mid-line. Nothing about the
// console may stop the server: a closed or broken output only makes
// ConsolePrint return a status.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <new>
#include <string>

#include "console/console.h"
#include "kernel/text.h"

namespace {

std::atomic<int> g_consoleFd{1};
std::once_flag g_signalsOnce;

// A message's UTF-8 bytes: on the stack while they fit, on the heap after.
class MessageBuffer {
 public:
  void Append(const char* bytes, std::size_t count) {
    if (heap_.empty() && length_ + count <= sizeof(stack_)) {
      for (std::size_t i = 0; i < count; ++i) stack_[length_ + i] = bytes[i];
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
    for (; *text != 0; ++text) Put(*text);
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
      writer.Put(*at++);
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

// A non-blocking output that stays full this long is given up on.
constexpr int kFullOutputWaitMs = 100;
constexpr int kFullOutputWaits = 10;

ServerStatus WriteMessage(int fd, const char* data, std::size_t length) noexcept {
  std::size_t done = 0;
  int waits = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < kFullOutputWaits) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, kFullOutputWaitMs);
      continue;
    }
    return n < 0 ? StatusFromErrno(errno) : ERROR_WRITE_FAULT;
  }
  return NO_ERROR;
}

}  // namespace

ServerStatus ConsolePrint(PCWSTR format, ...) noexcept {
  std::call_once(g_signalsOnce, IgnoreBrokenPipes);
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
  return WriteMessage(g_consoleFd.load(std::memory_order_relaxed), message.Data(),
                      message.Length());
}

int SetConsoleDescriptor(int fd) noexcept {
  return g_consoleFd.exchange(fd, std::memory_order_relaxed);
}
