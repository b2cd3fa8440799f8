// The state files' JSON form: the exact text written, and what the reader
// accepts and refuses.

#include "driver-manager/internal/updater/state_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qor::updater {
namespace {

// Builds a canonical id whose last group is `n` in twelve hex digits, so 0xabc gives
// "00000000-0000-4000-8000-000000000abc".
qor_client::UUID TestId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
  auto [id, err] = qor_client::UUID::Parse(buf);
  EXPECT_FALSE(err);
  return id;
}

TEST(UpdaterStateFile, ExactFormAndDecoding) {
  UpdaterState s;
  qor_client::Release r;
  r.ComponentId = TestId(2);
  r.ComponentName = "Moteur \"qorproc\"";
  r.ComponentPath = "qorproc";
  r.ReleaseId = TestId(0xabc);
  r.ReleaseVersion = "2.0.1";
  // AddRemoteRelease keeps only name, path, release id and version, so this hash never shows in
  // the encoded text.
  r.ReleaseHash = "not kept";
  s.AddRemoteRelease(r);
  // Added after id 2 but encoded first: entries follow the map's id order.
  s.Releases[TestId(1)] = Release{"UI", "__ui__", TestId(7), "1.0"};
  // Quotes in the name come out escaped, members keep their declared order, and the text has no
  // final line break.
  const std::string want =
      "{\n"
      "  \"releases\": {\n"
      "    \"00000000-0000-4000-8000-000000000001\": {\n"
      "      \"component_name\": \"UI\",\n"
      "      \"component_path\": \"__ui__\",\n"
      "      \"release_id\": \"00000000-0000-4000-8000-000000000007\",\n"
      "      \"release_version\": \"1.0\"\n"
      "    },\n"
      "    \"00000000-0000-4000-8000-000000000002\": {\n"
      "      \"component_name\": \"Moteur \\\"qorproc\\\"\",\n"
      "      \"component_path\": \"qorproc\",\n"
      "      \"release_id\": \"00000000-0000-4000-8000-000000000abc\",\n"
      "      \"release_version\": \"2.0.1\"\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(EncodeUpdaterState(s), want);
  // An empty state still writes an empty "releases" object.
  EXPECT_EQ(EncodeUpdaterState({}), "{\n  \"releases\": {}\n}");

  auto [back, err] = DecodeUpdaterState(want);
  ASSERT_FALSE(err) << err.Text();
  // Decoding the encoded text must give back the same map, which checks that the two forms agree.
  EXPECT_EQ(back.Releases, s.Releases);

  // A null record still counts as one entry with empty fields, and unknown members are ignored.
  struct {
    const char* text;
    bool fails;
    size_t entries;
  } cases[] = {
      {R"({"releases": null})", false, 0},
      {R"({})", false, 0},
      {R"(null)", false, 0},
      {R"({"releases": {"00000000-0000-4000-8000-000000000001": {"component_path": "x", "extra": 1}}})", false, 1},
      {R"({"releases": {"00000000-0000-4000-8000-000000000001": null}})", false, 1},
      {"", true, 0},
      {"garbage", true, 0},
      {R"([1,2])", true, 0},
      {R"({"releases": []})", true, 0},
      {R"({"releases": {"not-a-uuid": {}}})", true, 0},
      {R"({"releases": {"00000000-0000-4000-8000-000000000001": {"release_id": "nope"}}})", true, 0},
      {R"({"releases": {"00000000-0000-4000-8000-000000000001": {"component_name": 5}}})", true, 0},
  };
  // A failing decode returns a default state, so every failing case expects zero entries.
  for (const auto& c : cases) {
    auto [d, e] = DecodeUpdaterState(c.text);
    EXPECT_EQ(static_cast<bool>(e), c.fails) << c.text;
    EXPECT_EQ(d.Releases.size(), c.entries) << c.text;
  }
}

}  // namespace
}  // namespace qor::updater
