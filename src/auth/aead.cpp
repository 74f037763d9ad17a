/*
 * Seals and opens single messages with AES-256-GCM, on the engine the caller names. Seal allocates
 * the whole output once and has the engine write behind the nonce; Open finds the same parts by
 * offset and returns plaintext only after the tag has matched. The libsodium calls sit in Seal and
 * Open themselves, the longer OpenSSL sequences in two helpers. The one state kept between calls
 * is the choice cached in Preferred.
 */
#include "auth/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

namespace auth::aead {

namespace {

lib::Error AuthFailed() { return lib::Err("cipher: message authentication failed"); }

// Owns one OpenSSL context and frees it on every way out of a function. A copy would free the same
// pointer twice, hence no copying. p is null when the allocation failed, so both helpers test it
// first.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// out holds the nonce; the ciphertext and tag follow it.
bool SealOpenSSL(std::string_view plaintext, const Key& key, unsigned char* out) {
  CipherCtx ctx;
  int len = 0;
  unsigned char* body = out + kNonce;
  // The first failing call ends the chain. The nonce length is not set because 12 bytes is the GCM
  // default in OpenSSL, and the tag can be fetched only after the final call.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.p, body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, body + plaintext.size()) != 1) {
    return false;
  }
  return true;
}

bool OpenOpenSSL(const unsigned char* nonce, const unsigned char* body, std::size_t n, const unsigned char* tag,
                 const Key& key, unsigned char* plain) {
  CipherCtx ctx;
  int len = 0;
  unsigned char tag_copy[kTag];
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::copy(tag, tag + kTag, tag_copy);
  // The tag must be set before the final call, which is where it is compared. Until that returns 1
  // the bytes in plain are unverified, and Open drops them on failure.
  return ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(ctx.p, plain, &len, body, static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, tag_copy) == 1 &&
         EVP_DecryptFinal_ex(ctx.p, plain + len, &len) == 1;
}

}  // namespace

// The probe runs once, in the initialiser of a static local, which the language makes thread-safe.
// sodium_init gives 1 when it had already run, so the test is for >= 0 and not for 0.
Engine Preferred() {
  // sodium_init is safe to call from several threads and more than once; it probes the
  // CPU features that crypto_aead_aes256gcm_is_available reads.
  static const Engine engine =
      sodium_init() >= 0 && crypto_aead_aes256gcm_is_available() ? Engine::kSodium : Engine::kOpenSSL;
  return engine;
}

lib::Result<std::string> Seal(Engine engine, std::string_view plaintext, const Key& key, const Nonce& nonce) {
  // The credential files are capped far below either engine's limits; an int length is
  // what the EVP calls take.
  if (plaintext.size() > (1u << 30)) return lib::Fail(lib::Err("cipher: plaintext too large"));
  // A 20-byte plaintext needs 12 + 20 + 16 = 48 bytes.
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce.begin(), nonce.end(), p);
  bool ok = false;
  if (engine == Engine::kSodium) {
    unsigned long long written = 0;
    // libsodium appends the tag itself and counts it, so 20 bytes of plaintext must report 36
    // written.
    ok = crypto_aead_aes256gcm_encrypt(p + kNonce, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                                       plaintext.size(), nullptr, 0, nullptr, nonce.data(), key.data()) == 0 &&
         written == plaintext.size() + kTag;
  } else {
    ok = SealOpenSSL(plaintext, key, p);
  }
  if (!ok) return lib::Fail(lib::Err("cipher: sealing failed"));
  return out;
}

lib::Result<std::string> Open(Engine engine, std::string_view sealed, const Key& key) {
  if (sealed.size() < kNonce) return lib::Fail(lib::Err("ciphertext too short"));
  // This check also keeps n below from wrapping around: 28 bytes is the shortest input let through
  // and gives n = 0, an empty plaintext.
  if (sealed.size() < kNonce + kTag || sealed.size() > (1u << 30)) return lib::Fail(AuthFailed());
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t n = sealed.size() - kNonce - kTag;
  std::string out(n, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  bool ok = false;
  if (engine == Engine::kSodium) {
    unsigned long long written = 0;
    ok = crypto_aead_aes256gcm_decrypt(plain, &written, nullptr, nonce + kNonce, n + kTag, nullptr, 0, nonce,
                                       key.data()) == 0 &&
         written == n;
  } else {
    ok = OpenOpenSSL(nonce, nonce + kNonce, n, nonce + kNonce + n, key, plain);
  }
  if (!ok) return lib::Fail(AuthFailed());
  return out;
}

}  // namespace auth::aead
