/*
 * Tests the roster both as a file and as a value. The file tests save, load and compare exact
 * bytes, then check that unparsable content is kept aside and that a failed save reports its cause
 * and leaves the target as it was. The value tests trace upserts, forced replacement and
 * tombstones by key and subnet. RosterStore's equality includes load_error, so comparing a loaded
 * roster with a built one also shows that the load left no error behind.
 */
#include "kov/store/roster.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kov/base/diag.hpp"
#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"
#include "kov/store/atomic.hpp"
#include "kov/store/perch.hpp"
#include "kov/store/testing/home.hpp"

namespace kov {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RosterFile : public ::testing::Test {
 protected:
  // Must stay before path: member initialisers run in declaration order, and path is resolved from
  // the environment while the fixture is being built.
  testing::TempHome home{"roster"};
  fs::path path = perch::roster_path();

  void put(std::string_view text) { testing::put_file(path, text); }
  std::string got() { return fdio::read_file(path).value(); }
};

// The fields not passed in are fixed, so two entries built from the same arguments compare equal
// and can check a whole stored member at once.
RosterEntry entry(std::string key, std::string subnet, uint64_t epoch, std::string label = "box") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "", std::nullopt, "100", epoch};
}

// The exact bytes expected of a save. The second member shows that an absent address is left out
// rather than written as null, while empty texts are written; the ô stands unescaped, and nothing
// follows the last brace.
constexpr std::string_view kFull = R"({
  "members": [
    {
      "pubkey_hex": "aa",
      "subnet": "home",
      "label": "bôx",
      "machine_id": "m1",
      "address": {
        "id": "aa",
        "addrs": [
          "127.0.0.1:1"
        ]
      },
      "last_seen": "100",
      "lease_epoch": 3
    },
    {
      "pubkey_hex": "bb",
      "subnet": "work",
      "label": "",
      "machine_id": "",
      "last_seen": "7",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "bb",
      "subnet": "home",
      "stamp": "1700000000000"
    }
  ]
})";

TEST_F(RosterFile, WritesTheIndentedFormAndReadsItBack) {
  RosterStore empty;
  ASSERT_TRUE(empty.save().has_value());  // creates the identity directory
  EXPECT_EQ(got(), "{\n  \"members\": [],\n  \"tombstones\": []\n}");

  // The order of these calls is the order in the file, so swapping the two members would break the
  // byte comparison with kFull.
  RosterStore r;
  r.put_member("home", "aa", "bôx", "m1", json::parse(R"({"id":"aa","addrs":["127.0.0.1:1"]})").value(), "100", 3);
  r.put_member("work", "bb", "", "", std::nullopt, "7", 0);
  r.tombstone("home", "bb", "1700000000000");
  ASSERT_TRUE(r.save().has_value());
  EXPECT_EQ(got(), kFull);
  EXPECT_EQ(RosterStore::load(), r);
}

TEST_F(RosterFile, LoadsWhatTheFormAllows) {
  EXPECT_EQ(RosterStore::load(), RosterStore());  // missing file
  struct Case {
    std::string_view text;
    size_t members, tombstones;
  } cases[] = {
      {"{}", 0, 0},
      {R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","address":null,"last_seen":"1","lease_epoch":1,"extra":[1]}],"x":1})", 1, 0},
      {"  {\"tombstones\":[{\"pubkey_hex\":\"a\",\"subnet\":\"s\",\"stamp\":\"9\"}]}\n", 0, 1},
  };
  // The cases cover both lists missing, a null address beside unknown keys at two levels, and
  // blanks around the object with one list missing.
  for (const auto& c : cases) {
    put(c.text);
    auto r = RosterStore::load();
    EXPECT_EQ(r.members.size(), c.members) << c.text;
    EXPECT_EQ(r.tombstones.size(), c.tombstones) << c.text;
    for (const auto& m : r.members) EXPECT_FALSE(m.address.has_value());
  }
  // The address keeps the order of its members through load and save.
  put(R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","address":{"z":1,"a":2},"last_seen":"1","lease_epoch":1}]})");
  // The expected text has eight spaces before "a": two for each level, through the members list,
  // the entry, its fields and the address's own members.
  ASSERT_TRUE(RosterStore::load().save().has_value());
  EXPECT_NE(got().find("\"z\": 1,\n        \"a\": 2"), std::string::npos) << got();
}

