/*
 * Checks the text the logger produces before a file is open, in the file and after shutdown, also
 * from many threads and from wxLog. The logger is a single shared object, so the tests use
 * ScopedLog or call Reset themselves; otherwise text or flags of one test would reach the next.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "base/KXLog.h"

namespace {

// An empty line in the middle is kept, but the newline at the very end adds no further line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace

TEST(Log, LineStartsWithTimeAndMainThreadValue) {
  ScopedLog log;
  LogMessage("hello %s %i\n", "world", 42);
  const std::regex line(R"(\d{10} \(0000000000000001\): hello world 42\n)");
  EXPECT_TRUE(std::regex_match(log.Text(), line)) << log.Text();
}

TEST(Log, PendingTextFollowsPrefixOfFirstLineInFile) {
  TempFolder folder;
  Logger::Get().Reset();
  LogMessage("early one\n");
  LogMessage("early two\n");
  EXPECT_TRUE(std::regex_match(
      Logger::Get().PendingText(),
      std::regex(R"(\d{10} \(0{15}1\) \(NO FP\): early one\n\d{10} \(0{15}1\) \(NO FP\): early two\n)")))
      << Logger::Get().PendingText();

  ASSERT_TRUE(Logger::Get().Open(folder.Path() + "a.log"));
  LogMessage("first in file\n");
  LogMessage("second in file\n");
  Logger::Get().Close();
  const auto lines = Lines(ReadFile(folder.Path() + "a.log"));
  // Two pending lines, the empty line and two new messages make five.
  ASSERT_EQ(lines.size(), 5u);
  // The pending lines sit on the first prefix's line, then an empty line.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{10} \(0{15}1\): \d{10} \(0{15}1\) \(NO FP\): early one)")));
  EXPECT_NE(lines[1].find("(NO FP): early two"), std::string::npos);
  EXPECT_EQ(lines[2], "");
  // This message has no prefix of its own: it was written at the start of lines[0], ahead of the
  // pending text.
  EXPECT_EQ(lines[3], "first in file");
  EXPECT_NE(lines[4].find("): second in file"), std::string::npos);
  EXPECT_TRUE(Logger::Get().PendingText().empty());
  Logger::Get().Reset();
}

TEST(Log, AfterShutdownNothingIsWrittenOrKept) {
  TempFolder folder;
  Logger::Get().Reset();
  ASSERT_TRUE(Logger::Get().Open(folder.Path() + "a.log"));
  LogMessage("kept\n");
  // Set before Close, because without it a message sent to a logger with no file would be kept as
  // pending text.
  Logger::Get().SetShuttingDown(true);
  Logger::Get().Close();
  LogMessage("dropped\n");
  LogRaw("dropped raw\n");
  EXPECT_TRUE(Logger::Get().PendingText().empty());
  EXPECT_EQ(ReadFile(folder.Path() + "a.log").find("dropped"), std::string::npos);
  Logger::Get().Reset();
}

TEST(Log, RawTextHasNoPrefix) {
  ScopedLog log;
  LogRaw("Versions:\n\tbanner\n");
  EXPECT_EQ(log.Text(), "Versions:\n\tbanner\n");
}

TEST(Log, LinesOfManyThreadsNeverInterleave) {
  ScopedLog log;
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogMessage("thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
    });
  }
  for (auto& thread : threads)
    thread.join();
  // The letter and 99 repeats of it make the 100 characters of one message, so a foreign character
  // among them breaks the match.
  const std::regex line(R"(\d{10} \([0-9A-F]{16}\): thread (\d) line (\d+) ([a-z])\3{99})");
  std::set<std::string> seen;
  for (const std::string& text : Lines(log.Text())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1].str()));
    seen.insert(m[1].str() + ":" + m[2].str());
  }
  // 8 threads with 2000 lines give 16000 different pairs; fewer would mean lost lines.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Log, FrameworkRecordsReachTheFile) {
  ScopedLog log;
  wxLog* old = wxLog::SetActiveTarget(new NWLoggerTarget);
  wxLogMessage("from the framework: %s", "ü");
  wxLog::FlushActive();
  // SetActiveTarget returns the target it replaces, so this restores the old one and deletes the
  // one created above.
  delete wxLog::SetActiveTarget(old);
  EXPECT_NE(log.Text().find("from the framework: "), std::string::npos) << log.Text();
}
