// tls_config.cpp — the bindings file, certificates loaded from it and kept
// up to date, the self-signed default, and the choice per connection.
#include "httpapi/engine/tls_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "httpapi/codec/chars.h"
#include "httpapi/engine/registrations.h"
#include "httpapi/engine/ticket_keys.h"
#include "httpapi/io/clock.h"
#include "httpapi/io/small_file.h"
#include "httpapi/io/tls_transport.h"
#include "httpapi/limits.h"

namespace httpapi {
namespace {

constexpr char kBindingsVariable[] = "ECHO_TLS_BINDINGS";
constexpr char kDefaultBindings[] = "/etc/echo-server/tls-bindings";
// A loaded certificate's files are looked at for changes at most once in this span, however often
// its context is asked for. After a look at 5000 ms the next can come from 6000 ms on; requests in
// between get the context already loaded.
constexpr Millis kRecheckMillis = 1000;
constexpr long kSelfSignedDays = 365;

// What tells a changed file: a renewal writes a new file (new inode) or
// rewrites this one (new time, size). What is not a regular file is told
// by its identity alone: a FIFO someone writes to is still the same FIFO.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileStamp& o) const noexcept {
    if (device != o.device || inode != o.inode || type != o.type) return false;
    return !S_ISREG(type) || (size == o.size && modified.tv_sec == o.modified.tv_sec &&
                              modified.tv_nsec == o.modified.tv_nsec);
  }
};

bool Stamp(const std::string& path, FileStamp* stamp) noexcept {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *stamp = {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_size, st.st_mtim};
  return true;
}

int NoPassphrase(char*, int, int, void*) { return 0; }  // an encrypted key fails, never prompts

// Takes the newest entry of the thread's OpenSSL error queue and then empties the queue, so a
// later failure can't be described with this one's words. Returns nothing to append when no error
// is queued or it has no text.
std::string OpenSslWords() {
  const unsigned long error = ERR_peek_last_error();
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(" (") + reason + ")" : std::string();
}

struct ContextDeleter {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr MemoryBio(const FileBytes& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data() != nullptr ? bytes.data() : "", static_cast<int>(bytes.size())));
}

