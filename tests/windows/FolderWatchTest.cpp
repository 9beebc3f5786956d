#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/FolderWatch.h"

namespace fs = std::filesystem;

namespace {

class FolderWatchWin : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() / ("sorvane-watch-" + std::to_string(GetCurrentProcessId()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(m_folder / name, std::ios::binary) << text;
  }

  // The names seen so far, waiting up to 5 s for want to be among them.
  bool Saw(const std::string& want) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_names.count(want) > 0; });
  }

  platform::win::FolderWatch::ChangeHandler Recorder() {
    return [this](const std::string& name) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_names.insert(name);
      m_changed.notify_all();
    };
  }

  fs::path m_folder;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::set<std::string> m_names;
};

} // namespace

TEST_F(FolderWatchWin, NamesFilesMadeWrittenAndRenamedIntoPlace) {
  Write("written.log", "first");
  platform::win::FolderWatch watch(m_folder.string(), Recorder());
  ASSERT_TRUE(watch.IsWatching()) << watch.Error();

  Write("made.txt", "x");
  EXPECT_TRUE(Saw("made.txt"));
  Write("written.log", "second, longer");
  EXPECT_TRUE(Saw("written.log"));
  // The engine's way: the new status is written aside and renamed into place.
  Write("status.tmp", "CONNECTED");
  fs::rename(m_folder / "status.tmp", m_folder / "sorvanevpn-status.log");
  EXPECT_TRUE(Saw("sorvanevpn-status.log"));
}

TEST_F(FolderWatchWin, AFolderThatIsNotThereIsSaid) {
  platform::win::FolderWatch watch((m_folder / "missing").string(), Recorder());
  EXPECT_FALSE(watch.IsWatching());
  EXPECT_NE(watch.Error().find("missing"), std::string::npos) << watch.Error();
}

// The folder watched anew, again and again, while it keeps changing (the
// status file's folder holds the log, written line by line): each watch
// ends with its read pending. The framework's watcher, used so (RemoveAll
// and Add), crashes within a few hundred rounds under wine; here no end of
// a read may land after its watch is gone, which the heap's own check (or a
// crash of this program) would show.
TEST_F(FolderWatchWin, WatchedAnewWhileTheFolderChangesLeavesTheHeapWhole) {
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      std::ofstream(m_folder / "log.txt", std::ios::app) << "line " << i << "\n";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> calls{0};
  for (int round = 0; round < 300; ++round) {
    auto watch = std::make_unique<platform::win::FolderWatch>(m_folder.string(), [&](const std::string&) { ++calls; });
    ASSERT_TRUE(watch->IsWatching()) << watch->Error();
    if (round % 8 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    watch.reset();
    // What a freed block would be taken for next.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t size : {32, 64, 96, 4096, 16384})
      blocks.emplace_back(new char[size]());
  }
  writing = false;
  writer.join();
  EXPECT_GT(calls.load(), 0);
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i)
    EXPECT_TRUE(HeapValidate(heaps[i], 0, nullptr)) << "heap " << i;
}
