// record.cpp — the HTTP_REQUEST record and its texts, laid out in the
// caller's buffer.
//
// One layout routine writes what fits and counts all: the size a 234
// reports and the size a re-fetch uses therefore can't drift apart.
#include <algorithm>
#include <cstring>

#include "httpapi/engine/body_store.h"
#include "httpapi/engine/request.h"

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

// Response header ids 20..29; 0..19 are shared with requests.
constexpr std::string_view kResponseOnlyNames[HttpHeaderResponseMaximum - 20] = {
    "Accept-Ranges", "Age", "ETag", "Location", "Proxy-Authenticate",
    "Retry-After", "Server", "Set-Cookie", "Vary", "WWW-Authenticate"};

// The known names by length, so a field name is compared only with names of
// its own length: one or two comparisons instead of forty-one.
constexpr std::size_t kLongestKnownName = 19;  // "If-Unmodified-Since", "Proxy-Authorization"
// Built at compile time: `ids[n]` lists the ids of the names that are n characters long, in id
// order, and `count[n]` says how many of its 8 slots are filled. The largest groups today, lengths
// 7 and 13, hold five names each. A ninth name of one length, or a name longer than
// `kLongestKnownName`, would index past an array during constant evaluation and so stop the build.
struct NamesByLength {
  std::array<std::array<std::int8_t, 8>, kLongestKnownName + 1> ids{};
  std::array<std::uint8_t, kLongestKnownName + 1> count{};
  constexpr NamesByLength() {
    for (int id = 0; id < HttpHeaderRequestMaximum; ++id) {
      const std::size_t n = kRequestHeaderNames[id].size();
      ids[n][count[n]++] = static_cast<std::int8_t>(id);
    }
  }
};
constexpr NamesByLength kNamesByLength;

// Returns -1 for a name that isn't in the table. "host" has length 4, so it is compared with Date
// (2), From (27) and Host (28), and gives 28. The length test must come first, because the length
// is then used as an index. An empty name finds a count of 0 and gives -1.
int KnownRequestHeaderId(std::string_view name) noexcept {
  if (name.size() > kLongestKnownName) return -1;
  const std::size_t n = name.size();
  for (std::uint8_t i = 0; i < kNamesByLength.count[n]; ++i) {
    const int id = kNamesByLength.ids[n][i];
    if (EqualsIgnoreCase(name, kRequestHeaderNames[id])) return id;
  }
  return -1;
}

// Lays the record and its texts out from `base`, writing what fits in
// `capacity` and counting the rest: one pass gives both the record and, when
// it does not fit, the size it needs.
class Layout {
 public:
  Layout(char* base, std::size_t capacity) : base_(base), capacity_(capacity) {}
  void* Take(std::size_t bytes, std::size_t align) noexcept {
    used_ = (used_ + align - 1) / align * align;
    void* at = base_ != nullptr && used_ + bytes <= capacity_ ? base_ + used_ : nullptr;
    used_ += bytes;
    return at;
  }
  PCSTR Text(std::string_view text) noexcept {
    auto* at = static_cast<char*>(Take(text.size() + 1, 1));
    if (at == nullptr) return nullptr;
    // An empty value may be a view with no data at all.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return at;
  }
  std::size_t used() const noexcept { return used_; }