// The chain of a PEM file's bytes into `ctx`: the first certificate is the
// server's (with its trust settings, if any), every other one its chain, in
// order; PEM blocks of other kinds between them are passed over.
bool UseCertificateChain(SSL_CTX* ctx, const FileBytes& bytes) {
  BioPtr in = MemoryBio(bytes);
  if (!in) return false;
  X509* leaf = PEM_read_bio_X509_AUX(in.get(), nullptr, NoPassphrase, nullptr);
  if (leaf == nullptr) {
    ERR_raise(ERR_LIB_SSL, ERR_R_PEM_LIB);
    return false;
  }
  const bool used = SSL_CTX_use_certificate(ctx, leaf) == 1 && ERR_peek_error() == 0;
  X509_free(leaf);
  if (!used || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  while (X509* link = PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
      X509_free(link);
      return false;
    }
  }
  // The end of the bytes shows as "no start line"; anything else is a
  // certificate that didn't parse.
  const unsigned long error = ERR_peek_last_error();
  if (ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

// The private key of a PEM file's bytes into `ctx`, which checks it against
// the certificate already there.
bool UsePrivateKey(SSL_CTX* ctx, const FileBytes& bytes) {
  BioPtr in = MemoryBio(bytes);
  if (!in) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr);
  if (key == nullptr) return false;
  const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return used;
}

// A server context with the certificate chain and key of two files; the
// key file's mode goes to `*keyMode`.
ServerStatus LoadContext(const std::string& cert, const std::string& key, ContextPtr* out, std::string& why,
                         mode_t* keyMode) {
  FileBytes certBytes, keyBytes;  // wiped as they go: a key, or a chain file holding one too
  ServerStatus status = ReadTlsFile("certificate " + cert, cert, &certBytes, why);
  if (status == NO_ERROR) status = ReadTlsFile("key " + key, key, &keyBytes, why, keyMode);
  if (status != NO_ERROR) return status;
  ContextPtr ctx(NewServerContext());
  if (!ctx || !UseTicketKeys(ctx.get())) {
    why = "out of memory for a TLS context";
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  ERR_clear_error();
  if (!UseCertificateChain(ctx.get(), certBytes)) {
    why = "certificate " + cert + ": not a PEM certificate chain" + OpenSslWords();
    return kTlsFileInvalid;
  }
  const bool keyUsed = UsePrivateKey(ctx.get(), keyBytes);
  keyBytes.Clear();
  if (!keyUsed) {
    // OpenSSL's words could quote the file: say only what kind of failure.
    ERR_clear_error();
    why = "key " + key + ": not an unencrypted PEM private key, or not the key of " + cert;
    return kTlsFileInvalid;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    why = "key " + key + ": does not match the certificate " + cert;
    return kTlsFileInvalid;
  }
  *out = std::move(ctx);
  return NO_ERROR;
}

// `mode`: the key file's, as it was read.
void WarnIfKeyShared(const std::string& key, mode_t mode) noexcept {
  if ((mode & (S_IRGRP | S_IROTH)) == 0) return;
  std::fprintf(stderr, "echo-server: warning: key %s is readable by other users (mode %04o): chmod 600 it\n",
               key.c_str(), static_cast<unsigned>(mode & 07777));
}

// A certificate and key from files, loaded again when either changes.
class FileCertificate {
 public:
  FileCertificate(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}

  ServerStatus Load(std::string& why) {
    FileStamp c, k;
    const bool stamped = Stamp(cert_, &c) && Stamp(key_, &k);
    mode_t keyMode = 0;
    ServerStatus status = LoadContext(cert_, key_, &ctx_, why, &keyMode);
    if (status != NO_ERROR) return status;
    if (stamped) {
      certStamp_ = c;
      keyStamp_ = k;
    }
    checkedAt_ = NowMillis();
    WarnIfKeyShared(key_, keyMode);
    return NO_ERROR;
  }

  // One reference to the context to use now.
  SSL_CTX* Current() noexcept {
    const Millis now = NowMillis();
    if (now - checkedAt_ >= kRecheckMillis) {
      // Set before Refresh, so an attempt that fails or throws also waits a full interval before
      // the next one.
      checkedAt_ = now;
      try {
        Refresh();
      } catch (const std::exception&) {
      }
    }
    // The added reference belongs to the caller, who has to release it. It keeps the context alive
    // even if a later Refresh replaces ctx_.
    SSL_CTX_up_ref(ctx_.get());
    return ctx_.get();
  }

 private:
  void Refresh() {
    FileStamp c, k;
    if (!Stamp(cert_, &c) || !Stamp(key_, &k)) return;  // mid-renewal: keep what works
    if (c == certStamp_ && k == keyStamp_) return;
    if (c == failedCert_ && k == failedKey_) return;   // said once already
    ContextPtr fresh;
    std::string why;
    mode_t keyMode = 0;
    if (LoadContext(cert_, key_, &fresh, why, &keyMode) != NO_ERROR) {
      // A renewal writes the certificate and the key one after the other:
      // the pair may match a moment later, and is looked at again then.
      failedCert_ = c;
      failedKey_ = k;
      std::fprintf(stderr, "echo-server: %s; the certificate loaded before stays in use\n", why.c_str());
      return;
    }
    ctx_ = std::move(fresh);  // connections in progress keep their own reference
    certStamp_ = c;
    keyStamp_ = k;
    WarnIfKeyShared(key_, keyMode);
  }

  std::string cert_, key_;
  ContextPtr ctx_;
  FileStamp certStamp_, keyStamp_, failedCert_, failedKey_;
  Millis checkedAt_ = 0;
};

// `family` and `bytes` count only when anyAddress is false; for "*" they stay zero. An IPv4
// address fills the first 4 bytes, an IPv6 address all 16, in network order as inet_pton writes
// them.
struct Binding {
  bool anyAddress = true;
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  USHORT port = 0;
  std::string host;   // lower-case; empty: any name, or none
  std::string cert, key;
  // Line number in the bindings file, kept so that a certificate failing to load can be traced to
  // its entry.
  int line = 0;
  // Null until Prepare loads it, which it does just for bindings of the port being prepared.
  // TlsPort::Select relies on it being set.
  std::shared_ptr<FileCertificate> loaded;
};

struct BindingsFile {
  std::string path;   // empty: none
  std::vector<Binding> bindings;
  bool selfSigned = true;
};

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:443" gives "[::1]"
// and 443. The brackets are required: "::1:443" leaves "::1", which is tried as IPv4 and refused.
// An empty address is refused too. On false, `b` may be partly filled, so the caller must drop it.
bool ParseAddressPort(std::string_view text, Binding& b) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  // Five digits at most keep `value` no higher than 99999, so the sum can't overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return false;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value == 0 || value > 65535) return false;
  b.port = static_cast<USHORT>(value);
  if (address == "*") {
    b.anyAddress = true;
    return true;
  }
  std::string literal(address);
  b.anyAddress = false;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    b.family = AF_INET6;
    literal = literal.substr(1, literal.size() - 2);
  } else {
    b.family = AF_INET;
  }
  if (inet_pton(b.family, literal.c_str(), b.bytes.data()) != 1) return false;
  // 0.0.0.0 and [::] are what listens everywhere: any address.
  const std::size_t n = b.family == AF_INET ? 4 : 16;
  b.anyAddress = std::all_of(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                             [](unsigned char x) { return x == 0; });
  return true;
}

