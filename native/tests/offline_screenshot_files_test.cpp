/*
 * Exercises OfflineScreenshotFiles, which stores base64 text as decoded files in the
 * offline_screenshots folder under a data directory given by a callback. The Files fixture points
 * that callback at a temporary directory. The tests cover the save, read, exists and remove round
 * trip with its stdout lines, the file mode and whole replacement, the error texts, and the
 * refusal of names that would leave the folder.
 */
#include "offline_screenshot_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace velmora {
namespace {

using testing::TempDir;

struct Files {
  TempDir tmp;
  // The lambda captures this, so Files must not be copied or moved: a copy's callback would still
  // point at the original's tmp.
  OfflineScreenshotFiles files{
      [this]() -> Result<std::filesystem::path> { return tmp.path() / "data"; }};
  std::filesystem::path folder() const { return tmp.path() / "data" / "offline_screenshots"; }
};

TEST(OfflineScreenshotFiles, SaveReadDeleteRoundTripWithTheirLines) {
  Files f;
  const std::string text = "UklGRgAAAABXRUJQ";  // canonical base64
  ::testing::internal::CaptureStdout();
  auto saved = f.files.save("0f3c-uid", text);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // 16 base64 characters with no padding decode to 16 / 4 × 3 = 12 bytes, the file_size. The saved
  // name is the uid with .png appended.
  EXPECT_EQ(*saved, (Json{{"file_path", "0f3c-uid.png"}, {"file_size", 12}}));
  auto read = f.files.read("0f3c-uid.png");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, text);
  // exists returns a Result holding a bool, hence the dereference.
  EXPECT_EQ(*f.files.exists("0f3c-uid.png"), true);
  EXPECT_TRUE(f.files.remove("0f3c-uid.png").ok());
  EXPECT_EQ(*f.files.exists("0f3c-uid.png"), false);
  EXPECT_TRUE(f.files.remove("0f3c-uid.png").ok());  // gone: null, no line
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[Screenshot] Saved to disk: 0f3c-uid.png (12 bytes)\n"
            "[Screenshot] Read from disk: 0f3c-uid.png (12 bytes)\n"
            "[Screenshot] Deleted from disk: 0f3c-uid.png\n");
}

TEST(OfflineScreenshotFiles, FilesAreUserOnlyAndReplacedWhole) {
  Files f;
  ASSERT_TRUE(f.files.save("u", "AAAA").ok());
  // The second save overwrites the first. "AAAA" decodes to 3 bytes and "AAECAw==" to 4 (6 minus
  // two padding characters), so a size of 4 and a single directory entry show a whole replacement
  // with no leftover file.
  ASSERT_TRUE(f.files.save("u", "AAECAw==").ok());
  struct stat st {};
  ASSERT_EQ(::stat((f.folder() / "u.png").c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.folder()), {}), 1);
}

TEST(OfflineScreenshotFiles, FailuresAndTheirTexts) {
  Files f;
  // A read on a fresh installation creates the folder and then misses the file.
  auto missing = f.files.read("nope.png");
  EXPECT_TRUE(std::filesystem::is_directory(f.folder()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Screenshot file not found: nope.png");
  // "abc" is three characters, not a multiple of four, so decoding fails before any file is
  // written.
  auto bad = f.files.save("abc-uid", "abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("Failed to decode base64: ")) << bad.error().message;
  EXPECT_FALSE(std::filesystem::exists(f.folder() / "abc-uid.png"));
  EXPECT_EQ(*f.files.exists(""), true);  // the folder itself

  OfflineScreenshotFiles broken(
      []() -> Result<std::filesystem::path> { return make_error("no home"); });
  // Errors from the data-dir callback are passed on with a prefix, even from exists.
  EXPECT_EQ(broken.exists("x").error().message, "Failed to get app data dir: no home");
  TempDir tmp;
  testing::write_text(tmp / "file", "");  // a file where the data folder should be
  OfflineScreenshotFiles blocked([&]() -> Result<std::filesystem::path> { return tmp / "file"; });
  // Only the prefix is checked, because the rest of the message comes from the filesystem error.
  EXPECT_TRUE(blocked.read("x").error().message.starts_with("Failed to create screenshots dir: "));
}

TEST(OfflineScreenshotFiles, NamesThatWouldLeaveTheFolderAreRefused) {
  Files f;
  ASSERT_TRUE(f.files.save("inside", "AAAA").ok());
  testing::write_text(f.tmp / "secret.png", "top secret");
  for (const std::string& name : std::vector<std::string>{
           "../secret.png", "../../data/x.png", "a/b.png", "..",
           (f.tmp.path() / "secret.png").string(), (f.folder() / ".." / "x.png").string()}) {
    // Each name is refused with the name quoted back exactly as given, and remove and exists fail
    // for it too.
    EXPECT_EQ(f.files.read(name).error().message, "Invalid screenshot file name: " + name) << name;
    EXPECT_FALSE(f.files.remove(name).ok()) << name;
    EXPECT_FALSE(f.files.exists(name).ok()) << name;
  }
  // save appends .png before the check, so the refused name in the message carries the extension.
  EXPECT_EQ(f.files.save("../secret", "AAAA").error().message,
            "Invalid screenshot file name: ../secret.png");
  // The file outside the folder is untouched by every refused call.
  EXPECT_EQ(testing::read_text(f.tmp / "secret.png"), "top secret");
  // An absolute path into the folder itself still stands for the file.
  EXPECT_EQ(*f.files.read((f.folder() / "inside.png").string()), "AAAA");
}

}  // namespace
}  // namespace velmora
