#include "driver-ui/manager/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "driver-ui/embedded_config.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/base/test_support.h"

namespace qor::ui_manager {
namespace {

struct Capture : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line.substr(20));  // after "2026/12/16 06:01:01 "
  }
};

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(cap); }
  void TearDown() override { log::SetOutput(nullptr); }

  std::shared_ptr<config::Config> NewConfig(const std::string& base, const std::string& name = "driver.ini") {
    auto [cfg, err] = config::Config::NewManualConfig(base, "app", tmp.path(), name, "qor-driver-ui/v1.0.5");
    EXPECT_FALSE(err) << err.Text();
    return cfg;
  }

  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  testing::TempDir tmp;
};

// The text as a death-test pattern that matches it literally.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST(EmbeddedConfigTest, ExactBytes) {
  const std::string want = std::string("[remote]\n") +
                           "host=" QOR_TEST_DEVICE_API_HOST "\n"
                           "port=12345\n"
                           "mtls_crt=production_public_key.pem\n"
                           "mtls_key=production_private_key.pem\n"
                           "api_uri=" QOR_TEST_API_URI "\n"
                           "device_api_uri=" QOR_TEST_DEVICE_API_URI "\n"
                           "\n"
                           "; [ssv]\n"
                           "; sesam.ini_devmode=false\n"
                           "\n"
                           "[interface]\n"
                           "logs=true\n"
                           "\n"
                           "[qorproc]\n"
                           "; log_level=info\n"
                           "send_logs_to_events=true\n"
                           "\n";
  EXPECT_EQ(ui::EmbeddedConfig(), want);
  EXPECT_TRUE(std::string_view(QOR_TEST_API_URI).ends_with("/v0"));
}

TEST_F(PrepareTest, FirstStartWritesTheBuiltInFile) {
  std::string base = tmp.Sub("home/App Support/com.lumetra.QOR Driver");
  auto [cfg, err] = Prepare(NewConfig(base), ui::EmbeddedConfig());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(cfg->IsLoaded());

  std::string path = fs::Join({base, "driver.ini"});
  EXPECT_EQ(fs::ReadFile(path).value(), ui::EmbeddedConfig());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the identity and the engine live there";
  EXPECT_EQ(cap->lines, (std::vector<std::string>{
                            "[UI][Manager][Config] BasePath does not exists :  " + base + "\n",
                            "[UI][Manager][Config] Config file does not exists, creating default one at :  " + base +
                                "\n",
                        }));
  EXPECT_EQ(cfg->GetSectionKey("remote", "mtls_crt").MustString("device_public_key.pem"),
            "production_public_key.pem");
  EXPECT_TRUE(cfg->GetSectionKey("interface", "logs").MustBool(false));
  EXPECT_EQ(cfg->GetSectionKey("remote", "api_uri").String(), QOR_TEST_API_URI);
}

TEST_F(PrepareTest, ExistingFileIsUsedAsItIs) {
  std::string base = tmp.Sub("base");
  ASSERT_FALSE(fs::MkdirAll(base, 0700));
  const std::string mine = "[interface]\nlogs=false\n";
  ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({base, "site.ini"}), mine, 0640));

  auto [cfg, err] = Prepare(NewConfig(base, "site.ini"), ui::EmbeddedConfig());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(cap->lines.empty());
  EXPECT_EQ(fs::ReadFile(fs::Join({base, "site.ini"})).value(), mine);
  EXPECT_FALSE(cfg->GetSectionKey("interface", "logs").MustBool(true));
  EXPECT_EQ(cfg->GetSectionKey("remote", "mtls_crt").MustString("device_public_key.pem"), "device_public_key.pem");
  EXPECT_FALSE(fs::ReadFile(fs::Join({base, "driver.ini"})).err.Ok());
}

TEST_F(PrepareTest, UnparsableFileIsLeftAlone) {
  const std::string bad = "[interface]\ngarbage\n";
  ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("driver.ini"), bad, 0600));
  auto [cfg, err] = Prepare(NewConfig(tmp.path()), ui::EmbeddedConfig());
  EXPECT_EQ(cfg, nullptr);
  EXPECT_EQ(err.Text(), "[UI][Manager][Config] Config loading error : key-value delimiter not found: garbage\n");
  EXPECT_EQ(fs::ReadFile(tmp.Sub("driver.ini")).value(), bad);
}

// A local API address that cannot be listened on ends the start-up like an
// unreadable file, instead of a program running without its API.
TEST_F(PrepareTest, AnAddressOfTheLocalApiThatCannotBeUsedStopsTheStartUp) {
  struct Case {
    std::string listen;
    std::string error;  // empty: accepted
  } cases[] = {
      {"listen=:80x\n", "address :80x: invalid port"},
      {"listen=127.0.0.1:70000\n", "address 127.0.0.1:70000: invalid port"},
      {"listen=localhost\n", "address localhost: missing port in address"},
      {"listen=[::1]\n", "address [::1]: missing port in address"},
      {"listen=:8042\n", ""},
      {"listen=[::1]:8042\n", ""},
      {"listen=\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("driver.ini"), "[api]\n" + c.listen, 0600));
    auto [cfg, err] = Prepare(NewConfig(tmp.path()), ui::EmbeddedConfig());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_NE(cfg, nullptr);
    } else {
      EXPECT_EQ(cfg, nullptr);
      EXPECT_EQ(err.Text(), "[UI][Manager][Config] Invalid setting [api] listen : " + c.error);
    }
  }
}

TEST_F(PrepareTest, CreationFailureIsWrapped) {
  auto [cfg, err] = New(false, "LINUX", "app", "conf/site.ini", "v1.0.5", ui::EmbeddedConfig());
  EXPECT_EQ(cfg, nullptr);
  EXPECT_EQ(err.Text(), "[UI][Manager][Config] init error : config configFilename must not have any path attached");
}

TEST_F(PrepareTest, FatalFailures) {
  log::SetOutput(nullptr);  // the dying child writes to standard error
  std::string file = tmp.Sub("plain-file");
  ASSERT_FALSE(fs::WriteFileAtomic(file, "x", 0600));
  std::string under = fs::Join({file, "base"});

  EXPECT_EXIT((void)Prepare(NewConfig(under), ui::EmbeddedConfig()), ::testing::ExitedWithCode(1),
              Escape("[UI][Manager][Config] Unable to check BasePath : stat " + under + ": Not a directory\n"));
  // The base folder is not checked for being a folder: the file look-up fails.
  EXPECT_EXIT((void)Prepare(NewConfig(file), ui::EmbeddedConfig()), ::testing::ExitedWithCode(1),
              Escape("[UI][Manager][Config] Unable to write default config file : stat " + file +
                     "/driver.ini: Not a directory\n"));
  EXPECT_EXIT((void)Prepare(NewConfig("/proc/qor-none/base"), ui::EmbeddedConfig()), ::testing::ExitedWithCode(1),
              Escape("[UI][Manager][Config] BasePath does not exists :  /proc/qor-none/base\n") + ".*" +
                  Escape("[UI][Manager][Config] Unable to create BasePath : /proc/qor-none/base\n"));
  EXPECT_EQ(fs::ReadFile(file).value(), "x");
}

}  // namespace
}  // namespace qor::ui_manager