// A relative path is taken from the bindings file's directory, not the working directory: with
// base "/etc/echo-server/tls-bindings", "site.pem" becomes "/etc/echo-server/site.pem". A base
// without a slash leaves the path as it is.
std::string Resolve(const std::string& base, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  const std::size_t slash = base.rfind('/');
  return slash == std::string::npos ? path : base.substr(0, slash + 1) + path;
}

ServerStatus ReadBindings(BindingsFile& file, std::string& why) {
  const char* named = std::getenv(kBindingsVariable);
  file.path = named != nullptr ? named : kDefaultBindings;
  if (file.path.empty()) return NO_ERROR;
  FileBytes bytes;
  const ServerStatus status =
      ReadTlsFile(std::string("bindings file ") + file.path + " (" + kBindingsVariable + ")", file.path, &bytes, why);
  if (status == kTlsFileMissing && named == nullptr) {
    file.path.clear();  // no file where none was asked for: no bindings
    why.clear();
    return NO_ERROR;
  }
  if (status != NO_ERROR) return status;
  std::istringstream in{std::string(bytes.view())};
  std::string line;
  int number = 1;
  for (; std::getline(in, line); ++number) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.empty()) continue;
    if (fields.size() == 2 && fields[0] == "self-signed" && (fields[1] == "off" || fields[1] == "on")) {
      file.selfSigned = fields[1] == "on";
      continue;
    }
    Binding b;
    b.line = number;
    if ((fields.size() != 3 && fields.size() != 4) || !ParseAddressPort(fields[0], b)) {
      why = "bindings file " + file.path + " line " + std::to_string(number) +
            ": expected \"<address>:<port> [<host>] <certificate> <key>\" or \"self-signed off\"";
      return kTlsFileInvalid;
    }
    if (fields.size() == 4) {
      b.host = fields[1];
      for (char& ch : b.host) ch = AsciiLower(ch);
    }
    b.cert = Resolve(file.path, fields[fields.size() - 2]);
    b.key = Resolve(file.path, fields[fields.size() - 1]);
    file.bindings.push_back(std::move(b));
  }
  return NO_ERROR;
}

// An address connections to a prefix arrive on: one literal, or any.
struct Arrival {
  bool any = true;
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

// Where the listeners of `p` take connections: its literal, both loopbacks
// for localhost, any address for the wildcards and other names.
std::vector<Arrival> ArrivalsOf(const UrlPrefix& p) {
  std::vector<Arrival> out;
  Arrival a;
  a.any = false;
  if (p.kind == HostKind::IpLiteral) {
    if (inet_pton(AF_INET, p.host.c_str(), a.bytes.data()) == 1) {
      a.family = AF_INET;
    } else if (inet_pton(AF_INET6, p.host.c_str(), a.bytes.data()) == 1) {
      a.family = AF_INET6;
    } else {
      // A literal that neither family can parse is treated as any address, the widest assumption.
      return {Arrival{}};
    }
    const std::size_t n = a.family == AF_INET ? 4 : 16;
    a.any = std::all_of(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                        [](unsigned char x) { return x == 0; });
    out.push_back(a);
  } else if (p.kind == HostKind::Name && p.host == "localhost") {
    const in_addr v4{htonl(INADDR_LOOPBACK)};
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &v4, 4);
    out.push_back(a);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6addr_loopback, 16);
    out.push_back(a);
  } else {
    out.push_back(Arrival{});
  }
  return out;
}

