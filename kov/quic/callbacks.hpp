// The ngtcp2 callbacks of the engine's connections. ngtcp2 calls them inside its own calls,
// which the engine makes with the endpoint's mutex held, so they run with it held. They
// change the connection's and its streams' state and wake waiters; they never send and
// never block, and call into ngtcp2 only to hand credit back (flow control, streams) and to
// set a new stream's user data.
//
// The connection's user data is its ConnCore; a stream's user data is its StreamCore, set
// for every stream the engine keeps (streams it does not, such as unidirectional ones the
// peer opens, have none and are ignored).
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kov::quic {

// The callbacks of a server (`server`) or a client connection.
ngtcp2_callbacks make_callbacks(bool server);

// What ngtcp2's crypto layer reaches the connection through (TlsConnRef's ref).
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

}  // namespace kov::quic
