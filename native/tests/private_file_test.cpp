#include "velmora/core/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(PrivateFile, WritesIntoAFolderOfItsOwnAndReplacesAPlantedLink) {
  TempDir tmp;
  const fs::path dir = tmp / "velmora-1000";
  const fs::path victim = tmp / "victim.txt";
  write_text(victim, "precious");

  auto first = write_private_file(dir, "velmora.png", "icon-1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(read_text(dir / "velmora.png"), "icon-1");
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "velmora.png").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // A link planted at the name is replaced, never written through.
  fs::remove(dir / "velmora.png");
  fs::create_symlink(victim, dir / "velmora.png");
  ASSERT_TRUE(write_private_file(dir, "velmora.png", "icon-2"));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "velmora.png"));
  EXPECT_EQ(read_text(dir / "velmora.png"), "icon-2");
  EXPECT_EQ(entries(dir), 1u) << "no temporary file is left";
}

TEST(PrivateFile, RefusesAFolderSomeoneElseCouldHaveMade) {
  TempDir tmp;
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);

  // The folder itself is a link (to a folder that would pass every other check).
  fs::create_directory_symlink(elsewhere, tmp / "link");
  auto linked = write_private_file(tmp / "link", "velmora.png", "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(entries(elsewhere), 0u);

  // Open to others.
  fs::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0777);
  auto open = write_private_file(tmp / "open", "velmora.png", "x");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, (tmp / "open").string() + " has mode 0777, not 0700");

  // Another user's (only root can hand a folder to someone else).
  if (::geteuid() == 0) {
    fs::create_directory(tmp / "theirs");
    ::chmod((tmp / "theirs").c_str(), 0700);
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 4242, 4242), 0);
    auto theirs = write_private_file(tmp / "theirs", "velmora.png", "x");
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().message, (tmp / "theirs").string() + " belongs to another user");
  }
  // A plain file where the folder should be.
  write_text(tmp / "file", "");
  EXPECT_FALSE(write_private_file(tmp / "file", "velmora.png", "x"));
}

}  // namespace
}  // namespace velmora
