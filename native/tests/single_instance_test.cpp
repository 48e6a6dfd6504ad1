#include "velmora/core/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora {
namespace {

std::filesystem::path fresh_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-si-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

TEST(SingleInstance, SecondCopyHandsOverArgumentsAndDirectory) {
  const auto dir = fresh_dir();
  auto first = SingleInstance::acquire(dir);
  ASSERT_FALSE(first.is_secondary);
  ASSERT_TRUE(first.primary.ok());
  ASSERT_TRUE(first.primary->listener.valid());

  // flock conflicts between open file descriptions, so a second acquire in-process
  // behaves like a second process.
  auto second = SingleInstance::acquire(dir);
  EXPECT_TRUE(second.is_secondary);

  std::thread sender([&] {
    auto sent = SingleInstance::hand_over(dir, {"--minimized", "x"}, "/home/user");
    EXPECT_TRUE(sent.ok());
  });
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = ::accept4(first.primary->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sender.join();
  ASSERT_GE(fd, 0);
  UniqueFd connection(fd);
  auto message = SingleInstance::read_hand_over(connection.get());
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->args, (std::vector<std::string>{"--minimized", "x"}));
  EXPECT_EQ(message->cwd, "/home/user");
  std::filesystem::remove_all(dir);
}

// A peer that connects and sends a byte now and then, never a whole line: the read ends at
// its deadline instead of waiting as long as the peer keeps trickling.
TEST(SingleInstance, TricklingHandOverEndsAtItsDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd reader(pair[0]), writer(pair[1]);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread trickle([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      if (::send(writer.get(), "{", 1, MSG_NOSIGNAL) == 1) ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto message = SingleInstance::read_hand_over(reader.get(), std::chrono::milliseconds(300));
  const int sent_by_then = sent;
  stop = true;
  trickle.join();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().message, "Failed to read hand-over: timed out");
  EXPECT_LT(sent_by_then, 100) << "the read waited for the peer to give up";
}

// Arguments and folder names are bytes: a second start from a folder whose name is not
// UTF-8 must hand over intact instead of ending the program.
TEST(SingleInstance, HandOverCarriesBytesThatAreNotUtf8) {
  const auto dir = fresh_dir();
  auto first = SingleInstance::acquire(dir);
  ASSERT_TRUE(first.primary.ok());
  const std::vector<std::string> args{"--open", std::string("caf\xe9.txt"),
                                      std::string("\xff\xfe", 2), ""};
  const std::string cwd(
      "/home/user/\xc3\x28"
      "dir");
  auto sent = SingleInstance::hand_over(dir, args, cwd);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  UniqueFd connection(::accept4(first.primary->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection.valid());
  auto message = SingleInstance::read_hand_over(connection.get());
  ASSERT_TRUE(message.ok()) << message.error().message;
  EXPECT_EQ(message->args, args);
  EXPECT_EQ(message->cwd, cwd);
  for (const char* bad : {"", "not json", R"({"args":["%%%"],"cwd":""})",
                          R"({"args":"x","cwd":""})", R"({"args":[]})"}) {
    EXPECT_FALSE(SingleInstance::parse_hand_over(bad).ok()) << bad;
  }
  std::filesystem::remove_all(dir);
}

// The folder may sit in a shared place (/tmp without XDG_RUNTIME_DIR): one that another
// user could have prepared is refused instead of used.
TEST(SingleInstance, FolderThatIsNotPrivatelyOursIsRefused) {
  const auto base = fresh_dir();
  std::filesystem::create_directories(base);
  const auto loose = base / "loose";
  std::filesystem::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  const auto link = base / "link";
  const auto target = base / "target";
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0700);
  std::filesystem::create_directory_symlink(target, link);
  const auto file = base / "file";
  { std::ofstream(file) << "x"; }
  for (const auto& dir : {loose, link, file}) {
    auto outcome = SingleInstance::acquire(dir);
    EXPECT_FALSE(outcome.is_secondary) << dir;
    ASSERT_FALSE(outcome.primary.ok()) << dir;
    EXPECT_TRUE(outcome.primary.error().message.starts_with("Refusing the instance folder: "))
        << outcome.primary.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(loose / "instance.lock"));
  EXPECT_FALSE(std::filesystem::exists(target / "instance.lock"));
  if (::geteuid() == 0) {  // as root another owner can be simulated
    const auto foreign = base / "foreign";
    std::filesystem::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto outcome = SingleInstance::acquire(foreign);
    ASSERT_FALSE(outcome.primary.ok());
    EXPECT_NE(outcome.primary.error().message.find("belongs to another user"), std::string::npos);
  }
  // A folder it creates itself is private and used.
  auto fresh = SingleInstance::acquire(base / "new");
  EXPECT_TRUE(fresh.primary.ok());
  std::filesystem::remove_all(base);
}

TEST(SingleInstance, LockLeftByADeadCopyIsTakenOver) {
  const auto dir = fresh_dir();
  {
    auto crashed = SingleInstance::acquire(dir);
    ASSERT_TRUE(crashed.primary.ok());
    // Closing the descriptors is what the kernel does for a process that died; the lock
    // file and socket file stay behind.
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "instance.lock"));
  ASSERT_TRUE(std::filesystem::exists(SingleInstance::socket_path(dir)));
  auto next = SingleInstance::acquire(dir);
  EXPECT_FALSE(next.is_secondary);
  ASSERT_TRUE(next.primary.ok());
  EXPECT_TRUE(next.primary->listener.valid());
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, HandOverWithNobodyListeningFailsQuickly) {
  const auto dir = fresh_dir();
  std::filesystem::create_directories(dir);
  auto sent = SingleInstance::hand_over(dir, {}, "/");
  EXPECT_FALSE(sent.ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora
