/*
 * Exercises the exchange on two levels: the bare Spake2 state against fixed vectors, malformed
 * messages and a Python child process, then the ceremony functions that add transcripts and tags.
 * The ceremony tests follow one order of calls and stop where a step is meant to fail:
 * start_joiner gives message A, respond takes it and gives message B with a tag, finish_joiner
 * checks that tag and gives its own, and verify_joiner checks the last one. Finishing spends a
 * state, so a test that needs another attempt builds a fresh one.
 */
#include "kov/pairing/spake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kov/base/fd.hpp"
#include "kov/base/hex.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it below so that the child
// inherits the test's environment.
extern char** environ;

namespace kov::spake {
namespace {

using namespace std::chrono_literals;

Bytes unhex(std::string_view h) { return hex::decode(h).value(); }
// The copy has no bound of its own, so the literal may hold at most 64 hex digits. A shorter one
// leaves the high bytes zero, the scalar being little-endian.
Scalar scalar_hex(std::string_view h) {
  Scalar s{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}
std::span<const uint8_t> bytes(std::string_view s) { return crypto::as_bytes(s); }

// Given scalars make messages and key fully determined, so they can be compared byte for byte;
// start() draws a random scalar and could not be tested this way.
TEST(Spake2, KnownAnswers) {
  EXPECT_EQ(hex::encode(password_scalar(bytes("pw"))),
            "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f");

  // The python package's own compatibility vector: password "password", empty identities.
  auto a = Spake2::start_with_scalar(Side::A, bytes("password"), {}, {},
                                     scalar_hex("25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605"));
  auto b = Spake2::start_with_scalar(Side::B, bytes("password"), {}, {},
                                     scalar_hex("9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f"));
  // The leading 41 is side 'A' (42 below is 'B'); the other 64 digits are the point.
  EXPECT_EQ(hex::encode(a.message()), "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9");
  EXPECT_EQ(hex::encode(b.message()), "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309");
  // Copied before either finish, because message() returns a reference into a state that finish is
  // about to spend.
  auto msg_a = a.message(), msg_b = b.message();
  auto ka = a.finish(msg_b);
  auto kb = b.finish(msg_a);
  ASSERT_TRUE(ka) << ka.error();
  ASSERT_TRUE(kb) << kb.error();
  EXPECT_EQ(hex::encode(*ka), "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d");
  EXPECT_EQ(*ka, *kb);
}

// Each row pairs a message with the exact refusal text, so the table also pins which check
// answers. Rows from "neutral element" on have 33 bytes and side byte B, so they get past the
// length and side checks. The two order 8 rows show that lying on the curve is not enough: the
// point must be in the prime-order subgroup.
TEST(Spake2, RefusedMessages) {
  auto peer = Spake2::start(Side::B, bytes("pw"), {}, {});
  const Bytes good(peer.message().begin(), peer.message().end());
  auto with_point = [](uint8_t side, std::string_view point_hex) {
    // Braces make this one byte with the value `side`; parentheses would make `side` zero bytes,
    // 66 of them for 'B'.
    Bytes m{side};
    auto p = unhex(point_hex);
    m.insert(m.end(), p.begin(), p.end());
    return m;
  };
  using Make = std::function<Bytes(const Spake2& self)>;
  // Rows hold builders, not bytes, because two of them need the message of the state under test,
  // which exists only inside the loop.
  auto fixed = [](Bytes b) -> Make { return [b](const Spake2&) { return b; }; };
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* what;
    Make msg;
    std::string error;
  };
  const Case cases[] = {
      {"empty", fixed({}), "message length 0 is not 33"},
      {"short", fixed(Bytes(good.begin(), good.end() - 1)), "message length 32 is not 33"},
      {"one byte longer", fixed(longer), "message length 34 is not 33"},
      {"own side", [](const Spake2& self) { return Bytes(self.message().begin(), self.message().end()); },
       "message side byte 0x41 is not side B"},
      {"symmetric side", fixed(with_point('S', hex::encode(std::span(good).subspan(1)))),
       "message side byte 0x53 is not side B"},
      {"neutral element", fixed(with_point('B', "0100000000000000000000000000000000000000000000000000000000000000")),
       "message is not a valid group element"},
      {"not on the curve", fixed(with_point('B', "0200000000000000000000000000000000000000000000000000000000000000")),
       "message is not a valid group element"},
      {"order 8", fixed(with_point('B', "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")),
       "message is not a valid group element"},
      {"base point plus order 8",
       fixed(with_point('B', "98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819")),
       "message is not a valid group element"},
      {"y not below p", fixed(with_point('B', "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
       "message is not a valid group element"},
      {"reflected",
       [](const Spake2& self) {
         Bytes m(self.message().begin(), self.message().end());
         // Relabelling our own point as B gets it past the side check, so the comparison with our
         // own message has to catch it. Left as 'A' it is the "own side" row, refused as 0x41.
         m[0] = 'B';
         return m;
       },
       "own message reflected"},
  };
  for (const auto& c : cases) {
    // A new state for each row: a refusal spends it too, and a shared one would say "exchange
    // already finished" from the second row on.
    auto self = Spake2::start(Side::A, bytes("pw"), {}, {});
    auto r = self.finish(c.msg(self));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // A state is spent by its first finish, successful or not.
  auto a = Spake2::start(Side::A, bytes("pw"), {}, {});
  ASSERT_TRUE(a.finish(good));
  EXPECT_EQ(a.finish(good).error(), "exchange already finished");
  // The second call passes a message that is valid by itself, so its refusal can come only from
  // the spent state.
  auto failed = Spake2::start(Side::A, bytes("pw"), {}, {});
  ASSERT_FALSE(failed.finish(longer));
  EXPECT_EQ(failed.finish(good).error(), "exchange already finished");
}

// The python "spake2" package as a live peer in a child process.
class PythonPeer {
 public:
  // Spawns the child with its stdin and stdout on two pipes. The script prints its message, reads
  // ours, then prints its key or an "error" line, so callers go read_line, write_line, read_line.
  PythonPeer(char side, std::span<const uint8_t> pw, std::span<const uint8_t> id_a,
             std::span<const uint8_t> id_b) {
    // Each print flushes because Python block-buffers a piped stdout: unflushed, the first line
    // would stay in the child while it waits for ours, and read_line would time out.
    static const char* kScript = R"(
import sys, binascii
from spake2 import SPAKE2_A, SPAKE2_B
side = sys.argv[1]
pw, ida, idb = (binascii.unhexlify(a) for a in sys.argv[2:5])
s = (SPAKE2_A if side == "A" else SPAKE2_B)(pw, idA=ida, idB=idb)
print(s.start().hex(), flush=True)
peer = binascii.unhexlify(sys.stdin.readline().strip())
try:
    print(s.finish(peer).hex(), flush=True)
except Exception as e:
    print("error " + type(e).__name__, flush=True)
)";
    int in[2], out[2];
    // O_CLOEXEC keeps the original descriptors out of the child; the copies dup2 puts on 0 and 1
    // lack the flag and survive. A child holding the write end of its own stdin would never see
    // end of file there.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_child_ = UniqueFd(in[1]);
    from_child_ = UniqueFd(out[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string s(1, side), p = hex::encode(pw), a = hex::encode(id_a), b = hex::encode(id_b);
    // Python sets sys.argv[0] to "-c", so the side arrives as sys.argv[1] and the three hex
    // strings as 2 to 4.
    const char* argv[] = {"/usr/bin/python3", "-c", kScript, s.c_str(), p.c_str(), a.c_str(), b.c_str(), nullptr};
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    // The parent then closes the child's two ends. With out[1] still open here, read would not
    // report end of file once the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // A constructor cannot use ASSERT, so a failed spawn carries on; read_line then meets end of
    // file and returns nullopt, which the tests assert on.
    EXPECT_EQ(rc, 0);
  }
  // The guard matters because kill with pid -1 signals every process it may reach. Killing a child
  // that has already exited does no harm, as its pid stays reserved until waitpid reaps it.
  ~PythonPeer() {
    to_child_.reset();
    from_child_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // One line of output, waiting at most 20 s.
  std::optional<std::string> read_line() {
    // One deadline covers the whole call, so output arriving in pieces does not restart the 20 s.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // Checked before polling, since one read can bring in more than a line and the rest waits in
      // buf_ for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_child_.get(), POLLIN, 0};
      // A timeout (0) and an interrupted call (-1) both go back to the deadline check, which ends
      // the loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(from_child_.get(), chunk, sizeof chunk);
      // At end of file, text without a closing newline is dropped.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // ASSERT needs a void function and returns only from here, so the caller goes on after a failed
  // write. The newline is what ends the child's readline.
  void write_line(std::string_view s) {
    std::string l(s);
    l.push_back('\n');
    ASSERT_TRUE(fdio::write_all(to_child_.get(), l));
  }

 private:
  pid_t pid_ = -1;
  UniqueFd to_child_, from_child_;
  std::string buf_;
};

TEST(Spake2, InteroperatesWithThePublishedScheme) {
  auto pw = bytes("042917");
  // The identities differ, so swapping them on one side would change the hashed key input and show
  // up as unequal keys.
  Bytes id_a = unhex("6b6f762d636f72652f70616972696e672f69642f7631000000096e69746961746f72");
  Bytes id_b(7, 0x5a);
  for (Side ours : {Side::A, Side::B}) {
    SCOPED_TRACE(ours == Side::A ? "our A, their B" : "their A, our B");
    PythonPeer peer(ours == Side::A ? 'B' : 'A', pw, id_a, id_b);
    auto me = Spake2::start(ours, pw, id_a, id_b);
    auto their_msg = peer.read_line();
    ASSERT_TRUE(their_msg);
    peer.write_line(hex::encode(me.message()));
    auto their_key = peer.read_line();
    ASSERT_TRUE(their_key);
    auto msg = hex::decode(*their_msg);
    ASSERT_TRUE(msg);
    auto key = me.finish(*msg);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex::encode(*key), *their_key);
  }
  // Different passwords give different keys on the two sides, and no error.
  PythonPeer peer('B', bytes("000000"), id_a, id_b);
  auto me = Spake2::start(Side::A, pw, id_a, id_b);
  auto their_msg = peer.read_line();
  ASSERT_TRUE(their_msg);
  peer.write_line(hex::encode(me.message()));
  auto their_key = peer.read_line();
  ASSERT_TRUE(their_key);
  auto key = me.finish(*hex::decode(*their_msg));
  ASSERT_TRUE(key);
  EXPECT_NE(hex::encode(*key), *their_key);
  // Without this the inequality above would also hold for a child that printed an error instead of
  // a key.
  EXPECT_EQ(their_key->rfind("error", 0), std::string::npos);
}

PublicKey key_of(uint8_t fill) {
  Identity::Secret secret;
  secret.fill(fill);
  return Identity::from_secret_bytes(secret).public_key();
}

Transcript sample_transcript() { return Transcript{"home", 3, 56'666'666, key_of(0x11), key_of(0x22)}; }

TEST(PairingExchange, AgreesAndConfirmsWithTheSameCode) {
  auto joiner = start_joiner(sample_transcript(), "042917");
  auto resp = respond(sample_transcript(), "042917", joiner.msg_a);
  ASSERT_TRUE(resp) << resp.error().message();
  // The state is move-only and has to be moved in.
  auto fin = finish_joiner(std::move(joiner.spake), resp->msg_b, resp->tag);
  ASSERT_TRUE(fin) << fin.error().message();
  EXPECT_EQ(fin->responder, sample_transcript().responder);
  auto ver = verify_joiner(resp->spake, fin->tag);
  ASSERT_TRUE(ver) << ver.error().message();
  EXPECT_EQ(ver->key, fin->key);
  EXPECT_EQ(ver->joiner, sample_transcript().joiner);
  // The role label is part of the tagged data, so one key and the same messages still give two
  // tags, and neither side can pass by echoing the other's.
  EXPECT_NE(fin->tag, resp->tag);
}

TEST(PairingExchange, Failures) {
  // A wrong code: the joiner's check of the responder's tag fails.
  {
    auto joiner = start_joiner(sample_transcript(), "042917");
    auto resp = respond(sample_transcript(), "042918", joiner.msg_a);
    ASSERT_TRUE(resp);
    auto fin = finish_joiner(std::move(joiner.spake), resp->msg_b, resp->tag);
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error(), SpakeError::confirm_failed());
    // The escaped bytes are the UTF-8 form of the dash in the message.
    EXPECT_EQ(fin.error().message(), "key confirmation failed \xE2\x80\x94 pairing aborted");
  }
  // Transcripts that differ in one field fail the same way.
  {
    Transcript other = sample_transcript();
    // Steps one apart satisfy totp::within_window, but here they must be equal, since the step is
    // bound into both identities and the tags.
    other.step += 1;
    auto joiner = start_joiner(sample_transcript(), "042917");
    auto resp = respond(other, "042917", joiner.msg_a);
    ASSERT_TRUE(resp);
    EXPECT_EQ(finish_joiner(std::move(joiner.spake), resp->msg_b, resp->tag).error(),
              SpakeError::confirm_failed());
  }
  // A joiner tag that is not the joiner's (here the responder's own, or a short one).
  {
    auto joiner = start_joiner(sample_transcript(), "042917");
    auto resp = respond(sample_transcript(), "042917", joiner.msg_a);
    ASSERT_TRUE(resp);
    // verify_joiner takes the responder by const reference, so this failure leaves it usable for
    // the check below.
    EXPECT_EQ(verify_joiner(resp->spake, resp->tag).error(), SpakeError::confirm_failed());
    auto fin = finish_joiner(std::move(joiner.spake), resp->msg_b, resp->tag);
    ASSERT_TRUE(fin);
    // The first 31 bytes of the right tag: a correct prefix must not pass.
    EXPECT_EQ(verify_joiner(resp->spake, std::span(fin->tag).first(31)).error(), SpakeError::confirm_failed());
  }
  // A malformed message A is a handshake failure carrying the exchange's text.
  {
    Bytes bad(34, 0);
    auto resp = respond(sample_transcript(), "042917", bad);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), SpakeError::Kind::Handshake);
    EXPECT_EQ(resp.error().message(), "SPAKE2 handshake failed: message length 34 is not 33");
  }
  {
    auto joiner = start_joiner(sample_transcript(), "042917");
    Bytes bad(33, 0);
    bad[0] = 'B';
    // The exchange is finished before the tag is looked at, so the bad point gives Handshake and
    // not ConfirmFailed.
    auto fin = finish_joiner(std::move(joiner.spake), bad, PairTag{});
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().message(), "SPAKE2 handshake failed: message is not a valid group element");
  }
}

}  // namespace
}  // namespace kov::spake