bool SameAddress(const Binding& b, const Arrival& a) {
  // False as soon as either side is "any": those cases are for AlwaysBound and SometimesBound to
  // decide, each in its own way.
  return !b.anyAddress && !a.any && b.family == a.family &&
         std::memcmp(b.bytes.data(), a.bytes.data(), b.family == AF_INET ? 4 : 16) == 0;
}

// Whether every connection arriving at `a` is given a binding without a
// host name (so none would ever get the self-signed default).
bool AlwaysBound(const std::vector<Binding>& bindings, const Arrival& a) {
  // For an `a` of any address only a binding on any address will do, since one on a single address
  // leaves the others uncovered.
  return std::any_of(bindings.begin(), bindings.end(),
                     [&](const Binding& b) { return b.host.empty() && (b.anyAddress || SameAddress(b, a)); });
}

// Whether some connections arriving at `a` can be given a binding: one on
// any address, one on `a` itself, or for `a` any address, any binding.
bool SometimesBound(const std::vector<Binding>& bindings, const Arrival& a) {
  // Host names are ignored here: a binding for one host still serves the connections that ask for
  // that host.
  return std::any_of(bindings.begin(), bindings.end(),
                     [&](const Binding& b) { return b.anyAddress || a.any || SameAddress(b, a); });
}

// The names and addresses the self-signed default is valid for.
void AddDefaultNames(const UrlPrefix& p, std::set<std::string>& dns, std::set<std::string>& ips) {
  // Adds at least one entry whatever the prefix, which Prepare relies on when it picks a common
  // name. A literal or an ordinary name adds just itself; localhost adds the loopback names and
  // addresses, and wildcards add this machine's host name to those.
  if (p.kind == HostKind::IpLiteral) {
    ips.insert(p.host);
    return;
  }
  if (p.kind == HostKind::Name && p.host != "localhost") {
    dns.insert(p.host);
    return;
  }
  dns.insert("localhost");
  ips.insert("127.0.0.1");
  ips.insert("::1");
  if (p.kind == HostKind::Name) return;
  // Zero-filled, with one byte held back from gethostname, so the text is terminated even if the
  // name was cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    std::string host(name);
    for (char& ch : host) ch = AsciiLower(ch);
    dns.insert(host);
  }
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};

// The certificate is given as both issuer and subject, as it signs itself. X509_add_ext stores a
// copy, so `ext` is freed here whether or not adding it worked.
bool AddExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// ECDSA P-256, made in memory; nothing of it is written anywhere.
ContextPtr MakeSelfSigned(const std::string& names, const std::string& commonName, std::string& fingerprint) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> x(X509_new());
  if (!key || !x) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x.get());
  bool ok = serialSet && X509_set_version(x.get(), 2) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), kSelfSignedDays * 24 * 3600) != nullptr &&
            X509_set_pubkey(x.get(), key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("echo-server self-signed"), -1, -1, 0) == 1 &&
            X509_set_issuer_name(x.get(), name) == 1 &&
            AddExtension(x.get(), NID_subject_alt_name, names) &&
            AddExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(x.get(), NID_key_usage, "critical,digitalSignature") &&
            AddExtension(x.get(), NID_ext_key_usage, "serverAuth") &&
            X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(x.get(), EVP_sha256(), digest, &length) != 1) return nullptr;
  fingerprint.clear();
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i + 1 < length ? "%02X:" : "%02X", digest[i]);
    fingerprint += hex;
  }
  ContextPtr ctx(NewServerContext());
  if (!ctx || !UseTicketKeys(ctx.get()) || SSL_CTX_use_certificate(ctx.get(), x.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return nullptr;
  return ctx;
}

}  // namespace

