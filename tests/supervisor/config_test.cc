// The command line, environment and rendered configuration of a collector
// process; rendered files are read back by a real YAML parser.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "supervisor/config.h"
#include "supervisor_test_util.h"

namespace skerrywick::supervisor {
namespace {

using testing::MakeCollector;
using testing::PushCollector;
using testing::ReadFile;
using testing::TempDir;

// A scrape template as a collector distribution would ship it: the target
// line is a list entry indented by 16 spaces.
constexpr const char* kScrapeTemplate =
    "receivers:\n"
    "  prometheus:\n"
    "    config:\n"
    "      scrape_configs:\n"
    "        - job_name: ${env:SKERRYWICK_PROM_JOB}\n"
    "          metrics_path: ${env:SKERRYWICK_PROM_METRICS_PATH}\n"
    "          static_configs:\n"
    "            - targets:\n"
    "                - ${env:SKERRYWICK_PROM_TARGET}\n"
    "exporters:\n"
    "  otlp:\n"
    "    endpoint: ${env:SKERRYWICK_OTLP_ENDPOINT}\n";

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The system's Python (which has the Debian yaml module) where there is one.
std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool HavePythonYaml() { return std::system((Python() + " -c 'import yaml' >/dev/null 2>&1").c_str()) == 0; }

// The YAML document in `path` as JSON, parsed by PyYAML.
nlohmann::json ParseYaml(const std::string& path) {
  std::string cmd = Python() +
                    " -c 'import json, sys, yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' '" + path +
                    "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  auto doc = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << out;
  return doc;
}

TEST(Materialize, PushWithDefaults) {
  auto spec = materialize("skerrywick-collector", "/etc/skw/./configs/", "127.0.0.1:14317", "/unused",
                          PushCollector("c1"));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Binary, "skerrywick-collector");
  EXPECT_EQ(spec->Args, (std::vector<std::string>{"--config", "/etc/skw/configs/local-otlp.yaml"}));
  EXPECT_EQ(spec->Env, (std::vector<std::string>{"SKERRYWICK_COLLECTOR_ID=c1",
                                                 "SKERRYWICK_OTLP_ENDPOINT=127.0.0.1:14317",
                                                 "SKERRYWICK_RECEIVER_GRPC_ENDPOINT=localhost:4319",
                                                 "SKERRYWICK_RECEIVER_HTTP_ENDPOINT=localhost:4320"}));
}

TEST(Materialize, KindVariables) {
  // Absent, empty and non-text values add nothing; the order is fixed;
  // autoStart is never passed; values go in unquoted.
  EXPECT_EQ(kindEnv("docker", {{"logGlob", 5}, {"statsInterval", ""}, {"socket", "unix:///x y.sock"},
                               {"autoStart", true}}),
            (std::vector<std::string>{"SKERRYWICK_DOCKER_HOST=unix:///x y.sock"}));
  EXPECT_EQ(kindEnv("docker", {{"socket", "s"}, {"statsInterval", "10s"}, {"logGlob", "/g/*.log"}}),
            (std::vector<std::string>{"SKERRYWICK_DOCKER_HOST=s", "SKERRYWICK_DOCKER_STATS_INTERVAL=10s",
                                      "SKERRYWICK_DOCKER_LOG_GLOB=/g/*.log"}));
  // A list read back from the store may hold other values; only texts count.
  EXPECT_EQ(kindEnv("scrape", {{"targets", {7, "a:9100", "b:9100"}}, {"job", "j"}, {"metricsPath", "/m"},
                               {"scrapeInterval", "15s"}}),
            (std::vector<std::string>{"SKERRYWICK_PROM_TARGET=a:9100", "SKERRYWICK_PROM_SCRAPE_INTERVAL=15s",
                                      "SKERRYWICK_PROM_METRICS_PATH=/m", "SKERRYWICK_PROM_JOB=j"}));
  EXPECT_EQ(kindEnv("scrape", {{"targets", "a:9100"}}), std::vector<std::string>{});
  EXPECT_EQ(kindEnv("remote", {{"endpoint", "x"}, {"token", "t"}}), std::vector<std::string>{});

  auto remote = materialize("b", "/c", "e", "/r", MakeCollector("r1", "remote", {{"endpoint", "x"}}));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), R"(no config template for collector kind "remote")");
}

