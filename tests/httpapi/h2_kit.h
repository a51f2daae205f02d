// h2_kit.h — an HTTP/2 test client on nghttp2's client session, over any
// of the fixture's clients (a plain socket with prior knowledge, or a TLS
// client that chose "h2" by ALPN). The socket is made non-blocking; the
// test drives both sides from one thread: Exchange() moves the client's
// bytes, the pump runs the engine, PumpUntil() alternates them.
#pragma once

#include <fcntl.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"

namespace enginetest {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

// What came back on one stream.
struct H2Stream {
  std::vector<int> interim;     // 1xx statuses, in order
  int status = 0;               // the final status
  H2Fields headers;             // the final head's regular fields, as they came
  std::string body;
  int dataFrames = 0;           // DATA frames with bytes in them
  bool ended = false;           // END_STREAM came from the server
  bool resetByServer = false;   // RST_STREAM came from the server
  std::uint32_t resetCode = 0;
  bool closed = false;          // the stream is closed, whichever way
  std::uint32_t closeCode = 0;
  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return true;
    return false;
  }
};

// A request as the client sends it.
struct H2Request {
  std::string method = "GET";
  std::string path = "/";
  std::string authority = "127.0.0.1";
  std::string scheme = "http";
  H2Fields headers = {};              // regular fields, lower-case names
  bool hasBody = false;               // a body follows the head (maybe empty)
  std::string body = "";
  std::size_t frameBytes = 16384;     // the largest DATA frame it sends
  std::size_t release = std::string::npos;  // body bytes that go before it waits (Release)
  bool endStream = true;              // END_STREAM after the body
  H2Fields trailers = {};             // a trailer block ends the stream instead
};

struct H2Options {
  // The client's SETTINGS; -1 leaves nghttp2's default.
  std::int64_t initialWindow = -1;
  // The client opens its connection window as it takes DATA (nghttp2's
  // automatic WINDOW_UPDATE); false leaves it shut once used up.
  bool autoWindowUpdate = true;
  // The largest header block it sends (nghttp2's default: 64 KiB).
  std::size_t maxHeaderBlock = 0;
  // SETTINGS_HEADER_TABLE_SIZE: the server's HPACK table for its answers;
  // -1 leaves the default (4 KiB).
  std::int64_t headerTable = -1;
};