// The certificates of one https port of a queue.
class TlsPort final : public TlsContextSource {
 public:
  USHORT port = 0;
  std::vector<Binding> bindings;   // this port's, loaded
  ContextPtr fallback;             // the self-signed default, or none
  std::string fallbackNames;       // what it was made for
  std::string announcement;        // said once the port is installed

  // Goes over the bindings once and scores those that fit the local address. Without a host a
  // binding scores 2, or 3 on the exact address; with a matching host 6, or 7. A name on any
  // address (6) thus beats a nameless binding on the exact one (3). A binding whose host doesn't
  // match is no candidate, but is still remembered in anyForAddress. The result carries a
  // reference for the caller, whichever branch it comes from.
  SSL_CTX* Select(const sockaddr& local, std::string_view serverName) noexcept override {
    const Binding* best = nullptr;
    int bestScore = 0;
    const Binding* anyForAddress = nullptr;
    for (const Binding& b : bindings) {
      if (!b.anyAddress && !SameAddress(b, local)) continue;
      if (anyForAddress == nullptr) anyForAddress = &b;
      int score;
      if (b.host.empty()) {
        score = 1;
      } else if (!serverName.empty() && EqualsIgnoreCase(b.host, serverName)) {
        score = 3;
      } else {
        continue;
      }
      score = score * 2 + (b.anyAddress ? 0 : 1);  // a name first, then the exact address
      // Strictly greater, so of two equal bindings the one earlier in the file wins.
      if (score > bestScore) {
        bestScore = score;
        best = &b;
      }
    }
    if (best != nullptr) return best->loaded->Current();
    if (fallback) {
      SSL_CTX_up_ref(fallback.get());
      return fallback.get();
    }
    // Without the default, a name no binding has gets the address's first;
    // an address no binding is for gets none (the handshake fails).
    return anyForAddress != nullptr ? anyForAddress->loaded->Current() : nullptr;
  }

 private:
  static bool SameAddress(const Binding& b, const sockaddr& local) noexcept {
    // The family is compared first: it decides which sockaddr type the casts below may assume.
    if (local.sa_family != b.family) return false;
    if (b.family == AF_INET)
      return std::memcmp(&reinterpret_cast<const sockaddr_in&>(local).sin_addr, b.bytes.data(), 4) == 0;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, b.bytes.data(), 16) == 0;
  }
};

