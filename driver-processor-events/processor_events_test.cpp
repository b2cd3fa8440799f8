#include "driver-processor-events/processor_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qor::processor_events {
namespace {

TEST(CodeStringTest, NamesAndFallback) {
  struct Case {
    Code code;
    const char* want;
  };
  const std::vector<Case> cases = {
      {ERR__CONFIG_INIT, "ERR__CONFIG_INIT"},
      {22, "ERR__DICONNECTED"},
      {ERR__USAGE_TOKEN, "ERR__USAGE_TOKEN"},
      {OK__CARRIER_CODE_ISVALID, "OK__CARRIER_CODE_ISVALID"},
      {REQ__VERSIONS, "REQ__VERSIONS"},
      {RES__SV_STATE, "RES__SV_STATE"},
      {LOG__ERROR, "LOG__ERROR"},
      {0, "Code(0)"},
      {28, "Code(28)"},
      {-1, "Code(-1)"},
      {100, "Code(100)"},
      {505, "Code(505)"},
      {std::numeric_limits<Code>::min(), "Code(-9223372036854775808)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeString(c.code), c.want) << c.code;
}

TEST(EventJsonTest, ExactEncodings) {
  Event bare{REQ__VERSIONS, "", nullptr};
  EXPECT_EQ(Encode(bare), R"({"code":309,"msg":"","args":null})");

  Event e{RES__SV_STATE, "ok \"quoted\"", nullptr};
  e.SetBoolArg("cv__detected", true);
  e.SetStringArg("cpx__serial_number", "123");
  e.SetBoolArg("cpx__detected", false);
  // Upper case sorts before lower case, '_' (0x5f) between them, and bytes
  // above 0x7f come last.
  e.SetStringArg("Z", "z");
  e.SetStringArg("\xc3\xa9t\xc3\xa9", "summer");
  EXPECT_EQ(Encode(e),
            "{\"code\":405,\"msg\":\"ok \\\"quoted\\\"\",\"args\":{\"Z\":\"z\",\"cpx__detected\":\"false\","
            "\"cpx__serial_number\":\"123\",\"cv__detected\":\"true\",\"\xc3\xa9t\xc3\xa9\":\"summer\"}}");

  Event empty_map{OK__CONNECTED, "", std::make_shared<const ArgMap>()};
  EXPECT_EQ(Encode(empty_map), R"({"code":201,"msg":"","args":{}})");

  // Invalid UTF-8 from the engine must not make encoding throw.
  Event bad{LOG__INFO, std::string("line \xff end"), nullptr};
  EXPECT_EQ(Encode(bad), "{\"code\":502,\"msg\":\"line \xef\xbf\xbd end\",\"args\":null}");
}

TEST(EventJsonTest, MaskedTextHidesSecretsOnly) {
  Event e{RES__USAGE_TOKEN, "", nullptr};
  e.SetStringArg("usage_token", "s3cret");
  e.SetStringArg("carrier_code", "1234");
  e.SetStringArg("other", "shown");
  EXPECT_EQ(MaskedText(e), R"({"code":406,"msg":"","args":{"carrier_code":"********","other":"shown","usage_token":"********"}})");
  EXPECT_EQ(e.GetStringArg("usage_token").value, "s3cret") << "the event itself is left as it was";
  EXPECT_EQ(MaskedText(Event{OK__CONNECTED, "m", nullptr}), R"({"code":201,"msg":"m","args":null})");
}

TEST(EventJsonTest, RoundTrips) {
  std::vector<Event> events;
  events.push_back(Event{});
  events.push_back(Event{REQ__VERSIONS, "", nullptr});
  events.push_back(Event{LOG__WARN, "line with \n newline and \t tab", nullptr});
  events.push_back(Event{-7, "", std::make_shared<const ArgMap>()});
  Event full{RES__VERSIONS, "m", nullptr};
  full.SetMapStringArg("versions", {{"fsv", "1.2"}, {"qor-driver-ui", "1.0.5"}});
  full.SetIntArg("n", std::numeric_limits<std::int64_t>::min());
  full.SetStringArg("", "empty key");
  events.push_back(full);
  events.push_back(Event{std::numeric_limits<Code>::max(), "max", nullptr});

  for (const auto& e : events) {
    auto [got, err] = Decode(Encode(e));
    ASSERT_FALSE(err) << err.Text() << " for " << Encode(e);
    EXPECT_EQ(got, e) << Encode(e);
    EXPECT_EQ(Encode(got), Encode(e));
  }
}

TEST(EventJsonTest, DecodeRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    Code code;
    const char* msg;
    bool has_args;
  };
  const std::vector<Case> cases = {
      {"missing keys", R"({"code":201})", true, 201, "", false},
      {"empty object", R"({})", true, 0, "", false},
      {"unknown keys ignored", R"({"code":1,"msg":"m","extra":[1,2],"args":{"a":"b"}})", true, 1, "m", true},
      {"args null", R"({"code":2,"args":null})", true, 2, "", false},
      {"null members read as missing", R"({"code":null,"msg":null})", true, 0, "", false},
      {"negative code", R"({"code":-3})", true, -3, "", false},
      {"largest code", R"({"code":9223372036854775807})", true, std::numeric_limits<Code>::max(), "", false},
      {"boolean argument", R"({"code":405,"args":{"cv__detected":true}})", false, 0, "", false},
      {"null argument", R"({"code":405,"args":{"a":null}})", false, 0, "", false},
      {"number argument", R"({"code":405,"args":{"a":1}})", false, 0, "", false},
      {"code as text", R"({"code":"405"})", false, 0, "", false},
      {"fractional code", R"({"code":405.5})", false, 0, "", false},
      {"code as float", R"({"code":405.0})", false, 0, "", false},
      {"code too large", R"({"code":9223372036854775808})", false, 0, "", false},
      {"msg not text", R"({"code":1,"msg":5})", false, 0, "", false},
      {"args not object", R"({"code":1,"args":["a"]})", false, 0, "", false},
      {"array document", R"([1,2])", false, 0, "", false},
      {"string document", R"("x")", false, 0, "", false},
      {"null document", R"(null)", false, 0, "", false},
      {"truncated", R"({"code":1,)", false, 0, "", false},
      {"empty text", "", false, 0, "", false},
      {"trailing garbage", R"({"code":1} x)", false, 0, "", false},
  };
  for (const auto& c : cases) {
    auto [e, err] = Decode(c.json);
    EXPECT_EQ(err.Ok(), c.ok) << c.name << ": " << err.Text();
    if (!c.ok) {
      EXPECT_FALSE(err.Text().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message, c.msg) << c.name;
    EXPECT_EQ(e.Args != nullptr, c.has_args) << c.name;
  }
}

TEST(EventJsonTest, BytesAfterANulAreNotIgnored) {
  using namespace std::string_literals;
  EXPECT_TRUE(Decode("{\"code\":201}\0garbage"s).err);
  EXPECT_TRUE(Decode("{\"code\":201}\0"s).err);
  EXPECT_FALSE(Decode("{\"code\":201}"s).err);
}

TEST(EventJsonTest, DeeplyNestedInputIsRejectedWithoutCrashing) {
  std::string deep = R"({"code":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto [e, err] = Decode(deep);
  // Unknown keys are ignored, whatever their depth.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(e.Code, 1);
}

TEST(EventArgsTest, CopiesShareTheMapAndSettersCopyOnWrite) {
  Event a{RES__USAGE_TOKEN, "", nullptr};
  a.SetStringArg("usage_token", "t1");
  Event b = a;
  EXPECT_EQ(a.Args.get(), b.Args.get());

  b.SetStringArg("usage_token", "t2");
  b.SetStringArg("other", "x");
  EXPECT_EQ(a.GetStringArg("usage_token").value, "t1");
  EXPECT_FALSE(a.GetStringArg("other").present);
  EXPECT_EQ(b.GetStringArg("usage_token").value, "t2");
  EXPECT_EQ(a.Args->size(), 1u);
}

TEST(EventArgsTest, GettersOnEventWithoutMap) {
  const Event e{};
  auto s = e.GetStringArg("k");
  EXPECT_FALSE(s.present);
  EXPECT_EQ(s.value, "");
  auto b = e.GetBoolArg("k");
  EXPECT_FALSE(b.present);
  EXPECT_FALSE(b.value);
  EXPECT_FALSE(b.err);
  auto i = e.GetIntArg("k");
  EXPECT_FALSE(i.present);
  EXPECT_EQ(i.value, 0);
  EXPECT_FALSE(i.err);
  auto m = e.GetMapStringArg("k");
  EXPECT_FALSE(m.present);
  EXPECT_TRUE(m.value.empty());
  EXPECT_EQ(e.Args, nullptr);  // getters never create the map
}

TEST(EventArgsTest, SettersWriteTheEncodings) {
  Event e{};
  e.SetBoolArg("t", true);
  e.SetBoolArg("f", false);
  e.SetIntArg("neg", -42);
  e.SetIntArg("min", std::numeric_limits<std::int64_t>::min());
  e.SetMapStringArg("one", {{"a", "b"}});
  e.SetMapStringArg("none", {});
  e.SetStringArg("t", "replaced");
  ASSERT_NE(e.Args, nullptr);
  const ArgMap want = {{"t", "replaced"},
                       {"f", "false"},
                       {"neg", "-42"},
                       {"min", "-9223372036854775808"},
                       {"one", "a|:|b"},
                       {"none", ""}};
  EXPECT_EQ(*e.Args, want);

  auto none = e.GetMapStringArg("none");
  EXPECT_TRUE(none.present);
  EXPECT_TRUE(none.value.empty());
}

TEST(EventArgsTest, BoolParsing) {
  struct Case {
    const char* text;
    bool value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1", true, true},      {"t", true, true},      {"T", true, true},      {"TRUE", true, true},
      {"true", true, true},   {"True", true, true},   {"0", false, true},     {"f", false, true},
      {"F", false, true},     {"FALSE", false, true}, {"false", false, true}, {"False", false, true},
      {"yes", false, false},  {"tRUE", false, false}, {"", false, false},     {" true", false, false},
      {"true ", false, false}, {"2", false, false},
  };
  for (const auto& c : cases) {
    Event e{};
    e.SetStringArg("k", c.text);
    auto [v, present, err] = e.GetBoolArg("k");
    EXPECT_TRUE(present) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(err.Ok(), c.ok) << c.text << ": " << err.Text();
  }
}

TEST(EventArgsTest, IntParsing) {
  struct Case {
    const char* text;
    std::int64_t value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0", 0, true},
      {"-42", -42, true},
      {"+7", 7, true},
      {"007", 7, true},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), true},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), true},
      {"9223372036854775808", 0, false},
      {"-9223372036854775809", 0, false},
      {"99999999999999999999999", 0, false},
      {" 5", 0, false},
      {"5 ", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {"+", 0, false},
      {"--5", 0, false},
      {"+-5", 0, false},
      {"0x10", 0, false},
      {"1e3", 0, false},
      {"1_000", 0, false},
      {"3.0", 0, false},
  };
  for (const auto& c : cases) {
    Event e{};
    e.SetStringArg("conn_next_try", c.text);
    auto [v, present, err] = e.GetIntArg("conn_next_try");
    EXPECT_TRUE(present) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(err.Ok(), c.ok) << c.text << ": " << err.Text();
  }
}

