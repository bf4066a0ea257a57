#include "runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "test_support.hpp"

namespace pelmora {
namespace {

using test::TempDir;
using test::write_file;

TEST(CgroupCpuLimit, QuotasFromBothHierarchies) {
  struct Case {
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::optional<std::size_t> limit;
  };
  const std::vector<Case> cases = {
      {"0::/svc\n", {{"svc/cpu.max", "150000 100000\n"}}, 2},
      {"0::/svc\n", {{"svc/cpu.max", "max 100000\n"}}, std::nullopt},
      {"0::/svc\n", {{"svc/cpu.max", "50000 100000\n"}}, 1},
      // A quota on a parent cgroup applies to its children too.
      {"0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, 3},
      {"0::/a/b\n", {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "200000 100000\n"}}, 2},
      {"0::/\n", {{"cpu.max", "100000 100000\n"}}, 1},
      {"0::/svc\n", {}, std::nullopt},
      {"4:cpu,cpuacct:/docker/x\n",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"4:cpu,cpuacct:/x\n",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"3:memory:/x\n", {{"memory/x/cpu.cfs_quota_us", "100000\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "cgroup", c.membership);
    const auto root = dir / "fs";
    std::filesystem::create_directories(root);
    for (const auto& [relative, content] : c.files) {
      std::filesystem::create_directories((root / relative).parent_path());
      write_file(root / relative, content);
    }
    EXPECT_EQ(cgroup_cpu_limit(dir / "cgroup", root), c.limit) << c.membership;
  }
  EXPECT_EQ(cgroup_cpu_limit("/nonexistent/cgroup", "/nonexistent"), std::nullopt);
}

TEST(AvailableParallelism, FollowsTheAffinityMask) {
  // On a thread of its own, so the test process keeps its mask.
  std::size_t counted = 0;
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    counted = available_parallelism();
  });
  pinned.join();
  EXPECT_EQ(counted, 1u);
}

TEST(Runtime, TasksRunOffTheMainThread) {
  Runtime runtime;
  const auto main_thread = std::this_thread::get_id();
  const int result = runtime.block_on([&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::this_thread::get_id() == main_thread ? -1 : 7;
  }());
  EXPECT_EQ(result, 7);
}

TEST(Runtime, OneWorkerPerAvailableProcessor) {
  Runtime runtime;
  EXPECT_EQ(runtime.worker_count(), available_parallelism());
}

// The workers beside a busy one are real: work posted from outside runs on
// another worker while the first is held up in a handler.
TEST(Runtime, WorkFromOutsideRunsWhileAWorkerIsBusy) {
  Runtime runtime;
  if (runtime.worker_count() < 2) GTEST_SKIP() << "needs two processors";
  std::promise<void> released;
  auto release = released.get_future().share();
  std::promise<std::thread::id> busy_on, other_on;
  // The worker holds its own copy of the future: the test's locals end while it may still be
  // waking from the wait.
  asio::post(runtime.executor(), [&busy_on, release] {
    busy_on.set_value(std::this_thread::get_id());
    release.wait();
  });
  const auto busy = busy_on.get_future().get();
  asio::post(runtime.executor(), [&] { other_on.set_value(std::this_thread::get_id()); });
  const auto other = other_on.get_future().get();
  released.set_value();
  EXPECT_NE(busy, other);
}

TEST(Runtime, ExceptionOfTheMainTaskReachesTheCaller) {
  Runtime runtime;
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }()),
               std::runtime_error);
}

}  // namespace
}  // namespace pelmora
