// TEMPORARY shim over the old parser, replaced by the codec branch.
#pragma once
#include <string>
#include "httpapi/parse.h"
#include "httpapi/parse_internal.h"
#include "httpapi/url.h"
#include "kernel/text.h"
namespace httpapi {
using namespace detail;
enum class RequestError : std::uint8_t { None, Incomplete, OutOfMemory, NoSuchHost, NoSuchPath, S400, S414, S431, S505, S501, S417, BadChunk, BodyTooLarge, InsufficientStorage };
inline RequestError FromStatus(int s) {
  switch (s) { case 0: return RequestError::None; case 414: return RequestError::S414; case 431: return RequestError::S431; case 505: return RequestError::S505; case 501: return RequestError::S501; case 417: return RequestError::S417; case 503: return RequestError::OutOfMemory; default: return RequestError::S400; }
}
inline int HttpStatusOf(RequestError e) noexcept {
  switch (e) { case RequestError::None: case RequestError::Incomplete: return 0; case RequestError::OutOfMemory: return 503; case RequestError::NoSuchPath: return 404; case RequestError::S414: return 414; case RequestError::S431: return 431; case RequestError::S505: return 505; case RequestError::S501: return 501; case RequestError::S417: return 417; case RequestError::BodyTooLarge: return 413; case RequestError::InsufficientStorage: return 507; default: return 400; }
}
inline std::string_view ReasonPhrase(int code) noexcept {
  switch (code) { case 100: return "Continue"; case 200: return "OK"; case 400: return "Bad Request"; case 404: return "Not Found"; case 413: return "Content Too Large"; case 414: return "URI Too Long"; case 417: return "Expectation Failed"; case 431: return "Request Header Fields Too Large"; case 501: return "Not Implemented"; case 503: return "Service Unavailable"; case 505: return "HTTP Version Not Supported"; case 507: return "Insufficient Storage"; case 201: return "Created"; case 204: return "No Content"; case 304: return "Not Modified"; case 500: return "Internal Server Error"; default: return ""; }
}
inline RequestError ParseRequestHead(std::string_view data, RequestHead& head) noexcept {
  int st = 0; ParseResult r = ParseRequestHead(data, head, &st);
  if (r == ParseResult::Complete) return RequestError::None;
  if (r == ParseResult::Incomplete) return RequestError::Incomplete;
  return FromStatus(st);
}
inline RequestError AnalyzeRequestHead2(const RequestHead& head, RequestSemantics& s) noexcept { return FromStatus(AnalyzeRequestHead(head, s)); }
inline RequestError CookRequestTarget2(std::string_view t, std::string_view h, CookedTarget& c) noexcept { return FromStatus(CookRequestTarget(t, h, c)); }
inline bool ListHasToken(std::string_view list, std::string_view token) noexcept {
  ListCursor cur(list); std::string_view e; while (cur.Next(e)) if (EqualsIgnoreCase(e, token)) return true; return false;
}
struct FullUrl { std::u16string text; std::size_t hostPos = 0; std::size_t pathPos = 0; std::size_t queryPos = std::u16string::npos; };
inline bool BuildFullUrl(const CookedTarget& cooked, std::string_view scheme, USHORT port, FullUrl& url) noexcept {
  (void)scheme;
  if (!BuildFullUrl(cooked, port, url.text)) return false;
  url.hostPos = 7;
  url.pathPos = std::min(url.text.find(u'/', 7), url.text.size());
  url.queryPos = std::u16string::npos;
  if (cooked.hasQuery) { std::u16string q; kernel::Utf8ToWideLenient(cooked.query, q); url.queryPos = url.text.size() - q.size() - 1; }
  return true;
}
class ChunkedDecoderShim {
 public:
  RequestError Decode(const char* in, std::size_t n, char* out, std::size_t cap, std::size_t* c, std::size_t* p) noexcept {
    auto r = d_.Decode(in, n, out, cap, c, p);
    return r == ChunkedDecoder::Result::Invalid ? RequestError::BadChunk : RequestError::None;
  }
  bool done() const noexcept { return d_.done(); }
 private:
  ChunkedDecoder d_;
};
}
#define ChunkedDecoder ChunkedDecoderShim
#define AnalyzeRequestHead AnalyzeRequestHead2
#define CookRequestTarget CookRequestTarget2
