// The engine's standard-error loggers write text from the network escaped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ovcore/config/config.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs `write` with standard error sent to a file, and returns what was written.
template <class F>
std::string CaptureStderr(F write) {
  testsupport::TempDir dir;
  const auto path = dir.Path() / "stderr";
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* file = std::fopen(path.string().c_str(), "wb");  // binary: line ends stay as written
  dup2(fileno(file), 2);
  write();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  return testsupport::ReadFile(path);
}

// The record after the date, time and level: "YYYY/MM/DD hh:mm:ss " is 20 characters.
std::string AfterTimestamp(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

TEST(TerminalSinks, DefaultLoggerEscapesAndKeepsPrintableLinesAsTheyWere) {
  auto logger = ovcore::config::DefaultLogger();
  const std::string out = CaptureStderr([&] {
    logger->Warn("Cannot parse tun-mtu: \"15\x1b[2J00\"\r\n");
    logger->Warnf("{}: {}", "tlssession: worker", std::string("bad\0value", 9));
    logger->Info("plain");
  });
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  const auto first = out.substr(0, out.find('\n'));
  EXPECT_EQ(AfterTimestamp(first), " warn Cannot parse tun-mtu: \"15\\x1b[2J00\"\\r\\n");
  EXPECT_NE(out.find(" warn tlssession: worker: bad\\x00value\n"), std::string::npos) << out;
  // Printable text keeps the line's layout: the message padded to 25 characters.
  EXPECT_NE(out.find("  info plain" + std::string(20, ' ') + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(TerminalSinks, PlainStandardErrorLoggerEscapes) {
  const std::string out = CaptureStderr([] {
    ovcore::config::StdErrLog("Cannot parse peer-id: cannot parse integer \"\x1b]0;x\x07\": invalid syntax");
  });
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(AfterTimestamp(out), "Cannot parse peer-id: cannot parse integer \"\\x1b]0;x\\x07\": invalid syntax\n");
}

}  // namespace
