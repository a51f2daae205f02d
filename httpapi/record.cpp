// record.cpp — the HTTP_REQUEST record and its texts, laid out in the
// caller's buffer.
//
// One layout routine runs twice: once only counting, once writing. The size a
// 234 reports and the size a re-fetch uses therefore can't drift apart.
#include <algorithm>
#include <cstring>

#include "httpapi/engine.h"

namespace httpapi {
namespace {

// Request header ids 0..40 in the API's numbering.
constexpr std::string_view kRequestHeaderNames[HttpHeaderRequestMaximum] = {
    "Cache-Control", "Connection", "Date", "Keep-Alive", "Pragma", "Trailer",
    "Transfer-Encoding", "Upgrade", "Via", "Warning", "Allow", "Content-Length",
    "Content-Type", "Content-Encoding", "Content-Language", "Content-Location",
    "Content-MD5", "Content-Range", "Expires", "Last-Modified", "Accept",
    "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie",
    "Expect", "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match", "If-Range",
    "If-Unmodified-Since", "Max-Forwards", "Proxy-Authorization", "Referer", "Range", "TE",
    "Translate", "User-Agent"};

// The table index is the API's header id, so the order of the names is part of the contract. The
// match ignores case, and -1 sends the field to the unknown list.
int KnownRequestHeaderId(std::string_view name) noexcept {
  for (int id = 0; id < HttpHeaderRequestMaximum; ++id)
    if (EqualsIgnoreCase(name, kRequestHeaderNames[id])) return id;
  return -1;
}

// A bump allocator over the caller's buffer. In the counting pass it hands out null but still
// advances used_, so both passes reach the same offsets only if they make the same calls in the
// same order with the same sizes.
class Layout {
 public:
  Layout(char* base, bool write) : base_(base), write_(write) {}
  void* Take(std::size_t bytes, std::size_t align) noexcept {
    // Rounds the offset up to the next multiple of align: with 13 bytes used and align 8, (13 + 7)
    // / 8 * 8 = 16. Only the offset is aligned, so base_ must be aligned too;
    // HttpReceiveHttpRequest checks that for the record.
    used_ = (used_ + align - 1) / align * align;
    void* at = write_ ? base_ + used_ : nullptr;
    used_ += bytes;
    return at;
  }
  PCSTR Text(std::string_view text) noexcept {
    // The extra byte holds the terminator. The lengths stored in the record leave it out.
    auto* at = static_cast<char*>(Take(text.size() + 1, 1));
    if (at == nullptr) return nullptr;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return at;
  }
  std::size_t used() const noexcept { return used_; }
  bool writing() const noexcept { return write_; }

