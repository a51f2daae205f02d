// ticket_keys.cpp — session-ticket keys from the file ECHO_TLS_TICKET_KEYS
// names, shared by every TLS context of the process.
#include "httpapi/engine/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "httpapi/engine/tls_config.h"
#include "httpapi/io/clock.h"
#include "httpapi/io/small_file.h"

namespace httpapi {
namespace {

constexpr char kVariable[] = "ECHO_TLS_TICKET_KEYS";
constexpr std::size_t kKeyBytes = 80;
constexpr std::size_t kNameBytes = 16;
constexpr std::size_t kSecretBytes = 32;
constexpr Millis kRecheckMillis = 1000;

struct Key {
  std::array<unsigned char, kNameBytes> name;
  std::array<unsigned char, kSecretBytes> hmac;
  std::array<unsigned char, kSecretBytes> aes;
};

// A file's identity and version: a rewrite changes its time or size, a
// rename over it its inode.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const Stamp& o) const noexcept {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

bool StampOf(const std::string& path, Stamp* stamp) noexcept {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

struct Store {
  bool asked = false;        // LoadTicketKeys has run
  ServerStatus status = NO_ERROR;
  std::string why;
  std::string path;          // empty: no file, OpenSSL's own keys
  std::vector<Key> keys;     // the first encrypts
  Stamp loaded, failed;
  Millis checkedAt = 0;

  ~Store() { Wipe(keys); }
  static void Wipe(std::vector<Key>& k) noexcept {
    if (!k.empty()) OPENSSL_cleanse(k.data(), k.size() * sizeof(Key));
    k.clear();
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

// The keys of the file at `path`: NO_ERROR and `*keys`, or a status and `why`.
ServerStatus ReadKeys(const std::string& path, std::vector<Key>* keys, std::string& why) {
  FileBytes bytes;
  mode_t mode = 0;
  const std::string named = std::string("ticket keys ") + path + " (" + kVariable + ")";
  if (ServerStatus status = ReadTlsFile(named, path, &bytes, why, &mode); status != NO_ERROR) return status;
  why = named + ": ";
  if (bytes.size() == 0 || bytes.size() % kKeyBytes != 0) {
    why += std::to_string(bytes.size()) + " bytes, not one or more keys of 80 bytes each";
    return kTlsFileInvalid;
  }
  std::vector<Key> read(bytes.size() / kKeyBytes);
  static_assert(sizeof(Key) == kKeyBytes);
  std::memcpy(read.data(), bytes.data(), bytes.size());
  Store::Wipe(*keys);
  *keys = std::move(read);
  why.clear();
  if ((mode & (S_IRGRP | S_IROTH)) != 0)
    std::fprintf(stderr, "echo-server: warning: ticket keys %s are readable by other users (mode %04o): chmod 600 them\n",
                 path.c_str(), static_cast<unsigned>(mode & 07777));
  return NO_ERROR;
}

// A changed file is read again; one that can't be used is said once.
void Refresh(Store& s) noexcept {
  const Millis now = NowMillis();
  if (now - s.checkedAt < kRecheckMillis) return;
  s.checkedAt = now;
  try {
    Stamp stamp;
    if (!StampOf(s.path, &stamp) || stamp == s.loaded || stamp == s.failed) return;
    std::vector<Key> fresh;
    std::string why;
    if (ReadKeys(s.path, &fresh, why) != NO_ERROR) {
      s.failed = stamp;
      std::fprintf(stderr, "echo-server: %s; the ticket keys loaded before stay in use\n", why.c_str());
      return;
    }
    Store::Wipe(s.keys);
    s.keys = std::move(fresh);
    s.loaded = stamp;
  } catch (const std::exception&) {
  }
}

int TicketKey(SSL*, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH], EVP_CIPHER_CTX* cipher,
              EVP_MAC_CTX* mac, int encrypt) {
  Store& s = TheStore();
  Refresh(s);
  if (s.keys.empty()) return -1;
  const Key* key = &s.keys.front();
  if (encrypt == 0) {
    key = nullptr;
    for (const Key& k : s.keys)
      if (CRYPTO_memcmp(k.name.data(), name, kNameBytes) == 0) key = &k;
    if (key == nullptr) return 0;  // a key no longer in the file: a full handshake
  } else {
    std::memcpy(name, key->name.data(), kNameBytes);
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->hmac.data()),
                                        key->hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  const int ok = encrypt != 0 ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv)
                              : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->aes.data(), iv);
  if (ok != 1) return -1;
  // A ticket of an older key is good, and replaced by one of the first.
  return encrypt == 0 && key != &s.keys.front() ? 2 : 1;
}

}  // namespace

ServerStatus LoadTicketKeys(std::string& why) noexcept {
  try {
    Store& s = TheStore();
    // Once read, the keys stay (changes come by Refresh); a file that could
    // not be used is tried again at the next https:// prefix.
    if (!s.asked || s.status != NO_ERROR) {
      s.asked = true;
      s.status = NO_ERROR;
      const char* named = std::getenv(kVariable);
      if (named != nullptr && *named != '\0') {
        s.path = named;
        Stamp stamp;
        const bool stamped = StampOf(s.path, &stamp);
        s.status = ReadKeys(s.path, &s.keys, s.why);
        if (s.status == NO_ERROR && stamped) s.loaded = stamp;
        s.checkedAt = NowMillis();
      }
    }
    if (s.status != NO_ERROR) why = s.why;
    return s.status;
  } catch (const std::exception&) {
    why = "out of memory";
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

bool UseTicketKeys(ssl_ctx_st* ctx) noexcept {
  const Store& s = TheStore();
  if (s.path.empty() || s.keys.empty()) return true;
  return SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketKey) == 1;
}

}  // namespace httpapi
