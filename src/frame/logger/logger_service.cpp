/*
 * Builds the hooks of all log files once and hands the same hooks to every logger, so each file
 * has a single writer however many loggers exist. Options are read from the properties, completed
 * with a salt, checked and turned into hooks by PrepareItems; only then is the process-wide
 * factory installed. A logger made later combines the hook of its named item, if there is one,
 * with those of the level items, and puts the masking hook in front. The factory and the service
 * share this state.
 */
#include "frame/logger/logger_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "frame/logger/hash_salt.h"
#include "frame/logger/item_hook.h"
#include "frame/logger/log_record.h"
#include "lib/log/level_logger.h"
#include "lib/mask/sensitive_protector.h"
#include "lib/utils/copy.h"

namespace tavix::logger {
namespace {

constexpr int64_t kMegabyte = 1048576;
constexpr int64_t kDefaultMaxSizeMb = 100;
constexpr auto kStdRotationInterval = std::chrono::seconds(30);
constexpr std::string_view kAppItem = "app";  // names no item: level items only

// Translates the option texts to logger levels without repeats. {"info", "warn"} gives info,
// warning, error, fatal and panic; "debug" adds only debug, so it does not imply the levels above
// it.
std::vector<log::Level> ItemLevels(const std::vector<std::string>& texts) {
  std::vector<log::Level> levels;
  auto add = [&](log::Level l) {
    if (std::find(levels.begin(), levels.end(), l) == levels.end()) levels.push_back(l);
  };
  for (const auto& t : texts) {
    if (t == "info") {
      add(log::Level::kInfo);
    } else if (t == "warn") {
      // Warnings and everything more severe, which would otherwise reach no
      // file at all.
      add(log::Level::kWarning);
      add(log::Level::kError);
      add(log::Level::kFatal);
      add(log::Level::kPanic);
    } else if (t == "debug") {
      add(log::Level::kDebug);
    }
  }
  return levels;
}

std::string AbsoluteFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p =
      path.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(path, ec);
  // Normalising resolves "." and ".." but keeps a trailing slash, which is cut here:
  // "/srv/x/../log/" becomes "/srv/log". The root "/" stays, as the loop stops at one character.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Everything the loggers of the service share; the installed factory keeps
// it alive.
class loggerState {
 public:
  loggerState(LoggerOptions opts, std::string dir, clock::ClockPtr clock)
      : opts_(std::move(opts)),
        logDirectory_(std::move(dir)),
        clock_(std::move(clock)),
        output_(opts_.LogToStd ? log::StdoutOutput() : log::DiscardOutput()) {}

  // Has to succeed before the first NewLogger. The checks come first, so unusable options fail
  // before a hook is built.
  Status PrepareItems() {
    if (!opts_.DefaultItem) return Fail("no default item specified");
    const LoggerItemOption& def = *opts_.DefaultItem;
    if (!def.IsValid()) return Failf("invalid default logger item options {}", def.ToJson());
    if (!opts_.DisableSensitiveProtect && opts_.HashSalt.empty()) {
      return Fail("no hash salt for the log masker");
    }
    // Each item is a copy, so merging fills in the missing limits and levels without touching the
    // stored options.
    for (LoggerItemOption item : opts_.ItemsByName) {
      item.Merge(def);
      itemByNameHooks_[item.Name] = BuildHook(item);
    }
    for (LoggerItemOption item : opts_.ItemsByLevels) {
      item.Merge(def);
      itemByLevelHooks_.push_back(BuildHook(item));
    }
    // The default item is the source of the merges and was checked above, so it needs no merge. It
    // also serves as a level item and therefore receives entries of every logger.
    itemByLevelHooks_.push_back(BuildHook(def));
    if (!opts_.DisableSensitiveProtect) protector_ = mask::NewSensitiveProtecter(opts_.HashSalt);
    return Ok();
  }

