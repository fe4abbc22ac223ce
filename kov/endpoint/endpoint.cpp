#include "kov/endpoint/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "kov/base/crypto.hpp"
#include "kov/base/diag.hpp"
#include "kov/base/hex.hpp"
#include "kov/base/hostport.hpp"
#include "kov/base/lockmarks.hpp"
#include "kov/base/mutex.hpp"
#include "kov/endpoint/addrbook.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/runtime/thread_work.hpp"

namespace kov {

namespace {

// An endpoint's address-book record, shared by the endpoint and a publish still running on
// the address-book thread after its bind has gone on. Once withdrawn (the endpoint closed
// or dropped), a record handed in later is removed at once, so that a late publish never
// leaves the record of a closed endpoint behind.
class RecordSlot {
 public:
  bool withdrawn() {
    MutexLock lk(mu_);
    return withdrawn_;
  }
  // Keeps `rec`, or removes its file when the slot has been withdrawn.
  void keep(addrbook::Record rec) {
    {
      MutexLock lk(mu_);
      if (!withdrawn_) {
        record_ = std::move(rec);
        return;
      }
    }
    rec.remove();  // outside the lock, which guards the two fields only
  }
  // Removes the record held, if any (one unlink, done when this returns), and refuses
  // every later one.
  void withdraw() {
    addrbook::Record gone;
    {
      MutexLock lk(mu_);
      withdrawn_ = true;
      gone = std::move(record_);
    }
    gone.remove();
  }

 private:
  Mutex mu_;
  bool withdrawn_ KOV_GUARDED_BY(mu_) = false;
  addrbook::Record record_ KOV_GUARDED_BY(mu_);
};

}  // namespace

struct Endpoint::State {
  quic::Endpoint ep;
  RelaySetting relay;
  std::shared_ptr<RecordSlot> record = std::make_shared<RecordSlot>();
  ~State() { record->withdraw(); }
};

class EndpointAccess {
 public:
  static Endpoint make(std::shared_ptr<Endpoint::State> s) { return Endpoint(std::move(s)); }
  static Endpoint::State& state(const Endpoint& e) { return *e.st_; }
};

quic::Endpoint Endpoint::quic() const { return st_->ep; }
const RelaySetting& Endpoint::relay() const { return st_->relay; }

std::string EndpointError::message() const {
  return kind == Kind::Bind ? fmt::format("endpoint bind failed: {}", cause.text)
                            : fmt::format("connect failed: {}", cause.text);
}

namespace {

std::string ip_text(const quic::Addr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

TransportAddr ip_addr(const quic::Addr& a) { return TransportAddr{TransportAddr::Kind::Ip, ip_text(a), {}}; }

std::unexpected<EndpointError> connect_error(IoError why) {
  return std::unexpected(EndpointError{EndpointError::Kind::Connect, std::move(why)});
}

}  // namespace

std::optional<quic::Addr> TransportAddr::ip() const {
  if (kind != Kind::Ip) return std::nullopt;
  auto split = hostport::split(text);
  if (!split) return std::nullopt;
  std::error_code ec;
  auto addr = asio::ip::make_address(std::string(split->host), ec);
  if (ec) return std::nullopt;
  return quic::Addr(addr, split->port);
}

json::Value EndpointAddr::json_encode(const EndpointAddr& a) {
  json::Value v = json::Value::object();
  v["id"] = a.id.to_hex();
  json::Value list = json::Value::array();
  for (auto& t : a.addrs) {
    json::Value e = json::Value::object();
    switch (t.kind) {
      case TransportAddr::Kind::Ip: e["Ip"] = t.text; break;
      case TransportAddr::Kind::Relay: e["Relay"] = t.text; break;
      case TransportAddr::Kind::Custom: e["Custom"] = t.custom; break;
    }
    list.push_back(std::move(e));
  }
  v["addrs"] = std::move(list);
  return v;
}

json::Decoded<EndpointAddr> EndpointAddr::json_decode(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, json_expected));
  auto id = v.find("id");
  if (id == v.end()) return std::unexpected(json::missing_field("id"));
  if (!id->is_string()) return std::unexpected(json::invalid_type(*id, "a 64-digit hex endpoint id"));
  auto key = PublicKey::from_hex(id->get_ref<const std::string&>());
  if (!key) return std::unexpected(json::invalid_value(*id, "a 64-digit hex endpoint id"));
  auto list = v.find("addrs");
  if (list == v.end()) return std::unexpected(json::missing_field("addrs"));
  if (!list->is_array()) return std::unexpected(json::invalid_type(*list, "a sequence"));
  EndpointAddr out{*key, {}};
  static constexpr std::array<std::string_view, 3> kinds{"Ip", "Relay", "Custom"};
  for (auto& e : *list) {
    if (!e.is_object() || e.size() != 1) {
      return std::unexpected(json::invalid_type(e, "a map with one key: Ip, Relay or Custom"));
    }
    const std::string& k = e.begin().key();
    const json::Value& val = e.begin().value();
    TransportAddr t;
    if (k == "Custom") {
      t.kind = TransportAddr::Kind::Custom;
      t.custom = val;
    } else if (k == "Ip" || k == "Relay") {
      if (!val.is_string()) return std::unexpected(json::invalid_type(val, "a string"));
      t.kind = k == "Ip" ? TransportAddr::Kind::Ip : TransportAddr::Kind::Relay;
      t.text = val.get<std::string>();
      if (t.kind == TransportAddr::Kind::Ip && !t.ip()) {
        return std::unexpected(json::invalid_value(val, "a socket address"));
      }
    } else {
      return std::unexpected(json::unknown_variant(k, kinds));
    }
    out.addrs.push_back(std::move(t));
  }
  return out;
}

