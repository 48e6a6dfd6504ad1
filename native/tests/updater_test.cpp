#include "velmora/core/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "commands/update_facility.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"
#include "velmora/core/base64.hpp"
#include "velmora/core/minisign.hpp"
#include "velmora/core/update_manifest.hpp"

namespace velmora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs the command through the shell with its output discarded and returns the raw std::system
// status, so only 0 counts as success.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A throwaway key pair made by the real minisign tool, so the checks are measured against
// what the release process produces, not against our own idea of the format.
struct Signer {
  // dir is declared first, so pub and sec are built from a folder that already exists; both key
  // files are deleted with it.
  TempDir dir;
  fs::path pub = dir / "key.pub";
  fs::path sec = dir / "key.sec";
  Signer() {
    // -G makes a key pair, -W stores the secret key without a password so signing needs no input,
    // and -f overwrites existing files.
    if (run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "'") != 0)
      throw std::runtime_error("minisign is needed for these tests");
  }
  // The entire public key file, base64-encoded, which is the form parse_public_key and
  // UpdaterConfig take here.
  std::string public_key() const { return base64::encode(slurp(pub)); }
  // Signature file text of `data`; legacy signs the whole file instead of its hash.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& comment = "velmora 2.0.0 linux-x86_64") const {
    const fs::path file = dir / "artifact";
    spit(file, data);
    const std::string flags = legacy ? " -l" : "";
    // -t sets the trusted comment that the signature covers, and minisign writes artifact.minisig
    // next to the input; every call reuses the same artifact file.
    if (run("minisign -S" + flags + " -s '" + sec.string() + "' -m '" + file.string() + "' -t '" +
            comment + "'") != 0)
      throw std::runtime_error("minisign could not sign");
    return slurp(dir / "artifact.minisig");
  }
};

// Sets the ELF magic, the 64-bit class and the little-endian byte order; offset 18, the low byte
// of the machine field, is chosen by the architecture macros and stays zero on other machines.
std::string fake_program(const std::string& tail = "new build") {
  // A minimal ELF header for this machine followed by a payload.
  std::string bytes(64, '\0');
  bytes[0] = 0x7f, bytes[1] = 'E', bytes[2] = 'L', bytes[3] = 'F', bytes[4] = 2, bytes[5] = 1;
#if defined(__x86_64__)
  bytes[18] = 62;
#elif defined(__aarch64__)
  bytes[18] = static_cast<char>(183);
#endif
  return bytes + tail;
}

TEST(MinisignVerify, AcceptsGoodSignaturesAndRefusesEveryTampering) {
  Signer signer;
  Signer other;
  const auto key = minisign::parse_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error().message;
  const std::string data = fake_program();
  const std::string prehashed = signer.sign(data);
  const std::string legacy = signer.sign(data, true);

  // Both the legacy (-l) signature and the default prehashed one must verify; the prehashed one is
  // checked below together with its comment.
  EXPECT_TRUE(minisign::verify(data, legacy, *key));

  std::string tampered_comment = prehashed;
  // Replaces the 13 characters "velmora 2.0.0" in the trusted comment and leaves the signature
  // lines untouched, so only the signature covering the comment can catch the change.
  tampered_comment.replace(tampered_comment.find("velmora 2.0.0"), 13, "velmora 9.0.0");
  auto comment = minisign::verify(data, prehashed, *key);
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, "velmora 2.0.0 linux-x86_64");
  const struct {
    const char* name;
    std::string data;
    std::string signature;
  } refused[] = {
      {"tampered file", data + "x", prehashed},
      {"tampered file, legacy", data + "x", legacy},
      {"tampered trusted comment", data, tampered_comment},
      {"other key", data, other.sign(data)},
      {"missing signature", data, ""},
      {"garbage", data, "untrusted comment: x\nnot base64\ntrusted comment: y\nzz\n"},
  };
  for (const auto& c : refused) EXPECT_FALSE(minisign::verify(c.data, c.signature, *key)) << c.name;

  EXPECT_FALSE(minisign::parse_public_key("not a key"));
}

TEST(UpdateVersions, ComparesNumericallyWithPreReleasesFirst) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.0.10", "1.0.9", 1},      {"1.0.5", "1.0.5", 0},  {"v1.1", "1.0.5", 1},
               {"2.0.0-beta", "2.0.0", -1}, {"1.0.5", "1.0.6", -1}, {"1.0", "1.0.0", 0}};
  // The result is 1, 0 or -1: a leading v is ignored, missing parts count as zero so 1.0 equals
  // 1.0.0, parts compare as numbers so 10 beats 9, and a pre-release sorts before its release.
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // A version that is not numeric gives no result at all rather than an order.
  EXPECT_FALSE(compare_versions("one", "1.0"));
}

