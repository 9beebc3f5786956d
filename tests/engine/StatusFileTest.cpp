/*
 * Checks the status text the client reads and the way it is put on disk. FormatStatusText is
 * compared word for word as a state and a warning are added to the byte counts.
 * WriteFileAtomically is tried in a TempDir of the test's own, for a file being replaced while it
 * is open and for a folder that does not exist.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "StatusFile.h"

namespace {

class TempDir {
public:
  TempDir() {
    // An array and not a literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/engine-status-XXXXXX";
    m_path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::string command = "rm -rf '" + m_path + "'";
    [[maybe_unused]] int r = std::system(command.c_str());
  }
  const std::string& Path() const { return m_path; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* dir = opendir(m_path.c_str());
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(dir);
    return names;
  }

private:
  std::string m_path;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

TEST(StatusFile, Text) {
  engine::TunnelStatus status;
  status.tunRead = 516;
  status.tunWrite = 420;
  // No state line before openvpn has named one: the client must not take an
  // empty state for a real one.
  EXPECT_EQ(engine::FormatStatusText(status), "TUN/TAP read bytes,516\nTUN/TAP write bytes,420\n");
  status.state = "CONNECTED";
  EXPECT_EQ(engine::FormatStatusText(status), "TUN/TAP read bytes,516\nTUN/TAP write bytes,420\nSTATE,CONNECTED\n");
  status.warnings = {"dns-not-set"};
  EXPECT_EQ(engine::FormatStatusText(status),
            "TUN/TAP read bytes,516\nTUN/TAP write bytes,420\nSTATE,CONNECTED\nWARNING,dns-not-set\n");
}

TEST(StatusFile, ReplacedWholeLeavingNothingBehind) {
  TempDir dir;
  std::string path = dir.Path() + "/sorvanevpn-status.log";
  {
    std::ofstream old(path);
    // The inner block closes the stream, so all 10000 bytes are in the file before it is replaced.
    old << std::string(10000, 'x');
  }
  // A reader holding the old file keeps reading the old file whole.
  std::ifstream reader(path);
  ASSERT_TRUE(engine::WriteFileAtomically(path, "STATE,WAIT\n"));
  EXPECT_EQ(Slurp(path), "STATE,WAIT\n");
  std::stringstream held;
  held << reader.rdbuf();
  // The open stream still reads the old file, which works only if the new text went to another
  // file that took over the name. Writing in place would have cut the old one short.
  EXPECT_EQ(held.str().size(), 10000u);
  // A temporary file left beside the target would show up as a second entry.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"sorvanevpn-status.log"});
}

TEST(StatusFile, MissingFolderReported) {
  std::string error;
  EXPECT_FALSE(engine::WriteFileAtomically("/nonexistent-folder/status.log", "x", &error));
  EXPECT_FALSE(error.empty());
}
