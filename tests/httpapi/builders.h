// builders.h — what the engine tests put on the wire and hand to the engine:
// request texts, bodies whose bytes show a piece lost or moved, and the data
// chunks of a response. A test that sends a deliberately odd shape writes it
// out instead.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "httpapi/http.h"
#include "tests/support/pattern.h"

namespace enginetest {

// Letters, so a piece lost, doubled or moved shows in the comparison
// (tests/support/pattern.h).
using testsupport::Pattern;

// Every byte value; the run shifts every 977 bytes, so pieces cut at
// power-of-two offsets differ too.
inline std::string BinaryPattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
  return s;
}

// A GET for `path`; each line of `extraHeaders` ends in CRLF.
inline std::string Get(const std::string& path, const std::string& extraHeaders = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// The head of a POST that announces `length` body bytes, for a test that
// sends fewer, more, or the body later.
inline std::string PostHead(const std::string& path, std::size_t length, const std::string& extraHeaders = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A whole POST with a Content-Length body.
inline std::string PostRequest(const std::string& path, const std::string& body,
                               const std::string& extraHeaders = "") {
  return PostHead(path, body.size(), extraHeaders) + body;
}

// The head of a chunked POST; the chunks follow.
inline std::string ChunkedHead(const std::string& path, const std::string& extraHeaders = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
         "Transfer-Encoding: chunked\r\n\r\n";
}

// How ChunkedBody cuts and decorates a body.
struct Chunking {
  std::size_t piece = 0;       // bytes per chunk; 0: the whole body in one chunk
  std::string extension = "";  // after every chunk size, e.g. ";ext=1"
  std::string trailers = "";   // trailer lines after the last chunk, each ending in CRLF
};

// `body` in chunked coding, last chunk and trailers included.
inline std::string ChunkedBody(const std::string& body, const Chunking& how = {}) {
  const std::size_t piece = how.piece != 0 ? how.piece : body.size();
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string part = body.substr(at, piece);
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += size + how.extension + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n" + how.trailers + "\r\n";
}

// A whole chunked POST.
inline std::string ChunkedRequest(const std::string& path, const std::string& body, const Chunking& how = {},
                                  const std::string& extraHeaders = "") {
  return ChunkedHead(path, extraHeaders) + ChunkedBody(body, how);
}

// A response chunk that points at `bytes`; they must outlive the send.
inline HTTP_DATA_CHUNK MemoryChunk(std::string_view bytes) {
  HTTP_DATA_CHUNK c{};
  c.DataChunkType = HttpDataChunkFromMemory;
  c.FromMemory.pBuffer = const_cast<char*>(bytes.data());
  c.FromMemory.BufferLength = static_cast<ULONG>(bytes.size());
  return c;
}

// A response chunk of `length` bytes of the file `handle` from `offset`
// (HTTP_BYTE_RANGE_TO_EOF: to its end).
inline HTTP_DATA_CHUNK FileChunk(HANDLE handle, ULONGLONG offset = 0, ULONGLONG length = HTTP_BYTE_RANGE_TO_EOF) {
  HTTP_DATA_CHUNK c{};
  c.DataChunkType = HttpDataChunkFromFileHandle;
  c.FromFileHandle.ByteRange = {offset, length};
  c.FromFileHandle.FileHandle = handle;
  return c;
}

}  // namespace enginetest