 private:
  char* base_;
  bool write_;
  std::size_t used_ = 0;
};

void* Take(Layout& L, std::size_t bytes, std::size_t align) noexcept { return L.Take(bytes, align); }
void* Take16(Layout& L, std::size_t units) noexcept {
  return L.Take(units * sizeof(WCHAR), alignof(WCHAR));
}

// Length fields are 16 bits wide, so a text of 70000 bytes is laid out whole but reported as
// 65535.
USHORT Bytes16(std::size_t n) noexcept { return static_cast<USHORT>(std::min<std::size_t>(n, 0xFFFF)); }

// The URL is stored once, and host, path and query are pointers into that copy, so only the full
// text ends in a terminator and the parts need their lengths. With hostPos 7, pathPos 11, queryPos
// 13 and size 15, the host is 4 units (8 bytes), and path and query are 2 units (4 bytes) each.
void LayCookedUrl(Layout& L, const Request& req, HTTP_COOKED_URL* url) noexcept {
  const FullUrl& full = req.fullUrl;
  const std::size_t size = full.text.size();
  auto* text = static_cast<WCHAR*>(Take16(L, size + 1));
  // Leave only after the space is taken, or the counting pass would miss the URL. A null url goes
  // with a null text.
  if (url == nullptr) return;
  std::memcpy(text, full.text.data(), size * sizeof(WCHAR));
  text[size] = u'\0';
  const std::size_t pathEnd = full.queryPos == std::u16string::npos ? size : full.queryPos;
  url->pFullUrl = text;
  url->FullUrlLength = Bytes16(size * sizeof(WCHAR));
  url->pHost = text + full.hostPos;
  url->HostLength = Bytes16((full.pathPos - full.hostPos) * sizeof(WCHAR));
  url->pAbsPath = text + full.pathPos;
  url->AbsPathLength = Bytes16((pathEnd - full.pathPos) * sizeof(WCHAR));
  // Without a query the pointer and length keep the zeros WriteRecord put there.
  if (full.queryPos != std::u16string::npos) {
    url->pQueryString = text + full.queryPos;
    url->QueryStringLength = Bytes16((size - full.queryPos) * sizeof(WCHAR));
  }
}

// Copies the whole sockaddr_storage whatever the address family, so an address takes the same room
// in each record.
sockaddr* LayAddress(Layout& L, const sockaddr_storage& address) noexcept {
  auto* at = static_cast<sockaddr_storage*>(Take(L, sizeof(sockaddr_storage), alignof(sockaddr_storage)));
  if (at != nullptr) std::memcpy(at, &address, sizeof address);
  return reinterpret_cast<sockaddr*>(at);
}

void LayHeaders(Layout& L, const Request& req, HTTP_REQUEST_HEADERS* headers,
                HTTP_UNKNOWN_HEADER* unknown) noexcept {
  for (int id = 0; id < HttpHeaderRequestMaximum; ++id) {
    if (!req.hasKnown[id]) continue;
    PCSTR value = L.Text(req.known[id]);
    // Both loops lay their texts before this kind of null test, so the counting pass includes
    // them.
    if (headers == nullptr) continue;
    headers->KnownHeaders[id].pRawValue = value;
    headers->KnownHeaders[id].RawValueLength = Bytes16(req.known[id].size());
  }
  for (std::size_t i = 0; i < req.unknown.size(); ++i) {
    // The unknown list holds indexes into the parsed fields, so those fields must keep their order
    // after PrepareRequest.
    const HeaderField& field = req.parsed.fields[req.unknown[i]];
    PCSTR name = L.Text(field.name);
    PCSTR value = L.Text(field.value);
    if (unknown == nullptr) continue;
    unknown[i] = {Bytes16(field.name.size()), Bytes16(field.value.size()), name, value};
  }
}

}  // namespace

std::string_view RequestHeaderName(int id) noexcept {
  return id >= 0 && id < HttpHeaderRequestMaximum ? kRequestHeaderNames[id] : std::string_view();
}

// Sorts the parsed fields into known slots and the unknown list. Run it once per request, since a
// second run would append every value again. A repeated known header is joined in order of
// arrival: "a" then "b" becomes "a, b". Repeated unknown headers stay separate entries.
void PrepareRequest(Request& req) {
  for (std::uint32_t i = 0; i < req.parsed.fields.size(); ++i) {
    const HeaderField& field = req.parsed.fields[i];
    int id = KnownRequestHeaderId(field.name);
    if (id < 0) {
      req.unknown.push_back(i);
    } else if (req.hasKnown[id]) {
      req.known[id] += ", ";
      req.known[id] += field.value;
    } else {
      req.known[id] = field.value;
      req.hasKnown[id] = true;
    }
  }
}

// Returns the bytes needed, whether or not they fit. When they exceed capacity nothing is written,
// which is why Deliver may pass a null buffer with capacity 0 just to learn the size.
std::size_t WriteRecord(const Connection& c, void* buffer, std::size_t capacity) noexcept {
  const Request& req = c.req;
  std::size_t needed = 0;
  for (bool write : {false, true}) {
    Layout L(static_cast<char*>(buffer), write);
    // The record must be taken first: at offset 0 it sits exactly where the caller's HTTP_REQUEST
    // pointer points.
    auto* r = static_cast<HTTP_REQUEST*>(L.Take(sizeof(HTTP_REQUEST), alignof(HTTP_REQUEST)));
    auto* unknown = static_cast<HTTP_UNKNOWN_HEADER*>(
        L.Take(req.unknown.size() * sizeof(HTTP_UNKNOWN_HEADER), alignof(HTTP_UNKNOWN_HEADER)));
    // Clear before any helper runs, because they fill in only what is present and rely on zeros
    // elsewhere.
    if (r != nullptr) std::memset(r, 0, sizeof *r);
    sockaddr* remote = LayAddress(L, c.remote);
    sockaddr* local = LayAddress(L, c.local);
    LayCookedUrl(L, req, r != nullptr ? &r->CookedUrl : nullptr);
    // The method's text is stored only when the verb has no id of its own.
    PCSTR verb = req.verb == HttpVerbUnknown ? L.Text(req.parsed.method) : nullptr;
    PCSTR rawUrl = L.Text(req.parsed.target);
    LayHeaders(L, req, r != nullptr ? &r->Headers : nullptr, unknown);
    needed = L.used();
    if (!write) {
      if (needed > capacity) return needed;
      continue;
    }
    // Judged from the framing the head announced, not from how much of the body has been read, so
    // a re-fetch gives the same flag.
    const bool hasBody = req.semantics.framing == BodyFraming::Chunked ||
                         (req.semantics.framing == BodyFraming::Length && req.semantics.contentLength > 0);
    r->Flags = hasBody ? HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS : 0;
    r->ConnectionId = c.id;
    r->RequestId = req.id;
    r->Version = {1, req.parsed.minorVersion};
    r->Verb = req.verb;
    if (verb != nullptr) {
      r->pUnknownVerb = verb;
      r->UnknownVerbLength = Bytes16(req.parsed.method.size());
    }
    r->pRawUrl = rawUrl;
    r->RawUrlLength = Bytes16(req.parsed.target.size());
    r->Address = {remote, local};
    r->Headers.UnknownHeaderCount = Bytes16(req.unknown.size());
    // Taking zero bytes still yields a non-null address in the writing pass, so an empty list is
    // set to null here.
    r->Headers.pUnknownHeaders = req.unknown.empty() ? nullptr : unknown;
    r->BytesReceived = req.head.size();
  }
  return needed;
}

}  // namespace httpapi
