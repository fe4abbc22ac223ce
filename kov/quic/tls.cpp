/*
 * Sets up GnuTLS sessions for QUIC in which each side is known by its raw Ed25519 key. from_secret
 * builds the credentials and registers verify_peer on them; make_session attaches them to a
 * session and stores the TlsConnRef as its session pointer. During the handshake verify_peer
 * follows that pointer to the TlsPeer and leaves either the accepted key or the reason for refusal
 * there, so both objects must stay alive while the session is in use.
 */
#include "kov/quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include <fmt/format.h>

#include "kov/base/crypto.hpp"

namespace kov::quic {
namespace {

// TLS 1.3 only, AEADs QUIC allows, Ed25519 signatures only, raw public keys both ways.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:"
    "+CTYPE-SRV-RAWPK";

// SubjectPublicKeyInfo DER of an Ed25519 key: this prefix, then the 32 key bytes.
constexpr uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                   0x65, 0x70, 0x03, 0x21, 0x00};

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

TlsPeer* peer_of(gnutls_session_t s) {
  auto* ref = static_cast<TlsConnRef*>(gnutls_session_get_ptr(s));
  return ref ? ref->peer : nullptr;
}

// Runs after the peer's CertificateVerify: possession of the key is proven here.
int verify_peer(gnutls_session_t s) {
  TlsPeer* peer = peer_of(s);
  // Without a TlsPeer there is nowhere to record a reason, so the handshake is refused with the
  // bare error code.
  if (!peer) return GNUTLS_E_CERTIFICATE_ERROR;
  auto fail = [&](std::string why) {
    peer->failure = std::move(why);
    return GNUTLS_E_CERTIFICATE_ERROR;
  };
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return fail("peer did not present a raw public key");
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return fail("peer presented no key");
  gnutls_pcert_st pcert;
  gnutls_datum_t spki = certs[0];
  if (gnutls_pcert_import_rawpk_raw(&pcert, &spki, GNUTLS_X509_FMT_DER, 0, 0) < 0) {
    return fail("peer key is malformed");
  }
  // Holds the reason until the pcert is released below; returning from inside the branches would
  // leak it.
  std::string refused;
  KeyBytes key{};
  if (gnutls_pubkey_get_pk_algorithm(pcert.pubkey, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    refused = "peer key is not an Ed25519 key";
  } else {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    // An Ed25519 key comes back whole in `x`. The size test guards the fixed 32-byte copy, and
    // both datums start out null so that they can be freed after a failed export too.
    if (gnutls_pubkey_export_ecc_raw2(pcert.pubkey, &curve, &x, &y, 0) < 0 || x.size != 32) {
      refused = "peer key is malformed";
    } else {
      std::memcpy(key.data(), x.data, 32);
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  gnutls_pcert_deinit(&pcert);
  if (!refused.empty()) return fail(refused);
  // With no check set, any well-formed Ed25519 key is accepted.
  if (peer->check) {
    std::string why = peer->check(key);
    if (!why.empty()) return fail(why);
  }
  // Set last, so a present key means that the check has passed as well.
  peer->key = key;
  return 0;
}

}  // namespace

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::from_secret(
    const std::array<uint8_t, 32>& secret) {
  // Owned from here on, so each early return frees the credentials through the destructor.
  std::shared_ptr<TlsCredentials> c(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rv < 0) return io_error(IoKind::Other, "tls credentials: " + gnutls_text(rv));

  auto pub = crypto::ed25519_public_from_secret(secret);
  // A local copy, because the datum needs a non-const pointer and the copy can be wiped after the
  // import.
  std::array<uint8_t, 32> sec = secret;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t pub_d{pub.data(), 32};
  gnutls_datum_t sec_d{sec.data(), 32};
  // The public key must be given: 3.7.9 crashes deriving it from a NULL argument.
  rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &pub_d, nullptr, &sec_d);
  crypto::wipe(sec);
  gnutls_datum_t der{};
  // Skipped when the import failed; the key object is released either way before `rv` is tested.
  if (rv >= 0) rv = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &der);
  gnutls_x509_privkey_deinit(key);
  if (rv < 0) return io_error(IoKind::Other, "tls key: " + gnutls_text(rv));

  // 12 prefix bytes and 32 key bytes make a 44-byte public key structure.
  std::vector<uint8_t> spki(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  spki.insert(spki.end(), pub.begin(), pub.end());
  gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
  rv = gnutls_certificate_set_rawpk_key_mem(c->cred_, &spki_d, &der, GNUTLS_X509_FMT_DER,
                                            nullptr, 0, nullptr, 0, 0);
  // The DER holds the private key, so it is wiped before the free, and before `rv` is tested so
  // that a failure does not skip it.
  crypto::wipe(std::span(der.data, der.size));
  gnutls_free(der.data);
  if (rv < 0) return io_error(IoKind::Other, "tls key: " + gnutls_text(rv));
  gnutls_certificate_set_verify_function(c->cred_, verify_peer);
  return c;
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> make_session(bool server, const TlsCredentials& cred,
                                      const std::vector<std::string>& alpns,
                                      TlsConnRef* conn_ref) {
  gnutls_session_t s = nullptr;
  // Raw public keys are off in GnuTLS unless enabled here. QUIC does not use TLS's EndOfEarlyData
  // message, hence the last flag.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return io_error(IoKind::Other, "tls session: " + gnutls_text(rv));
  // From here on a failure must free the session, as the caller receives only the error.
  auto fail = [&](std::string_view what, int rv) {
    gnutls_deinit(s);
    return io_error(IoKind::Other, fmt::format("tls session: {}: {}", what, gnutls_text(rv)));
  };
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) return fail("priority", rv);
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("quic", GNUTLS_E_INTERNAL_ERROR);
  // GnuTLS keeps only a pointer to the credentials, so `cred` must outlive the session.
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get())) < 0) {
    return fail("credentials", rv);
  }
  // A TLS server does not ask for the client's key by default; with this a client that presents
  // none fails the handshake.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  // Mandatory makes the handshake fail when no name matches. With precedence, a server listing
  // "a", "b" picks "a" even if the client offers "b" first.
  unsigned aflags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                      aflags)) < 0) {
    return fail("alpn", rv);
  }
  // Must happen before the handshake: verify_peer refuses the peer while this pointer is null.
  gnutls_session_set_ptr(s, conn_ref);
  return s;
}

std::string selected_alpn(gnutls_session_t s) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) < 0) return {};
  // Copies the name by its length, since the datum is not null-terminated and points to memory the
  // session owns.
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

std::string alert_name(uint8_t alert) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS returns null for a code it does not know; 200, for example, becomes "alert 200".
  return n ? std::string(n) : fmt::format("alert {}", alert);
}

}  // namespace kov::quic
