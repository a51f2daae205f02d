// send.cpp — the two sending operations: the caller's response checked
// here, whatever protocol carries it, then handed to its exchange.
#include <sys/stat.h>

#include "httpapi/api/boundary.h"

using namespace httpapi;

namespace {

// Checks a caller's response head and body chunks, then passes them to the request's exchange for
// sending. Both entry points follow one path: the plain argument checks become a single flag for
// AtRequest, whose lambda receives the queue and request, MeasureChunks turns the chunks into
// lengths and a total, and Respond or SendMore gives back the wire byte count. A response has to
// be started before more body data is accepted for it, and a committed one can't be replaced. The
// mask below holds the flags that both operations accept.
constexpr ULONG kSendFlags = HTTP_SEND_RESPONSE_FLAG_DISCONNECT | HTTP_SEND_RESPONSE_FLAG_MORE_DATA |
                             HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA;

bool SendArgumentsValid(ULONG flags, PVOID reserved1, ULONG reserved2, OVERLAPPED* overlapped,
                        HTTP_LOG_DATA* logData) noexcept {
  // Any bit outside the mask fails the whole call, so an unknown flag is never silently ignored.
  return (flags & ~kSendFlags) == 0 && reserved1 == nullptr && reserved2 == 0 && overlapped == nullptr &&
         logData == nullptr;
}

// Clamps instead of truncating: 5,368,709,120 bytes are reported as 4,294,967,295, where a bare
// cast would give 1,073,741,824.
void ReportSent(PULONG bytesSent, std::uint64_t bytes) noexcept {
  if (bytesSent != nullptr) *bytesSent = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
}

bool HasForbiddenByte(const char* text, std::size_t length) noexcept {
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return true;
  return false;
}

// A zero length passes whatever the pointer is, null included; a null pointer fails only when a
// length claims there is text behind it.
bool ValidText(PCSTR text, USHORT length) noexcept {
  return length == 0 || (text != nullptr && !HasForbiddenByte(text, length));
}

// Content-Length as 1-19 digits, so it can't overflow 64 bits.
bool IsLength(std::string_view text) noexcept {
  if (text.empty() || text.size() > 19) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The caller's texts go on the wire as they are, so nothing in them may end
// a line or smuggle in a header of its own; and framing belongs to the
// known slots, where the engine can check it.
ServerStatus ValidateResponse(const HTTP_RESPONSE& r) noexcept {
  if (r.StatusCode < 100 || r.StatusCode > 999) return ERROR_INVALID_PARAMETER;
  if (!ValidText(r.pReason, r.ReasonLength)) return ERROR_INVALID_PARAMETER;
  if (r.Headers.TrailerCount != 0) return ERROR_INVALID_PARAMETER;
  for (const HTTP_KNOWN_HEADER& h : r.Headers.KnownHeaders)
    if (!ValidText(h.pRawValue, h.RawValueLength)) return ERROR_INVALID_PARAMETER;
  if (r.Headers.UnknownHeaderCount > 0 && r.Headers.pUnknownHeaders == nullptr)
    return ERROR_INVALID_PARAMETER;
  for (USHORT i = 0; i < r.Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& h = r.Headers.pUnknownHeaders[i];
    if (h.NameLength == 0 || h.pName == nullptr || !ValidText(h.pRawValue, h.RawValueLength))
      return ERROR_INVALID_PARAMETER;
    std::string_view name(h.pName, h.NameLength);
    if (!IsToken(name)) return ERROR_INVALID_PARAMETER;
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        EqualsIgnoreCase(name, "Connection"))
      return ERROR_INVALID_PARAMETER;
  }
  const std::string_view length = KnownValue(r.Headers.KnownHeaders[HttpHeaderContentLength]);
  const std::string_view coding = KnownValue(r.Headers.KnownHeaders[HttpHeaderTransferEncoding]);
  if (!length.empty() && !IsLength(length)) return ERROR_INVALID_PARAMETER;
  if (!coding.empty() && (!EqualsIgnoreCase(coding, "chunked") || !length.empty()))
    return ERROR_INVALID_PARAMETER;
  return NO_ERROR;
}

// Checks the chunks and gives each one's length (file chunks by fstat).
ServerStatus MeasureChunks(const HTTP_DATA_CHUNK* chunks, USHORT count, BodyChunks& body) {
  body.chunks = chunks;
  body.total = 0;
  if (count > 0 && chunks == nullptr) return ERROR_INVALID_PARAMETER;
  std::uint64_t* lengths = body.few.data();
  if (count > body.few.size()) {
    body.many.resize(count);
    lengths = body.many.data();
  }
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
      if (!S_ISREG(info.st_mode)) return ERROR_INVALID_PARAMETER;
      const HTTP_BYTE_RANGE& range = chunk.FromFileHandle.ByteRange;
      const auto size = static_cast<std::uint64_t>(info.st_size);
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
    lengths[i] = length;
    body.total += length;
  }
  body.lengths = std::span<const std::uint64_t>(lengths, count);
  return NO_ERROR;
}

