#include "driver-manager/pkg/routes/routes.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qor::routes {
namespace {

// Keeps what was registered, so that a test can run each chain.
class RecordingGroup : public IRoutes {
 public:
  struct Entry {
    std::string method;
    std::string path;
    HandlersChain chain;
  };
  void Handle(const std::string& method, const std::string& path, HandlersChain chain) override {
    entries.push_back({method, path, std::move(chain)});
  }
  std::vector<Entry> entries;
};

// Runs a chain on a fresh request and returns the trace it wrote.
std::string RunChain(const HandlersChain& chain) {
  Request req;
  Response res;
  Context c(req, res);
  c.SetHandlers(&chain);
  c.Next();
  return res.Header("X-Trace");
}

HandlerFunc Tracer(std::string mark) {
  return [mark](Context& c) {
    std::string t = c.Response().Header("X-Trace");
    c.Response().headers.erase("X-Trace");
    c.Response().SetHeader("X-Trace", t + mark);
  };
}

TEST(AddRoutesToRouter, RegistersEachMethodWithTheChainInOrder) {
  std::vector<RouteDefinition> table = {
      {.Path = "/a", .Method = "GET", .Handler = Tracer("h")},
      {.Path = "/b",
       .Method = "GET",
       .Methods = {"POST", "PUT"},
       .Handler = Tracer("h"),
       .Middlewares = {Tracer("m1"), Tracer("m2")},
       .AfterHandlers = {Tracer("a1")}},
  };
  RecordingGroup g;
  AddRoutesToRouter(g, table);

  ASSERT_EQ(g.entries.size(), 3u);
  // The list of methods replaces the method; the table order is kept.
  EXPECT_EQ(g.entries[0].method, "GET");
  EXPECT_EQ(g.entries[0].path, "/a");
  EXPECT_EQ(g.entries[1].method, "POST");
  EXPECT_EQ(g.entries[2].method, "PUT");
  EXPECT_EQ(g.entries[2].path, "/b");
  EXPECT_EQ(RunChain(g.entries[0].chain), "h");
  EXPECT_EQ(RunChain(g.entries[1].chain), "m1m2ha1");
}

TEST(Context, MiddlewareWrapsTheRestOfTheChainAndAbortStopsIt) {
  HandlersChain chain = {
      [](Context& c) {
        Tracer("<")(c);
        c.Next();
        Tracer(">")(c);
      },
      [](Context& c) {
        Tracer("stop")(c);
        c.AbortWithStatusJSON(425, nlohmann::ordered_json{{"data", nullptr}});
      },
      Tracer("never"),
  };
  Request req;
  Response res;
  Context c(req, res);
  c.SetHandlers(&chain);
  c.Next();
  EXPECT_EQ(res.Header("X-Trace"), "<stop>");
  EXPECT_TRUE(c.IsAborted());
  EXPECT_TRUE(c.Written());
  EXPECT_EQ(res.status, 425);
  EXPECT_EQ(res.body, R"({"data":null})");
  EXPECT_EQ(res.Header("Content-Type"), kJsonContentType);
}

TEST(Context, JsonReplacesInvalidUtf8InsteadOfFailing) {
  Request req;
  Response res;
  Context c(req, res);
  c.JSON(500, nlohmann::ordered_json{{"error", std::string("bad \xff byte")}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace qor::routes
