#include "driver-manager/internal/api/router/router.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace qor::api {
namespace {

routes::Response Serve(const Router& r, const std::string& method, const std::string& path,
                        const std::string& target = "") {
  routes::Request req;
  req.method = method;
  req.path = path;
  req.target = target.empty() ? path : target;
  routes::Response res;
  r.ServeHTTP(req, res);
  return res;
}

TEST(Router, GroupsServerWideMiddlewaresNotFoundAndRedirects) {
  Router r;
  std::string trace;
  r.Use([&](routes::Context& c) { trace += "global,"; c.Next(); });
  auto& g = r.Group("/", {[&](routes::Context& c) { trace += "group,"; c.Next(); }});
  g.Handle("GET", "/me", {[&](routes::Context& c) { trace += "me"; c.JSON(200, "ok"); }});
  g.Handle("POST", "me/register", {[&](routes::Context& c) { c.NoContent(204); }});
  r.NoRoute({[&](routes::Context& c) { trace += "404"; c.JSON(404, nullptr); }});

  EXPECT_EQ(Serve(r, "GET", "/me").status, 200);
  EXPECT_EQ(trace, "global,group,me");

  struct Case {
    const char* method;
    const char* path;
    const char* target;
    int status;
    const char* location;
    const char* trace;
  } cases[] = {
      {"GET", "/nothing", "", 404, "", "global,404"},
      {"POST", "/me", "", 404, "", "global,404"},
      {"GET", "/me/register", "", 404, "", "global,404"},
      {"HEAD", "/me", "", 404, "", "global,404"},
      {"GET", "/ME", "", 404, "", "global,404"},
      {"GET", "/me/", "", 301, "/me", "global,"},
      {"POST", "/me/register/", "/me/register/?waitUntilUnlocked=1", 307, "/me/register?waitUntilUnlocked=1",
       "global,"},
      {"GET", "/me//", "", 404, "", "global,404"},
      {"GET", "/", "", 404, "", "global,404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    trace.clear();
    routes::Response res = Serve(r, c.method, c.path, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Location"), c.location);
    EXPECT_EQ(trace, c.trace);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "null");
    }
  }
  EXPECT_EQ(r.Routes(), (std::vector<Router::RouteInfo>{{"GET", "/me"}, {"POST", "/me/register"}}));
}

TEST(Router, AnExceptionFromAHandlerIsAnswered500) {
  Router r;
  r.Group("/", {}).Handle("GET", "/boom", {[](routes::Context&) { throw std::runtime_error("kaput"); }});
  r.Group("/", {}).Handle("GET", "/late", {[](routes::Context& c) {
                                              c.JSON(200, "written");
                                              throw 42;
                                            }});
  routes::Response res = Serve(r, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"data":null,"error":"internal error"})");
  // An answer already written stays.
  res = Serve(r, "GET", "/late");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"("written")");
}

TEST(Router, JoinPaths) {
  EXPECT_EQ(JoinPaths("/", "/me"), "/me");
  EXPECT_EQ(JoinPaths("/", "me"), "/me");
  EXPECT_EQ(JoinPaths("/v1/", "/me"), "/v1/me");
  EXPECT_EQ(JoinPaths("/v1", "me"), "/v1/me");
  EXPECT_EQ(JoinPaths("/v1", ""), "/v1");
}

}  // namespace
}  // namespace qor::api
