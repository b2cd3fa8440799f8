// The published description of the local API must list exactly the routes
// that the router serves.

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "driver-manager/internal/api/api/test_support.h"

namespace qor::api {
namespace {

// Method and path of each operation under "paths:" (two-space path keys,
// four-space method keys).
std::set<std::pair<std::string, std::string>> DocumentedRoutes(const std::string& file) {
  std::ifstream in(file);
  std::set<std::pair<std::string, std::string>> out;
  std::string line;
  std::string path;
  bool inPaths = false;
  const std::regex pathKey(R"(^  (/[^:\s]*):\s*$)");
  const std::regex methodKey(R"(^    (get|put|post|delete|options|head|patch|trace):\s*$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      inPaths = line.rfind("paths:", 0) == 0;
      continue;
    }
    if (!inPaths) continue;
    if (std::regex_match(line, m, pathKey)) {
      path = m[1];
    } else if (std::regex_match(line, m, methodKey) && !path.empty()) {
      std::string method = m[1];
      for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.emplace(method, path);
    }
  }
  return out;
}

TEST(OpenApi, DescribesExactlyTheRouteTable) {
  auto documented = DocumentedRoutes(QOR_OPENAPI_PATH);
  ASSERT_FALSE(documented.empty()) << "cannot read " << QOR_OPENAPI_PATH;

  testing::Config config("[api]\n");
  state::State state;
  events::ManagerEventHandler bus;
  testing::ScriptedEngine engine;
  Api api(config.Api(), state, bus, engine.Function());
  std::set<std::pair<std::string, std::string>> served;
  for (const auto& r : api.Routes()) served.emplace(r.Method, r.Path);
  EXPECT_EQ(served.size(), 8u);
  EXPECT_EQ(documented, served);
}

}  // namespace
}  // namespace qor::api
