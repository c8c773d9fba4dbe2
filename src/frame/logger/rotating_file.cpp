/*
 * Appends log records to one live file and renames it aside under a UTC stamp before a record
 * would take it past the size limit. Write holds the lock and has two cases: with no open
 * descriptor it looks at the file on disk, otherwise it relies on the byte count in size_. When a
 * fresh file is due, OpenNew renames the old one, opens the new one and then prunes old copies.
 * ParseUtcStamp reads back the stamps that UtcStamp writes, so a copy's age comes from its name
 * and not from file times.
 */
#include "frame/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "lib/timefmt/civil_time.h"
#include "lib/utils/copy.h"

namespace tavix::logger {
namespace {

constexpr std::string_view kExt = ".log";
constexpr size_t kStampLength = 23;  // 2024-03-05T14-07-09.123

// Reads errno itself, so it must be called before anything else that may change it.
Error Errno(std::string_view what, const std::string& path) {
  return Error::Newf("{} {}: {}", what, path, std::strerror(errno));
}

std::string UtcStamp(std::chrono::system_clock::time_point t) {
  const timefmt::CivilTime c = timefmt::UtcTime(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, c.Millis());
}

// The time written in a rotated file's name, or nothing when the text is not
// such a stamp.
std::optional<std::chrono::system_clock::time_point> ParseUtcStamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kStampLength) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // A 'd' in the shape takes one digit and any other character must match exactly:
    // "2024-03-05T14-07-09.123" passes, while "2024-03-05T14:07:09.123" fails at index 13.
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm takes the fields as UTC whatever the local time zone, which matches UtcStamp.
  time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

class rotatingFileWriter : public RotatingFileWriter {
 public:
  rotatingFileWriter(RotatingFileOptions o, clock::ClockPtr clock)
      : opts_(std::move(o)), clock_(clock::OrSystem(std::move(clock))) {
    auto slash = opts_.filename.rfind('/');
    dir_ = slash == std::string::npos ? "." : opts_.filename.substr(0, slash);
    std::string base =
        slash == std::string::npos ? opts_.filename : opts_.filename.substr(slash + 1);
    // For "/var/log/app/all.log" dir_ is "/var/log/app" and prefix_ is "all-"; a name without
    // ".log" keeps its whole base.
    prefix_ = (base.ends_with(kExt) ? base.substr(0, base.size() - kExt.size()) : base) + "-";
  }

  ~rotatingFileWriter() override {
    if (fd_ >= 0) close(fd_);
  }

  Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    auto len = static_cast<int64_t>(record.size());
    // Refused before anything is rotated, since even an empty file could not hold it. A record
    // exactly as long as the limit passes.
    if (len > opts_.max_bytes) {
      return Failf("write length {} exceeds maximum file size {}", len, opts_.max_bytes);
    }
    if (fd_ < 0) {
      if (auto st = OpenExistingOrNew(len); !st) return st;
    } else if (size_ + len > opts_.max_bytes) {
      if (auto st = Rotate(); !st) return st;
    }
    // write may take only part of the record, so the loop goes on from done until all of it is
    // out.
    size_t done = 0;
    while (done < record.size()) {
      ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The part already written is in the file, so it counts toward the size even though the
        // record failed.
        size_ += static_cast<int64_t>(done);
        return Fail(Errno("write", opts_.filename));
      }
      done += static_cast<size_t>(n);
    }
    size_ += len;
    return Ok();
  }

 private:
  // Like the other private methods, it runs with mu_ held by Write.
  Status OpenExistingOrNew(int64_t len) {
    struct stat st {};
    if (::stat(opts_.filename.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(Errno("stat", opts_.filename));
      return OpenNew();
    }
    // With a limit of 1000, a leftover file of 990 bytes still takes a record of 10 bytes but is
    // rotated for one of 11.
    if (st.st_size + len > opts_.max_bytes) return Rotate();
    int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return OpenNew();  // unreadable leftovers are rotated aside
    fd_ = fd;
    size_ = st.st_size;
    return Ok();
  }

  Status Rotate() {
    if (fd_ >= 0) {
      close(fd_);
      // Cleared before OpenNew can fail, so that the next Write starts again from the file on disk
      // instead of using a closed descriptor.
      fd_ = -1;
    }
    return OpenNew();
  }

  // Moves an existing file aside under its rotation name and starts a new one.
  Status OpenNew() {
    if (auto st = utils::MkdirAll(dir_, 0755); !st) return st;
    bool rotated = false;
    if (::access(opts_.filename.c_str(), F_OK) == 0) {
      auto now = clock_->Now();
      std::string backup;
      // Two rotations within one millisecond must not overwrite each other.
      for (;; now += std::chrono::milliseconds(1)) {
        backup = dir_ + "/" + prefix_ + UtcStamp(now) + std::string(kExt);
        if (::access(backup.c_str(), F_OK) != 0) break;
      }
      if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) {
        return Fail(Errno("can't rename log file", opts_.filename));
      }
      rotated = true;
    }
    int fd = ::open(opts_.filename.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(Errno("can't open new logfile", opts_.filename));
    fd_ = fd;
    size_ = 0;
    // Only a rename adds a copy, so only then is there a reason to prune.
    if (rotated) RemoveOldBackups();
    return Ok();
  }

  void RemoveOldBackups() {
    if (opts_.max_backups <= 0 && opts_.max_age_days <= 0) return;
    struct Backup {
      std::string stamp;
      std::chrono::system_clock::time_point time;
    };
    std::vector<Backup> backups;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (!name.starts_with(prefix_) || !name.ends_with(kExt)) continue;
      auto stamp = name.substr(prefix_.size(), name.size() - prefix_.size() - kExt.size());
      // Files that merely share the prefix, such as "all-errors.log" beside "all.log", yield no
      // stamp and are left alone.
      if (auto t = ParseUtcStamp(stamp)) backups.push_back({std::string(stamp), *t});
    }
    ::closedir(d);
    // Newest first, so the index counts the newer copies: with max_backups 3, indexes 0 to 2 stay
    // and the rest go.
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return a.time > b.time; });
    auto cutoff = clock_->Now() - std::chrono::hours(24) * opts_.max_age_days;
    for (size_t i = 0; i < backups.size(); ++i) {
      bool too_many = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
      bool too_old = opts_.max_age_days > 0 && backups[i].time < cutoff;
      if (too_many || too_old) {
        std::string path = dir_ + "/" + prefix_ + backups[i].stamp + std::string(kExt);
        ::unlink(path.c_str());
      }
    }
  }

  const RotatingFileOptions opts_;
  const clock::ClockPtr clock_;
  std::string dir_;
  std::string prefix_;  // the item name and "-"
  std::mutex mu_;       // guards fd_ and size_
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace

std::unique_ptr<RotatingFileWriter> NewRotatingFileWriter(RotatingFileOptions options,
                                                          clock::ClockPtr clock) {
  return std::make_unique<rotatingFileWriter>(std::move(options), std::move(clock));
}

}  // namespace tavix::logger
