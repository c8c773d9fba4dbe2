/*
 * Runs a target on the seed corpus and then on random mutants until the time or the run limit ends
 * the loop. Mutate draws its choices from the driver's one generator, and Run feeds some mutants
 * back into the corpus, so the inputs depend on the seed, the order in which seeds were added and
 * earlier runs of the same driver. The constructor lets environment variables override the seed
 * and the budget.
 */
#include "support/fuzz_driver.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tavix::testing {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset. Text that is not a number parses as 0, not as the fallback.
  if (v == nullptr || *v == 0) return fallback;
  return std::strtoull(v, nullptr, 10);
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The first entry has length zero, because a view built from a C string stops at the NUL; Mutate
// turns an empty token into one NUL byte.
constexpr std::string_view kInteresting[] = {"\x00", "\xff", "\x7f", "\x80", "\n", " ", "\"",
                                             "\\",   "{",    "}",    "[",    "]",  ",", ":"};

}  // namespace

// `options_` is declared before `rng_`, so it is ready when the seed is read; `options` has been
// moved from by then.
FuzzDriver::FuzzDriver(FuzzOptions options)
    : options_(std::move(options)), rng_(EnvNumber("TAVIX_FUZZ_SEED", options_.seed)) {
  if (const char* s = std::getenv("TAVIX_FUZZ_SECONDS"); s != nullptr && *s != 0) {
    options_.budget = std::chrono::milliseconds(
        static_cast<int64_t>(std::strtod(s, nullptr) * 1000));
  }
}

void FuzzDriver::AddSeedDir(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    corpus_.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
}

std::string FuzzDriver::Mutate(const std::string& input) {
  std::string out = input;
  int rounds = 1 + static_cast<int>(Pick(4));
  for (int r = 0; r < rounds; ++r) {
    switch (Pick(9)) {
      case 0:  // flip one bit
        if (!out.empty()) out[Pick(out.size())] ^= static_cast<char>(1u << Pick(8));
        break;
      case 1:  // replace one byte
        if (!out.empty()) out[Pick(out.size())] = static_cast<char>(Pick(256));
        break;
      case 2:  // insert a random byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(Pick(out.size() + 1)),
                   static_cast<char>(Pick(256)));
        break;
      case 3: {  // remove a run
        if (out.empty()) break;
        size_t at = Pick(out.size());
        // The run is capped by what is left: with 10 bytes and at = 7, min(16, 3) gives a length
        // of 1 to 3.
        out.erase(at, 1 + Pick(std::min<size_t>(16, out.size() - at)));
        break;
      }
      case 4: {  // copy a run elsewhere
        if (out.empty()) break;
        size_t at = Pick(out.size());
        std::string run = out.substr(at, 1 + Pick(std::min<size_t>(32, out.size() - at)));
        out.insert(Pick(out.size() + 1), run);
        break;
      }
      case 5: {  // splice with another seed
        if (corpus_.empty()) break;
        const std::string& other = corpus_[Pick(corpus_.size())];
        out = out.substr(0, Pick(out.size() + 1)) + other.substr(Pick(other.size() + 1));
        break;
      }
      case 6: {  // an interesting byte or structural character
        auto tok = kInteresting[Pick(std::size(kInteresting))];
        out.insert(Pick(out.size() + 1), tok.empty() ? std::string(1, '\0') : std::string(tok));
        break;
      }
      case 7:  // a dictionary token
        if (!options_.dictionary.empty()) {
          out.insert(Pick(out.size() + 1), options_.dictionary[Pick(options_.dictionary.size())]);
        }
        break;
      case 8: {  // repeat a run many times (deep nesting, long texts)
        if (out.empty()) break;
        size_t at = Pick(out.size());
        std::string run = out.substr(at, 1 + Pick(std::min<size_t>(4, out.size() - at)));
        std::string rep;
        // Repeats 1 to 4 bytes 1 to 256 times, so one round adds at most 1024 bytes.
        for (size_t i = 0, n = 1 + Pick(256); i < n; ++i) rep += run;
        out.insert(at, rep);
        break;
      }
    }
  }
  // Cut once after the last round, so the text may exceed the limit in between.
  if (out.size() > options_.max_len) out.resize(options_.max_len);
  return out;
}

FuzzStats FuzzDriver::Run(const Target& target) {
  FuzzStats stats;
  auto end = std::chrono::steady_clock::now() + options_.budget;
  auto run_one = [&](const std::string& input) {
    // Written and closed before the target runs, so the file survives a crash in it.
    if (!last_input_path.empty()) WriteFile(last_input_path, input);
    target(input);
    ++stats.runs;
  };
  // The loop below indexes the corpus, so it needs at least one entry: Pick(0) returns 0, which
  // would be past the end.
  if (corpus_.empty()) corpus_.push_back("");
  // Seeds run in full whatever the limits: 10 seeds with max_runs = 3 still make 10 runs. Their
  // time counts against the budget, as `end` is already set.
  for (const auto& seed : corpus_) run_one(seed);
  while (std::chrono::steady_clock::now() < end &&
         (options_.max_runs == 0 || stats.runs < options_.max_runs)) {
    std::string input = Mutate(corpus_[Pick(corpus_.size())]);
    run_one(input);
    // Keep some mutants as seeds so that changes build on each other.
    if (Pick(16) == 0 && corpus_.size() < 4096) corpus_.push_back(std::move(input));
  }
  return stats;
}

}  // namespace tavix::testing