 private:
  char* base_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// Lengths in the record are 16 bits wide. A 70000-byte text reports 65535, where a bare cast would
// wrap to 4464; the text itself is still laid out whole.
USHORT Bytes16(std::size_t n) noexcept { return static_cast<USHORT>(std::min<std::size_t>(n, 0xFFFF)); }

void LayCookedUrl(Layout& L, const FullUrl& full, HTTP_COOKED_URL* url) noexcept {
  const std::u16string& text = full.text;
  auto* at = static_cast<WCHAR*>(L.Take((text.size() + 1) * sizeof(WCHAR), alignof(WCHAR)));
  if (url == nullptr || at == nullptr) return;
  if (!text.empty()) std::memcpy(at, text.data(), text.size() * sizeof(WCHAR));
  at[text.size()] = u'\0';
  const std::size_t pathEnd = full.queryPos == std::u16string::npos ? text.size() : full.queryPos;
  url->pFullUrl = at;
  url->FullUrlLength = Bytes16(text.size() * sizeof(WCHAR));
  url->pHost = at + full.hostPos;
  url->HostLength = Bytes16((full.pathPos - full.hostPos) * sizeof(WCHAR));
  url->pAbsPath = at + full.pathPos;
  url->AbsPathLength = Bytes16((pathEnd - full.pathPos) * sizeof(WCHAR));
  if (full.queryPos != std::u16string::npos) {
    url->pQueryString = at + full.queryPos;
    url->QueryStringLength = Bytes16((text.size() - full.queryPos) * sizeof(WCHAR));
  }
}

// Takes a full `sockaddr_storage` whatever the address family, so the size never depends on the
// address. A null address leaves it all zero.
sockaddr* LayAddress(Layout& L, const sockaddr* address, socklen_t length) noexcept {
  auto* at = static_cast<sockaddr_storage*>(L.Take(sizeof(sockaddr_storage), alignof(sockaddr_storage)));
  if (at == nullptr) return nullptr;
  std::memset(at, 0, sizeof *at);
  if (address != nullptr) std::memcpy(at, address, std::min<std::size_t>(length, sizeof *at));
  return reinterpret_cast<sockaddr*>(at);
}

// Known values come first, in id order, then each unknown name with its value. The null tests
// follow the `Text` calls because the counting pass needs those bytes too.
void LayHeaders(Layout& L, const Request& r, HTTP_REQUEST_HEADERS* headers,
                HTTP_UNKNOWN_HEADER* unknown) noexcept {
  for (int id = 0; id < HttpHeaderRequestMaximum; ++id) {
    if (!r.hasKnown[static_cast<std::size_t>(id)]) continue;
    const std::string_view value = r.known[static_cast<std::size_t>(id)];
    PCSTR text = L.Text(value);
    if (headers == nullptr) continue;
    headers->KnownHeaders[id].pRawValue = text;
    headers->KnownHeaders[id].RawValueLength = Bytes16(value.size());
  }
  for (std::size_t i = 0; i < r.unknown.size(); ++i) {
    const HeaderField& field = r.unknown[i];
    PCSTR name = L.Text(field.name);
    PCSTR value = L.Text(field.value);
    if (unknown == nullptr) continue;
    unknown[i] = {Bytes16(field.name.size()), Bytes16(field.value.size()), name, value};
  }
}

}  // namespace

// Out of line: the record owns its body's store, whole only here.
Request::Request() = default;
Request::~Request() = default;

std::string_view RequestHeaderName(int id) noexcept {
  return id >= 0 && id < HttpHeaderRequestMaximum ? kRequestHeaderNames[id] : std::string_view();
}

std::string_view ResponseHeaderName(int id) noexcept {
  if (id >= 0 && id < 20) return RequestHeaderName(id);
  if (id >= 20 && id < HttpHeaderResponseMaximum) return kResponseOnlyNames[id - 20];
  return {};
}

// Fills `known`, `hasKnown` and `unknown` without clearing them first, so it expects a request
// that hasn't been through here before.
void CollectHeaders(Request& r, const std::vector<HeaderField>& fields) {
  // Most heads have a few fields, none of them sent twice: one pass, no
  // allocation. A repeated known header sends us to the second pass.
  std::array<int, 32> few;
  std::vector<int> many;
  int* ids = few.data();
  if (fields.size() > few.size()) {
    many.resize(fields.size());
    ids = many.data();
  }
  bool repeated = false;
  std::size_t unknownCount = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ids[i] = KnownRequestHeaderId(fields[i].name);
    if (ids[i] < 0) {
      ++unknownCount;
      continue;
    }
    const auto id = static_cast<std::size_t>(ids[i]);
    // Must read `hasKnown` before it is set below, or every known header would count as repeated.
    repeated = repeated || r.hasKnown[id];
    r.known[id] = fields[i].value;
    r.hasKnown[id] = true;
  }
  if (unknownCount > 0) {
    r.unknown.reserve(unknownCount);
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (ids[i] < 0) r.unknown.push_back(fields[i]);
  }
  if (!repeated) return;
  // A known header sent more than once is one value, joined in order; the
  // strings are reserved first so the views into them stay put.
  std::array<std::uint16_t, HttpHeaderRequestMaximum> seen{};
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (ids[i] >= 0) ++seen[static_cast<std::size_t>(ids[i])];
  std::size_t joins = 0;
  for (std::uint16_t n : seen) joins += n > 1 ? 1 : 0;
  r.joined.reserve(joins);
  std::array<std::string*, HttpHeaderRequestMaximum> join{};
  // For Accept "a", Host "h", Accept "b", `seen` is 2 for Accept, one string is reserved, and it
  // grows from "a" to "a, b". Host is skipped and keeps its view from the first pass.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (ids[i] < 0 || seen[static_cast<std::size_t>(ids[i])] < 2) continue;
    const auto id = static_cast<std::size_t>(ids[i]);
    if (join[id] == nullptr) {
      join[id] = &r.joined.emplace_back(fields[i].value);
    } else {
      *join[id] += ", ";
      *join[id] += fields[i].value;
    }
  }
  // Done only after the last append, since a growing string may move its characters and leave an
  // earlier view dangling.
  for (std::size_t id = 0; id < join.size(); ++id)
    if (join[id] != nullptr) r.known[id] = *join[id];
}

