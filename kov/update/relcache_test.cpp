/*
 * Exercises the cache on a real temporary directory and checks both what its methods return and
 * which files, bytes and modes they leave. The fixture gives each test a cache path that does not
 * exist yet. Several tests also write or delete cache files directly, to reach states that a
 * successful staging would not leave, such as a record without its artifact. The helpers build
 * metadata that reads as a single release or as a set, since that is what decides the kind on the
 * way back.
 */
#include "kov/update/relcache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fstream>
#include <string>
#include <vector>

#include "kov/base/fd.hpp"
#include "kov/base/tempdir.hpp"

namespace kov {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A read error becomes "<...>" text, so a comparison fails and shows the reason instead of
// dereferencing an empty result.
std::string read_text(const fs::path& p) {
  auto r = fdio::read_file(p.string());
  return r ? *r : "<" + r.error().text + ">";
}

// The temporary stream closes at the end of the statement, so the content can be read on the next
// line. The parent directory must exist, because a failed open is not reported.
void write_text(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

constexpr std::string_view kWin = "x86_64-pc-windows-msvc";
constexpr std::string_view kLinux = "x86_64-unknown-linux-gnu";

// The metadata has no "artifacts" member, so it does not read as a set. Doubled braces are format
// escapes for single ones.
SignedRelease release_v(uint64_t v) {
  return {fmt::format(R"({{"version":{},"channel":"stable","expires_at_ms":1,"key_id":"k","artifact_sha256":"ab",)"
                      R"("brain_ipc_version":1,"broker_resource_abi":1,"product_version":""}})",
                      v),
          std::string(128, 'a')};
}

// Each platform adds one member to the "artifacts" object, which makes this metadata read as a
// set.
SignedUpdateSet set_v(uint64_t v, std::vector<std::string_view> platforms) {
  std::string arts;
  for (auto p : platforms) {
    if (!arts.empty()) arts += ",";
    arts += fmt::format(R"("{}":{{"artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":1}})", p);
  }
  // The run of braces at the end gives one opening brace, the platform members and two closing
  // braces: one for "artifacts", one for the whole object.
  return {fmt::format(R"({{"version":{},"channel":"stable","expires_at_ms":1,"key_id":"k","artifacts":{{{}}}}})", v, arts),
          std::string(128, 'b')};
}

class RelCacheTest : public ::testing::Test {
 protected:
  // Members are initialised in this order, and each of the next two uses the one before. The two
  // levels below the temporary directory are left uncreated, so tests can see when the cache makes
  // them.
  TempDir tmp{"kov-relcache"};
  fs::path dir = tmp.path() / "home" / "releases";
  ReleaseCache cache = ReleaseCache::open(dir);
};

TEST_F(RelCacheTest, MissingDirectoryReadsAsNothingAndCreatesNothing) {
  EXPECT_FALSE(cache.staged());
  EXPECT_FALSE(cache.staged_release());
  EXPECT_FALSE(cache.staged_version());
  EXPECT_FALSE(cache.applied_version());
  EXPECT_FALSE(cache.last_outcome());
  auto any = cache.staged_artifact_for(kLinux);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error(), (IoError{IoKind::NotFound, "no complete staged update"}));
  auto single = cache.staged_artifact();
  ASSERT_FALSE(single);
  // This reader goes straight to "artifact.bin", so the error is the system's and not the "no
  // complete staged update" of the platform reader above.
  EXPECT_EQ(single.error().kind, IoKind::NotFound);
  EXPECT_EQ(single.error().text, "No such file or directory");  // no local path in it
  EXPECT_EQ(cache.map_staged_artifact_for(kLinux).error(), any.error());
  EXPECT_EQ(cache.map_staged_artifact().error(), single.error());
  // Checked after all the reads, and on the parent, so a reader that created any part of the path
  // would be caught.
  EXPECT_FALSE(fs::exists(tmp.path() / "home"));
}

TEST_F(RelCacheTest, FilesAreWrittenInTheirForms) {
  // Quotes and a backslash in both fields show that they are escaped in the written record.
  const SignedRelease r{"{\"version\":3}", "AB\"\\"};
  // The explicit length of 5 is needed because the content starts with a zero byte, where a plain
  // literal would end.
  ASSERT_TRUE(cache.stage_release(r, bytes(std::string("\0\x01raw", 5))));
  EXPECT_EQ(read_text(cache.release_path()),
            "{\n  \"metadata_json\": \"{\\\"version\\\":3}\",\n  \"signature_hex\": \"AB\\\"\\\\\"\n}");
  EXPECT_EQ(read_text(cache.artifact_path()), std::string("\0\x01raw", 5));
  EXPECT_EQ(fs::status(cache.release_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The largest 64-bit value does not fit a signed integer, so it survives only if the number is
  // written and read as unsigned.
  ASSERT_TRUE(cache.mark_applied(18446744073709551615u));
  EXPECT_EQ(read_text(cache.applied_path()), R"({"version":18446744073709551615})");
  EXPECT_EQ(cache.applied_version(), 18446744073709551615u);
  const std::string outcome = "rejected: Malformed(\"a\")\nsecond line \xc3\xa9";
  ASSERT_TRUE(cache.record_outcome(outcome));
  // In the raw literal \n is the two characters that JSON writes for a line break. The accented
  // letter is expected as its two UTF-8 bytes, unescaped, which needs an ordinary literal.
  EXPECT_EQ(read_text(cache.last_outcome_path()), R"({"outcome":"rejected: Malformed(\"a\")\nsecond line )"
                                                  "\xc3\xa9\"}");
  EXPECT_EQ(cache.last_outcome(), outcome);
  // Staging leaves the applied version and the outcome alone.
  ASSERT_TRUE(cache.stage_update_set(set_v(4, {kLinux}), {{std::string(kLinux), bytes("l")}}));
  EXPECT_EQ(cache.applied_version(), 18446744073709551615u);
  EXPECT_EQ(cache.last_outcome(), outcome);
  // An outcome that is not text cannot be written as JSON.
  auto bad = cache.record_outcome("\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
  // The failed call did not replace the file, so the earlier outcome is still read.
  EXPECT_EQ(cache.last_outcome(), outcome);
}

TEST_F(RelCacheTest, StagingSwitchesKind) {
  ASSERT_TRUE(cache.stage_update_set(set_v(2, {kWin, kLinux}),
                                     {{std::string(kWin), bytes("win")}, {std::string(kLinux), bytes("lin")}}));
  auto s = cache.staged();
  ASSERT_TRUE(s && s->update_set());
  EXPECT_EQ(*s->update_set(), set_v(2, {kWin, kLinux}));
  EXPECT_EQ(cache.staged_version(), 2u);
  EXPECT_FALSE(cache.staged_release());
  // Compares the whole result with the bytes, so an error shows up as a failed expectation.
  EXPECT_EQ(cache.staged_artifact_for(kWin), bytes("win"));
  EXPECT_EQ(cache.staged_artifact_for(kLinux), bytes("lin"));
  // No single release has been staged so far, so "artifact.bin" does not exist.
  EXPECT_EQ(cache.staged_artifact().error().kind, IoKind::NotFound);

  // The cache itself never writes this file, so the test plants one to see it removed.
  write_text(cache.platform_path(), "{}");
  ASSERT_TRUE(cache.stage_release(release_v(3), bytes("single")));
  EXPECT_FALSE(fs::exists(dir / "artifacts"));
  EXPECT_FALSE(fs::exists(cache.platform_path()));
  s = cache.staged();
  ASSERT_TRUE(s && s->release());
  EXPECT_EQ(cache.staged_release(), release_v(3));
  EXPECT_EQ(cache.staged_version(), 3u);
  // A single release serves its one artifact for any platform text.
  EXPECT_EQ(cache.staged_artifact_for(kWin), bytes("single"));
  EXPECT_EQ(cache.staged_artifact_for("no-such-os"), bytes("single"));

  write_text(cache.platform_path(), "{}");
  ASSERT_TRUE(cache.stage_update_set(set_v(4, {kLinux}), {{std::string(kLinux), bytes("lin4")}}));
  // "artifact.bin" held the bytes of version 3 until this staging.
  EXPECT_FALSE(fs::exists(cache.artifact_path()));
  EXPECT_FALSE(fs::exists(cache.platform_path()));
  s = cache.staged();
  ASSERT_TRUE(s && s->update_set());
  EXPECT_EQ(cache.staged_version(), 4u);
}

TEST_F(RelCacheTest, StagedRule) {
  // A set staged for one platform of two.
  ASSERT_TRUE(cache.stage_update_set(set_v(2, {kWin, kLinux}), {{std::string(kLinux), bytes("lin")}}));
  // One artifact file out of the two platforms is enough for the set to count.
  ASSERT_TRUE(cache.staged() && cache.staged()->update_set());
  auto other = cache.staged_artifact_for(kWin);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, IoKind::NotFound);
  // npos means the temporary directory's path does not occur in the error text.
  EXPECT_EQ(other.error().text.find(tmp.str()), std::string::npos) << other.error().text;

  // A set for Windows over the earlier one keeps the Linux file, which is then served.
  ASSERT_TRUE(cache.stage_update_set(set_v(3, {kWin, kLinux}), {{std::string(kWin), bytes("win3")}}));
  EXPECT_EQ(cache.staged_artifact_for(kLinux), bytes("lin"));
  EXPECT_EQ(cache.staged_artifact_for(kWin), bytes("win3"));

  // With all its artifact files gone the set is no longer staged.
  fs::remove(cache.platform_artifact_path(kWin));
  fs::remove(cache.platform_artifact_path(kLinux));
  // The record is still there, so the next line can only fail to find a staged set because of the
  // missing artifact files.
  EXPECT_TRUE(fs::exists(cache.release_path()));
  EXPECT_FALSE(cache.staged());
  EXPECT_EQ(cache.staged_artifact_for(kLinux).error(), (IoError{IoKind::NotFound, "no complete staged update"}));

  // A single release without its artifact is not staged; overwritten bytes are served
  // as they are.
  ASSERT_TRUE(cache.stage_release(release_v(5), bytes("five")));
  fs::remove(cache.artifact_path());
  EXPECT_FALSE(cache.staged());
  // Putting any file back under this name is enough for the untouched record to count as staged
  // again.
  write_text(cache.artifact_path(), "tampered");
  EXPECT_EQ(cache.staged_release(), release_v(5));
  EXPECT_EQ(cache.staged_artifact(), bytes("tampered"));

  struct Case {
    const char* name;
    std::string release_json;
    bool staged;
    std::optional<uint64_t> version;
  };
  // "artifact.bin" still exists from the step above, so in each case the record alone decides
  // whether something is staged. An empty version means that none can be read, which also happens
  // for records that are staged.
  const std::vector<Case> cases = {
      {"metadata not JSON: a single release", R"({"metadata_json":"not json","signature_hex":""})", true, {}},
      {"version as text", R"({"metadata_json":"{\"version\":\"5\"}","signature_hex":""})", true, {}},
      {"negative version", R"({"metadata_json":"{\"version\":-5}","signature_hex":""})", true, {}},
      {"fractional version", R"({"metadata_json":"{\"version\":5.0}","signature_hex":""})", true, {}},
      {"plain version, record not valid", R"({"metadata_json":"{\"version\":9}","signature_hex":""})", true, 9u},
      {"array form", R"(["{\"version\":8}",""])", true, 8u},
      {"not a signed record", R"({"metadata_json":"{}"})", false, {}},
      {"repeated member", R"({"metadata_json":"{}","metadata_json":"{}","signature_hex":""})", false, {}},
      {"not JSON", "release", false, {}},
      {"not UTF-8", "{\"metadata_json\":\"\xff\",\"signature_hex\":\"\"}", false, {}},
  };
  for (const auto& c : cases) {
    write_text(cache.release_path(), c.release_json);
    auto s = cache.staged();
    EXPECT_EQ(s.has_value(), c.staged) << c.name;
    if (s) {
      // None of the metadata texts in the table reads as a set, so whatever is staged must be a
      // single release.
      EXPECT_TRUE(s->release()) << c.name;
    }
    EXPECT_EQ(cache.staged_version(), c.version) << c.name;
  }
}

TEST_F(RelCacheTest, AppliedAndOutcomeFilesReadStrictly) {
  // The files are written directly below, without the cache creating the directory first.
  fs::create_directories(dir);
  struct Case {
    const char* text;
    std::optional<uint64_t> version;
  };
  // Only a non-negative integer member of a complete object counts. The last number is one above
  // the largest 64-bit value and must give nothing, not wrap to 0.
  const std::vector<Case> applied = {
      {R"({"version":7})", 7u},     {R"({"version":"7"})", {}},  {R"({"version":7.5})", {}},
      {R"({"version":-1})", {}},    {R"({"other":7})", {}},      {R"([7])", {}},
      {"7", {}},                    {R"({"version":7)", {}},     {R"({"version":18446744073709551616})", {}},
  };
  for (const auto& c : applied) {
    write_text(cache.applied_path(), c.text);
    EXPECT_EQ(cache.applied_version(), c.version) << c.text;
  }
  // A null or a number is not turned into text, and the bare word is not JSON.
  const std::vector<std::pair<const char*, std::optional<std::string>>> outcomes = {
      {R"({"outcome":"staged"})", "staged"}, {R"({"outcome":5})", {}}, {R"({"outcome":null})", {}},
      {R"({})", {}},                         {"staged", {}},
  };
  for (const auto& [text, want] : outcomes) {
    write_text(cache.last_outcome_path(), text);
    EXPECT_EQ(cache.last_outcome(), want) << text;
  }
}

TEST_F(RelCacheTest, PlatformTextsNeverLeaveArtifacts) {
  struct Case {
    std::string platform;
    std::string file;
  };
  // The expected names hold one '_' per replaced character, not per byte. The accented case has
  // sequences of 2, 3 and 4 bytes around a "t", so ten bytes become the four characters "_t__".
  // The case with a zero byte needs its explicit length to reach past it.
  const std::vector<Case> cases = {
      {"x86_64-pc-windows-msvc", "x86_64-pc-windows-msvc"},
      {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"},
      {"../release", ".._release"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"a b\\c", "a_b_c"},
      {"", ""},
      {"..", ".."},
      {"\xc3\xa9t\xe6\x97\xa5\xf0\x9f\x98\x80", "_t__"},
      {"\xff\xc3", "__"},
      {std::string("n\0ul", 4), "n_ul"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relcache::file_safe_platform(c.platform), c.file) << c.platform;
    fs::path p = cache.platform_artifact_path(c.platform);
    // The parent being exactly "artifacts" shows that the text added a single path component.
    EXPECT_EQ(p.parent_path(), dir / "artifacts") << c.platform;
    EXPECT_EQ(p.filename().string(), c.file + ".bin");
  }

  // Used unchanged, this platform would lead from "artifacts" up to "release.bin" in the cache
  // directory, which is the file checked for below.
  ASSERT_TRUE(cache.stage_update_set(set_v(1, {"../release"}), {{"../release", bytes("x")}}));
  EXPECT_TRUE(fs::exists(dir / "artifacts" / ".._release.bin"));
  EXPECT_FALSE(fs::exists(dir / "release.bin"));
  EXPECT_TRUE(cache.staged());
  EXPECT_EQ(cache.staged_artifact_for("../release"), bytes("x"));
  // Two texts differing only in unkept characters share one file.
  EXPECT_EQ(cache.staged_artifact_for("..:release"), bytes("x"));
}

// Copies the text out by explicit length, so zero bytes survive and the result does not depend on
// the mapping passed in.
std::string mapped_text(const Result<MappedFile>& m) {
  if (!m) return "<" + m.error().text + ">";
  return std::string(reinterpret_cast<const char*>(m->bytes().data()), m->size());
}

// A directory on another filesystem than the temporary directory's, when there is one.
struct OtherFsDir {
  // Stays empty when /dev/shm is missing, lies on the same device as `near`, or the directory
  // cannot be made. The user of this type must then skip its cases.
  fs::path path;
  OtherFsDir(const fs::path& near) {
    struct stat a{}, b{};
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/dev/shm/kov-relcache-XXXXXX";
    if (::stat(near.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return;
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~OtherFsDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST_F(RelCacheTest, StagingFromAFileMovesItIntoPlace) {
  OtherFsDir other(tmp.path());
  struct Case {
    const char* name;
    fs::path scratch;
    bool set;
  };
  // Singles and sets alternate on the same cache, so each staging also has to clear away what the
  // previous case left.
  const std::vector<Case> cases = {
      {"single release, same filesystem", tmp.path() / "scratch", false},
      {"update set, same filesystem", tmp.path() / "scratch", true},
      {"single release, another filesystem", other.path, false},
      {"update set, another filesystem", other.path, true},
  };
  for (const auto& c : cases) {
    if (c.scratch.empty()) continue;  // no second filesystem here
    SCOPED_TRACE(c.name);
    fs::create_directories(c.scratch);
    const fs::path file = c.scratch / "pull-1.artifact";
    // The length of 9 keeps the zero byte inside the literal. Adding the case name makes each
    // content different, so bytes left from an earlier case cannot pass.
    const std::string content = std::string("bytes\0of ", 9) + c.name;
    write_text(file, content);
    // Sets mode 0740, so the owner read and write mode expected further down must come from the
    // staging itself.
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read);
    ASSERT_TRUE(c.set ? cache.stage_update_set_file(set_v(7, {kLinux}), kLinux, file)
                      : cache.stage_release_file(release_v(7), file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(cache.staged_version(), 7u);
    // Holds for both kinds, since a single release is served for any platform.
    EXPECT_EQ(cache.staged_artifact_for(kLinux), bytes(content));
    EXPECT_EQ(mapped_text(cache.map_staged_artifact_for(kLinux)), content);
    const fs::path placed = c.set ? cache.platform_artifact_path(kLinux) : cache.artifact_path();
    EXPECT_EQ(fs::status(placed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::exists(cache.artifact_path()), !c.set);
    EXPECT_EQ(fs::exists(dir / "artifacts"), c.set);
  }
}

TEST_F(RelCacheTest, FailedStagingKeepsTheEarlierRecord) {
  ASSERT_TRUE(cache.stage_update_set(set_v(2, {kLinux}), {{std::string(kLinux), bytes("lin")}}));
  const std::string before = read_text(cache.release_path());
  // A directory where "artifact.bin" must go makes the artifact write fail.
  fs::create_directories(cache.artifact_path() / "x");
  EXPECT_FALSE(cache.stage_release(release_v(3), bytes("three")));
  // Compares the record's text and not staged(), because the failed staging had already removed
  // the set's artifacts.
  EXPECT_EQ(read_text(cache.release_path()), before);
  // The same from a file, which stays where it was; and from a file that is not there.
  const fs::path file = tmp.path() / "pull-1.artifact";
  write_text(file, "three");
  EXPECT_FALSE(cache.stage_release_file(release_v(3), file));
  EXPECT_EQ(read_text(file), "three");
  // Here the target could be written. The failure comes from opening the source, before anything
  // is renamed.
  EXPECT_FALSE(cache.stage_update_set_file(set_v(3, {kLinux}), kLinux, tmp.path() / "none"));
  EXPECT_EQ(read_text(cache.release_path()), before);
  fs::remove_all(cache.artifact_path());

  // The cache directory cannot be made when a file stands in its place.
  ReleaseCache blocked = ReleaseCache::open(tmp.path() / "file" / "releases");
  // An ordinary file stands where a parent directory is needed, so each call below fails at its
  // first step.
  write_text(tmp.path() / "file", "");
  EXPECT_FALSE(blocked.stage_release(release_v(1), bytes("a")));
  // With no artifacts to place, the failure can only come from creating the directory.
  EXPECT_FALSE(blocked.stage_update_set(set_v(1, {kLinux}), {}));
  EXPECT_FALSE(blocked.mark_applied(1));
  EXPECT_FALSE(blocked.record_outcome("x"));
}

// The directories the cache makes lie in the home: its owner's alone, whatever the umask.
TEST_F(RelCacheTest, CreatedDirectoriesAreOwnerOnlyUnderAnyUmask) {
  // With a umask of 0 nothing is masked out, so a directory made with wider permissions would show
  // them. The two results are asserted only after the old umask is back, because a failing ASSERT
  // returns at once and would leave the process with the changed umask.
  mode_t old = ::umask(0);
  Status single = cache.stage_release(release_v(1), bytes("single"));
  Status set = cache.stage_update_set(set_v(2, {kLinux}), {{std::string(kLinux), bytes("lin")}});
  ::umask(old);
  ASSERT_TRUE(single.has_value()) << single.error().text;
  ASSERT_TRUE(set.has_value()) << set.error().text;
  // The single release staging makes the first two directories and the set staging adds the third.
  for (const fs::path& made : {tmp.path() / "home", dir, dir / "artifacts"}) {
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    // The mask also covers the set-user-ID, set-group-ID and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
}

}  // namespace
}  // namespace kov
