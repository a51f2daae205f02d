// response.cpp — the caller's answer as every protocol writes it: the plan
// made of it once, a held head's copy, and its body cut to its length.
#include <algorithm>
#include <cstring>

#include "httpapi/codec/chars.h"
#include "httpapi/engine/request.h"

namespace httpapi {

ResponsePlan PlanResponse(const Request& r, const HTTP_RESPONSE& response, ULONG flags,
                          std::uint64_t callBytes) noexcept {
  const auto& known = response.Headers.KnownHeaders;
  ResponsePlan p;
  p.response = &response;
  p.code = response.StatusCode;
  const bool last = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
  // A 1xx is interim: the client waits on for the final answer, which
  // would then be the next request's, so nothing may follow it.
  p.interim = p.code < 200;
  p.noBody = p.interim || p.code == 204 || p.code == 304 || r.verb == HttpVerbHEAD;
  const std::string_view lengthText = KnownValue(known[HttpHeaderContentLength]);
  const bool chunkedAsked = !KnownValue(known[HttpHeaderTransferEncoding]).empty();
  if (!lengthText.empty()) {
    p.length = static_cast<std::int64_t>(std::min<std::uint64_t>(DecimalValue(lengthText), INT64_MAX));
  } else if (last && !chunkedAsked) {
    // The whole answer in one call: its length is what the call brings.
    p.length = static_cast<std::int64_t>(callBytes);
  }
  // HEAD gets the length a GET would; 204 and 304 say none.
  p.announceLength = p.length >= 0 && !p.interim && p.code != 204 && p.code != 304;
  p.closeAsked = (flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) != 0 ||
                 ListHasToken(KnownValue(known[HttpHeaderConnection]), "close");
  p.dateGiven = known[HttpHeaderDate].RawValueLength != 0;
  return p;
}

std::unique_ptr<HeldResponse> HoldResponse(const ResponsePlan& plan) {
  const HTTP_RESPONSE& from = *plan.response;
  auto held = std::make_unique<HeldResponse>();
  std::size_t bytes = from.ReasonLength;
  for (const HTTP_KNOWN_HEADER& h : from.Headers.KnownHeaders) bytes += h.RawValueLength;
  for (USHORT i = 0; i < from.Headers.UnknownHeaderCount; ++i)
    bytes += from.Headers.pUnknownHeaders[i].NameLength + from.Headers.pUnknownHeaders[i].RawValueLength;
  // Reserved whole first: the copy points into it, so it must not move.
  held->text.reserve(bytes);
  auto copy = [&](const char* text, std::size_t length) -> const char* {
    if (length == 0) return nullptr;
    const std::size_t at = held->text.size();
    held->text.append(text, length);
    return held->text.data() + at;
  };
  HTTP_RESPONSE& to = held->response;
  to.StatusCode = from.StatusCode;
  to.pReason = copy(from.pReason, from.ReasonLength);
  to.ReasonLength = from.ReasonLength;
  for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
    const HTTP_KNOWN_HEADER& h = from.Headers.KnownHeaders[id];
    to.Headers.KnownHeaders[id].pRawValue = copy(h.pRawValue, h.RawValueLength);
    to.Headers.KnownHeaders[id].RawValueLength = h.RawValueLength;
  }
  held->unknown.resize(from.Headers.UnknownHeaderCount);
  for (USHORT i = 0; i < from.Headers.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& h = from.Headers.pUnknownHeaders[i];
    held->unknown[i] = {h.NameLength, h.RawValueLength, copy(h.pName, h.NameLength),
                        copy(h.pRawValue, h.RawValueLength)};
  }
  to.Headers.UnknownHeaderCount = from.Headers.UnknownHeaderCount;
  to.Headers.pUnknownHeaders = held->unknown.empty() ? nullptr : held->unknown.data();
  held->plan = plan;
  held->plan.response = &held->response;
  return held;
}

void StartAnswer(Request& r, const ResponsePlan& plan) noexcept {
  r.answerNoBody = plan.noBody;
  r.answerLeft = plan.noBody ? -1 : plan.length;
  r.answerCut = false;
}

std::uint64_t TakeAnswerChunks(Request& r, const BodyChunks& body, std::vector<Segment>& out) {
  if (r.answerNoBody) return 0;
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < body.lengths.size(); ++i) {
    std::uint64_t length = body.lengths[i];
    if (r.answerLeft >= 0) {
      // Never past the announced length: the rest is cut.
      const auto left = static_cast<std::uint64_t>(r.answerLeft);
      if (length > left) {
        length = left;
        r.answerCut = true;
      }
      r.answerLeft -= static_cast<std::int64_t>(length);
    }
    if (length == 0) continue;
    const HTTP_DATA_CHUNK& chunk = body.chunks[i];
    if (chunk.DataChunkType == HttpDataChunkFromMemory) {
      out.push_back(Segment::Borrow(chunk.FromMemory.pBuffer, static_cast<std::size_t>(length)));
    } else {
      out.push_back(Segment::FileRange(GetHandleDescriptor(chunk.FromFileHandle.FileHandle),
                                       chunk.FromFileHandle.ByteRange.StartingOffset, length));
    }
    taken += length;
  }
  return taken;
}

std::string_view FirstLineOf(std::string_view head) noexcept {
  while (head.size() >= 2 && head[0] == '\r' && head[1] == '\n') head.remove_prefix(2);
  return head.substr(0, head.find_first_of("\r\n"));
}

}  // namespace httpapi
