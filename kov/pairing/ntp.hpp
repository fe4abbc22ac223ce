// The ceremony clock: the system's wall clock in whole Unix seconds, corrected by the
// offset that one SNTP exchange with a time server yields. Every time reading of the
// pairing side goes through ceremony_now. The offset is learnt at most once every 900
// seconds (a failed exchange is remembered as 0 for as long) and held in memory; the
// operating system's clock is never changed.
//
// KOV_NTP_SERVER, read at every refresh: exactly "off" disables the exchange; any other
// value is the one server to ask, "host:port"; unset, two public servers on port 123 are
// asked in turn. No failure of the clock check reaches a caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <asio.hpp>

namespace kov::ntp {

// The process-wide SNTP switch, on at start. Off, a refresh stores offset 0; an offset
// already learnt stays until the next refresh.
void set_enabled(bool on);

// How long a reader of the ceremony clock waits for a refresh under way: the exchange with
// two servers at 1.5 s each. A refresh still running then goes on alone, and the reader
// gets the offset held (0 before the first answer).
inline constexpr std::chrono::milliseconds kRefreshWait{3000};

// The ceremony clock: local_unix_secs() + clock_offset(), held within 0 and the 64-bit
// maximum.
uint64_t ceremony_now();
// The same for a coroutine: local_unix_secs() + await_clock_offset().
asio::awaitable<uint64_t> await_ceremony_now();

// Server time minus local time in seconds, refreshed first when the last refresh is 900
// seconds old or there was none. A refresh that has a server to ask runs the SNTP exchange
// on a thread of its own ("clock check"), one at a time, which stores its outcome whether
// anyone still waits for it or not (a non-zero one writes the NTP_TOTP_OFFSET line). A
// reader waits for the refresh under way, its own or one that an earlier reader started,
// at most kRefreshWait, and then gets the offset held. A reader on a runtime worker (a
// thread inside an event loop) never waits here: it gets the offset held at once; a
// coroutine waits with await_clock_offset instead.
int64_t clock_offset();
// clock_offset for a coroutine: it waits as an ordinary thread's reader does, its worker
// free meanwhile. A cancelled wait gives the offset held at once.
asio::awaitable<int64_t> await_clock_offset();

// How many refreshes have ended in this process, those decided without an exchange (the
// switch off, no server to ask) included.
uint64_t refreshes_ended();
// Waits until more than `seen` refreshes have ended (refreshes_ended): true then, false
// when the wait was cancelled. A reader that took its reading before the wait thus hears
// of every refresh that ended after it, those that ended past its kRefreshWait included.
// A cancellable wait: on a runtime of several workers, await it on a strand.
asio::awaitable<bool> await_refresh_ended(uint64_t seen);

// One SNTP exchange per configured server, in order, until one answers: the server's
// seconds minus the local seconds read right after the answer. None when the switch is
// off, KOV_NTP_SERVER is "off", or no server answers.
std::optional<int64_t> query_offset();

// Asks `server` ("host:port", the first address it resolves to; an IPv4 socket is used)
// for the time, with `timeout` for each of the send and the receive. A reply from any
// other address or port, a short reply, or any failure gives none.
std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

// The Unix seconds of an SNTP reply's transmit timestamp (bytes 40..43, seconds since
// 1900); none for fewer than 44 bytes or a time before 1970.
std::optional<uint64_t> transmit_secs(std::span<const uint8_t> reply);

// The system's wall clock in whole Unix seconds; 0 before 1970.
uint64_t local_unix_secs();

// Test seams. The monotonic clock that times the cache period (the steady clock when
// unset), and a reset to the state at process start (no refresh yet, offset 0, switch on),
// which first waits for a running refresh to end (refreshes_ended keeps counting).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
void set_monotonic_clock_for_testing(MonotonicClock clock);
void reset_for_testing();

}  // namespace kov::ntp