  // With the options from the properties, a warning of a "device" logger lands in device.log,
  // error.log and all.log, and one of the default logger in the last two. An unknown item name is
  // no error; it gives the level items alone.
  log::LoggerPtr NewLogger(std::string_view item, std::string_view name) {
    std::vector<std::shared_ptr<log::Hook>> hooks;
    if (auto it = itemByNameHooks_.find(std::string(item)); it != itemByNameHooks_.end()) {
      hooks.push_back(it->second);
    }
    hooks.insert(hooks.end(), itemByLevelHooks_.begin(), itemByLevelHooks_.end());
    // The text copy follows the files: it takes the levels down to the least
    // severe one an item takes ("debug" only with "log.debug").
    log::Level copy_level = log::Level::kInfo;
    std::vector<log::Level> written;
    for (const auto& hook : hooks) {
      for (log::Level l : hook->Levels()) {
        // Less severe levels have higher values, so the maximum is the least severe level.
        // Starting at info means the copy reaches at least that far, even if the items take less.
        copy_level = std::max(copy_level, l);
        if (std::find(written.begin(), written.end(), l) == written.end()) written.push_back(l);
      }
    }
    if (opts_.LogToStd) {
      // The copy writes every level down to its own (fatal included).
      written.clear();
      // Covers each level from 0 to copy_level, so an entry that only the copy writes is masked as
      // well. The items' own levels lie within this range.
      for (int l = 0; l <= static_cast<int>(copy_level); ++l) {
        written.push_back(static_cast<log::Level>(l));
      }
    }
    auto sl = std::make_shared<log::StructuredLogger>(output_, log::Level::kDebug, copy_level);
    // First: the message is masked once for every item and the copy.
    if (protector_) sl->AddHook(NewMaskHook(protector_, std::move(written)));
    for (const auto& hook : hooks) sl->AddHook(hook);
    return std::make_shared<log::LevelLogger>(std::string(name), log::Level::kDebug, sl);
  }

 private:
  std::shared_ptr<log::Hook> BuildHook(const LoggerItemOption& item) {
    RotatingFileOptions ro;
    ro.filename = logDirectory_ + "/" + item.Name + ".log";
    int64_t mb = item.MaxSize.value_or(0);
    // Zero, a negative size and an unset one all become 100 MB, that is 104857600 bytes.
    ro.max_bytes = (mb > 0 ? mb : kDefaultMaxSizeMb) * kMegabyte;
    ro.max_backups = item.MaxBackups.value_or(0);
    ro.max_age_days = item.MaxAge.value_or(0);
    return NewItemHook(NewRotatingFileWriter(std::move(ro), clock_), ItemLevels(item.Levels),
                       NewJsonRecordFormatter());
  }

  const LoggerOptions opts_;
  const std::string logDirectory_;
  const clock::ClockPtr clock_;
  std::shared_ptr<log::Output> output_;
  // Filled by PrepareItems before any logger exists; read-only afterwards.
  std::map<std::string, std::shared_ptr<log::Hook>> itemByNameHooks_;
  std::vector<std::shared_ptr<log::Hook>> itemByLevelHooks_;  // "error", "info", "all"
  // The one masker of every logger; none when the protection is disabled.
  std::shared_ptr<mask::SensitiveProtector> protector_;
};

class LoggerServiceImpl : public LoggerService {
 public:
  LoggerServiceImpl(std::shared_ptr<loggerState> state, std::unique_ptr<StdOutputRotator> rotator)
      : state_(std::move(state)), rotator_(std::move(rotator)) {}

  log::LoggerPtr NewDefaultLogger(std::string_view name) override {
    return state_->NewLogger(kAppItem, name);
  }
  log::LoggerPtr NewDeviceLogger(std::string_view name) override {
    return state_->NewLogger("device", name);
  }
  log::LoggerPtr NewLogger(std::string_view item, std::string_view name) override {
    return state_->NewLogger(item, name);
  }

