#include "velmora/core/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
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
  EXPECT_EQ((*message)["args"], Json({"--minimized", "x"}));
  EXPECT_EQ((*message)["cwd"], "/home/user");
  std::filesystem::remove_all(dir);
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