// A file that does not parse loads empty, but its bytes survive the next save.
TEST_F(RosterFile, KeepsAnUnparsableFileAside) {
  std::vector<std::string> lines;
  // The capture holds a reference to lines, so it has to be cleared before that vector goes away.
  diag::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  // In order: lease_epoch missing, negative and fractional; last_seen as a number; a key repeated
  // in an entry, at the top level and inside an address; text after the object; and a byte that is
  // not UTF-8.
  const std::string_view bad[] = {
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","last_seen":"1"}]})",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":-1}]})",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1.5}]})",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","last_seen":1,"lease_epoch":1}]})",
      R"({"members":[{"pubkey_hex":"a","pubkey_hex":"b","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1}]})",
      R"({"members":[],"members":[]})",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","address":{"k":1,"k":2},"last_seen":"1","lease_epoch":1}]})",
      R"({} x)",
      "{\"members\":[{\"pubkey_hex\":\"\xff\"}]}",
  };
  // Each new content gets a copy of its own: "roster.json.corrupt", then ".corrupt.1", ...
  auto kept = [&](size_t i) { return path.string() + (i == 0 ? ".corrupt" : fmt::format(".corrupt.{}", i)); };
  // The rounds depend on each other: the copies kept earlier are what push the next one to a new
  // number, so the third text (i = 2) is expected in ".corrupt.2".
  for (size_t i = 0; i < std::size(bad); ++i) {
    std::string_view text = bad[i];
    lines.clear();
    put(text);
    // An empty load_error is part of this equality: since a copy could be kept, the loaded roster
    // may be saved again.
    EXPECT_EQ(RosterStore::load(), RosterStore()) << text;
    EXPECT_EQ(fdio::read_file(kept(i)).value(), text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0].starts_with("STORE_UNREADABLE: ")) << lines[0];
  }
  diag::clear_capture();
  // A save to the same path must leave all the copies as they were, so they are read again after
  // it.
  RosterStore r;
  r.put_member("s", "k", "", "", std::nullopt, "1", 1);
  ASSERT_TRUE(r.save().has_value());
  for (size_t i = 0; i < std::size(bad); ++i) EXPECT_EQ(fdio::read_file(kept(i)).value(), bad[i]);
}

// Two failures at different steps: the first when the target's parent turns out to be a regular
// file, the second when the value itself cannot be encoded. In the second the directory is usable,
// so the missing file shows that nothing was put in place.
TEST(RosterSave, FailureKeepsTheText) {
  TempDir dir("roster");
  testing::put_file(dir.path() / "file", "");
  auto r = RosterStore().save_to(dir.path() / "file" / "roster.json");  // parent is a file
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("roster store io: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("Not a directory"), std::string::npos) << r.error().message();

  RosterStore bad;
  bad.put_member("s", "k", "\xff", "", std::nullopt, "1", 1);  // not UTF-8: cannot be written
  auto w = bad.save_to(dir.path() / "roster.json");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().message().starts_with("roster store io: "));
  EXPECT_FALSE(fs::exists(dir.path() / "roster.json"));
}

// A save whose temporary file another process holds locked (one stopped in the middle
// of its own save) fails through the save's own error once the bound has passed, and
// leaves the roster as it was.
TEST_F(RosterFile, ASaveGivesUpOnATemporaryFileHeldElsewhere) {
  RosterStore r;
  r.put_member("home", "aa", "box", "m1", std::nullopt, "100", 3);
  ASSERT_TRUE(r.save().has_value());
  const std::string before = got();
  const std::string temp = path.string() + ".tmp";
  auto holder = fdio::open_regular(temp, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(holder.has_value()) << holder.error().text;
  // An flock belongs to the open file description, so this one conflicts with the save's own open
  // of the file even within one process. LOCK_NB makes the test fail at once if the lock cannot be
  // had.
  ASSERT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0);
  // Changes the value first, so that a save that wrongly got through would make the file differ
  // from before.
  r.put_member("home", "bb", "box", "m2", std::nullopt, "100", 3);
  // Runs on its own thread so that the wait can be bounded here. The lambda refers to r, which
  // must not be touched until the save has ended.
  auto save = std::async(std::launch::async, [&] { return r.save(); });
  // The 30 seconds on top of the lock bound leave room for a slow machine. Releasing the holder
  // has to come before leaving the block, because the destructor of a future from std::async waits
  // for its task.
  if (save.wait_for(atomic::kLockWait + 30s) != std::future_status::ready) {
    holder->reset();  // lets the stuck save end, so that the test fails instead of hanging
    save.wait();
    FAIL() << "the save waited for the holder far past the bound";
  }
  auto saved = save.get();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().cause.kind, IoKind::TimedOut);
  EXPECT_EQ(saved.error().message(), "roster store io: lock " + temp + ": another process holds it; gave up waiting");
  EXPECT_EQ(got(), before);
  // Closing the descriptor drops the lock. The same value then saves, temporary file left in
  // place, because a failed save changes nothing in the roster.
  holder->reset();
  ASSERT_TRUE(r.save().has_value());
  EXPECT_EQ(RosterStore::load(), r);
}

