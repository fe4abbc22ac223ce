#include "kov/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/base/testing/eventually.hpp"
#include "kov/endpoint/addrbook.hpp"
#include "kov/runtime/runtime.hpp"
#include "kov/runtime/testing/runtime_fixture.hpp"

namespace kov {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
using asio::awaitable;

Identity ident(uint8_t seed) {
  Identity::Secret s{};
  s.fill(seed);
  return Identity::from_secret_bytes(s);
}

class EndpointTest : public testing::RuntimeTest {
 protected:
  EndpointTest() : RuntimeTest("kov-broker-net") {}
  std::expected<Endpoint, EndpointError> bind(uint8_t seed, BindMode mode = BindMode::loopback(),
                                              bool publish = false,
                                              std::vector<std::string> protos = {"kov-core/net/0"}) {
    BindSettings s{ident(seed), RelaySetting::disabled(), !publish, std::move(protos), mode, nullptr};
    return run(endpoint::bind(std::move(s)));
  }
  // Dials `to` and reports the outcome, with the acceptor's view of the dialer.
  std::string dial(const Endpoint& from, const Endpoint& to, EndpointAddr addr,
                   std::string protocol = "kov-core/net/0") {
    return run([](Endpoint from, Endpoint to, EndpointAddr addr,
                  std::string protocol) -> awaitable<std::string> {
      auto c = co_await endpoint::connect(from, addr, protocol);
      if (!c) co_return c.error().message();
      auto inc = co_await endpoint::accept(to);
      if (!inc) co_return "no incoming";
      auto sv = co_await inc->accept();
      if (!sv) co_return "acceptor failed: " + sv.error().text;
      auto seen = endpoint::remote_addr(*sv);
      if (!(seen.id == endpoint::node_public_key(from)) || !seen.has_transport()) {
        co_return "acceptor saw the wrong peer";
      }
      auto dialed = endpoint::remote_addr(*c);
      if (!(dialed.id == endpoint::node_public_key(to))) co_return "dialer saw the wrong peer";
      c->close(0, "done");
      co_return "ok";
    }(from, to, std::move(addr), std::move(protocol)));
  }
  TempDir run_dir_{"kov-endpoint"};
  env::ScopedVar xdg_{"XDG_RUNTIME_DIR", run_dir_.str()};
};

TEST_F(EndpointTest, LoopbackBindHasLoopbackAddressesAndTheIdentityAsId) {
  auto a = bind(1);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(endpoint::node_id_hex(*a), ident(1).public_key().to_hex());
  auto addr = endpoint::local_addr(*a);
  EXPECT_EQ(addr.id, ident(1).public_key());
  ASSERT_EQ(addr.addrs.size(), 2u);
  for (auto& t : addr.addrs) {
    ASSERT_TRUE(t.ip()) << t.text;
    EXPECT_TRUE(t.ip()->address().is_loopback()) << t.text;
    EXPECT_NE(t.ip()->port(), 0);
  }
  auto b = bind(2);
  ASSERT_TRUE(b);
  auto baddr = endpoint::local_addr(*b);
  for (auto& t : baddr.addrs) EXPECT_EQ(dial(*a, *b, EndpointAddr{baddr.id, {t}}), "ok") << t.text;
}

TEST_F(EndpointTest, DialFailuresAreConnectErrors) {
  auto a = bind(1);
  auto b = bind(2);
  ASSERT_TRUE(a && b);
  auto baddr = endpoint::local_addr(*b);
  EXPECT_EQ(dial(*a, *b, EndpointAddr{ident(3).public_key(), baddr.addrs}),
            "connect failed: peer key does not match the dialed id");
  EXPECT_EQ(dial(*a, *b, baddr, "kov-core/other/0"),
            "connect failed: aborted by peer: the cryptographic handshake failed: No supported "
            "application protocol could be negotiated");
  EXPECT_EQ(dial(*a, *b, EndpointAddr{ident(4).public_key(), {}}),
            "connect failed: no known address for endpoint " + ident(4).public_key().to_hex());
}

// A failed dial keeps the kind of the QUIC error behind it, through io_error() as well: a
// handshake time-out is TimedOut, whether one address or several were tried; a refusal
// and this layer's own reasons are Other.
TEST_F(EndpointTest, DialFailuresKeepTheirKind) {
  auto t = std::make_shared<quic::TransportConfig>(*endpoint::transport_config());
  t->handshake_timeout = 300ms;
  BindSettings s{ident(1), RelaySetting::disabled(), true, {"kov-core/net/0"}, BindMode::loopback(), t};
  auto a = run(endpoint::bind(std::move(s)));
  auto b = bind(2);
  ASSERT_TRUE(a && b);
  // Sockets that read nothing and answer nothing.
  asio::ip::udp::socket silent1(rt_->context(), quic::Addr(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket silent2(rt_->context(), quic::Addr(asio::ip::make_address("127.0.0.1"), 0));
  auto at = [](const asio::ip::udp::socket& sock) {
    return TransportAddr{TransportAddr::Kind::Ip, fmt::format("127.0.0.1:{}", sock.local_endpoint().port()), {}};
  };
  const EndpointAddr baddr = endpoint::local_addr(*b);
  struct Case {
    const char* name;
    EndpointAddr to;
    IoError want;
  };
  const Case cases[] = {
      {"a silent address", {baddr.id, {at(silent1)}}, {IoKind::TimedOut, "connect failed: timed out"}},
      {"two silent addresses", {baddr.id, {at(silent1), at(silent2)}}, {IoKind::TimedOut, "connect failed: timed out"}},
      {"the wrong key", {ident(3).public_key(), baddr.addrs},
       {IoKind::Other, "connect failed: peer key does not match the dialed id"}},
      {"no address", {ident(4).public_key(), {}},
       {IoKind::Other, "connect failed: no known address for endpoint " + ident(4).public_key().to_hex()}},
  };
  for (const auto& c : cases) {
    auto r = run(endpoint::connect(*a, c.to, "kov-core/net/0"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, EndpointError::Kind::Connect) << c.name;
    EXPECT_EQ(io_kind_name(r.error().io_error().kind), io_kind_name(c.want.kind)) << c.name;
    EXPECT_EQ(r.error().io_error().text, c.want.text) << c.name;
  }
}

// An address whose first transport address never answers (as a peer's loopback or private
// addresses do when dialled from another machine) is reached through the next one well
// within the network host's 10-second bound: the addresses are not tried one whole
// handshake time-out after another.
TEST_F(EndpointTest, DialGetsThroughAnAddressThatNeverAnswers) {
  auto a = bind(1);
  auto b = bind(2);
  ASSERT_TRUE(a && b);
  asio::ip::udp::socket silent(rt_->context(), quic::Addr(asio::ip::make_address("127.0.0.1"), 0));
  const EndpointAddr baddr = endpoint::local_addr(*b);
  std::vector<TransportAddr> addrs{
      TransportAddr{TransportAddr::Kind::Ip, fmt::format("127.0.0.1:{}", silent.local_endpoint().port()), {}}};
  addrs.insert(addrs.end(), baddr.addrs.begin(), baddr.addrs.end());
  auto c = rt_->block_on(endpoint::connect(*a, EndpointAddr{baddr.id, addrs}, "kov-core/net/0"), 8s);
  ASSERT_TRUE(c.has_value()) << "the dial waited for the address that never answers";
  ASSERT_TRUE(c->has_value()) << c->error().message();
  EXPECT_EQ(endpoint::remote_addr(**c).id, baddr.id);
  (*c)->close(0, "done");
}

TEST_F(EndpointTest, BusyPortFailsToBind) {
  asio::ip::udp::socket holder(rt_->context(),
                               quic::Addr(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = holder.local_endpoint().port();
  auto e = bind(1, BindMode::fixed_port(port));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, EndpointError::Kind::Bind);
  EXPECT_EQ(e.error().message(),
            fmt::format("endpoint bind failed: could not bind 0.0.0.0:{}: Address already in use "
                        "(os error 98)",
                        port));
}

TEST_F(EndpointTest, DialByIdAloneFindsPublishedAddressesUntilClose) {
  auto a = bind(1);
  auto b = bind(2, BindMode::loopback(), /*publish=*/true);
  auto b_twin = bind(2, BindMode::loopback(), /*publish=*/true);  // same key, second record
  ASSERT_TRUE(a && b && b_twin);
  auto id_hex = endpoint::node_id_hex(*b);
  EXPECT_EQ(addrbook::lookup(id_hex).size(), 2u);
  EXPECT_EQ(addrbook::lookup(endpoint::node_id_hex(*a)).size(), 0u);  // skipped publishing
  endpoint::close(*b_twin, 0, "");
  EXPECT_EQ(addrbook::lookup(id_hex).size(), 1u);
  EXPECT_EQ(dial(*a, *b, EndpointAddr{endpoint::node_public_key(*b), {}}), "ok");
  *b = Endpoint();  // the last handle: the record goes with it
  EXPECT_EQ(addrbook::lookup(id_hex).size(), 0u);
  auto st = std::filesystem::status(run_dir_.path() / "kov-core" / "addrbook");
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// The address book's file work (a flushed write when an endpoint binds, a scan with
// removals when a dial by id alone looks an id up) runs on a thread of its own: a slow
// disk must not hold the runtime's workers, which drive every QUIC timer of the node.
TEST_F(EndpointTest, AddressBookWorkRunsOffTheWorkers) {
  struct Seen {
    std::mutex mu;
    int calls = 0;
    int on_worker = 0;
  };
  auto seen = std::make_shared<Seen>();
  addrbook::watch_file_work_for_testing([seen, rt = rt_.get()] {
    std::lock_guard lk(seen->mu);
    ++seen->calls;
    if (rt->on_worker_thread()) ++seen->on_worker;
  });
  auto a = bind(1);
  auto b = bind(2, BindMode::loopback(), /*publish=*/true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dial(*a, *b, EndpointAddr{endpoint::node_public_key(*b), {}}), "ok");
  EXPECT_EQ(dial(*a, *b, EndpointAddr{ident(4).public_key(), {}}),
            "connect failed: no known address for endpoint " + ident(4).public_key().to_hex());
  addrbook::watch_file_work_for_testing(nullptr);
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->calls, 3);  // one publish, two lookups
  EXPECT_EQ(seen->on_worker, 0);
}

// Makes the address book's file work hang, as a directory on a stuck disk does: every
// publish and lookup waits at its start until released (at most a minute, so that a
// failing test cannot stall).
class StuckBook {
 public:
  StuckBook() {
    addrbook::watch_file_work_for_testing([s = state_] {
      std::unique_lock lk(s->mu);
      ++s->entered;
      s->cv.wait_for(lk, 60s, [&] { return s->released; });
    });
  }
  ~StuckBook() {
    addrbook::watch_file_work_for_testing(nullptr);
    release();
  }
  void release() {
    std::lock_guard lk(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  int entered() {
    std::lock_guard lk(state_->mu);
    return state_->entered;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int entered = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The diagnostic lines written while it lives.
class CapturedLines {
 public:
  CapturedLines() {
    diag::set_capture([s = state_](std::string_view l) {
      std::lock_guard lk(s->mu);
      s->lines.emplace_back(l);
    });
  }
  ~CapturedLines() { diag::clear_capture(); }
  std::vector<std::string> get() {
    std::lock_guard lk(state_->mu);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How many address-book threads ("kov-addrbook") are still running.
int book_threads() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "kov-addrbook") ++n;
  }
  return n;
}

// A bind whose address book is stuck goes on after its bound with one line. The publish
// finishes in the background: its late record serves the endpoint until the endpoint
// closes, and one that lands after a close (or the last handle's drop) is removed at once.
TEST_F(EndpointTest, BindGoesOnWhileTheAddressBookIsStuck) {
  enum class End { Close, Drop };
  struct Case {
    const char* name;
    bool ends_while_stuck;
    End end;
  };
  const Case cases[] = {
      {"closed after the late publish", false, End::Close},
      {"closed while the publish is stuck", true, End::Close},
      {"dropped while the publish is stuck", true, End::Drop},
  };
  const std::string late_line = fmt::format(
      "address book publish late: not written within {} ms, finishing in the background", endpoint::kPublishWait.count());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLines lines;
    StuckBook stuck;
    BindSettings s{ident(2), RelaySetting::disabled(), /*skip_address_publish=*/false, {"kov-core/net/0"},
                   BindMode::loopback(), nullptr};
    auto bound = rt_->block_on(endpoint::bind(std::move(s)), 10s);
    ASSERT_TRUE(bound.has_value()) << "the bind waited for the stuck address book";
    ASSERT_TRUE(*bound) << bound->error().message();
    Endpoint ep = std::move(**bound);
    EXPECT_EQ(lines.get(), std::vector<std::string>{late_line});
    EXPECT_EQ(stuck.entered(), 1);
    const std::string id = endpoint::node_id_hex(ep);
    auto end = [&] {
      if (c.end == End::Close) {
        endpoint::close(ep, 0, "");
      } else {
        ep = Endpoint();
      }
    };
    if (c.ends_while_stuck) end();
    stuck.release();
    if (!c.ends_while_stuck) {
      EXPECT_TRUE(eventually([&] { return addrbook::lookup(id).size() == 1; })) << "the late record was lost";
      end();
    }
    ASSERT_TRUE(eventually([] { return book_threads() == 0; })) << "the late publish never ended";
    EXPECT_TRUE(addrbook::lookup(id).empty()) << "the record outlived its endpoint";
    EXPECT_EQ(lines.get().size(), 1u);  // nothing more when the late publish ends
  }
}

// A dial by id alone whose address book is stuck fails within its lookup bound, as a dial
// to an unknown id does, instead of waiting as long as the disk takes before its handshake
// even starts.
TEST_F(EndpointTest, DialByIdAloneFailsAtOnceWhileTheAddressBookIsStuck) {
  auto a = bind(1);
  auto b = bind(2, BindMode::loopback(), /*publish=*/true);
  ASSERT_TRUE(a && b);
  const EndpointAddr by_id{endpoint::node_public_key(*b), {}};
  {
    StuckBook stuck;
    auto r = rt_->block_on(endpoint::connect(*a, by_id, "kov-core/net/0"), 10s);
    ASSERT_TRUE(r.has_value()) << "the dial waited for the stuck address book";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "connect failed: no known address for endpoint " + endpoint::node_id_hex(*b));
    EXPECT_EQ(stuck.entered(), 1);
  }
  // Once the disk answers again, the same dial finds the record.
  ASSERT_TRUE(eventually([] { return book_threads() == 0; }));
  EXPECT_EQ(dial(*a, *b, by_id), "ok");
}

// A record whose publisher died without closing (a killed node) is removed by the next
// lookup of any id: the ids of meet endpoints, one per step, are never asked for again.
TEST_F(EndpointTest, RecordsOfADeadPublisherGoAtAnyLookup) {
  const pid_t gone = ::fork();  // a pid that no longer exists: a child exited and reaped
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto dir = addrbook::directory();
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  const std::string stale_id = ident(5).public_key().to_hex();
  const auto stale = *dir / fmt::format("{}-{}-0.json", stale_id, gone);
  std::ofstream(stale) << fmt::format(R"({{"pid":{},"addr":{{"id":"{}","addrs":[{{"Ip":"127.0.0.1:9"}}]}}}})", gone,
                                      stale_id);
  ASSERT_TRUE(std::filesystem::exists(stale));
  auto live = bind(2, BindMode::loopback(), /*publish=*/true);
  ASSERT_TRUE(live);

  EXPECT_TRUE(addrbook::lookup(ident(6).public_key().to_hex()).empty());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(addrbook::lookup(endpoint::node_id_hex(*live)).size(), 1u);  // a live publisher's stays
}

TEST(EndpointAddrJson, RoundTripAndRefusals) {
  auto id = ident(7).public_key().to_hex();
  std::string good = R"({"id":")" + id +
                     R"(","addrs":[{"Ip":"127.0.0.1:4433"},{"Ip":"[::1]:9"},{"Relay":"https://relay.example/"},{"Custom":{"k":1}}]})";
  auto a = json::from_text<EndpointAddr>(good);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->addrs.size(), 4u);
  EXPECT_EQ(a->addrs[1].ip()->port(), 9);
  EXPECT_EQ(json::dump(EndpointAddr::json_encode(*a)), good);
  EXPECT_EQ(to_string(*a), id + " [127.0.0.1:4433, [::1]:9, relay:https://relay.example/, custom:{\"k\":1}]");

  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":")" + id + R"("})", "missing field `addrs`"},
      {R"({"id":"zz","addrs":[]})", "invalid value: string \"zz\", expected a 64-digit hex endpoint id"},
      {R"({"id":")" + id + R"(","addrs":[{"Carrier":"x"}]})",
       "unknown variant `Carrier`, expected one of `Ip`, `Relay`, `Custom`"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"::1:80"}]})",
       "invalid value: string \"::1:80\", expected a socket address"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1\u0000:80"}]})",
       "invalid value: string \"127.0.0.1\\0:80\", expected a socket address"},
      {R"([1])", "invalid type: sequence, expected an endpoint address"},
  };
  for (auto& c : cases) {
    auto r = json::from_text<EndpointAddr>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(EndpointTransport, KeepAliveAndIdleTimeout) {
  auto t = endpoint::transport_config();
  EXPECT_EQ(t->keep_alive, 15s);
  EXPECT_EQ(t->idle_timeout, 60s);
}

}  // namespace
}  // namespace kov