namespace {

// What the layout below takes, added up without laying anything out: the
// record and the unknown headers' array are whole multiples of 8 bytes, so
// the addresses that follow need no padding, and the URL's two-byte units
// start on an even offset; the texts after it are bytes.
std::size_t RecordSize(const Request& r) noexcept {
  static_assert(sizeof(HTTP_REQUEST) % alignof(sockaddr_storage) == 0);
  static_assert(sizeof(HTTP_UNKNOWN_HEADER) % alignof(sockaddr_storage) == 0);
  std::size_t size = sizeof(HTTP_REQUEST) + r.unknown.size() * sizeof(HTTP_UNKNOWN_HEADER) +
                     2 * sizeof(sockaddr_storage) + (r.url.text.size() + 1) * sizeof(WCHAR);
  if (r.verb == HttpVerbUnknown) size += r.method.size() + 1;
  size += r.rawUrl.size() + 1;
  for (int id = 0; id < HttpHeaderRequestMaximum; ++id)
    if (r.hasKnown[static_cast<std::size_t>(id)]) size += r.known[static_cast<std::size_t>(id)].size() + 1;
  for (const HeaderField& field : r.unknown) size += field.name.size() + field.value.size() + 2;
  return size;
}

}  // namespace

std::size_t WriteRecord(const Request& r, void* buffer, std::size_t capacity) noexcept {
  // Too small: nothing is written, the size says what is needed.
  const std::size_t size = RecordSize(r);
  if (size > capacity || buffer == nullptr) return size;
  Layout L(static_cast<char*>(buffer), capacity);
  auto* record = static_cast<HTTP_REQUEST*>(L.Take(sizeof(HTTP_REQUEST), alignof(HTTP_REQUEST)));
  auto* unknown = static_cast<HTTP_UNKNOWN_HEADER*>(
      L.Take(r.unknown.size() * sizeof(HTTP_UNKNOWN_HEADER), alignof(HTTP_UNKNOWN_HEADER)));
  if (record != nullptr) std::memset(record, 0, sizeof *record);
  sockaddr* remote = LayAddress(L, r.remote, r.remoteLength);
  sockaddr* local = LayAddress(L, r.local, r.localLength);
  LayCookedUrl(L, r.url, record != nullptr ? &record->CookedUrl : nullptr);
  PCSTR verb = r.verb == HttpVerbUnknown ? L.Text(r.method) : nullptr;
  PCSTR rawUrl = L.Text(r.rawUrl);
  LayHeaders(L, r, record != nullptr ? &record->Headers : nullptr, unknown);
  const std::size_t needed = L.used();
  if (needed != size || record == nullptr) return needed;  // cannot be: the two sizes are one rule
  record->Flags = r.hasBody ? HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS : 0;
  record->ConnectionId = r.connectionId;
  record->RequestId = r.id;
  record->Version = r.version;
  record->Verb = r.verb;
  if (verb != nullptr) {
    record->pUnknownVerb = verb;
    record->UnknownVerbLength = Bytes16(r.method.size());
  }
  record->pRawUrl = rawUrl;
  record->RawUrlLength = Bytes16(r.rawUrl.size());
  record->Address = {remote, local};
  record->Headers.UnknownHeaderCount = Bytes16(r.unknown.size());
  record->Headers.pUnknownHeaders = r.unknown.empty() ? nullptr : unknown;
  record->BytesReceived = r.head.size();
  return needed;
}

}  // namespace httpapi