// The answer's first part goes to the protocol with its head. The request
// may be gone when the last part is sent: nothing of it is touched after.
ServerStatus BeginAnswer(Queue& q, Request& r, const ResponsePlan& plan, const BodyChunks& body, ULONG flags,
                         PULONG bytesSent) {
  r.answerStarted = true;
  r.answerCommitted = true;
  StartAnswer(r, plan);
  std::uint64_t wire = 0;
  const ServerStatus status = r.exchange->Answer(q, r, &plan, body, flags, &wire);
  if (status == NO_ERROR) ReportSent(bytesSent, wire);
  return status;
}

}  // namespace

ServerStatus HttpSendHttpResponse(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                  PHTTP_RESPONSE response, HTTP_CACHE_POLICY* cachePolicy,
                                  PULONG bytesSent, PVOID reserved1, ULONG reserved2,
                                  OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept {
  const bool valid = SendArgumentsValid(flags, reserved1, reserved2, overlapped, logData) &&
                     response != nullptr && cachePolicy == nullptr;
  if (valid && bytesSent != nullptr) *bytesSent = 0;
  return AtRequest(requestQueue, requestId, valid, [&](Queue& q, Request& r) {
    if (r.answerCommitted) return ERROR_INVALID_PARAMETER;  // one response per request
    BodyChunks body;
    ServerStatus status = MeasureChunks(response->pEntityChunks, response->EntityChunkCount, body);
    if (status == NO_ERROR) status = ValidateResponse(*response);
    if (status != NO_ERROR) return status;
    const ResponsePlan plan = PlanResponse(r, *response, flags, body.total);
    status = r.exchange->CheckAnswer(plan);
    if (status != NO_ERROR) return status;
    if ((flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) != 0 && body.lengths.empty()) {
      // A head whose body follows waits for its first chunk: nothing has
      // left yet, so another head may still take its place.
      r.heldHead = HoldResponse(plan);
      r.answerStarted = true;
      ReportSent(bytesSent, 0);
      return NO_ERROR;
    }
    r.heldHead.reset();
    return BeginAnswer(q, r, plan, body, flags, bytesSent);
  });
}

ServerStatus HttpSendResponseEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                        USHORT entityChunkCount, PHTTP_DATA_CHUNK entityChunks,
                                        PULONG bytesSent, PVOID reserved1, ULONG reserved2,
                                        OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept {
  const bool valid = SendArgumentsValid(flags, reserved1, reserved2, overlapped, logData);
  if (valid && bytesSent != nullptr) *bytesSent = 0;
  return AtRequest(requestQueue, requestId, valid, [&](Queue& q, Request& r) {
    if (!r.answerStarted) return ERROR_INVALID_PARAMETER;
    BodyChunks body;
    ServerStatus status = MeasureChunks(entityChunks, entityChunkCount, body);
    if (status != NO_ERROR) return status;
    if (r.heldHead) {
      const std::unique_ptr<HeldResponse> held = std::move(r.heldHead);
      return BeginAnswer(q, r, held->plan, body, flags, bytesSent);
    }
    std::uint64_t wire = 0;
    status = r.exchange->Answer(q, r, nullptr, body, flags, &wire);
    if (status == NO_ERROR) ReportSent(bytesSent, wire);
    return status;
  });
}