TEST(EventArgsTest, MapParsing) {
  struct Case {
    const char* text;
    ArgMap want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a|:|b", {{"a", "b"}}},
      {"a|:|b|,|c|:|d", {{"a", "b"}, {"c", "d"}}},
      {"x", {}},
      {"a|:|b|:|c", {}},
      {"a|:|b|,|", {{"a", "b"}}},
      {"x|,|a|:|b|:|c|,|k|:|v", {{"k", "v"}}},
      {"a|:|1|,|a|:|2", {{"a", "2"}}},
      {"|:|", {{"", ""}}},
      {"k|:|", {{"k", ""}}},
      {"a|:b|,|c:|d", {}},
      {"fsv|:|1.2.3|,|qor-driver-ui|:|1.0.5", {{"fsv", "1.2.3"}, {"qor-driver-ui", "1.0.5"}}},
  };
  for (const auto& c : cases) {
    Event e{};
    e.SetStringArg("versions", c.text);
    auto [m, present] = e.GetMapStringArg("versions");
    EXPECT_TRUE(present) << c.text;
    EXPECT_EQ(m, c.want) << c.text;
  }
}

TEST(EventArgsTest, MapRoundTripAndItsKnownLimits) {
  const ArgMap m = {{"fsv", "1.2"}, {"qor-driver-ui", "1.0.5"}, {"empty", ""}};
  Event e{};
  e.SetMapStringArg("versions", m);
  EXPECT_EQ(e.GetMapStringArg("versions").value, m);

  // No escaping: a separator inside a value splits or loses the entry.
  e.SetMapStringArg("broken", {{"a", "x|:|y"}, {"b", "1|,|2"}});
  EXPECT_EQ(e.GetMapStringArg("broken").value, (ArgMap{{"b", "1"}}));
}

}  // namespace
}  // namespace qor::processor_events