TEST(Materialize, SingleTargetRunsOnTheTemplate) {
  TempDir tmp;
  auto spec = materialize("b", "/c", "e", tmp.File("render"),
                          MakeCollector("s1", "scrape", {{"targets", {"a:9100"}}, {"job", "j"}}));
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Args, (std::vector<std::string>{"--config", "/c/prometheus-scrape.yaml"}));
  EXPECT_NE(std::find(spec->Env.begin(), spec->Env.end(), "SKERRYWICK_PROM_TARGET=a:9100"), spec->Env.end());
  EXPECT_FALSE(std::filesystem::exists(tmp.File("render")));
}

// Every target stays one list entry however it is written, and no target can
// add a key of its own.
TEST(Materialize, MultiTargetConfigIsValidYaml) {
  if (!HavePythonYaml()) GTEST_SKIP() << "python3 with the yaml module is not installed";
  TempDir tmp;
  WriteText(tmp.File("prometheus-scrape.yaml"), kScrapeTemplate);
  const std::vector<std::string> targets = {
      "[::1]:9100", "*.local:9100", "#x", "a: b", "x\"y\\z", "{k: v}", "- nested", "&anchor", "!tag",
      "'single'",   "ünïcødé:1",    "evil\nexporters: {}", "tab\there", "%percent", "@at", "`tick`", "",
      std::string("nul\0byte", 8), "bad\xff" "byte",
  };
  auto c = MakeCollector("job/1 x", "scrape", {{"targets", targets}});
  auto spec = materialize("b", tmp.path(), "127.0.0.1:1", tmp.File("render"), c);
  ASSERT_TRUE(spec) << spec.error().message();
  const std::string file = tmp.File("render/scrape-job_1_x.yaml");
  EXPECT_EQ(spec->Args, (std::vector<std::string>{"--config", file}));
  // The first target still goes through the environment.
  EXPECT_NE(std::find(spec->Env.begin(), spec->Env.end(), "SKERRYWICK_PROM_TARGET=[::1]:9100"), spec->Env.end());

  nlohmann::json doc = ParseYaml(file);
  std::vector<std::string> want = targets;
  want.back() = "bad\xEF\xBF\xBD" "byte";  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(doc["receivers"]["prometheus"]["config"]["scrape_configs"][0]["static_configs"][0]["targets"],
            nlohmann::json(want));
  EXPECT_EQ(doc.size(), 2u) << doc.dump();
  EXPECT_EQ(doc["exporters"], nlohmann::json({{"otlp", {{"endpoint", "${env:SKERRYWICK_OTLP_ENDPOINT}"}}}}));

  // Every line but the target line is the template's; the entries keep its
  // indentation.
  std::string text = ReadFile(file);
  EXPECT_NE(text.find("\n                - \"[::1]:9100\"\n                - \"*.local:9100\"\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("receivers:\n  prometheus:\n")) << text;
  EXPECT_TRUE(text.ends_with("    endpoint: ${env:SKERRYWICK_OTLP_ENDPOINT}\n")) << text;

  // The same id renders to the same file, replaced whole.
  c.Config["targets"] = {"c:1", "d:2"};
  ASSERT_TRUE(materialize("b", tmp.path(), "e", tmp.File("render"), c));
  EXPECT_EQ(ParseYaml(file)["receivers"]["prometheus"]["config"]["scrape_configs"][0]["static_configs"][0]["targets"],
            nlohmann::json({"c:1", "d:2"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.File("render")),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST(Materialize, TargetLineForms) {
  // A tab in front of the target line gives entries without indentation; the
  // first target line only is replaced; a final line feed stays.
  auto out = replaceScrapeTargets("a:\n\t- ${env:SKERRYWICK_PROM_TARGET}\n  - ${env:SKERRYWICK_PROM_TARGET:-x}\n",
                                  {"h:1", "h:2"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a:\n- \"h:1\"\n- \"h:2\"\n  - ${env:SKERRYWICK_PROM_TARGET:-x}\n");
  out = replaceScrapeTargets("    - ${env:SKERRYWICK_PROM_TARGET:-localhost:9100} # c", {"h:1"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "    - \"h:1\"");

  TempDir tmp;
  WriteText(tmp.File("prometheus-scrape.yaml"), "targets:\n  - ${env:OTHER}\n");
  auto spec = materialize("b", tmp.path(), "e", tmp.File("render"),
                          MakeCollector("s/2", "scrape", {{"targets", {"a:1", "b:2"}}}));
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(),
            R"(render scrape config for "s/2": template has no SKERRYWICK_PROM_TARGET line to render targets into)");
  EXPECT_FALSE(std::filesystem::exists(tmp.File("render")));

  spec = materialize("b", tmp.File("missing"), "e", tmp.File("render"),
                     MakeCollector("s3", "scrape", {{"targets", {"a:1", "b:2"}}}));
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().message(), "render scrape config for \"s3\": read template " + tmp.File("missing") +
                                        "/prometheus-scrape.yaml: No such file or directory");
}

TEST(Materialize, SanitizedIDs) {
  EXPECT_EQ(sanitizeID("Ab-9._x"), "Ab-9._x");
  EXPECT_EQ(sanitizeID("a/b c"), "a_b_c");
  EXPECT_EQ(sanitizeID("../.."), ".._..");
  EXPECT_EQ(sanitizeID("\xC3\xA9t\xE2\x82\xAC"), "_t_");     // one per character
  EXPECT_EQ(sanitizeID("x\xFF\xFEy\xE2\x82"), "x__y__");     // one per invalid byte
}

// ---- the render folder ----

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

Result<std::string> RenderInto(const std::string& template_dir, const std::string& render_dir,
                               const std::string& id = "r1") {
  return renderMultiTargetScrapeConfig(template_dir + "/prometheus-scrape.yaml", render_dir, {"a:1", "b:2"},
                                       MakeCollector(id, "scrape", {}));
}

TEST(RenderDir, CreatedPrivateAndRefusedWhenShared) {
  TempDir tmp;
  WriteText(tmp.File("prometheus-scrape.yaml"), kScrapeTemplate);

  const std::string fresh = tmp.File("a/b/configs");
  ASSERT_TRUE(RenderInto(tmp.path(), fresh));
  EXPECT_EQ(ModeOf(fresh) & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(ModeOf(fresh + "/scrape-r1.yaml")));

  const std::string open_dir = tmp.File("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  auto res = RenderInto(tmp.path(), open_dir);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "create render dir " + open_dir + ": " + open_dir +
                                       " can be written by other users (mode 0777)");
  ASSERT_EQ(::chmod(open_dir.c_str(), 0770), 0);
  EXPECT_FALSE(RenderInto(tmp.path(), open_dir));
  EXPECT_FALSE(std::filesystem::exists(open_dir + "/scrape-r1.yaml"));

  // A link in place of the folder is refused, even to a private folder.
  const std::string link = tmp.File("link");
  std::filesystem::create_directory_symlink(fresh, link);
  res = RenderInto(tmp.path(), link);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "create render dir " + link + ": " + link + " is a symbolic link");

  // A link planted at the file's name is replaced, never followed.
  const std::string victim = tmp.File("victim");
  WriteText(victim, "precious");
  std::filesystem::create_symlink(victim, fresh + "/scrape-r2.yaml");
  ASSERT_TRUE(RenderInto(tmp.path(), fresh, "r2"));
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(S_ISREG(ModeOf(fresh + "/scrape-r2.yaml")));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fresh), std::filesystem::directory_iterator{}), 2);
}

// Another user of the machine prepares the folder in a shared temporary
// folder before the backend first needs it.
TEST(RenderDir, RefusedWhenAnotherUserOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  if (std::system("command -v useradd >/dev/null && command -v runuser >/dev/null") != 0) {
    GTEST_SKIP() << "useradd or runuser is missing";
  }
  const std::string user = "skw-render-test";
  if (std::system(("id -u " + user + " >/dev/null 2>&1 || useradd --system --no-create-home --shell /bin/false " +
                   user + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "cannot create the user " << user;
  }
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  WriteText(tmp.File("prometheus-scrape.yaml"), kScrapeTemplate);
  const std::string shared = tmp.File("shared-tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // as /tmp is
  const std::string dir = shared + "/skerrywick-collector-configs";
  ASSERT_EQ(std::system(("runuser -u " + user + " -- mkdir -m 0755 " + dir).c_str()), 0);

  auto res = RenderInto(tmp.path(), dir);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find(dir + " belongs to uid "), std::string::npos) << res.error().message();
  EXPECT_NE(res.error().message().find(", not to this user (uid 0)"), std::string::npos) << res.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir + "/scrape-r1.yaml"));
}

}  // namespace
}  // namespace skerrywick::supervisor
