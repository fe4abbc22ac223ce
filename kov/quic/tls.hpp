// TLS 1.3 for QUIC with Ed25519 raw public keys (RFC 7250) on GnuTLS.
//
// Both sides present their raw public key and prove possession in CertificateVerify;
// there is no certificate chain and no trust store. The acceptor requires the dialer's
// key. The verify hook (run after the peer's CertificateVerify) extracts the peer's
// 32-byte Ed25519 key and hands it to the session's PeerCheck, which may refuse it (the
// dialer refuses a key other than the id it dialed).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kov/base/result.hpp"

namespace kov::quic {

using KeyBytes = std::array<uint8_t, 32>;

// What a session does with the peer's proven key: returns an empty string to accept it,
// or the reason it is refused.
using PeerCheck = std::function<std::string(const KeyBytes& peer)>;

// The endpoint's key as GnuTLS credentials, shared by all of its sessions.
class TlsCredentials {
 public:
  static Result<std::shared_ptr<TlsCredentials>> from_secret(const std::array<uint8_t, 32>& secret);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// Per-session state the verify hook reaches through the session's ngtcp2 conn_ref.
struct TlsPeer {
  PeerCheck check;
  std::optional<KeyBytes> key;  // set once the peer's key was proven and accepted
  std::string failure;          // why the hook refused, for the connect error text
};

// What the session pointer points at: ngtcp2 reaches its connection through `ref` (the
// first member, as ngtcp2_crypto_gnutls requires), the verify hook the TlsPeer.
struct TlsConnRef {
  ngtcp2_crypto_conn_ref ref;
  TlsPeer* peer = nullptr;
};

// One TLS session configured for QUIC (ngtcp2_crypto_gnutls) as client or server; the
// caller owns it (gnutls_deinit). `conn_ref` must outlive the session. Client: offers
// exactly `alpns` (normally one). Server: accepts only names in `alpns`, preferring its
// own order, and requires the client's key.
Result<gnutls_session_t> make_session(bool server, const TlsCredentials& cred,
                                      const std::vector<std::string>& alpns,
                                      TlsConnRef* conn_ref);

// The agreed application protocol, empty when none.
std::string selected_alpn(gnutls_session_t s);

// GnuTLS's name of a TLS alert code, for close reasons ("bad certificate").
std::string alert_name(uint8_t alert);

}  // namespace kov::quic
