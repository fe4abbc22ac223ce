/*
 * Wraps libcrypto's SHA-256, HMAC, HKDF, random and Ed25519 calls in functions that take byte
 * spans and return arrays or vectors. The functions that produce bytes check the library's result
 * and end the process through die on failure, so a caller never has to handle a half-made digest,
 * key or signature. The Ed25519 checks answer false instead, because a bad key or signature is an
 * ordinary result there. Library objects live for one call, except in Sha256, which keeps its
 * context from constructor to destructor and takes its updates before a single finish.
 */
#include "kov/base/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kov::crypto {
namespace {

// The callers' return types have no room for an error, so failure aborts here; because this never
// returns, the code after a check may rely on the check having passed.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

Digest sha256(std::span<const uint8_t> data) {
  Digest d;
  if (!EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha256(), nullptr)) die("sha256");
  return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr)) die("sha256 init");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const uint8_t> data) {
  if (!EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size())) die("sha256 update");
}
// Ends the stream: the context is not initialised again, so neither update nor a second finish may
// follow.
Digest Sha256::finish() {
  Digest d;
  if (!EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), nullptr)) die("sha256 final");
  return d;
}

std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out;
  unsigned len = 0;
  // HMAC writes exactly 20 bytes for SHA-1, the size of the array, so the reported length is not
  // needed.
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    die("hmac-sha1");
  return out;
}

Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Digest out;
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    die("hmac-sha256");
  return out;
}

Bytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                  std::span<const uint8_t> info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) die("hkdf fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be dropped already.
  EVP_KDF_free(kdf);
  if (!ctx) die("hkdf ctx");
  char digest[] = "SHA256";
  // OpenSSL wants non-const pointers; it does not write through them.
  uint8_t empty = 0;
  // An empty span may carry a null pointer, so empty inputs point at a dummy byte with size 0. The
  // digest's length of 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        ikm.empty() ? &empty : const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        salt.empty() ? &empty : const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        info.empty() ? &empty : const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  // HKDF yields at most 255 blocks of 32 bytes, so a length above 8160 fails here and aborts; 42
  // bytes take one whole block and 10 bytes of a second.
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) die("hkdf derive");
  EVP_KDF_CTX_free(ctx);
  return out;
}

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) die("random source");
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are not treated as secret, so a mismatch may return early; the contents go through
  // CRYPTO_memcmp, which does not stop at the first difference.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  if (!k) die("ed25519 key");
  Ed25519Public pub;
  // Goes in as the room available and comes back as the bytes written.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != 32) die("ed25519 public key");
  EVP_PKEY_free(k);
  return pub;
}

Ed25519Signature ed25519_sign(const Ed25519Secret& secret, std::span<const uint8_t> msg) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  if (!k) die("ed25519 key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Ed25519Signature sig;
  size_t len = sig.size();
  static const uint8_t nothing = 0;
  // Ed25519 does its own hashing, so no digest is named and the message is signed in one call
  // rather than through updates.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &len, msg.empty() ? &nothing : msg.data(), msg.size()) != 1)
    die("ed25519 sign");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return sig;
}

bool ed25519_verify(const Ed25519Public& key, std::span<const uint8_t> msg,
                    std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!k) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static const uint8_t nothing = 0;
  // Only 1 means verified; comparing with it folds a mismatch and a library error into the same
  // false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             msg.empty() ? &nothing : msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

bool ed25519_is_curve_point(const Ed25519Public& key) {
  // y is the low 255 bits, little-endian. x^2 = (y^2 - 1) / (d y^2 + 1); a point exists iff
  // that quotient is a square mod p (Euler's criterion gives 0 or 1), with y < p.
  uint8_t be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The sign
  // bit of x then sits at the top of be[0] and is masked off: it plays no part in the answer.
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  be[0] &= 0x7F;
  BN_CTX* ctx = BN_CTX_new();
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  bool ok = false;
  // Once BN_CTX_get fails, later calls fail too, so testing the last number covers all seven.
  if (e) {
    BN_one(p);
    BN_lshift(p, p, 255);
    BN_sub_word(p, 19);  // p = 2^255 - 19
    BN_bin2bn(be, 32, y);
    // Refuses y values that would only be valid after reduction: 32 bytes of 0xFF give 2^255 - 1,
    // which is above p.
    if (BN_cmp(y, p) < 0) {
      // d = -121665 / 121666 mod p
      BN_set_word(t, 121666);
      BN_mod_inverse(t, t, p, ctx);
      BN_set_word(d, 121665);
      BN_mod_mul(d, d, t, p, ctx);
      BN_sub(d, p, d);
      BN_mod_sqr(t, y, p, ctx);          // y^2
      BN_copy(u, t);
      BN_sub_word(u, 1);                 // u = y^2 - 1 (y^2 >= 0; wraps via mod below)
      BN_nnmod(u, u, p, ctx);
      BN_mod_mul(v, d, t, p, ctx);
      BN_add_word(v, 1);
      BN_nnmod(v, v, p, ctx);            // v = d y^2 + 1, never 0 for ed25519
      BN_mod_inverse(v, v, p, ctx);
      BN_mod_mul(u, u, v, p, ctx);       // x^2
      BN_copy(e, p);
      BN_sub_word(e, 1);
      BN_rshift1(e, e);                  // (p-1)/2
      BN_mod_exp(t, u, e, p, ctx);
      // The power is 0 when x is 0 (y = 1 gives u = 0), 1 for a nonzero square and p - 1 for a
      // non-square, which means no point has this y.
      ok = BN_is_zero(t) || BN_is_one(t);
    }
  }
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

}  // namespace kov::crypto
