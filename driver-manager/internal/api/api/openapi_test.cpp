// The published description of the local API must list exactly the routes
// that the router serves.

#include <fstream>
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
  // "  /path:" opens a path; "    method:" names one of its operations.
  auto key = [](const std::string& l, size_t indent) -> std::string {
    if (l.size() <= indent + 1 || l.compare(0, indent, std::string(indent, ' ')) != 0 || l[indent] == ' ') return {};
    std::string k = l.substr(indent);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\r')) k.pop_back();
    if (k.empty() || k.back() != ':') return {};
    k.pop_back();
    return k.find_first_of(": \t") == std::string::npos ? k : std::string();
  };
  const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      inPaths = line.rfind("paths:", 0) == 0;
      continue;
    }
    if (!inPaths) continue;
    if (std::string p = key(line, 2); !p.empty() && p[0] == '/') {
      path = p;
    } else if (std::string method = key(line, 4); methods.count(method) && !path.empty()) {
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
  EXPECT_EQ(served.size(), 9u);
  EXPECT_EQ(documented, served);
}

}  // namespace
}  // namespace qor::api
