// tls_transport.h — the transport over TLS (OpenSSL): after the handshake,
// reads and writes carry plaintext, so nothing above the seam sees TLS.
//
// The handshake runs inside Read, on the caller's thread, without blocking;
// its replies and every record wait in the transport's own bounded output
// until the socket takes them (WantsWrite). A file range is read in 64 KiB
// blocks and encrypted; nothing per connection grows with the body.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "httpapi/io/first_bytes.h"
#include "httpapi/io/transport.h"

struct ssl_ctx_st;

namespace httpapi {

// Where a connection's certificate comes from: chosen by the address it
// arrived on and the name the client asked for (SNI; empty when none).
class TlsContextSource {
 public:
  virtual ~TlsContextSource() = default;
  // A context the caller owns one reference of, or null.
  virtual ssl_ctx_st* Select(const sockaddr& local, std::string_view serverName) noexcept = 0;
};

// A server context with the engine's rules: TLS 1.2 and 1.3 only, forward-
// secret AEAD suites, no renegotiation, no compression, tickets, ALPN
// http/1.1, and SNI asking the connection's source. Null when memory runs
// out. The certificate and key are the caller's to add.
ssl_ctx_st* NewServerContext() noexcept;

// Takes over an accepted, non-blocking socket; closes it when destroyed.
// Null when memory runs out (the socket is then closed).
std::unique_ptr<Transport> MakeTlsTransport(int fd, std::shared_ptr<TlsContextSource> source,
                                            const sockaddr_storage& local) noexcept;

}  // namespace httpapi