UpdateTarget linux_target() {
  // Running version 1.0.5 on linux x86_64, so the manifest key looked up is linux-x86_64.
  return {"1.0.5", "linux", "x86_64"};
}

TEST(UpdateManifest, ReadsThePlatformEntryAndRefusesIncompleteOnes) {
  const auto t = linux_target();
  EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}", t),
            "https://h/linux/x86_64/1.0.5");

  auto offered = read_manifest(
      R"({"version":"1.1.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
          "platforms":{"windows-x86_64":{"url":"https://w","signature":"s"},
                       "linux-x86_64":{"url":"https://l","signature":"c2ln"}}})",
      t);
  // The outer result fails on a bad manifest; the inner optional is empty when nothing newer is
  // offered.
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->url, "https://l");
  EXPECT_EQ((*offered)->body, "Fixes");
  EXPECT_EQ((*offered)->current_version, "1.0.5");

  // A flat manifest with url and signature at the top level is accepted, but 1.0.5 is not newer
  // than the running 1.0.5, so nothing is offered.
  auto same = read_manifest(R"({"version":"1.0.5","url":"u","signature":"s"})", t);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Refused: no entry for this platform, an entry without a url, a flat form without a signature,
  // and text that is not JSON.
  for (const char* bad :
       {R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
        R"({"version":"1.1.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
        R"({"version":"1.1.0","url":"u"})", "not json"})
    EXPECT_FALSE(read_manifest(bad, t)) << bad;
}

std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

Fetcher real_fetch() {
  return [](const std::string& url, const FetchLimits& limits, const LengthSink& l,
            const ChunkSink& c) {
    // Passes the caller's byte cap through but caps the timeout at 10 s, so a stuck loopback test
    // fails within that time.
    return blocking_get(url,
                        {limits.max_bytes, std::min<std::chrono::milliseconds>(
                                               limits.timeout, std::chrono::seconds(10))},
                        l, c);
  };
}

