// fuzz_record.cpp — the HTTP_REQUEST record the program receives, built from
// every head the codec accepts, the way the engine builds it (TakeHead).
//
// The program trusts every pointer and length in the record, so: each one
// lies inside the buffer it gave, with its terminator; no two texts overlap;
// every text is what the client sent (known headers joined with ", " when
// repeated, the others in order, the raw target, the cooked URL in UTF-16
// with host, path and query inside it in order). The size WriteRecord
// reports is the size it fills: a smaller buffer is left untouched (the 234
// path), a buffer of exactly that size is filled, a larger one only that far.
// Buffers are sized exactly, so under ASan a step past the end is caught.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "httpapi/codec/http1.h"
#include "httpapi/engine/request.h"
#include "httpapi/http.h"
#include "kernel/text.h"
#include "tests/support/text.h"

using namespace httpapi;
using fuzz::Check;

namespace {

constexpr unsigned char kFill = 0xA5;  // what a buffer holds before the write
constexpr std::size_t kSlack = 64;     // bytes past the size, for the larger buffer

// A buffer of exactly `size` bytes, aligned for the record, filled with
// kFill so the bytes the writer left alone show.
class Buffer {
 public:
  explicit Buffer(std::size_t size)
      : size_(size),
        bytes_(static_cast<unsigned char*>(::operator new(size, std::align_val_t{alignof(HTTP_REQUEST)}))) {
    std::memset(bytes_, kFill, size_);
  }
  ~Buffer() { ::operator delete(bytes_, std::align_val_t{alignof(HTTP_REQUEST)}); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  unsigned char* data() const { return bytes_; }
  std::size_t size() const { return size_; }
  const HTTP_REQUEST& record() const { return *reinterpret_cast<const HTTP_REQUEST*>(bytes_); }
  bool Untouched(std::size_t from, std::size_t to) const {
    return std::all_of(bytes_ + from, bytes_ + to, [](unsigned char b) { return b == kFill; });
  }

 private:
  std::size_t size_;
  unsigned char* bytes_;
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// What the record must say, worked out from the parsed head and the cooked
// target alone, not from the Request the engine builds.
struct Expected {
  std::string method, target;
  HTTP_VERB verb = HttpVerbUnknown;
  USHORT minorVersion = 1;
  std::size_t headLength = 0;
  bool hasBody = false;
  std::array<std::optional<std::string>, HttpHeaderRequestMaximum> known;
  std::vector<std::pair<std::string, std::string>> unknown;
  std::u16string host;   // "host:port"
  std::u16string path;   // the cooked path
  std::optional<std::u16string> query;  // "?query" when the target has one
  sockaddr_in remote{}, local{};
  HTTP_CONNECTION_ID connectionId = 0;
  HTTP_REQUEST_ID requestId = 0;
};

Expected Expect(const RequestHead& head, const RequestSemantics& semantics,
                const CookedTarget& cooked, USHORT port) {
  Expected e;
  e.method = head.method;
  e.target = head.target;
  e.verb = VerbFromMethod(head.method);
  e.minorVersion = head.minorVersion;
  e.headLength = head.headLength;
  e.hasBody = semantics.framing == BodyFraming::Chunked ||
              (semantics.framing == BodyFraming::Length && semantics.contentLength > 0);
  for (const HeaderField& field : head.fields) {
    int id = -1;
    for (int k = 0; k < HttpHeaderRequestMaximum && id < 0; ++k)
      if (SameIgnoringCase(field.name, RequestHeaderName(k))) id = k;
    if (id < 0) {
      e.unknown.emplace_back(field.name, field.value);
      continue;
    }
    std::optional<std::string>& value = e.known[static_cast<std::size_t>(id)];
    if (value) {
      *value += ", ";
      *value += field.value;
    } else {
      value.emplace(field.value);
    }
  }
  e.host = testsupport::Wide(cooked.host + ":" + std::to_string(port));
  Check(kernel::Utf8ToWide(cooked.path, e.path));
  // The query is the target's own text after its first '?': no host may hold one.
  const std::size_t question = e.target.find('?');
  if (question != std::string::npos) e.query = testsupport::Wide(std::string_view(e.target).substr(question));
  return e;
}

// A pointer the record hands out, with the bytes the program may read there.
struct Region {
  std::uintptr_t at;
  std::size_t bytes;
};

class RecordCheck {
 public:
  RecordCheck(const Buffer& buffer, std::size_t filled) : buffer_(buffer), filled_(filled) {
    regions_.push_back({Address(buffer.data()), sizeof(HTTP_REQUEST)});
  }

  // `p` with `bytes` readable behind it, all inside what was filled.
  void Inside(const void* p, std::size_t bytes, std::size_t align) {
    Check(p != nullptr);
    const std::uintptr_t at = Address(p), base = Address(buffer_.data());
    Check(at >= base && at - base <= filled_ && bytes <= filled_ - (at - base));
    Check(at % align == 0);
    regions_.push_back({at, bytes});
  }

  // A text of `length` bytes and its terminator, equal to `expected`.
  void Text(PCSTR p, USHORT length, std::string_view expected) {
    Check(length == expected.size());
    Inside(p, std::size_t{length} + 1, 1);
    Check(std::string_view(p, length) == expected && p[length] == '\0');
  }

  void SocketAddress(const sockaddr* p, const sockaddr_in& expected) {
    Inside(p, sizeof(sockaddr_storage), alignof(sockaddr_storage));
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    Check(std::memcmp(bytes, &expected, sizeof expected) == 0);
    Check(std::all_of(bytes + sizeof expected, bytes + sizeof(sockaddr_storage),
                      [](unsigned char b) { return b == 0; }));
  }

  // No two things the record points at share a byte.
  void Disjoint() {
    std::sort(regions_.begin(), regions_.end(),
              [](const Region& a, const Region& b) { return a.at < b.at; });
    for (std::size_t i = 1; i < regions_.size(); ++i)
      Check(regions_[i - 1].at + regions_[i - 1].bytes <= regions_[i].at);
  }

 private:
  static std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
  const Buffer& buffer_;
  std::size_t filled_;
  std::vector<Region> regions_;
};

void CheckCookedUrl(RecordCheck& check, const HTTP_COOKED_URL& url, const Expected& e) {
  const std::u16string path = e.path;
  const std::u16string full = u"http://" + e.host + path + e.query.value_or(u"");
  Check(url.FullUrlLength == full.size() * sizeof(WCHAR));
  check.Inside(url.pFullUrl, (full.size() + 1) * sizeof(WCHAR), alignof(WCHAR));
  Check(std::u16string_view(url.pFullUrl, full.size()) == full && url.pFullUrl[full.size()] == u'\0');
  Check(fuzz::IsValidWide(std::u16string_view(url.pFullUrl, full.size())));
  // Host, path and query follow one another inside the full URL and end it.
  Check(url.pHost == url.pFullUrl + 7 && url.HostLength == e.host.size() * sizeof(WCHAR));
  Check(url.pAbsPath == url.pHost + e.host.size() && url.AbsPathLength == path.size() * sizeof(WCHAR));
  if (e.query) {
    Check(url.pQueryString == url.pAbsPath + path.size());
    Check(url.QueryStringLength == e.query->size() * sizeof(WCHAR));
  } else {
    Check(url.pQueryString == nullptr && url.QueryStringLength == 0);
  }
}

// Everything in the record written into `buffer`, which WriteRecord said
// needs `needed` bytes.
void CheckRecord(const Buffer& buffer, std::size_t needed, const Expected& e) {
  const HTTP_REQUEST& record = buffer.record();
  RecordCheck check(buffer, needed);
  Check(record.Flags == (e.hasBody ? HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS : 0));
  Check(record.ConnectionId == e.connectionId && record.RequestId == e.requestId);
  Check(record.UrlContext == 0 && record.RawConnectionId == 0 && record.pSslInfo == nullptr);
  Check(record.Version.MajorVersion == 1 && record.Version.MinorVersion == e.minorVersion);
  Check(record.Verb == e.verb);
  if (e.verb == HttpVerbUnknown) {
    check.Text(record.pUnknownVerb, record.UnknownVerbLength, e.method);
  } else {
    Check(record.pUnknownVerb == nullptr && record.UnknownVerbLength == 0);
  }
  check.Text(record.pRawUrl, record.RawUrlLength, e.target);
  CheckCookedUrl(check, record.CookedUrl, e);
  check.SocketAddress(record.Address.pRemoteAddress, e.remote);
  check.SocketAddress(record.Address.pLocalAddress, e.local);

  const HTTP_REQUEST_HEADERS& headers = record.Headers;
  for (std::size_t id = 0; id < e.known.size(); ++id) {
    const HTTP_KNOWN_HEADER& known = headers.KnownHeaders[id];
    if (e.known[id]) {
      // Sent, even if empty: a value the program can tell from "not sent".
      check.Text(known.pRawValue, known.RawValueLength, *e.known[id]);
    } else {
      Check(known.pRawValue == nullptr && known.RawValueLength == 0);
    }
  }
  Check(headers.UnknownHeaderCount == e.unknown.size());
  if (e.unknown.empty()) {
    Check(headers.pUnknownHeaders == nullptr);
  } else {
    check.Inside(headers.pUnknownHeaders, e.unknown.size() * sizeof(HTTP_UNKNOWN_HEADER),
                 alignof(HTTP_UNKNOWN_HEADER));
    for (std::size_t i = 0; i < e.unknown.size(); ++i) {
      const HTTP_UNKNOWN_HEADER& header = headers.pUnknownHeaders[i];
      check.Text(header.pName, header.NameLength, e.unknown[i].first);
      check.Text(header.pRawValue, header.RawValueLength, e.unknown[i].second);
    }
  }
  Check(headers.TrailerCount == 0 && headers.pTrailers == nullptr);
  Check(record.BytesReceived == e.headLength);
  Check(record.EntityChunkCount == 0 && record.pEntityChunks == nullptr);
  check.Disjoint();
}

// The engine's own step: the parser's views point into the input, the
// request keeps a copy of the head and views into that. An empty view
// becomes one with no data at all, as the engine makes it.
std::string_view Rebase(std::string_view view, const char* from, const std::string& to) {
  if (view.data() == nullptr || view.empty()) return {};
  const auto offset = static_cast<std::size_t>(view.data() - from);
  Check(offset <= to.size() && view.size() <= to.size() - offset);
  return {to.data() + offset, view.size()};
}

sockaddr_in Loopback(USHORT port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  RequestHead head;
  if (ParseRequestHead(data, head) != RequestError::None) return 0;
  RequestSemantics semantics;
  if (AnalyzeRequestHead(head, semantics) != RequestError::None) return 0;
  // HTTP/1.0 may leave the host out: the engine gives the local address.
  const std::string_view host = semantics.host.empty() ? std::string_view("127.0.0.1") : semantics.host;
  CookedTarget cooked;
  if (CookRequestTarget(head.target, host, cooked) != RequestError::None) return 0;

  // The port and ids vary with the input, so their widths do too.
  constexpr USHORT kPorts[] = {80, 8080, 65535};
  const USHORT port = kPorts[size % 3];
  const sockaddr_in remote = Loopback(static_cast<USHORT>(40000 + size % 20000));
  const sockaddr_in local = Loopback(port);

  Request r;
  r.id = 0x1000 + size;
  r.connectionId = 0x2000 + size;
  r.remote = reinterpret_cast<const sockaddr*>(&remote);
  r.remoteLength = sizeof remote;
  r.local = reinterpret_cast<const sockaddr*>(&local);
  r.localLength = sizeof local;
  r.head.assign(data.data(), head.headLength);
  r.method = Rebase(head.method, data.data(), r.head);
  r.rawUrl = Rebase(head.target, data.data(), r.head);
  r.verb = VerbFromMethod(r.method);
  r.version = {1, head.minorVersion};
  Check(BuildFullUrl(cooked, "http", port, r.url));
  std::vector<HeaderField> fields;
  for (const HeaderField& f : head.fields)
    fields.push_back({Rebase(f.name, data.data(), r.head), Rebase(f.value, data.data(), r.head)});
  CollectHeaders(r, fields);
  r.hasBody = semantics.framing == BodyFraming::Chunked ||
              (semantics.framing == BodyFraming::Length && semantics.contentLength > 0);

  Expected e = Expect(head, semantics, cooked, port);
  e.remote = remote;
  e.local = local;
  e.connectionId = r.connectionId;
  e.requestId = r.id;

  const std::size_t needed = WriteRecord(r, nullptr, 0);
  Check(needed >= sizeof(HTTP_REQUEST));
  {
    Buffer exact(needed);
    Check(WriteRecord(r, exact.data(), exact.size()) == needed);
    CheckRecord(exact, needed, e);
  }

  // The 234 path: any room short of the size, but enough for the record,
  // leaves the buffer as it was (the API then writes the ids itself) and
  // reports the same size.
  for (std::size_t room : {sizeof(HTTP_REQUEST), (sizeof(HTTP_REQUEST) + needed) / 2, needed - 1}) {
    if (room < sizeof(HTTP_REQUEST) || room >= needed) continue;
    Buffer small(room);
    Check(WriteRecord(r, small.data(), small.size()) == needed);
    Check(small.Untouched(0, room));
  }
  // The second call, with a buffer of exactly the size reported, works.
  {
    Buffer again(needed);
    Check(WriteRecord(r, again.data(), again.size()) == needed);
    CheckRecord(again, needed, e);
  }
  // More room than needed: filled only as far as the size.
  {
    Buffer large(needed + kSlack);
    Check(WriteRecord(r, large.data(), large.size()) == needed);
    CheckRecord(large, needed, e);
    Check(large.Untouched(needed, large.size()));
  }
  return 0;
}