std::string to_string(const EndpointAddr& a) {
  std::string s = a.id.to_hex() + " [";
  for (size_t i = 0; i < a.addrs.size(); ++i) {
    if (i) s += ", ";
    const auto& t = a.addrs[i];
    s += t.kind == TransportAddr::Kind::Custom ? "custom:" + json::dump(t.custom)
         : t.kind == TransportAddr::Kind::Relay ? "relay:" + t.text
                                                 : t.text;
  }
  return s + "]";
}

namespace endpoint {

std::shared_ptr<const quic::TransportConfig> transport_config() {
  static const auto cfg = [] {
    auto c = std::make_shared<quic::TransportConfig>();
    c->keep_alive = std::chrono::seconds(15);
    c->idle_timeout = std::chrono::seconds(60);
    // Later than the network host's 10 s bound on a dial, which must be what ends a dial
    // to a silent peer there (with its own message), not a time-out racing it.
    c->handshake_timeout = std::chrono::seconds(15);
    return std::shared_ptr<const quic::TransportConfig>(c);
  }();
  return cfg;
}

namespace {

// The address book's file work blocks (a flushed write with rename retries, a scan of the
// directory that removes stale records): it runs on a thread of its own, which the task
// awaits for at most `bound`, so that a slow disk never holds a worker and with it the QUIC
// timers it drives. Past the bound the thread goes on alone, owning what it uses.
template <class F>
auto on_book_thread(std::chrono::milliseconds bound, F work) {
  return runtime::run_on_thread_within({"address book", "kov-addrbook"}, bound, std::move(work));
}

// Publishes `addr` into `slot` on the address-book thread, waiting for it at most
// kPublishWait: publishing is best effort, and a stuck directory must not hold the bind (a
// node's start, a meet server's step). The record a late publish writes is kept in the
// slot, or removed at once when the endpoint has closed meanwhile. One line when the
// publish fails within the bound or is late; nothing more when a late one ends.
asio::awaitable<void> publish_off_worker(std::shared_ptr<RecordSlot> slot, EndpointAddr addr) {
  auto publishing =
      on_book_thread(kPublishWait, [slot, id = addr.id.to_hex(), value = EndpointAddr::json_encode(addr)]() -> Status {
        if (slot->withdrawn()) return {};  // closed before the book let the publish in
        auto rec = addrbook::publish(id, value);
        if (!rec) return std::unexpected(std::move(rec.error()));
        slot->keep(std::move(*rec));
        return {};
      });
  auto published = co_await std::move(publishing);
  if (!published && published.error().kind == IoKind::TimedOut) {
    diag::linef("address book publish late: not written within {} ms, finishing in the background",
                kPublishWait.count());
  } else if (!published) {
    diag::linef("address book publish failed: {}", published.error().text);
  } else if (!*published) {
    diag::linef("address book publish failed: {}", published->error().text);
  }
}

// The address book's records of the id, waited for at most kLookupWait: a book that does
// not answer in time knows no address, and the dial fails at once as for an unknown id.
asio::awaitable<Result<std::vector<json::Value>>> lookup_off_worker(std::string id_hex) {
  auto looking = on_book_thread(kLookupWait, [id = std::move(id_hex)] { return addrbook::lookup(id); });
  auto found = co_await std::move(looking);
  if (!found && found.error().kind == IoKind::TimedOut) co_return std::vector<json::Value>{};
  co_return std::move(found);
}

}  // namespace

asio::awaitable<std::expected<Endpoint, EndpointError>> bind(BindSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [](IoError why) {
    return std::unexpected(EndpointError{EndpointError::Kind::Bind, std::move(why)});
  };
  quic::EndpointConfig cfg;
  cfg.secret = settings.identity.secret_bytes();
  cfg.alpns = settings.protocols;
  cfg.transport = settings.transport ? *settings.transport : *transport_config();
  cfg.admit = settings.admit;
  cfg.credit_short = settings.credit_short;
  auto v4any = asio::ip::address_v4::any();
  auto v6any = asio::ip::address_v6::any();
  bool v6_optional = false;
  switch (settings.mode.kind) {
    case BindMode::Kind::Default:
      cfg.bind = {quic::Addr(v4any, 0), quic::Addr(v6any, 0)};
      v6_optional = true;
      break;
    case BindMode::Kind::Loopback:
      cfg.bind = {quic::Addr(asio::ip::address_v4::loopback(), 0),
                  quic::Addr(asio::ip::address_v6::loopback(), 0)};
      break;
    case BindMode::Kind::Port:
      cfg.bind = {quic::Addr(v4any, settings.mode.port), quic::Addr(v6any, settings.mode.port)};
      break;
  }
  auto ep = quic::Endpoint::bind(ex, cfg);
  if (!ep && v6_optional) {
    cfg.bind.pop_back();
    ep = quic::Endpoint::bind(ex, cfg);
  }
  crypto::wipe(cfg.secret);
  if (!ep) co_return fail(std::move(ep.error()));
  auto st = std::make_shared<Endpoint::State>();
  st->ep = std::move(*ep);
  st->relay = std::move(settings.relay);
  Endpoint out = EndpointAccess::make(st);
  if (!settings.skip_address_publish) {
    // Publishing is best effort, as it would be with a name service.
    auto publishing = publish_off_worker(st->record, local_addr(out));
    co_await std::move(publishing);
  }
  co_return out;
}

namespace {

// How long a dial waits for one transport address before it tries the next one as well.
constexpr std::chrono::milliseconds kNextAddressAfter{1000};

// What the attempts of one dial share.
struct DialRace {
  Mutex mu;
  WaitQueue changed KOV_GUARDED_BY(mu);  // an attempt ended, or an attempt's head start ran out
  std::optional<quic::Connection> won KOV_GUARDED_BY(mu);
  bool decided KOV_GUARDED_BY(mu) = false;  // the dial has returned: later connections are closed
  size_t failed KOV_GUARDED_BY(mu) = 0;
  size_t head_starts_over KOV_GUARDED_BY(mu) = 0;  // attempts whose head start has run out
  IoError last_error KOV_GUARDED_BY(mu){IoKind::Other, "no address to dial"};
};

asio::awaitable<void> dial_attempt(std::shared_ptr<DialRace> race, quic::Endpoint ep, quic::KeyBytes peer,
                                   std::vector<quic::Addr> one, std::string protocol) {
  auto c = co_await ep.connect(peer, std::move(one), std::move(protocol));
  std::optional<quic::Connection> late;
  {
    MutexLock lk(race->mu);
    if (!c) {
      ++race->failed;
      race->last_error = std::move(c.error());
    } else if (!race->won && !race->decided) {
      race->won = std::move(*c);
    } else {
      late = std::move(*c);
    }
    race->changed.notify_all();
  }
  if (late) late->close(0, "");
}

asio::awaitable<void> head_start(std::shared_ptr<DialRace> race, size_t attempts) {
  asio::steady_timer t(co_await asio::this_coro::executor, kNextAddressAfter);
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  MutexLock lk(race->mu);
  race->head_starts_over = std::max(race->head_starts_over, attempts);
  race->changed.notify_all();
}

// Dials the addresses in their order, each one a head start ahead of the next: the next is
// tried as well once the ones before it have all failed or have not answered within the
// head start, and the first connection to complete wins (those completing later are
// closed). Some addresses of a peer never answer a dialer (its loopback or private
// addresses, seen from another machine); tried strictly one after another, the first of
// them would hold the dial for a whole handshake time-out.
asio::awaitable<Result<quic::Connection>> dial_any(quic::Endpoint ep, quic::KeyBytes peer,
                                                          std::vector<quic::Addr> ips, std::string protocol) {
  if (ips.size() == 1) co_return co_await ep.connect(peer, std::move(ips), std::move(protocol));
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<DialRace>();
  size_t started = 0;
  UniqueLock lk(race->mu);
  for (;;) {
    if (race->won) break;
    const bool all_failed = race->failed == started;
    if (started == ips.size() && all_failed) break;
    if (started < ips.size() && (all_failed || race->head_starts_over >= started)) {
      std::vector<quic::Addr> one{ips[started]};
      ++started;
      lk.unlock();
      runtime::spawn_detached(ex, "dial attempt", dial_attempt(race, ep, peer, std::move(one), protocol));
      runtime::spawn_detached(ex, "dial head start", head_start(race, started));
      lk.lock();
      continue;
    }
    const bool cancelled = static_cast<bool>(co_await race->changed.wait(lk));
    lk.lock();
    if (cancelled) {
      race->decided = true;
      co_return io_error(IoKind::Other, "dial cancelled");
    }
  }
  race->decided = true;
  if (!race->won) co_return std::unexpected(race->last_error);
  quic::Connection c = std::move(*race->won);
  race->won.reset();
  co_return c;
}

}  // namespace

asio::awaitable<std::expected<quic::Connection, EndpointError>> connect(const Endpoint& ep,
                                                                         const EndpointAddr& addr,
                                                                         std::string_view protocol) {
  auto keep = ep;
  std::vector<quic::Addr> ips;
  for (auto& t : addr.addrs) {
    if (auto ip = t.ip()) ips.push_back(*ip);
  }
  if (ips.empty()) {
    auto looking = lookup_off_worker(addr.id.to_hex());
    auto records = co_await std::move(looking);
    if (!records) co_return connect_error(std::move(records.error()));
    for (auto& rec : *records) {
      auto found = EndpointAddr::json_decode(rec);
      if (!found || !(found->id == addr.id)) continue;
      for (auto& t : found->addrs) {
        if (auto ip = t.ip()) ips.push_back(*ip);
      }
    }
  }
  if (ips.empty()) {
    co_return connect_error(IoError{IoKind::Other, fmt::format("no known address for endpoint {}", addr.id.to_hex())});
  }
  auto c = co_await dial_any(keep.quic(), addr.id.as_bytes(), std::move(ips), std::string(protocol));
  if (!c) co_return connect_error(std::move(c.error()));
  co_return std::move(*c);
}

asio::awaitable<std::expected<quic::Connection, EndpointError>> dial_net(const Endpoint& ep,
                                                                          const EndpointAddr& addr) {
  return connect(ep, addr, kNetProtocol);
}

asio::awaitable<std::optional<quic::Incoming>> accept(const Endpoint& ep) {
  auto keep = ep;
  co_return co_await keep.quic().accept();
}

namespace {

// The machine's interface addresses of one family, for a socket bound to "any".
std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (a.is_link_local()) continue;  // needs a scope to be dialed
      out.emplace_back(a);
    } else if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

EndpointAddr local_addr(const Endpoint& ep) {
  EndpointAddr out{node_public_key(ep), {}};
  for (auto& a : ep.quic().local_addrs()) {
    if (a.address().is_unspecified()) {
      for (auto& ia : interface_addresses(a.address().is_v6())) out.addrs.push_back(ip_addr(quic::Addr(ia, a.port())));
    } else {
      out.addrs.push_back(ip_addr(a));
    }
  }
  return out;
}

PublicKey node_public_key(const Endpoint& ep) {
  auto k = PublicKey::from_bytes(ep.quic().id());
  if (!k) {
    diag::line("fatal: endpoint id is not an Ed25519 public key");
    std::abort();
  }
  return *k;
}

std::string node_id_hex(const Endpoint& ep) { return node_public_key(ep).to_hex(); }

EndpointAddr remote_addr(const quic::Connection& conn) {
  auto k = PublicKey::from_bytes(conn.peer_id());
  if (!k) {
    diag::line("fatal: peer id is not an Ed25519 public key");
    std::abort();
  }
  EndpointAddr out{*k, {}};
  for (auto& p : conn.paths()) out.addrs.push_back(ip_addr(p.remote));
  return out;
}

asio::awaitable<bool> await_acked(quic::SendStream& send, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Named before it is awaited: g++ 12 mishandles temporaries inside a co_await.
  auto race = send.acked() || timer.async_wait(asio::use_awaitable);
  auto raced = co_await std::move(race);
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

Endpoint clone_handle(const Endpoint& ep) { return ep; }

void close(const Endpoint& ep, uint64_t code, std::string_view reason) {
  auto& st = EndpointAccess::state(ep);
  st.ep.close(code, reason);
  st.record->withdraw();
}

}  // namespace endpoint
}  // namespace kov