TEST(Updater, FallsBackToTheNextEndpointAndNamesEachFailure) {
  testing::LoopbackServer server([](const testing::ReceivedRequest& r, const std::atomic<bool>&,
                                    int) {
    const auto line = r.request_line();
    // Routes on the request line: /first/ answers a manifest with no linux entry, /down/ answers
    // 503, and any other path answers a valid linux offer.
    if (line.find("/first/") != std::string::npos)
      return http_answer(
          200, R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
    if (line.find("/down/") != std::string::npos) return http_answer(503, "{}");
    return http_answer(
        200,
        R"({"version":"2.0.0","notes":"n","platforms":{"linux-x86_64":{"url":"https://x/v","signature":"c2ln"}}})");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto allow_all = [](const std::string&) { return true; };

  // Endpoints are tried in order; the first one lacks this platform, so the offer comes from
  // /latest.json.
  Updater fallback({{base + "/first/{{target}}", base + "/latest.json"}, "", linux_target()},
                   real_fetch(), allow_all);
  auto found = fallback.check();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "2.0.0");

  Updater failing({{base + "/first/{{target}}", base + "/down/"}, "", linux_target()}, real_fetch(),
                  allow_all);
  auto failed = failing.check();
  ASSERT_FALSE(failed);
  // When every endpoint fails, the error names each filled-in URL with its own reason, for example
  // /first/linux with the missing platform and /down/ with status 503.
  EXPECT_NE(failed.error().message.find(
                "/first/linux: the update manifest has no entry for platform linux-x86_64"),
            std::string::npos)
      << failed.error().message;
  EXPECT_NE(failed.error().message.find("/down/: status 503"), std::string::npos);
}

// Checks asked for while one runs share its answer: one request goes out, not a thread and
// a request per call.
TEST(UpdateFacility, OneCheckAtATime) {
  testing::TestLoop loop;
  std::atomic<int> fetched{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  Signer signer;  // a copy that may update itself: keyed, in a folder of the user's own
  TempDir install;
  CommandRegistry registry;
  register_update_facility(
      registry, loop.main(), [](const std::string&, const Json&) {},
      [&](const std::string&, const FetchLimits&, const LengthSink&,
          const ChunkSink&) -> Result<BlockingGet> {
        ++fetched;
        released.wait();
        return make_error("offline");
      },
      [](const std::string&) { return true; },
      {{"https://updates.invalid/latest.json"}, signer.public_key(), linux_target()},
      install / "velmora");
  WorkerPool pool(1);
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i)
    registry.dispatch("update:check", Json::object(), pool, loop.main(),
                      [&](SerializedResult r) { answers.push_back(r.error().message); });
  // Released only after all three dispatches, so each of them can join the pending check.
  release.set_value();
  EXPECT_TRUE(loop.run_until([&] { return answers.size() == 3; }));
  close_update_facility();
  EXPECT_EQ(fetched.load(), 1);
  for (const auto& a : answers) {
    EXPECT_NE(a.find("https://updates.invalid/latest.json: offline"), std::string::npos) << a;
    // All three answers must be the same text, the shared failure of the single fetch.
    EXPECT_EQ(a, answers.front());
  }
}

TEST(Updater, InstallsOnlyAVerifiedProgramAndReportsProgress) {
  Signer signer;
  Signer other;
  TempDir install;
  const fs::path program = install / "velmora-desktop";
  // The running program is an older valid build, so every refused install must leave it exactly as
  // it was.
  spit(program, fake_program("old build"));

  const std::string good = fake_program("new build");
  // `served` is captured by reference, so each step below changes what the server returns next.
  std::string served = good;
  testing::LoopbackServer server([&](const testing::ReceivedRequest&, const std::atomic<bool>&,
                                     int) { return http_answer(200, served); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/velmora";
  Updater updater({{}, signer.public_key(), linux_target()}, real_fetch(),
                  [](const std::string&) { return true; });

  auto offer = [&](const std::string& signature) {
    return OfferedUpdate{"2.0.0", "1.0.5", "", "", url, base64::encode(signature), nullptr};
  };

  // Refused: another key's signature, a tampered download, and a signed non-program.
  EXPECT_FALSE(
      updater.download_and_install(offer(other.sign(good)), program, [](DownloadEvent) {}));
  // The good build is signed but served with extra bytes, so the signed content no longer matches.
  served = good + "tampered";
  EXPECT_FALSE(
      updater.download_and_install(offer(signer.sign(good)), program, [](DownloadEvent) {}));
  // A correctly signed shell script is refused because it lacks the ELF header that fake_program
  // writes.
  served = "#!/bin/sh\necho hi\n";
  EXPECT_FALSE(
      updater.download_and_install(offer(signer.sign(served)), program, [](DownloadEvent) {}));
  EXPECT_EQ(slurp(program), fake_program("old build"));

  served = good;
  std::uint64_t announced = 0, received = 0;
  bool finished = false;
  // Started reports the total length and Progress the size of each chunk, so both the announced
  // length and the sum of the chunks must equal the body size.
  auto done = updater.download_and_install(offer(signer.sign(good)), program, [&](DownloadEvent e) {
    if (e.kind == DownloadEvent::Kind::Started) announced = e.length;
    if (e.kind == DownloadEvent::Kind::Progress) received += e.length;
    if (e.kind == DownloadEvent::Kind::Finished) finished = true;
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(slurp(program), good);
  EXPECT_EQ(announced, good.size());
  EXPECT_EQ(received, good.size());
  EXPECT_TRUE(finished);
  EXPECT_TRUE((fs::status(program).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // No temporary file is left beside the program.
  EXPECT_EQ(std::distance(fs::directory_iterator(install.path()), fs::directory_iterator()), 1);
}

// Update downloads have their own caps: an endless manifest or program, or a stalled server,
// ends in an error instead of filling the memory or holding the check forever.
TEST(UpdaterDownloads, EndlessAndStalledAnswersEndAtTheirLimits) {
  testing::LoopbackServer endless(testing::endless);
  // A 100000-byte cap against a server that never stops sending: the read ends with a size error
  // instead of growing without end.
  auto big = blocking_get(endless.url("/latest.json"), {100'000, std::chrono::seconds(20)}, {}, {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "error sending request: the answer is larger than 100000 bytes");

  testing::LoopbackServer stalled(testing::stall);
  // A server that sends nothing; the 300 ms timeout ends the request with a timed-out error.
  auto slow =
      blocking_get(stalled.url("/latest.json"), {100'000, std::chrono::milliseconds(300)}, {}, {});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message.starts_with("error sending request: ") &&
              slow.error().message.find("timed out") != std::string::npos)
      << slow.error().message;

  // The updater asks for the manifest and the program with their own limits.
  std::vector<std::uint64_t> asked;
  Updater updater(
      {{"http://127.0.0.1:1/latest.json"}, "", linux_target()},
      [&](const std::string&, const FetchLimits& limits, const LengthSink&,
          const ChunkSink&) -> Result<BlockingGet> {
        // Records the byte cap of each fetch; the manifest fetch fails, so no program fetch
        // follows and only kManifestLimits is seen.
        asked.push_back(limits.max_bytes);
        return make_error("offline");
      },
      [](const std::string&) { return true; });
  EXPECT_FALSE(updater.check());
  EXPECT_EQ(asked, std::vector<std::uint64_t>{kManifestLimits.max_bytes});
}

// An installation that cannot replace its own program never offers an update it would only
// fail to install; it says how it is updated instead.
TEST(Updater, SelfUpdateOnlyWhereTheProgramCanBeReplaced) {
  Signer signer;
  TempDir install;
  TempDir dpkg;
  const fs::path mine = install / "velmora-desktop";
  // keyed carries a public key and keyless an empty one; neither lists endpoints, because only the
  // blocker is checked.
  const UpdaterConfig keyed{{}, signer.public_key(), linux_target()};
  const UpdaterConfig keyless{{}, "", linux_target()};

  EXPECT_EQ(self_update_blocker(keyed, mine, dpkg.path()), std::nullopt);
  EXPECT_EQ(self_update_blocker(keyless, mine, dpkg.path()),
            "This build of Velmora does not update itself: install newer versions the way this "
            "one was installed.");
  const std::string apt = "Velmora is updated by your package manager (apt).";
  // A program under /usr/bin is treated as a package install even without any dpkg list entry.
  EXPECT_EQ(self_update_blocker(keyed, "/usr/bin/velmora-desktop", dpkg.path()), apt);
  // A dpkg .list file that names the program's path marks it as package-owned, even inside the
  // writable folder.
  spit(dpkg / "velmora.list", "/.\n/usr\n" + mine.string() + "\n");
  EXPECT_EQ(self_update_blocker(keyed, mine, dpkg.path()), apt);
  // A folder nobody may create files in, root included.
  EXPECT_EQ(self_update_blocker(keyed, "/proc/self/velmora-desktop", dpkg.path()),
            "Velmora cannot replace its own program in /proc/self: it is updated by whoever "
            "installed it there.");
  // Checking whether `mine` can be replaced must not leave a probe file in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(install.path()), fs::directory_iterator()), 0)
      << "the probe leaves nothing behind";
}

// The manifest is unsigned: whoever answers for the endpoint may name any version and point
// at any signed file. Only the signed comment says what the file is.
TEST(Updater, AnOldSignedBuildOfferedUnderAHigherVersionIsRefused) {
  Signer signer;
  TempDir install;
  const fs::path program = install / "velmora-desktop";
  spit(program, fake_program("running build"));
  const std::string old_build = fake_program("old build with a known hole");
  testing::LoopbackServer server([&](const testing::ReceivedRequest&, const std::atomic<bool>&,
                                     int) { return http_answer(200, old_build); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/velmora";
  Updater updater({{}, signer.public_key(), linux_target()}, real_fetch(),
                  [](const std::string&) { return true; });

  // Each signed comment disagrees with the offer in one way: a different version than offered, a
  // version not newer than 1.0.5 (equal included), another architecture, no platform at all, or
  // text that names no release.
  const struct {
    const char* offered;
    const char* signed_comment;
    const char* error;
  } cases[] = {
      {"99.0.0", "velmora 1.0.0 linux-x86_64",
       "The update is signed as version 1.0.0 but offered as 99.0.0"},
      {"1.0.4", "velmora 1.0.4 linux-x86_64",
       "The update's signed version 1.0.4 is not newer than 1.0.5"},
      {"1.0.5", "velmora 1.0.5 linux-x86_64",
       "The update's signed version 1.0.5 is not newer than 1.0.5"},
      {"2.0.0", "velmora 2.0.0 linux-aarch64",
       "The update is signed for platform \"linux-aarch64\", not linux-x86_64"},
      {"2.0.0", "velmora 2.0.0", "The update is signed for platform \"\", not linux-x86_64"},
      {"2.0.0", "timestamp:1700000000\tfile:velmora",
       "The update's signed comment does not name a release: "
       "\"timestamp:1700000000\tfile:velmora\""},
  };
  for (const auto& c : cases) {
    // The same old build is signed each time; only the trusted comment changes, and the offered
    // version comes from the case.
    const OfferedUpdate offer{
        c.offered, "1.0.5", "",
        "",        url,     base64::encode(signer.sign(old_build, false, c.signed_comment)),
        nullptr};
    auto done = updater.download_and_install(offer, program, [](DownloadEvent) {});
    ASSERT_FALSE(done) << c.signed_comment;
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_EQ(slurp(program), fake_program("running build")) << "nothing written";
    // Only the running program remains, so no partial download is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(install.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace velmora
