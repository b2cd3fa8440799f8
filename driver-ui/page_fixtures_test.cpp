#include "driver-ui/page_fixtures.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/base/fs.h"

namespace qor::ui {
namespace {

using json = nlohmann::ordered_json;

// The page's tests run on the committed copy: it must be what the bridge
// writes today, or the page is tested against payloads it will never get.
TEST(PageFixturesTest, CommittedCopyIsWhatTheBridgeWrites) {
  auto [text, err] = fs::ReadFile(QOR_PAGE_FIXTURES, 16 << 20);
  ASSERT_FALSE(err) << err.Text();
  const std::string want = PageFixtures().dump(2) + "\n";
  EXPECT_TRUE(text == want) << QOR_PAGE_FIXTURES
                            << " is out of date: rebuild and run qor-page-fixtures " QOR_PAGE_FIXTURES;
}

TEST(PageFixturesTest, TablesHoldEveryNamedNumber) {
  json f = PageFixtures();
  const json& types = f["tables"]["event_types"];
  const json& codes = f["tables"]["codes"];
  EXPECT_EQ(types.value("DEFAULT__EMPTY", -1), 1000);
  EXPECT_EQ(types.value("PROCESSOR__NOT_CONNECTED", -1), 1320);
  EXPECT_EQ(codes.value("ERR__CONFIG_INIT", -1), 11);
  EXPECT_EQ(codes.value("LOG__ERROR", -1), 504);
  EXPECT_FALSE(codes.contains("Code(0)"));
  for (const auto& [name, n] : codes.items()) EXPECT_LT(n.get<int>(), 1000) << name;
}

}  // namespace
}  // namespace qor::ui