 private:
  // The installed factory holds this state too, so loggers can still be made after the service is
  // gone. The rotator belongs to the service alone and ends with it.
  std::shared_ptr<loggerState> state_;
  std::unique_ptr<StdOutputRotator> rotator_;
};

log::LoggerPtr DiscardingLogger(std::string name) {
  return std::make_shared<log::LevelLogger>(
      std::move(name), log::Level::kDebug,
      std::make_shared<log::StructuredLogger>(log::DiscardOutput(), log::Level::kDebug));
}

}  // namespace

bool LoggerItemOption::IsValid() const {
  // A limit of 0 counts as set; only an absent one makes the item invalid.
  return MaxSize && MaxBackups && MaxAge && !Levels.empty();
}

// An own limit of 0 is kept, since it is a set value. The levels are taken over as a whole and not
// combined, and the name stays.
void LoggerItemOption::Merge(const LoggerItemOption& other) {
  if (!MaxSize) MaxSize = other.MaxSize;
  if (!MaxBackups) MaxBackups = other.MaxBackups;
  if (!MaxAge) MaxAge = other.MaxAge;
  if (Levels.empty()) Levels = other.Levels;
}

std::string LoggerItemOption::ToJson() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  auto opt = [](const std::optional<int64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["max_size"] = opt(MaxSize);
  j["max_backups"] = opt(MaxBackups);
  j["max_age"] = opt(MaxAge);
  j["levels"] = Levels.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Levels);
  // Invalid UTF-8 in a name or level is replaced instead of making dump throw, because this text
  // goes into an error message.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

LoggerOptions LoggerOptionsFromProps(const props::AppProps& props) {
  LoggerOptions o;
  o.Path = props.GetString("path.log");
  o.RedirectStdOutputToFile = props.GetBool("log.redirect_std_output");
  o.LogToStd = props.GetBool("log.std");
  LoggerItemOption all;
  all.Name = "all";
  all.MaxSize = props.GetInt("log.max_size");
  all.MaxBackups = props.GetInt("log.max_backups");
  all.MaxAge = props.GetInt("log.max_age");
  all.Levels = props.GetBool("log.debug") ? std::vector<std::string>{"debug", "info", "warn"}
                                          : std::vector<std::string>{"info", "warn"};
  o.DefaultItem = all;
  // These items carry only names and levels, and "device" below not even levels; the rest comes
  // from the default item when PrepareItems merges. The text "warn" makes "error" take warnings
  // and everything more severe.
  o.ItemsByLevels = {LoggerItemOption{.Name = "error", .Levels = {"warn"}},
                     LoggerItemOption{.Name = "info", .Levels = {"info"}}};
  o.ItemsByName = {LoggerItemOption{.Name = "device"}};
  o.DisableSensitiveProtect = props.GetBool("log.disable_sensitive_protect");
  o.HashSalt = props.GetString("log.hash_salt");
  return o;
}

Result<std::unique_ptr<LoggerService>> NewLoggerService(LoggerOptions options,
                                                        LoggerServiceEnv env) {
  // The service's own logger writes nowhere: it exists before the factory.
  log::LoggerPtr l = DiscardingLogger("LoggerService");
  struct stat st {};
  if (!options.Path.empty() && ::stat(options.Path.c_str(), &st) != 0) {
    (void)utils::MkdirAll(options.Path, 0755);  // a failure shows at each write
  }
  // Made absolute once, so a later change of the working directory does not move the log files.
  std::string dir = AbsoluteFolder(options.Path);

  std::unique_ptr<StdOutputRotator> rotator;
  if (options.RedirectStdOutputToFile) {
    std::string path = dir + "/" + options.FilenameOfRedirectStdOutput;
    auto ticker = env.std_rotation ? env.std_rotation : NewIntervalTicker(kStdRotationInterval);
    rotator = std::make_unique<StdOutputRotator>(path, options.MaxSizeOfRedirectStdOutputFile, l,
                                                 std::move(ticker));
    // A failed redirection does not stop the start; the service goes on with its item files.
    if (auto st = RedirectStdOutput(path); !st) l->Infof("open std output failed {}", st.error());
  }

  // The options are moved away here, so everything that reads them has to come before this line.
  auto state = std::make_shared<loggerState>(std::move(options), dir, std::move(env.clock));
  if (auto st = state->PrepareItems(); !st) {
    // No logger is usable yet, so the reason goes straight to standard output, flushed at once.
    // The factory is left as it was.
    std::string line = "prepareLoggerItems failed " + st.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return Fail(st.error());
  }
  // The lambda holds its own copy of the pointer, so moving `state` into the service below does
  // not empty it. The level passed to the factory is ignored.
  log::SetLoggerFactory(
      [state](const std::string& name, log::Level) { return state->NewLogger(kAppItem, name); });
  return std::make_unique<LoggerServiceImpl>(std::move(state), std::move(rotator));
}

Result<std::unique_ptr<LoggerService>> NewAppLoggerService(const props::AppProps& props,
                                                           LoggerServiceEnv env) {
  LoggerOptions options = LoggerOptionsFromProps(props);
  // A salt from the properties wins, and with the protection disabled no salt file is read or
  // created.
  if (!options.DisableSensitiveProtect && options.HashSalt.empty()) {
    auto salt = LoadOrCreateHashSalt(props.GetString("path.workspace"));
    if (salt) {
      options.HashSalt = *salt;
    } else {
      // Hashes of this run stay unreadable, only not comparable with others.
      options.HashSalt = RandomHashSalt();
      std::string line = "keep log hash salt failed " + salt.error().Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return NewLoggerService(std::move(options), std::move(env));
}

}  // namespace tavix::logger
