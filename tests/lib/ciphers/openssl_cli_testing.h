// Test helpers shared by the cipher and vault tests: the `openssl` command
// line as an independent reference implementation.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tavix::testing {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs `openssl enc <flags> -K <key> -iv <iv>` over `input` and returns its
// output; key and IV are raw bytes.
inline std::string OpenSslEnc(const std::vector<std::string>& flags, std::string_view key,
                              std::string_view iv, std::string_view input) {
  TempDir dir;
  WriteFile(dir.File("in"), input);
  std::vector<std::string> argv = {"openssl", "enc"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(),
              {"-K", Hex(key), "-iv", Hex(iv), "-in", dir.File("in"), "-out", dir.File("out")});
  auto res = RunCommand(argv);
  EXPECT_EQ(res.exit_code, 0) << res.output;
  return ReadFile(dir.File("out"));
}

}  // namespace tavix::testing
