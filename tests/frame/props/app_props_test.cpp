/*
 * Checks how properties are loaded from files of several formats, which source wins when several
 * give a value, and which files and numbers are refused. Most tests write a file to a temporary
 * directory, load it with InitAppPropsFromFile and query the result. Loading also installs the
 * result as the process-wide instance, so the tests share that state as well as the environment.
 */
#include "frame/props/app_props.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frame/props/limits.h"
#include "support/temp_dir.h"

namespace tavix::props {
namespace TAVIX_TEST_UNIT {

namespace fs = std::filesystem;

class PropsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Variables outlive a test within the process and would change what later tests read. A name
    // set twice is listed twice, and unsetting it again does no harm.
    for (const auto& name : env_) unsetenv(name.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(path) << content;
    return path;
  }
  void Env(const std::string& name, const std::string& value) {
    // The last argument allows overwriting, which a test needs when it gives the same variable a
    // second value.
    setenv(name.c_str(), value.c_str(), 1);
    env_.push_back(name);
  }
  tavix::testing::TempDir tmp_{"props"};
  // Must stay declared after tmp_: members are initialised in the order of declaration, and this
  // one is taken from tmp_.
  const fs::path& dir_ = tmp_.path();
  std::vector<std::string> env_;
};

TEST_F(PropsTest, FormatsByExtension) {
  struct Case {
    std::string file;
    std::string content;
  } cases[] = {
      {"a.yaml", "db:\n  host: h1\n  Port: 5432\nlog:\n  debug: true\n"},
      {"a.yml", "db:\n  host: h1\n  port: 5432\nlog:\n  debug: true\n"},
      {"a.json", R"({"db": {"host": "h1", "port": 5432}, "log": {"debug": true}})"},
      {"a.properties", "# comment\ndb.host = h1\ndb.port=5432\nlog.debug: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto props = InitAppPropsFromFile(Write(c.file, c.content));
    ASSERT_TRUE(props) << props.error().Text();
    EXPECT_EQ((*props)->GetString("db.host"), "h1");
    // Case is ignored on both sides: the lookup may be in capitals, and the first file spells its
    // key "Port" yet answers to db.port.
    EXPECT_EQ((*props)->GetString("DB.HOST"), "h1");
    EXPECT_EQ((*props)->GetInt("db.port"), 5432);
    EXPECT_TRUE((*props)->GetBool("log.debug"));
    // A missing key reads as an empty string, so only IsSet tells it from a key that is there but
    // empty.
    EXPECT_EQ((*props)->GetString("db.missing"), "");
    EXPECT_FALSE((*props)->IsSet("db.missing"));
    EXPECT_TRUE((*props)->IsSet("db.host"));
  }
  auto bad = InitAppPropsFromFile(Write("a.toml", "x = 1\n"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("Unsupported Config Type \"toml\""), std::string::npos);
}

TEST_F(PropsTest, MissingFileText) {
  std::string path = (dir_ / "missing.yaml").string();
  auto props = InitAppPropsFromFile(path);
  ASSERT_FALSE(props);
  EXPECT_EQ(props.error().Text(),
            "init from " + path + " failed: stat " + path + " failed: No such file or directory");
}

TEST_F(PropsTest, OverridesMergeInOrderAndSkipMissingOrEmpty) {
  std::string o1 = Write("o1.yaml", "db:\n  host: from-o1\n  name: o1\n");
  std::string o2 = Write("o2.txt", "db:\n  name: o2\n");  // parsed as YAML like the main file
  std::string empty = Write("empty.yaml", "");
  // The list names o1, an empty item, a file that does not exist, an empty file and o2, in that
  // order. o1 replaces the host and adds a name, o2 then replaces the name, and the port, which no
  // override mentions, keeps the main file's value.
  std::string main =
      Write("main.yaml", "overrides: " + o1 + ",," + (dir_ / "nope.yaml").string() + "," + empty +
                             "," + o2 + "\ndb:\n  host: main\n  port: 1\n");
  auto props = InitAppPropsFromFile(main);
  ASSERT_TRUE(props) << props.error().Text();
  EXPECT_EQ((*props)->GetString("db.host"), "from-o1");
  EXPECT_EQ((*props)->GetString("db.name"), "o2");
  EXPECT_EQ((*props)->GetString("db.port"), "1");
}

TEST_F(PropsTest, EmptyOverrideIgnoredInEveryFormat) {
  // An empty file is not a valid JSON document, yet as an override it merely
  // adds nothing.
  for (const std::string ext : {"json", "yaml", "properties"}) {
    // The JSON override holds a lone line break, so a file with nothing but white space has to
    // count as empty too.
    std::string empty = Write("empty-" + ext + "." + ext, ext == "json" ? "\n" : "");
    std::string body = ext == "json"   ? R"({"overrides": ")" + empty + R"(", "a": "1"})"
                       : ext == "yaml" ? "overrides: " + empty + "\na: 1\n"
                                       : "overrides=" + empty + "\na=1\n";
    auto props = InitAppPropsFromFile(Write("main." + ext, body));
    ASSERT_TRUE(props) << ext << ": " << props.error().Text();
    EXPECT_EQ((*props)->GetString("a"), "1") << ext;
    EXPECT_TRUE((*props)->IsSet("a")) << ext;
    EXPECT_FALSE((*props)->IsSet("b")) << ext;
  }
}

TEST_F(PropsTest, OverrideSyntaxErrorText) {
  std::string bad = Write("bad.yaml", "db: [unclosed\n");
  std::string main = Write("main.yaml", "overrides: " + bad + "\n");
  auto props = InitAppPropsFromFile(main);
  ASSERT_FALSE(props);
  // Only the part up to the override's path is fixed. The parser's own message follows, and the
  // last check merely requires that there is one.
  std::string prefix = "init from " + main + " failed: merge config failed " + bad + ": ";
  EXPECT_EQ(props.error().Text().substr(0, prefix.size()), prefix) << props.error().Text();
  EXPECT_GT(props.error().Text().size(), prefix.size());
}

// Sources are added from weakest to strongest, with a read after each step. For db.host the file
// loses to APP_DB_HOST, which loses to Set. For path.log the file loses to the variable named
// under path.env.log, which loses to APP_PATH_LOG.
TEST_F(PropsTest, Precedence) {
  std::string main = Write("main.yaml",
                           "env:\n  override:\n    enable: true\n    prefix: app\n"
                           "path:\n  env:\n    log: TAVIX_TEST_LOGDIR\n  log: /file/log\n"
                           "db:\n  host: file-host\n");
  auto made = InitAppPropsFromFile(main);
  ASSERT_TRUE(made);
  auto& props = **made;
  EXPECT_EQ(props.GetString("db.host"), "file-host");
  // The variable is set after loading and still counts later on, so the environment is consulted
  // at each read and not copied at load time.
  Env("APP_DB_HOST", "");
  EXPECT_EQ(props.GetString("db.host"), "file-host");  // empty counts as absent
  Env("APP_DB_HOST", "env-host");
  EXPECT_EQ(props.GetString("db.host"), "env-host");
  props.Set("db.host", "set-host");
  EXPECT_EQ(props.GetString("db.host"), "set-host");

  EXPECT_EQ(props.GetString("path.log"), "/file/log");
  Env("TAVIX_TEST_LOGDIR", "/bound/log");
  EXPECT_EQ(props.GetString("path.log"), "/bound/log");
  Env("APP_PATH_LOG", "/override/log");
  EXPECT_EQ(props.GetString("path.log"), "/override/log");
  EXPECT_EQ(GetLog(), "/override/log");  // the process-wide instance
}

TEST_F(PropsTest, OverrideWithoutPrefix) {
  std::string main =
      Write("main.json", R"({"env": {"override": {"enable": "true"}}, "db": {"host": "f"}})");
  auto props = InitAppPropsFromFile(main);
  ASSERT_TRUE(props);
  // Without a prefix the variable is just the key in capitals with the dot as an underscore, and
  // no leading underscore. The switch is given here as the string "true", where the YAML test uses
  // a real boolean.
  Env("DB_HOST", "plain");
  EXPECT_EQ((*props)->GetString("db.host"), "plain");
}

TEST_F(PropsTest, TypedReadsAndDump) {
  std::string main = Write("main.properties",
                           "a.int=abc\nb.int=-12\nc.bool=1\nd.bool=yes\ne.bool=false\n"
                           "db.password=hunter2\nlog.hash_salt=s\nz.last=9\n");
  auto made = InitAppPropsFromFile(main);
  ASSERT_TRUE(made);
  auto& props = **made;
  // Typed reads do not report bad text: "abc" reads as 0, just as a real zero would.
  EXPECT_EQ(props.GetInt("a.int"), 0);
  EXPECT_EQ(props.GetInt("b.int"), -12);
  EXPECT_TRUE(props.GetBool("c.bool"));
  // "1" counts as true but "yes" does not; a word that is not recognised reads as false.
  EXPECT_FALSE(props.GetBool("d.bool"));
  EXPECT_FALSE(props.GetBool("e.bool"));
  props.Set("m.set", "x");
  // The dump is sorted by key and includes values given through Set. The password and the salt
  // appear as a fixed mask, which does not reveal their length.
  EXPECT_EQ(props.Dump(),
            "a.int=abc\nb.int=-12\nc.bool=1\nd.bool=yes\ndb.password=******\ne.bool=false\n"
            "log.hash_salt=******\nm.set=x\nz.last=9\n");
}

TEST(Props, JsonRpcLogOptions) {
  auto props = std::make_shared<AppPropsImpl>();
  props->Set("log.json_rpc_enable", "true");
  props->Set("log.json_rpc_target", "a_b,c_d");
  props->Set("log.json_rpc_output", "2");
  // GetJsonRpcLogOptions takes no argument and reads the process-wide instance, so the properties
  // must be installed first.
  SetGlobal(props);
  auto o = GetJsonRpcLogOptions();
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.target_methods, (std::vector<std::string>{"a_b", "c_d"}));
  EXPECT_EQ(o.output_type, 2);
  EXPECT_TRUE(o.logger_name.empty());
  EXPECT_FALSE(o.show_panic);
  EXPECT_EQ(GetRestoreStatusFile(), "/tmp/.restore_status");
  // Removes the instance so that these options do not reach later tests.
  SetGlobal(nullptr);
}

// Hostile properties files are refused quickly, without growing the process.
TEST_F(PropsTest, HostileFilesAreRefusedWithinBounds) {
  std::string deep_json = "{\"a\": " + std::string(40000, '[') + std::string(40000, ']') + "}";
  std::string deep_yaml = "a: " + std::string(40000, '[') + std::string(40000, ']') + "\n";
  // Nine levels of nine aliases each: 9^9 keys once expanded.
  std::string bomb = "l0: &l0 {k1: v, k2: v, k3: v, k4: v, k5: v, k6: v, k7: v, k8: v, k9: v}\n";
  // Each level refers nine times to the one before: l0 has 9 keys, l1 stands for 81 and l8 for 9^9
  // = 387,420,489, all from less than 1 KB of text. The refusal therefore has to come from
  // counting expanded keys, since the file size gives no hint.
  for (int level = 1; level < 9; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {";
    for (int k = 1; k <= 9; ++k)
      bomb += (k > 1 ? ", " : "") + ("k" + std::to_string(k)) + ": " + prev;
    bomb += "}\n";
  }
  fs::create_directories(dir_ / "folder.yaml");
  // An ordinary open for reading blocks on a FIFO that has no writer, so a loader that did not
  // refuse it by type would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
  // One byte over the bound. The content is a single comment line, so only the size can be the
  // reason for refusal.
  std::string big = Write("big.properties", std::string((1 << 20) + 1, '#'));
  // The type check has to cover override files too, not just the main file.
  std::string folder_override =
      Write("with-folder.yaml", "overrides: " + (dir_ / "folder.yaml").string() + "\n");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {Write("deep.json", deep_json), "nested deeper than 64 levels"},
      {Write("deep.yaml", deep_yaml), "nested deeper than 64 levels"},
      {Write("bomb.yaml", bomb), "expands to more than 100000 keys"},
      {(dir_ / "folder.yaml").string(), "is not a regular file"},
      {(dir_ / "fifo.yaml").string(), "is not a regular file"},
      {big, "is larger than 1048576 bytes"},
      {folder_override, "is not a regular file"},
  };
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto props = InitAppPropsFromFile(c.path);
    ASSERT_FALSE(props);
    EXPECT_NE(props.error().Text().find(c.error), std::string::npos) << props.error().Text();
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak in kilobytes, so memory taken and released again during a load still
  // shows. The allowance is 200 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << "kilobytes grown";
  // Nesting up to the bound is fine.
  auto ok = InitAppPropsFromFile(
      Write("ok.json", "{\"a\": " + std::string(63, '[') + std::string(63, ']') + "}"));
  // The object and its 63 arrays make 64 levels, exactly the deepest nesting accepted.
  EXPECT_TRUE(ok) << ok.error().Text();
}

// Pairs accepted values with refused ones, including both ends of ranges. 8796093022208 fits a
// 64-bit integer but is out of range for its key, while 99999999999999999999 does not fit at all.
// Zero is accepted for log.max_size and refused for http.signature.max_age, so the lower bound
// belongs to the key.
TEST(NumericLimits, ValuesOutOfRangeNameTheKey) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"log.max_size", "100", true},
      {"log.max_size", "8796093022208", false},
      {"log.max_size", "0", true},  // the writer's default size
      {"log.max_size", "-1", false},
      {"log.max_backups", "-1", false},
      {"log.max_age", "99999999999999999999", false},
      {"port.http", "65536", false},
      {"db.port", "5432", true},
      {"procs", "4", true},
      {"procs", "x", false},
      {"http.signature.max_age", "900", true},
      {"http.signature.max_age", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // A new object for each case keeps a refused value from failing the cases after it.
    AppPropsImpl p;
    p.Set(c.key, c.value);
    auto st = CheckNumericLimits(p);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(st.error().Text().find("\"" + std::string(c.key) + "\""), std::string::npos)
          << st.error().Text();
    }
  }
  // Keys that are not set pass the check.
  EXPECT_TRUE(CheckNumericLimits(AppPropsImpl()));
}

}  // namespace
}  // namespace tavix::props