class H2Client {
 public:
  // `wire` must be connected (a TLS client handshaken with "h2");
  // `pump` runs the engine once, briefly.
  H2Client(Client& wire, std::function<void()> pump, const H2Options& options = {})
      : wire_(wire), pump_(std::move(pump)) {
    fcntl(wire_.fd(), F_SETFL, fcntl(wire_.fd(), F_GETFL) | O_NONBLOCK);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    if (!options.autoWindowUpdate) nghttp2_option_set_no_auto_window_update(option, 1);
    if (options.maxHeaderBlock != 0) nghttp2_option_set_max_send_header_block_length(option, options.maxHeaderBlock);
    nghttp2_session_client_new2(&ng_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    std::vector<nghttp2_settings_entry> settings = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    if (options.initialWindow >= 0)
      settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(options.initialWindow)});
    if (options.headerTable >= 0)
      settings.push_back({NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, static_cast<std::uint32_t>(options.headerTable)});
    // The preface goes first, with these SETTINGS.
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    Exchange();
  }
  ~H2Client() { nghttp2_session_del(ng_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  nghttp2_session* session() { return ng_; }

  // Opens a stream; its id (negative: nghttp2 refused it).
  std::int32_t Submit(const H2Request& request) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", request.method},
                                                               {":scheme", request.scheme},
                                                               {":authority", request.authority},
                                                               {":path", request.path}};
    if (request.authority.empty()) fields.erase(fields.begin() + 2);
    fields.insert(fields.end(), request.headers.begin(), request.headers.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [name, value] : fields)
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    auto upload = std::make_unique<Upload>();
    upload->body = request.body;
    upload->frameBytes = std::max<std::size_t>(1, request.frameBytes);
    upload->allowed = std::min(request.release, request.body.size());
    upload->endStream = request.endStream;
    upload->trailers = request.trailers;
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = ReadUpload;
    const std::int32_t id =
        nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(), request.hasBody ? &provider : nullptr, this);
    if (id > 0) {
      streams_[id];
      if (request.hasBody) uploads_[id] = std::move(upload);
    }
    Exchange();
    return id;
  }

  // Lets `bytes` more of a held body go (npos: all of it).
  void Release(std::int32_t id, std::size_t bytes = std::string::npos) {
    Upload& u = *uploads_.at(id);
    u.allowed = bytes == std::string::npos ? u.body.size() : std::min(u.body.size(), u.allowed + bytes);
    nghttp2_session_resume_data(ng_, id);
    Exchange();
  }

  void Reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, code);
    Exchange();
  }

  // Bytes of its own framing, sent as they are (after what nghttp2 has).
  void SendRaw(const std::string& bytes) {
    Exchange();
    out_ += bytes;
    Exchange();
  }

  // Moves what can move now: the session's output to the socket, the
  // socket's input into the session. False once the connection is over.
  bool Exchange() {
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      while (out_.size() < (1u << 20)) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(ng_, &data);
        if (n <= 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      while (!out_.empty() && !eof_) {
        // A TLS write that had to wait is tried again with the same length.
        const std::size_t length = tryLength_ != 0 ? tryLength_ : std::min<std::size_t>(out_.size(), 16384);
        const ssize_t n = wire_.TrySend(out_.data(), length);
        if (n <= 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) eof_ = true;
          tryLength_ = eof_ ? 0 : length;
          break;
        }
        tryLength_ = 0;
        out_.erase(0, static_cast<std::size_t>(n));
        moved = true;
      }
      char buffer[65536];
      while (!eof_) {
        const ssize_t n = wire_.TryReceive(buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          eof_ = true;
          break;
        }
        if (n < 0) break;
        moved = true;
        received_ += static_cast<std::size_t>(n);
        const ssize_t used =
            nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n));
        if (used < 0) protocolError_ = static_cast<int>(used);
      }
      if (!moved) break;
    }
    return !eof_;
  }

  // Runs the engine and the client in turn until `done` holds; false when
  // `ms` passed first.
  bool PumpUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    Exchange();
    return enginetest::PumpUntil(done, [this] {
      pump_();
      Exchange();
    }, ms);
  }

  // Until the stream is over: ended, reset or closed.
  bool PumpUntilDone(std::int32_t id) {
    return PumpUntil([&] {
      const H2Stream& s = streams_[id];
      return s.closed || s.resetByServer || eof_;
    });
  }
  // Until the server's GOAWAY came and the connection ended.
  bool PumpUntilClosed() {
    return PumpUntil([&] { return eof_; });
  }

  // The client's side of EngineTest::Serve: once stream `id` is over, what
  // came back on it (its final status and body), nullopt if it was not over
  // within kWaitMs.
  std::function<std::optional<Response>()> AnswerOf(std::int32_t id) {
    return [this, id]() -> std::optional<Response> {
      if (!PumpUntilDone(id)) return std::nullopt;
      Response answer;
      answer.status = streams_[id].status;
      answer.body = streams_[id].body;
      return answer;
    };
  }

  H2Stream& Stream(std::int32_t id) { return streams_[id]; }
  bool closed() const { return eof_; }
  bool goaway() const { return goaway_; }
  std::uint32_t goawayCode() const { return goawayCode_; }
  int protocolError() const { return protocolError_; }
  bool peerSettings() const { return peerSettings_; }
  std::size_t received() const { return received_; }

 private:
  struct Upload {
    std::string body;
    std::size_t sent = 0;
    std::size_t allowed = 0;
    std::size_t frameBytes = 16384;
    bool endStream = true;
    H2Fields trailers;
  };

  static H2Client& Of(void* user) { return *static_cast<H2Client*>(user); }

  static ssize_t ReadUpload(nghttp2_session* ng, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
    Upload& u = *static_cast<Upload*>(source->ptr);
    const std::size_t n = std::min({length, u.frameBytes, u.allowed - u.sent});
    std::copy_n(u.body.data() + u.sent, n, buffer);
    u.sent += n;
    if (u.sent == u.body.size() && u.endStream) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!u.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nv;
        for (auto& [name, value] : u.trailers)
          nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_submit_trailer(ng, id, nv.data(), nv.size());
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream& s = Of(user).streams_[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), nameLength);
    const std::string v(reinterpret_cast<const char*>(value), valueLength);
    if (n == ":status") {
      const int code = std::atoi(v.c_str());
      if (code < 200) s.interim.push_back(code);
      else s.status = code;
    } else if (s.status != 0) {
      s.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client& c = Of(user);
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) ++c.streams_[frame->hd.stream_id].dataFrames;
        if (end) c.streams_[frame->hd.stream_id].ended = true;
        break;
      case NGHTTP2_RST_STREAM:
        c.streams_[frame->hd.stream_id].resetByServer = true;
        c.streams_[frame->hd.stream_id].resetCode = frame->rst_stream.error_code;
        break;
      case NGHTTP2_GOAWAY:
        c.goaway_ = true;
        c.goawayCode_ = frame->goaway.error_code;
        break;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) c.peerSettings_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                    void* user) {
    Of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    H2Stream& s = Of(user).streams_[id];
    s.closed = true;
    s.closeCode = code;
    return 0;
  }

  Client& wire_;
  std::function<void()> pump_;
  nghttp2_session* ng_ = nullptr;
  std::string out_;
  std::size_t tryLength_ = 0;
  bool eof_ = false;
  bool goaway_ = false;
  std::uint32_t goawayCode_ = 0;
  int protocolError_ = 0;
  bool peerSettings_ = false;
  std::size_t received_ = 0;
  std::map<std::int32_t, H2Stream> streams_;
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
};

}  // namespace enginetest
