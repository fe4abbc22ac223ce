#include "kov/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/hostport.hpp"
#include "kov/base/mutex.hpp"
#include "kov/base/threads.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/runtime/thread_work.hpp"

namespace kov::ntp {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshEvery = 900s;
constexpr auto kQueryTimeout = 1500ms;
static_assert(kRefreshWait == 2 * kQueryTimeout, "a reader waits out one exchange with each of two servers");
constexpr uint64_t kSecsFrom1900To1970 = 2'208'988'800;
// Asked in this order when KOV_NTP_SERVER is unset.
constexpr std::string_view kDefaultServers[] = {"time.cloudflare.com:123", "pool.ntp.org:123"};

std::atomic<bool> g_enabled{true};

// A refresh under way on the clock-check thread: it has stored its outcome once done.
using Refresh = runtime::ThreadWork<std::monostate>;

struct ClockCheck {
  Mutex mu;
  int64_t offset KOV_GUARDED_BY(mu) = 0;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at KOV_GUARDED_BY(mu);
  std::shared_ptr<Refresh> refreshing KOV_GUARDED_BY(mu);  // the refresh under way, if any
  uint64_t refreshes_ended KOV_GUARDED_BY(mu) = 0;
  WaitQueue ended KOV_GUARDED_BY(mu);  // refreshes_ended has grown
  MonotonicClock monotonic KOV_GUARDED_BY(mu);  // test seam; steady_clock when empty
};

ClockCheck& clock_check() {
  static ClockCheck c;
  return c;
}

std::chrono::steady_clock::time_point mono_now(const ClockCheck& c) KOV_REQUIRES(c.mu) {
  return c.monotonic ? c.monotonic() : std::chrono::steady_clock::now();
}

timeval to_timeval(std::chrono::milliseconds t) {
  if (t <= 0ms) t = 1ms;  // a zero time-out would mean "wait for ever"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

// The first address the text resolves to, when it is IPv4 (the request socket is).
std::optional<sockaddr_in> resolve_first(std::string_view server) {
  auto split = hostport::split(server);
  if (!split) return std::nullopt;
  const std::string host(split->host), port = std::to_string(split->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<sockaddr_in> out;
  if (res->ai_family == AF_INET && res->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, res->ai_addr, sizeof sin);
    out = sin;
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

uint64_t local_unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

std::optional<uint64_t> transmit_secs(std::span<const uint8_t> reply) {
  if (reply.size() < 44) return std::nullopt;
  uint64_t t = uint64_t{reply[40]} << 24 | uint64_t{reply[41]} << 16 | uint64_t{reply[42]} << 8 |
               uint64_t{reply[43]};
  if (t < kSecsFrom1900To1970) return std::nullopt;
  return t - kSecsFrom1900To1970;
}

std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  auto dest = resolve_first(server);
  if (!dest) return std::nullopt;

  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  timeval tv = to_timeval(timeout);
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::nullopt;
  }

  // Leap indicator 0, version 4, mode 3 (client); everything else zero.
  std::array<uint8_t, 48> request{};
  request[0] = 0x23;
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), request.data(), request.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&*dest), sizeof *dest);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) return std::nullopt;

  std::array<uint8_t, 48> reply{};
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t got;
  do {
    from_len = sizeof from;
    got = ::recvfrom(sock.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     &from_len);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;

  // Only the address and port the request went to may answer.
  if (from.ss_family != AF_INET || from_len < sizeof(sockaddr_in)) return std::nullopt;
  const auto& src = reinterpret_cast<const sockaddr_in&>(from);
  if (src.sin_addr.s_addr != dest->sin_addr.s_addr || src.sin_port != dest->sin_port) return std::nullopt;

  return transmit_secs(std::span(reply.data(), static_cast<size_t>(got)));
}

