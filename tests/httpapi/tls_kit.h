// tls_kit.h — what TLS tests need: a test CA and certificates made at test
// time in a temporary folder (no key is ever committed), a certificate source
// for a transport made on its own, and a blocking TLS client that speaks the
// fixture's Client interface.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_fixture.h"
#include "httpapi/io/tls_transport.h"

namespace enginetest {

// The server's certificate comes from here: one context with the engine's
// rules and a leaf the test CA signed, for a transport made on its own.
class OneContext final : public httpapi::TlsContextSource {
 public:
  OneContext(const std::string& certificate, const std::string& key) : ctx_(httpapi::NewServerContext()) {
    if (ctx_ == nullptr) {
      ADD_FAILURE() << "no server context";
      return;
    }
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  ~OneContext() override { SSL_CTX_free(ctx_); }
  OneContext(const OneContext&) = delete;
  OneContext& operator=(const OneContext&) = delete;

  ssl_ctx_st* Select(const sockaddr&, std::string_view) noexcept override {
    if (ctx_ != nullptr) SSL_CTX_up_ref(ctx_);
    return ctx_;
  }

 private:
  SSL_CTX* ctx_;
};


// A folder of test certificates: one CA, and leaves it signs.
class TestPki {
 public:
  TestPki() {
    char pattern[] = "/tmp/echo-tls-XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
    caKey_ = EVP_EC_gen("P-256");
    ca_ = MakeCertificate("echo test CA", "", caKey_, nullptr, nullptr, true);
    WritePem(Path("ca.pem"), ca_, nullptr);
  }
  ~TestPki() {
    X509_free(ca_);
    EVP_PKEY_free(caKey_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string CaFile() const { return Path("ca.pem"); }

  // `name`.pem and `name`.key: a leaf for `host` (a DNS name, and the
  // loopback addresses) signed by the CA; the key mode 0600.
  void MakeLeaf(const std::string& name, const std::string& host) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* leaf = MakeCertificate(host, "DNS:" + host + ",IP:127.0.0.1,IP:::1", key, ca_, caKey_, false);
    WritePem(Path(name + ".pem"), leaf, nullptr);
    WritePem(Path(name + ".key"), nullptr, key);
    chmod(Path(name + ".key").c_str(), 0600);
    X509_free(leaf);
    EVP_PKEY_free(key);
  }

  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }

 private:
  static X509* MakeCertificate(const std::string& cn, const std::string& names, EVP_PKEY* key, X509* issuer,
                               EVP_PKEY* issuerKey, bool ca) {
    static long serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!names.empty()) add(NID_subject_alt_name, names);
    X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return x;
  }

  static void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    if (cert != nullptr) PEM_write_X509(f, cert);
    if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

  std::string dir_;
  EVP_PKEY* caKey_ = nullptr;
  X509* ca_ = nullptr;
};

struct TlsOptions {
  std::string serverName = "";   // SNI; none when empty
  std::string caFile = "";       // verify the server's chain against it; no verification when empty
  int minVersion = 0;            // TLS1_2_VERSION...; 0: the library's
  int maxVersion = 0;
  // The protocols offered by ALPN, in the wire's form (each behind its
  // length byte); an HTTP/1.1 client offers only that.
  std::string alpn = std::string("\x08http/1.1", 9);
};

// ALPN lists for TlsOptions::alpn.
inline const std::string kAlpnH2AndHttp11 = std::string("\x02h2\x08http/1.1", 12);
inline const std::string kAlpnHttp11 = std::string("\x08http/1.1", 9);

// A client that completes its handshake in the constructor. The engine
// runs only inside API calls: `pump` runs it while the handshake waits.
class TlsClient : public Client {
 public:
  TlsClient(USHORT port, const std::function<void()>& pump, const TlsOptions& options = {}) : Client(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (options.minVersion != 0) SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
    if (!options.caFile.empty()) {
      SSL_CTX_load_verify_locations(ctx_, options.caFile.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!options.alpn.empty())
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                              static_cast<unsigned>(options.alpn.size()));
    // A client that makes the socket non-blocking after the handshake (the
    // HTTP/2 kit) writes what the socket takes and tries the rest again.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd());
    if (!options.serverName.empty()) SSL_set_tlsext_host_name(ssl_, options.serverName.c_str());
    const int flags = fcntl(fd(), F_GETFL);
    fcntl(fd(), F_SETFL, flags | O_NONBLOCK);
    for (int round = 0; connected() && round < kWaitMs; ++round) {
      const int r = SSL_connect(ssl_);
      if (r == 1) {
        handshaken_ = true;
        break;
      }
      const int error = SSL_get_error(ssl_, r);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
      pump();
    }
    fcntl(fd(), F_SETFL, flags);
    if (!handshaken_) {
      const unsigned long error = ERR_peek_last_error();
      const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
      failure_ = reason != nullptr ? reason : "no reason";
    }
    ERR_clear_error();
  }
  ~TlsClient() override { Close(); }

  bool handshaken() const { return handshaken_; }
  const std::string& failure() const { return failure_; }
  std::string Alpn() const {
    const unsigned char* data = nullptr;
    unsigned int size = 0;
    SSL_get0_alpn_selected(ssl_, &data, &size);
    return std::string(reinterpret_cast<const char*>(data), size);
  }
  int Version() const { return SSL_version(ssl_); }
  // The subject's common name of the certificate the server showed.
  std::string PeerName() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }
  bool Verified() const { return SSL_get_verify_result(ssl_) == X509_V_OK; }
  // Ends the client's sending side the TLS way (close_notify), still reading.
  bool CloseNotify() {
    if (!handshaken_) return false;
    const int r = SSL_shutdown(ssl_);
    ERR_clear_error();
    return r >= 0;
  }

  void Close() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    Client::Close();
  }

 protected:
  ssize_t SendSome(const char* data, std::size_t size) override {
    if (!handshaken_) return -1;
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    NoteError(n);
    return -1;
  }
  ssize_t ReceiveSome(char* data, std::size_t size) override {
    if (!handshaken_) return -1;
    const int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return 0;
    }
    NoteError(n);
    return -1;
  }

 private:
  // errno as a socket's would be: EAGAIN when TLS waits for the socket,
  // else a reset.
  void NoteError(int result) {
    const int error = SSL_get_error(ssl_, result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) errno = EAGAIN;
    else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0) errno = ECONNRESET;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  std::string failure_;
};

}  // namespace enginetest
