// The scenario driver: six end-to-end scenarios, each building complete nodes under a
// temporary directory and driving pulls, serves and status queries between them.
//
//   kov-hopcast                      runs all six
//   kov-hopcast --gtest_list_tests   lists them
//   kov-hopcast --gtest_filter=hopcast.untrusted_origin_gets_no_offer
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kov/base/diag.hpp"
#include "kov/base/env.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/process.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/proto/ndjson.hpp"
#include "kov/scenarios/nodes.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/perch.hpp"
#include "kov/update/testing/update_fixtures.hpp"
#include "kov/update/update.hpp"

namespace kov::scenario {
namespace {

namespace fs = std::filesystem;
using fixtures::bytes_of;
using fixtures::key_policy;
using fixtures::signed_release;
using fixtures::signed_update_set;
using fixtures::trusted_roster;

std::vector<uint8_t> to_bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A fresh scenario root, removed when the scenario ends (a failure to remove it is
// ignored: the nodes' brokers still hold their journals open). When none can be made
// the scenario fails with "tempdir".
struct Root {
  ScratchDir dir{"kov-scenario", "tempdir"};
  fs::path path() const { return dir.path(); }
  fs::path scratch() const { return dir.path() / "scratch"; }
};

KOV_SCENARIO(chain_self_heal_hopcasts_with_gate_at_every_hop) {
  Root root;
  TestNode a = start_node(root.path(), "a"), b = start_node(root.path(), "b"), c = start_node(root.path(), "c");
  std::vector<uint8_t> artifact(153600, 0xA5);
  must(a.relcache.stage_release(signed_release(6, artifact), artifact), "stage on a");

  struct Hop {
    const TestNode& requester;
    const TestNode& responder;
    const char* pull_text;
    const char* updated_text;
    const char* staged_text;
  } hops[] = {{b, a, "pull b<-a", "expected Updated at B, got {}", "staged byte-identical at B"},
              {c, b, "pull c<-b", "expected Updated at C, got {}", "staged byte-identical at C"}};
  for (const auto& hop : hops) {
    auto roster = trusted_roster({node_id(hop.requester)});
    auto [serve, pull] = pull_between(hop.requester, hop.responder, roster, key_policy(5), root.scratch());
    auto got = must(std::move(pull), hop.pull_text);
    const auto* updated = got.get_if<UpdatePullOutcome::Updated>();
    ASSERT_TRUE(updated) << fmt::format(fmt::runtime(hop.updated_text), got.text());
    EXPECT_EQ(updated->plan.class_, UpdateClass::BrainOnly);
    EXPECT_EQ(serve, UpdateServeOutcome(UpdateServeOutcome::Served{153600})) << serve.text();
    auto staged = hop.requester.relcache.staged_artifact();
    ASSERT_TRUE(staged) << hop.staged_text << ": " << staged.error().text;
    EXPECT_EQ(*staged, artifact) << hop.staged_text;
  }

  auto roster = trusted_roster({node_id(c)});
  auto [serve, pull] = pull_between(c, b, roster, key_policy(6), root.scratch());
  ASSERT_TRUE(pull) << "re-pull: " << pull.error().text;
  if (!pull->get_if<UpdatePullOutcome::UpToDate>())
    FAIL() << "assertion failed: matches!(got.expect(\"re-pull\"), UpdatePullOutcome::UpToDate)";
  EXPECT_EQ(serve, UpdateServeOutcome(UpdateServeOutcome::UpToDate{})) << serve.text();
}

KOV_SCENARIO(rollback_offer_is_rejected_before_any_fetch) {
  Root root;
  TestNode evil = start_node(root.path(), "evil"), v = start_node(root.path(), "v");

  BrainClient e = connect_brain(evil.sock);
  auto st = must(e.net_status(), "status");
  auto snapshot = must(e.net_streams(), "snapshot");
  std::vector<uint64_t> earlier;
  for (const auto& s : snapshot.streams) earlier.push_back(s.stream_id);

  BrainClient victim = connect_brain(v.sock);
  uint64_t conn_id = must(victim.net_dial(st.addr, next_id()), "dial").conn_id;
  const uint64_t n = next_id();
  Side<PullResult> side([q = std::move(victim), conn_id, n, cache = v.relcache, dir = root.scratch() / "req"]() mutable {
    return hopcast::pull_update(q, conn_id, n, RunningVersions::current(), key_policy(5), cache, dir);
  });

  auto [s, remote] = wait_update_stream(e, earlier);
  (void)remote;
  must(e.net_stream_subscribe(s, 0), "subscribe");
  auto old = signed_release(4, bytes_of("old binary"));
  auto line = UpdRecord(UpdRecord::Offer{fmt::format("upd-{}", n), old.metadata_json, old.signature_hex}).to_line();
  must(e.net_stream_send(s, line, std::nullopt, false), "send offer");

  auto got = must(side.join("pull thread"), "pull completes");
  const auto* rej = got.get_if<UpdatePullOutcome::Rejected>();
  ASSERT_TRUE(rej && rej->rejection == ReleaseRejection(ReleaseRejection::Rollback{5, 4}))
      << fmt::format("expected Rollback reject, got {}", got.text());
  ASSERT_FALSE(v.relcache.staged_release()) << "nothing staged from a rollback offer";

  NdjsonReader reader;
  for (;;) {
    auto ev = must(e.next_event(), "event");
    if (const auto* d = ev.get_if<BrokerEvent::NetStreamData>()) {
      if (d->stream_id != s) continue;
      for (const auto& rec : reader.push<UpdRecord>(d->data)) {
        if (rec.get_if<UpdRecord::Query>()) continue;
        FAIL() << fmt::format("victim sent {} after a rollback offer", rec.debug_text());
      }
    } else if (const auto* eof = ev.get_if<BrokerEvent::NetStreamEof>()) {
      if (eof->stream_id == s) break;
    }
  }
}

KOV_SCENARIO(status_query_drives_the_convergence_table_end_to_end) {
  // The answering nodes' key file: every node here reports the channel it pins, read
  // afresh for each query so that rewriting it changes the very next answers.
  ScratchDir home("kov-status-home", "temp home");
  // Made as every directory and file of a home is: its owner's alone, whatever the umask.
  fs::path keys = home.path() / "identity" / "release-keys.json";
  auto made = perch::make_private_dirs(keys.parent_path());
  ASSERT_TRUE(made.has_value()) << made.error().text;
  auto write_keys = [&](std::string_view text) {
    auto written = atomic::write_atomic(keys, text);
    ASSERT_TRUE(written.has_value()) << "writing " << keys << ": " << written.error().text;
  };
  write_keys(R"({"keys":{},"channel":"debug"})");

  Root root;
  TestNode coord = start_node(root.path(), "coord"), lab = start_node(root.path(), "lab");
  auto roster = trusted_roster({node_id(coord)});
  auto query = [&](const TestNode& node, const RosterStore& r, const char* text) {
    auto [serve, report] = status_between(coord, node, r, KeyPolicy::load(keys, 0, 0));
    auto rep = must(std::move(report), text);
    return std::make_tuple(serve, rep, ConvergenceRow::from_report(7, "debug", rep));
  };

  {
    auto [serve, rep, row] = query(lab, roster, "status answers");
    EXPECT_EQ(serve, UpdateServeOutcome(UpdateServeOutcome::StatusServed{})) << serve.text();
    EXPECT_EQ(rep.channel, std::optional<std::string>("debug"));
    EXPECT_EQ(row, ConvergenceRow(ConvergenceRow::Pending{})) << row.text();
  }
  auto set = signed_update_set(7, bytes_of("debug v7 binary"), bytes_of("other platform"));
  std::map<std::string, std::vector<uint8_t>> arts{{std::string(release::current_platform()), to_bytes("debug v7 binary")},
                                                   {fixtures::other_platform(), to_bytes("other platform")}};
  must(lab.relcache.stage_update_set(set, arts), "stage on lab");
  must(lab.relcache.record_outcome("staged"), "record staged");
  {
    auto [serve, rep, row] = query(lab, roster, "status answers");
    EXPECT_EQ(rep.staged_version, std::optional<uint64_t>(7));
    EXPECT_EQ(row, ConvergenceRow(ConvergenceRow::StagedAwaitingConsent{7})) << row.text();
  }
  must(lab.relcache.mark_applied(7), "mark applied");
  must(lab.relcache.record_outcome("applied"), "record applied");
  {
    auto [serve, rep, row] = query(lab, roster, "status answers");
    EXPECT_EQ(rep.applied_version, std::optional<uint64_t>(7));
    EXPECT_EQ(row, ConvergenceRow(ConvergenceRow::Applied{7})) << row.text();
    EXPECT_TRUE(ConvergenceRow::is_success(row)) << "the table's success predicate";
  }
  TestNode reject = start_node(root.path(), "reject");
  must(reject.relcache.record_outcome("rejected:NoArtifactForPlatform(\"x86_64-apple-darwin\")"), "record rejected");
  {
    auto [serve, rep, row] = query(reject, roster, "status answers");
    EXPECT_EQ(row, ConvergenceRow(ConvergenceRow::Rejected{"NoArtifactForPlatform(\"x86_64-apple-darwin\")"}))
        << row.text();
  }
  write_keys(R"({"keys":{},"channel":"stable"})");
  {
    auto [serve, rep, row] = query(lab, roster, "status answers");
    EXPECT_EQ(row, ConvergenceRow(ConvergenceRow::NotPinned{"stable"})) << row.text();
  }
  {
    auto roster2 = trusted_roster({std::string(fixtures::UNTRUSTED_PEER_ID)});
    auto [serve, rep, row] = query(lab, roster2, "status answers (the fail-closed shape)");
    EXPECT_EQ(serve, UpdateServeOutcome(UpdateServeOutcome::Refused{})) << serve.text();
    EXPECT_EQ(rep, UpdateStatusReport{}) << "every fact absent";
    EXPECT_EQ(row, ConvergenceRow(ConvergenceRow::Offline{})) << row.text();
  }
}

KOV_SCENARIO(tampered_relay_artifact_is_rejected_and_never_staged) {
  Root root;
  TestNode b = start_node(root.path(), "b"), c = start_node(root.path(), "c");
  auto genuine = bytes_of("the genuine v6 binary");
  must(b.relcache.stage_release(signed_release(6, genuine), genuine), "stage on b");
  {
    std::ofstream out(b.relcache.artifact_path(), std::ios::binary | std::ios::trunc);
    out << "poisoned bytes";
    out.close();
    ASSERT_TRUE(out.good()) << "overwrite the artifact";
  }
  auto roster = trusted_roster({node_id(c)});
  auto [served, pull] = pull_between(c, b, roster, key_policy(5), root.scratch());
  auto got = must(std::move(pull), "pull completes");
  const auto* rej = got.get_if<UpdatePullOutcome::Rejected>();
  ASSERT_TRUE(rej && rej->rejection.get_if<ReleaseRejection::ArtifactMismatch>())
      << fmt::format("expected ArtifactMismatch at C, got {}", got.text());
  ASSERT_TRUE(served.is<UpdateServeOutcome::Served>())
      << "assertion failed: matches!(served, UpdateServeOutcome::Served { .. })";
  ASSERT_FALSE(c.relcache.staged_release()) << "nothing staged at C — C never re-serves poison";
}

KOV_SCENARIO(untrusted_origin_gets_no_offer) {
  Root root;
  TestNode a = start_node(root.path(), "a"), b = start_node(root.path(), "b");
  auto bin = bytes_of("the v6 binary");
  must(a.relcache.stage_release(signed_release(6, bin), bin), "stage on a");
  auto roster = trusted_roster({std::string(fixtures::UNTRUSTED_PEER_ID)});
  auto [serve, pull] = pull_between(b, a, roster, key_policy(5), root.scratch());
  auto got = must(std::move(pull), "pull completes");
  ASSERT_TRUE(got.get_if<UpdatePullOutcome::UpToDate>()) << "the refusal is indistinguishable from up-to-date";
  EXPECT_EQ(serve, UpdateServeOutcome(UpdateServeOutcome::Refused{})) << "the serve gate observed the refusal";
  ASSERT_FALSE(b.relcache.staged_release()) << "nothing landed";
}

KOV_SCENARIO(update_set_hopcasts_selected_platform_artifact) {
  Root root;
  TestNode a = start_node(root.path(), "a"), b = start_node(root.path(), "b"), c = start_node(root.path(), "c");
  auto current = to_bytes("current-platform debug binary");
  auto other = to_bytes("other-platform debug binary");
  auto set = signed_update_set(42, current, other);
  std::map<std::string, std::vector<uint8_t>> arts{{std::string(release::current_platform()), current},
                                                   {fixtures::other_platform(), other}};
  must(a.relcache.stage_update_set(set, arts), "stage on a");

  {
    auto roster = trusted_roster({node_id(b)});
    auto [serve, pull] = pull_between(b, a, roster, key_policy(5), root.scratch());
    auto got = must(std::move(pull), "pull b<-a");
    const auto* updated = got.get_if<UpdatePullOutcome::Updated>();
    ASSERT_TRUE(updated) << fmt::format("expected update-set Updated at B, got {}", got.text());
    EXPECT_EQ(updated->plan.class_, UpdateClass::BrainOnly);
    EXPECT_EQ(serve, UpdateServeOutcome(UpdateServeOutcome::Served{29})) << serve.text();
    auto mine = b.relcache.staged_artifact_for(release::current_platform());
    ASSERT_TRUE(mine) << mine.error().text;
    EXPECT_EQ(*mine, current);
    ASSERT_FALSE(b.relcache.staged_artifact_for(fixtures::other_platform())) << "B fetched only its own platform";
  }
  {
    auto roster = trusted_roster({node_id(c)});
    auto [serve, pull] = pull_between(c, b, roster, key_policy(5), root.scratch());
    auto got = must(std::move(pull), "pull c<-b");
    const auto* updated = got.get_if<UpdatePullOutcome::Updated>();
    ASSERT_TRUE(updated) << fmt::format("expected update-set Updated at C, got {}", got.text());
    EXPECT_EQ(updated->plan.class_, UpdateClass::BrainOnly);
    EXPECT_EQ(serve, UpdateServeOutcome(UpdateServeOutcome::Served{29})) << serve.text();
    auto mine = c.relcache.staged_artifact_for(release::current_platform());
    ASSERT_TRUE(mine) << mine.error().text;
    EXPECT_EQ(*mine, current);
  }
}

}  // namespace
}  // namespace kov::scenario

namespace {

// SIGINT and SIGTERM still end the driver by that signal, but its temporary directories
// and socket files do not outlive it. While the driver lives its threads may make them
// anew, so they are removed by a child that waits for the driver's end (the hang-up of a
// pipe only the driver holds); the child keeps the driver's standard output and error
// until it is done, so whoever reads them to their end finds everything removed.
// Blocked here, before any thread but the allocator's trim thread (which blocks every
// signal) starts, so that only the watcher takes them (children get an empty mask of their
// own).
void remove_scratch_when_interrupted() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    const std::vector<std::filesystem::path> paths = kov::scenario::freeze_scratch();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ends[1]);
        char byte;
        while (::read(ends[0], &byte, 1) != 0 && errno == EINTR) {
        }
        for (const auto& path : paths) {
          std::error_code ec;
          std::filesystem::remove_all(path, ec);
        }
        ::_exit(0);
      }
      ::close(ends[0]);
    }
    kov::diag::linef("HOPCAST_INTERRUPTED: signal {}: its temporary directories and socket files go once it has ended",
                     sig);
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  kov::process::init();
  kov::process::raise_open_file_limit();  // every node it builds lives until it ends
  remove_scratch_when_interrupted();
  // Nodes must never touch the user's real home, and no test asks a public time server.
  // Without a temporary directory every scenario fails at its own; the home then names
  // the place it could not be made, so that nothing can reach the real one either.
  static kov::TempDir* home = nullptr;
  if (!kov::env::get_nonempty("KOV_HOME")) {
    if (auto made = kov::scenario::make_scratch("kov-hopcast-home")) {
      home = new kov::TempDir(std::move(*made));
      kov::env::set("KOV_HOME", home->str());
    } else {
      std::fprintf(stderr, "kov-hopcast: no temporary home: %s\n", made.error().text.c_str());
      kov::env::set("KOV_HOME", (kov::TempDir::root() / "kov-hopcast-home").string());
    }
  }
  kov::env::set_default("KOV_NTP_SERVER", "off");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (home) {
    std::error_code ec;
    std::filesystem::remove_all(home->path(), ec);
  }
  // Nodes live until the process ends: leave without running destructors under their
  // live threads, but not without taking their brokers' socket files along.
  kov::scenario::remove_broker_sockets();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