namespace {

// The servers a refresh asks, in order: none when the switch is off or KOV_NTP_SERVER is
// "off".
std::vector<std::string> servers_to_ask() {
  std::vector<std::string> servers;
  if (!g_enabled.load(std::memory_order_relaxed)) return servers;
  if (auto configured = env::get("KOV_NTP_SERVER")) {
    if (*configured != "off") servers.push_back(std::move(*configured));
  } else {
    servers.assign(std::begin(kDefaultServers), std::end(kDefaultServers));
  }
  return servers;
}

std::optional<int64_t> ask(const std::vector<std::string>& servers) {
  for (const auto& server : servers) {
    if (auto server_secs = sntp_query(server, kQueryTimeout)) {
      uint64_t local = local_unix_secs();
      // Both are far below 2^63 (a 32-bit NTP era, a real clock).
      return static_cast<int64_t>(*server_secs) - static_cast<int64_t>(local);
    }
  }
  return std::nullopt;
}

// A refresh's outcome: the offset stored, no answer counting as 0.
int64_t offset_of(std::optional<int64_t> got) { return got.value_or(0); }

// A refresh has stored its outcome: wakes whoever waits for the end of one.
void end_refresh(ClockCheck& c, std::optional<int64_t> got) KOV_REQUIRES(c.mu) {
  c.offset = offset_of(got);
  ++c.refreshes_ended;
  c.ended.notify_all();
}

// The start of every reading: the refresh under way, when there is one or this reading
// starts one; none when the offset held is fresh, or the refresh was decided at once.
std::shared_ptr<Refresh> begin_reading() {
  ClockCheck& c = clock_check();
  MutexLock lock(c.mu);
  if (c.refreshing) return c.refreshing;
  auto now = mono_now(c);
  if (c.refreshed_at && now - *c.refreshed_at < kRefreshEvery) return nullptr;
  c.refreshed_at = now;
  std::vector<std::string> servers = servers_to_ask();
  if (servers.empty()) {  // nothing to ask: decided here, without a thread
    end_refresh(c, std::nullopt);
    return nullptr;
  }
  // The exchange blocks (name resolution, then up to 1.5 s per send and per receive for
  // each server): it runs on a thread of its own, never on a reader's. It holds nothing
  // but its server list, and stores its outcome itself, whether anyone still waits or not.
  auto started = Refresh::start({"clock check", "kov-clockcheck"}, [servers = std::move(servers)] {
    std::optional<int64_t> got = ask(servers);
    // The line goes out before the outcome is stored, with no lock held (runtime threads
    // read the offset under the clock's lock, and a line may wait for its sink): whoever
    // reads the corrected offset finds its line written.
    if (const int64_t offset = offset_of(got); offset != 0) {
      diag::linef("NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)",
                  offset);
    }
    ClockCheck& check = clock_check();
    MutexLock done(check.mu);
    check.refreshing.reset();
    end_refresh(check, got);
    return std::monostate{};
  });
  if (!started) {  // remembered like an exchange that got no answer
    end_refresh(c, std::nullopt);
    return nullptr;
  }
  c.refreshing = std::move(*started);
  return c.refreshing;
}

int64_t held_offset() {
  ClockCheck& c = clock_check();
  MutexLock lock(c.mu);
  return c.offset;
}

uint64_t with_offset(uint64_t local, int64_t offset) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (offset >= 0) {
    uint64_t ahead = static_cast<uint64_t>(offset);
    return local > kMax - ahead ? kMax : local + ahead;
  }
  uint64_t behind = uint64_t{0} - static_cast<uint64_t>(offset);
  return local < behind ? 0 : local - behind;
}

}  // namespace

std::optional<int64_t> query_offset() { return ask(servers_to_ask()); }

int64_t clock_offset() {
  std::shared_ptr<Refresh> refresh = begin_reading();
  // A runtime worker goes on with the offset held (a coroutine awaits instead:
  // await_clock_offset); any other reader waits for the refresh, at most kRefreshWait.
  if (refresh && !Runtime::on_any_worker_thread()) (void)refresh->wait_within(kRefreshWait);
  return held_offset();
}

asio::awaitable<int64_t> await_clock_offset() {
  if (std::shared_ptr<Refresh> refresh = begin_reading()) {
    auto waiting = refresh->result_within(kRefreshWait);
    (void)co_await std::move(waiting);
  }
  co_return held_offset();
}

uint64_t ceremony_now() {
  int64_t offset = clock_offset();
  return with_offset(local_unix_secs(), offset);
}

asio::awaitable<uint64_t> await_ceremony_now() {
  auto reading = await_clock_offset();
  int64_t offset = co_await std::move(reading);
  co_return with_offset(local_unix_secs(), offset);
}

uint64_t refreshes_ended() {
  ClockCheck& c = clock_check();
  MutexLock lock(c.mu);
  return c.refreshes_ended;
}

asio::awaitable<bool> await_refresh_ended(uint64_t seen) {
  ClockCheck& c = clock_check();
  UniqueLock lock(c.mu);
  while (c.refreshes_ended <= seen) {
    if (co_await c.ended.wait(lock)) co_return false;
    lock.lock();
  }
  co_return true;
}

void set_monotonic_clock_for_testing(MonotonicClock clock) {
  ClockCheck& c = clock_check();
  MutexLock lock(c.mu);
  c.monotonic = std::move(clock);
}

void reset_for_testing() {
  ClockCheck& c = clock_check();
  std::shared_ptr<Refresh> running;
  {
    MutexLock lock(c.mu);
    running = c.refreshing;
  }
  // The exchange ends within its socket time-outs; the bound only keeps a test from hanging.
  if (running) (void)running->wait_within(std::chrono::minutes(1));
  MutexLock lock(c.mu);
  c.offset = 0;
  c.refreshed_at.reset();
  set_enabled(true);
}

}  // namespace kov::ntp
