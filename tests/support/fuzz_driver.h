// A small mutation fuzzer for tests: starts from a seed corpus, mutates
// inputs (bit flips, byte changes, inserted and removed runs, copies,
// splices, dictionary tokens) and hands each to a target for a bounded time.
// The target must not crash or leak; run under the sanitizers, any fault
// ends the test with the input that caused it written beside the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::testing {

struct FuzzOptions {
  // Wall time for the whole run; TAVIX_FUZZ_SECONDS overrides it.
  std::chrono::milliseconds budget{std::chrono::seconds(5)};
  // Stop after this many inputs even when time is left (0: no limit).
  uint64_t max_runs = 0;
  // Inputs are cut to this size.
  size_t max_len = 4096;
  // Fixed seed, so a failing run can be repeated; TAVIX_FUZZ_SEED overrides it.
  uint64_t seed = 1;
  // Tokens that mutations may insert.
  std::vector<std::string> dictionary;
};

struct FuzzStats {
  uint64_t runs = 0;
};

class FuzzDriver {
 public:
  using Target = std::function<void(std::string_view input)>;

  explicit FuzzDriver(FuzzOptions options);

  void AddSeed(std::string seed) { corpus_.push_back(std::move(seed)); }
  // Every regular file of `dir` becomes a seed.
  void AddSeedDir(const std::filesystem::path& dir);

  // Runs the seeds, then mutated inputs, until the budget is spent. The
  // input being run is kept in `last_input_path` (when set) so that a crash
  // leaves it behind.
  FuzzStats Run(const Target& target);

  std::filesystem::path last_input_path;

  // One mutation of `input` (exposed for tests of the driver itself).
  std::string Mutate(const std::string& input);

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  FuzzOptions options_;
  std::mt19937_64 rng_;
  std::vector<std::string> corpus_;
};

}  // namespace tavix::testing