namespace {

ServerStatus Prepare(const Endpoints& e, const UrlPrefix& prefix, std::shared_ptr<TlsPort>* out, std::string& why) {
  for (const Registration& r : e.registrations) {
    if (r.prefix.port != prefix.port || r.prefix.secure == prefix.secure) continue;
    why = "port " + std::to_string(prefix.port) + " already serves " + (r.prefix.secure ? "https" : "http") +
          ":// prefixes; one port serves one scheme";
    return kSchemeConflict;
  }
  if (!prefix.secure) return NO_ERROR;
  // Before any context is made: each takes them.
  if (ServerStatus keys = LoadTicketKeys(why); keys != NO_ERROR) return keys;
  BindingsFile file;
  ServerStatus status = ReadBindings(file, why);
  if (status != NO_ERROR) return status;
  auto port = std::make_shared<TlsPort>();
  port->port = prefix.port;
  for (Binding& b : file.bindings) {
    if (b.port != prefix.port) continue;
    b.loaded = std::make_shared<FileCertificate>(b.cert, b.key);
    status = b.loaded->Load(why);
    if (status != NO_ERROR) {
      why += " (bindings file " + file.path + " line " + std::to_string(b.line) + ")";
      return status;
    }
    port->bindings.push_back(std::move(b));
  }
  const std::vector<Arrival> arrivals = ArrivalsOf(prefix);
  if (!file.selfSigned && std::none_of(arrivals.begin(), arrivals.end(), [&](const Arrival& a) {
        return SometimesBound(port->bindings, a);
      })) {
    why = "no certificate is bound to port " + std::to_string(prefix.port) +
          (port->bindings.empty() ? std::string() : " on " + prefix.host) +
          (file.path.empty() ? std::string(" (no bindings file: set ") + kBindingsVariable + ")"
                             : " in " + file.path) +
          ", and the self-signed default is off";
    return kTlsNoCertificate;
  }
  // The default only where some connection of the port's https prefixes
  // would find no binding without a host name.
  bool needsDefault = false;
  std::vector<const UrlPrefix*> served{&prefix};
  for (const Registration& r : e.registrations)
    if (r.prefix.secure && r.prefix.port == prefix.port) served.push_back(&r.prefix);
  for (const UrlPrefix* p : served)
    for (const Arrival& a : ArrivalsOf(*p)) needsDefault = needsDefault || !AlwaysBound(port->bindings, a);
  if (file.selfSigned && needsDefault) {
    // Valid for every host of the port's https prefixes, this one included.
    std::set<std::string> dns, ips;
    AddDefaultNames(prefix, dns, ips);
    for (const Registration& r : e.registrations)
      if (r.prefix.secure && r.prefix.port == prefix.port) AddDefaultNames(r.prefix, dns, ips);
    std::string names, shown;
    for (const std::string& d : dns) {
      names += (names.empty() ? "DNS:" : ",DNS:") + d;
      shown += (shown.empty() ? "" : ", ") + d;
    }
    for (const std::string& i : ips) {
      names += (names.empty() ? "IP:" : ",IP:") + i;
      shown += (shown.empty() ? "" : ", ") + i;
    }
    auto old = e.tlsPorts.find(prefix.port);
    if (old != e.tlsPorts.end() && old->second->fallback && old->second->fallbackNames == names) {
      SSL_CTX_up_ref(old->second->fallback.get());
      port->fallback.reset(old->second->fallback.get());
    } else {
      std::string fingerprint;
      port->fallback = MakeSelfSigned(names, dns.empty() ? *ips.begin() : *dns.begin(), fingerprint);
      if (!port->fallback) {
        ERR_clear_error();
        why = "the self-signed certificate could not be made";
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      port->announcement = "echo-server: port " + std::to_string(prefix.port) + ": no certificate bound" +
                           (file.path.empty() ? "" : " in " + file.path) +
                           "; serving a self-signed one made now for " + shown + " (SHA-256 " + fingerprint + ")\n";
    }
    port->fallbackNames = names;
  }
  *out = std::move(port);
  return NO_ERROR;
}

}  // namespace

ServerStatus ReadTlsFile(const std::string& named, const std::string& path, FileBytes* out, std::string& why,
                         mode_t* mode) {
  int error = 0;
  const SmallFileResult result = ReadSmallFile(path.c_str(), kMaxReadFileBytes, out, &error, mode);
  if (result == SmallFileResult::Ok) return NO_ERROR;
  why = named + ": ";
  switch (result) {
    case SmallFileResult::Missing:
      why += "no such file";
      return kTlsFileMissing;
    case SmallFileResult::NotRegular:
      why += "not a regular file";
      return kTlsFileUnreadable;
    case SmallFileResult::TooLarge:
      why += "larger than " + std::to_string(kMaxReadFileBytes >> 20) + " MiB";
      return kTlsFileInvalid;
    case SmallFileResult::NoMemory:
      why += "out of memory to read it";
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      why += std::strerror(error);
      return kTlsFileUnreadable;
  }
}

ServerStatus PrepareTlsPort(const Endpoints& e, const UrlPrefix& prefix, std::shared_ptr<TlsPort>* port,
                            std::string& why) noexcept {
  try {
    return Prepare(e, prefix, port, why);
  } catch (const std::exception&) {
    ERR_clear_error();
    why = "out of memory";
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Clearing the text makes a second call for the same port print nothing. Ports with no new
// self-signed certificate have none to begin with.
void AnnounceTlsPort(TlsPort& port) noexcept {
  if (port.announcement.empty()) return;
  std::fputs(port.announcement.c_str(), stderr);
  port.announcement.clear();
}

std::shared_ptr<TlsContextSource> TlsSourceFor(const Endpoints& e, USHORT port) noexcept {
  auto it = e.tlsPorts.find(port);
  if (it == e.tlsPorts.end()) return nullptr;
  return it->second;
}

}  // namespace httpapi
