// Small helpers shared by the logger tests: line reads, file modes, folder
// listings and a properties file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavix::logger::testing {

using tavix::testing::ReadFile;
using tavix::testing::TempDir;

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The names in `dir`, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Writes "key=value" lines into `dir`/app.properties and returns its path.
inline std::string WriteProps(const std::string& dir,
                              const std::map<std::string, std::string>& values) {
  std::string path = dir + "/app.properties";
  std::ofstream out(path);
  for (const auto& [k, v] : values) out << k << "=" << v << "\n";
  return path;
}

}  // namespace tavix::logger::testing
