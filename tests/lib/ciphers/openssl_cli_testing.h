// Test helpers shared by the cipher and vault tests: a throw-away folder, whole
// file reads and writes, and the `openssl` command line as an independent
// reference implementation.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace tavix::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavix-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