// Follows one key through the version rule: stored at epoch 5, it refuses 5 and 4 and takes 6. The
// label passed with each attempt shows whether any field of a refused entry leaked into the stored
// one.
TEST(Roster, UpsertByLeaseEpoch) {
  RosterStore r;
  EXPECT_EQ(r.upsert(entry("a", "s1", 5)), RosterUpsert::Inserted);
  EXPECT_EQ(r.upsert(entry("z", "s1", 0)), RosterUpsert::Inserted);
  EXPECT_EQ(r.upsert(entry("a", "s2", 1)), RosterUpsert::Inserted);  // same key, other subnet
  EXPECT_EQ(r.upsert(entry("a", "s1", 5, "new")), RosterUpsert::Unchanged);
  EXPECT_EQ(r.upsert(entry("a", "s1", 4, "new")), RosterUpsert::Unchanged);
  EXPECT_EQ(r.members[0].label, "box");
  EXPECT_EQ(r.upsert(entry("a", "s1", 6, "newer")), RosterUpsert::Updated);
  ASSERT_EQ(r.members.size(), 3u);
  EXPECT_EQ(r.members[0], entry("a", "s1", 6, "newer"));  // replaced at its position
  EXPECT_EQ(r.members[2], entry("a", "s2", 1));           // other subnet untouched
  EXPECT_EQ(r.upsert(entry("A", "s1", 9)), RosterUpsert::Inserted);  // keys are exact

  // The epoch drops from 6 to 0, which upsert would have refused. The count stays at 4: a, z, a in
  // s2, and A.
  r.put_member("s1", "a", "own", "m", std::nullopt, "2", 0);  // lower epoch still replaces
  EXPECT_EQ(r.members[0].label, "own");
  EXPECT_EQ(r.members[0].lease_epoch, 0u);
  EXPECT_EQ(r.members.size(), 4u);
}

// Node "a" is in two subnets, so a tombstone in s1 alone does not end its membership; only the
// second one, in s2, does.
TEST(Roster, MembershipAndTombstones) {
  RosterStore r;
  r.upsert(entry("a", "s1", 0));
  r.upsert(entry("a", "s2", 0));
  r.upsert(entry("b", "s1", 0));
  r.tombstone("s1", "a", "10");
  r.tombstone("s1", "a", "20");  // the first stamp stays
  r.tombstone("s1", "c", "30");
  ASSERT_EQ(r.tombstones.size(), 2u);
  EXPECT_EQ(r.tombstones[0].stamp, "10");
  EXPECT_TRUE(r.is_member("a"));  // still a member in s2
  EXPECT_TRUE(r.is_member("b"));
  EXPECT_FALSE(r.is_member("c"));  // only a tombstone
  EXPECT_FALSE(r.is_member("A"));
  r.tombstone("s2", "a", "40");
  EXPECT_FALSE(r.is_member("a"));
  EXPECT_EQ(r.members.size(), 3u);  // tombstones never remove entries

  // The lists are filtered independently: members gives a and b, tombstones gives a and c,
  // although c never had an entry.
  auto v = r.subnet_view("s1");
  EXPECT_EQ(v.members.size(), 2u);  // tombstoned "a" included
  EXPECT_EQ(v.tombstones.size(), 2u);
  auto none = r.subnet_view("nope");
  EXPECT_TRUE(none.members.empty() && none.tombstones.empty());

  // The list is now s1/a, s1/c, s2/a, s1/a. One clear must drop both copies of s1/a, or the
  // membership would stay removed; the second clear finds none and returns false.
  r.tombstones.push_back(r.tombstones[0]);  // a loaded file may hold one twice
  EXPECT_TRUE(r.clear_tombstone("s1", "a"));
  EXPECT_FALSE(r.is_tombstoned("s1", "a"));
  EXPECT_FALSE(r.clear_tombstone("s1", "a"));
  EXPECT_TRUE(r.is_member("a"));
  EXPECT_EQ(r.tombstones.size(), 2u);  // s1/c and s2/a, in order
  EXPECT_EQ(r.tombstones[0].pubkey_hex, "c");
}

}  // namespace
}  // namespace kov
