// respond.cpp — the two sending operations: checks, then the response head
// and body through send.cpp.
#include <new>

#include "httpapi/engine.h"

namespace httpapi {
namespace {

// A bit outside this set makes both sending operations fail with ERROR_INVALID_PARAMETER.
constexpr ULONG kSendFlags = HTTP_SEND_RESPONSE_FLAG_DISCONNECT | HTTP_SEND_RESPONSE_FLAG_MORE_DATA |
                             HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA;

ServerStatus CheckSendArguments(ULONG flags, PVOID reserved1, ULONG reserved2,
                                OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept {
  if ((flags & ~kSendFlags) != 0 || reserved1 != nullptr || reserved2 != 0 ||
      overlapped != nullptr || logData != nullptr)
    return ERROR_INVALID_PARAMETER;
  return NO_ERROR;
}

// Caps the count at the ULONG maximum instead of letting it wrap: 5 GiB is reported as 4294967295.
void ReportSent(PULONG bytesSent, std::uint64_t bytes) noexcept {
  if (bytesSent != nullptr) *bytesSent = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
}

ServerStatus SendResponse(Queue& q, Connection& c, ULONG flags, const HTTP_RESPONSE& response,
                          PULONG bytesSent) {
  // One response per request.
  if (c.req.framing != ResponseFraming::NotStarted) return ERROR_INVALID_PARAMETER;
  // One length per chunk, in the caller's order. AppendBodyPieces pairs them with the chunks by
  // index.
  std::vector<std::uint64_t> lengths;
  std::uint64_t total = 0;
  // Measured before the head is built, because the total may become the Content-Length. A bad
  // chunk is thus refused while the framing is still NotStarted, and the caller can try again with
  // the same id.
  ServerStatus status = MeasureChunks(response.pEntityChunks, response.EntityChunkCount, lengths, &total);
  if (status != NO_ERROR) return status;
  std::string head;
  // This sets the framing once the response has passed its checks, and from then on a second
  // response is refused.
  status = BuildResponseHead(c, response, flags, total, head);
  if (status != NO_ERROR) return status;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  std::uint64_t wire = 0;
  status = SubmitOutput(q, c, std::move(head), response.pEntityChunks, lengths, last, &wire);
  if (status != NO_ERROR) return status;
  // The count covers head, payload and chunk framing, including bytes that are still queued on the
  // connection.
  ReportSent(bytesSent, wire);
  if (last) FinishRequest(q, c);
  return NO_ERROR;
}

ServerStatus SendBody(Queue& q, Connection& c, ULONG flags, USHORT count, const HTTP_DATA_CHUNK* chunks,
                      PULONG bytesSent) {
  // The body is delimited as the head announced, so the head has to come first.
  if (c.req.framing == ResponseFraming::NotStarted) return ERROR_INVALID_PARAMETER;
  std::vector<std::uint64_t> lengths;
  std::uint64_t total = 0;
  ServerStatus status = MeasureChunks(chunks, count, lengths, &total);
  if (status != NO_ERROR) return status;
  // Set before the output is submitted, since closeAfter keeps SubmitOutput from holding the
  // answer back. The head was built earlier and can't announce this close.
  if (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) c.closeAfter = true;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  std::uint64_t wire = 0;
  // The empty head adds no piece. With chunked framing, 26 payload bytes become "1a" and a line
  // end (4), the data (26) and a line end (2), 32 in all; the last call adds 5 more for the
  // closing chunk.
  status = SubmitOutput(q, c, std::string(), chunks, lengths, last, &wire);
  if (status != NO_ERROR) return status;
  ReportSent(bytesSent, wire);
  // A last call with no chunks is valid and ends a chunked body with just the closing chunk.
  if (last) FinishRequest(q, c);
  return NO_ERROR;
}

}  // namespace
}  // namespace httpapi

using namespace httpapi;

ServerStatus HttpSendHttpResponse(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                  PHTTP_RESPONSE response, HTTP_CACHE_POLICY* cachePolicy,
                                  PULONG bytesSent, PVOID reserved1, ULONG reserved2,
                                  OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept {
  Queue* q = nullptr;
  ServerStatus status = LookupQueue(requestQueue, &q);
  if (status != NO_ERROR) return status;
  status = CheckSendArguments(flags, reserved1, reserved2, overlapped, logData);
  if (status != NO_ERROR) return status;
  if (response == nullptr || cachePolicy != nullptr) return ERROR_INVALID_PARAMETER;
  // Zeroed only once the arguments pass, so the errors above leave the caller's variable untouched
  // and later ones leave it 0.
  if (bytesSent != nullptr) *bytesSent = 0;
  try {
    Connection* c = FindRequest(*q, requestId);
    // The id is unknown, or its connection has already died.
    if (c == nullptr) return ERROR_CONNECTION_INVALID;
    return SendResponse(*q, *c, flags, *response, bytesSent);
  } catch (const std::exception&) {
    // Strings and vectors built on the way can throw, and an exception leaving a noexcept function
    // would end the process.
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

ServerStatus HttpSendResponseEntityBody(HANDLE requestQueue, HTTP_REQUEST_ID requestId, ULONG flags,
                                        USHORT entityChunkCount, PHTTP_DATA_CHUNK entityChunks,
                                        PULONG bytesSent, PVOID reserved1, ULONG reserved2,
                                        OVERLAPPED* overlapped, HTTP_LOG_DATA* logData) noexcept {
  Queue* q = nullptr;
  ServerStatus status = LookupQueue(requestQueue, &q);
  if (status != NO_ERROR) return status;
  status = CheckSendArguments(flags, reserved1, reserved2, overlapped, logData);
  if (status != NO_ERROR) return status;
  if (bytesSent != nullptr) *bytesSent = 0;
  try {
    Connection* c = FindRequest(*q, requestId);
    if (c == nullptr) return ERROR_CONNECTION_INVALID;
    // A null chunk array is accepted with a count of 0; MeasureChunks rejects it for any other
    // count.
    return SendBody(*q, *c, flags, entityChunkCount, entityChunks, bytesSent);
  } catch (const std::exception&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}
