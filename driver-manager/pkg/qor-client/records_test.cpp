/*
 * Checks the shared records of the remote service from both ends: UUID text parsing and its error
 * texts, the OS value set, compact ordered JSON writing, and decoding that tells null, missing and
 * empty apart. Each test builds input as JSON text or as records, runs it through ParseJson and
 * FromJson or ToJson and Dump, and compares the result or the error text. Several error texts are
 * matched exactly or by substring, so rewording a message in the decoders breaks these tests. The
 * tests share no state; each one loops over a case table and streams the case name or input into
 * failure messages.
 */
#include "driver-manager/pkg/qor-client/records.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::qor_client {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a failed parse is still reported and the test goes on with the returned id.
UUID MustParse(std::string_view s) {
  auto [id, err] = UUID::Parse(s);
  EXPECT_FALSE(err) << s << ": " << err.Text();
  return id;
}

// The mixed-case "URN:UUID:" input shows the prefix is matched without regard to case. All six
// forms must give the same canonical lower-case text.
TEST(UUIDTest, AcceptedFormsGiveCanonicalLowerCaseText) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view in : {
           "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
           "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
           "URN:UUID:6BA7B810-9dad-11d1-80b4-00c04fd430c8",
           "6ba7b8109dad11d180b400c04fd430c8",
       }) {
    EXPECT_EQ(MustParse(in).String(), canonical) << in;
  }
  // The default-built UUID is the nil one: all zeros in text and IsNil true, while a parsed
  // non-zero id is not nil.
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_FALSE(MustParse(canonical).IsNil());
}

// Length is judged before content. A wrong length gives "invalid UUID length: N" with the raw
// length, for example 35 or 37. An input of an accepted length with a misplaced dash, a non-hex
// digit, wrong brackets or a wrong prefix gives "invalid UUID format".
TEST(UUIDTest, MalformedTextIsRefused) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  for (const Case& c : {
           // Empty text is reported as length 0, not as a format error.
           Case{"", "invalid UUID length: 0"},
           Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
           Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "invalid UUID length: 37"},
           Case{"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
           Case{"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
           Case{"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
           Case{"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "invalid UUID format"},
           Case{"urn:uid::6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
           Case{"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
           Case{"+ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
       }) {
    auto [id, err] = UUID::Parse(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.err) << c.in;
  }
}

// Values keeps a fixed order. IsValid is case-sensitive, so "darwin", the empty string and unknown
// names like "MACOS" are invalid. The named constants give the same text through Raw and String.
TEST(ComponentReleaseOSTest, ValuesAndValidity) {
  EXPECT_EQ(ComponentRelease_OS::Values(),
            (std::vector<std::string>{"LINUX", "DARWIN", "WINDOWS", "IOS", "ANDROID"}));
  EXPECT_TRUE(ComponentRelease_OS("DARWIN").IsValid());
  EXPECT_FALSE(ComponentRelease_OS("darwin").IsValid());
  EXPECT_FALSE(ComponentRelease_OS("").IsValid());
  EXPECT_FALSE(ComponentRelease_OS("MACOS").IsValid());
  EXPECT_EQ(ComponentRelease_OS_DARWIN.Raw(), "DARWIN");
  EXPECT_EQ(ComponentRelease_OS_LINUX.String(), "LINUX");
}

// Each case compares exact text, which fixes both the member order and the absence of whitespace.
TEST(RecordsJsonTest, WrittenCompactlyInDeclaredOrder) {
  const UUID a = MustParse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  const UUID b = MustParse("{00000000-0000-0000-0000-0000000000ff}");
  struct Case {
    std::string name;
    nlohmann::ordered_json j;
    std::string want;
  };
  // Aggregate initialisation follows the declared field order: a is ComponentId, b is ReleaseId,
  // and false is ReleaseDownloadMtls.
  Release withUri{a, "Engine", "qorproc", b, "1.2.0", "https://h/x.zip", false, "ab", "sha256"};
  Release withoutUri = withUri;
  withoutUri.ReleaseUri.reset();
  Release emptyUri = withUri;
  // An empty string is still a present value, so "release_uri":"" is written; only a reset
  // optional leaves the member out.
  emptyUri.ReleaseUri = "";
  for (const Case& c : {
           // Written as nullopt the list gives null, while an empty vector gives [], so the two
           // stay distinct on the wire. The renew case below carries a 24-digit serial, beyond
           // int64, which is why it travels as a string.
           Case{"state without list", ToJson(RemoteState{std::nullopt, ComponentRelease_OS_DARWIN}),
                R"({"components_releases_ids":null,"os":"DARWIN"})"},
           Case{"state with empty list", ToJson(RemoteState{std::vector<UUID>{}, ComponentRelease_OS_DARWIN}),
                R"({"components_releases_ids":[],"os":"DARWIN"})"},
           Case{"state with ids", ToJson(RemoteState{std::vector<UUID>{a, b}, ComponentRelease_OS_LINUX}),
                R"({"components_releases_ids":["6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
                R"("00000000-0000-0000-0000-0000000000ff"],"os":"LINUX"})"},
           Case{"sign", ToJson(PublicCsrDeviceSign{"MACOSX", "PEM", -5, "salt", "sig"}),
                R"({"device_type":"MACOSX","certificate":"PEM","timestamp":-5,"salt":"salt","signature":"sig"})"},
           Case{"renew", ToJson(PublicCsrDeviceRenew{"PEM", 1700000000, "s", "g", "123456789012345678901234", "b64="}),
                R"({"certificate":"PEM","timestamp":1700000000,"salt":"s","signature":"g",)"
                R"("prev_cert_sn":"123456789012345678901234","prev_cert_signature":"b64="})"},
           Case{"pair", ToJson(DevicePair{"123456"}), R"({"code":"123456"})"},
           Case{"app", ToJson(App{"id", "name"}), R"({"id":"id","name":"name"})"},
           Case{"release with address", ToJson(withUri),
                R"({"component_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","component_name":"Engine",)"
                R"("component_path":"qorproc","release_id":"00000000-0000-0000-0000-0000000000ff",)"
                R"("release_version":"1.2.0","release_uri":"https://h/x.zip","release_download_mtls":false,)"
                R"("release_hash":"ab","release_hash_method":"sha256"})"},
           Case{"release without address", ToJson(withoutUri),
                R"({"component_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","component_name":"Engine",)"
                R"("component_path":"qorproc","release_id":"00000000-0000-0000-0000-0000000000ff",)"
                R"("release_version":"1.2.0","release_download_mtls":false,)"
                R"("release_hash":"ab","release_hash_method":"sha256"})"},
           Case{"release with empty address", ToJson(emptyUri),
                R"({"component_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","component_name":"Engine",)"
                R"("component_path":"qorproc","release_id":"00000000-0000-0000-0000-0000000000ff",)"
                R"("release_version":"1.2.0","release_uri":"","release_download_mtls":false,)"
                R"("release_hash":"ab","release_hash_method":"sha256"})"},
       }) {
    auto [text, err] = Dump(c.j);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// These two bytes are not valid UTF-8. nlohmann's dump throws on such strings, and Dump must turn
// that into an error whose text contains "json: ".
TEST(RecordsJsonTest, DumpRefusesInvalidUtf8InsteadOfThrowing) {
  auto [text, err] = Dump(ToJson(DevicePair{std::string("\xff\xfe", 2)}));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("json: "), std::string::npos);
}

// Both null and a missing member read back as no list. [] reads as an engaged empty list, and
// upper-case ids are accepted.
TEST(RecordsJsonTest, RemoteStateReadsNullAndEmptyListApart) {
  struct Case {
    std::string in;
    std::optional<size_t> count;  // nullopt: no list
  };
  for (const Case& c : {
           Case{R"({"components_releases_ids":null,"os":"DARWIN"})", std::nullopt},
           Case{R"({"os":"DARWIN"})", std::nullopt},
           Case{R"({"components_releases_ids":[],"os":"DARWIN"})", 0},
           Case{R"({"components_releases_ids":["6BA7B810-9DAD-11D1-80B4-00C04FD430C8"],"os":"DARWIN"})", 1},
       }) {
    auto [j, perr] = ParseJson(c.in);
    ASSERT_FALSE(perr);
    RemoteState s;
    ASSERT_FALSE(FromJson(j, s)) << c.in;
    ASSERT_EQ(s.ComponentReleaseIds.has_value(), c.count.has_value()) << c.in;
    if (c.count) {
      EXPECT_EQ(s.ComponentReleaseIds->size(), *c.count);
    }
    EXPECT_EQ(s.OS, ComponentRelease_OS_DARWIN);
    // Written back, the distinction survives.
    auto [text, derr] = Dump(ToJson(s));
    // "null" appears in the written text only when there is no list. This holds because no other
    // member here can contain that word.
    EXPECT_EQ(text.find("null") != std::string::npos, !c.count.has_value()) << text;
  }
  // A single element that is not a UUID fails the whole record, and the error carries Parse's
  // text; "not-a-uuid" has 10 characters, hence "length: 10".
  RemoteState s;
  auto [j, perr] = ParseJson(R"({"components_releases_ids":["not-a-uuid"],"os":"DARWIN"})");
  Error err = FromJson(j, s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid UUID length: 10"), std::string::npos) << err.Text();
}

// The base members use an upper-case id and a braced id, add an unknown member with nested content
// that must be ignored, and leave out component_path.
TEST(RecordsJsonTest, ReleaseDecodingOfAddressAndIds) {
  struct Case {
    std::string name;
    std::string in;
    std::optional<std::string> uri;
  };
  const std::string base =
      R"("component_id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","release_id":"{00000000-0000-0000-0000-0000000000ff}",)"
      R"("component_name":"Engine","unknown_member":{"x":[1,2]},"release_download_mtls":true)";
  for (const Case& c : {
           Case{"absent", "{" + base + "}", std::nullopt},
           Case{"null", "{" + base + R"(,"release_uri":null})", std::nullopt},
           Case{"present", "{" + base + R"(,"release_uri":"https://h/a.zip"})", "https://h/a.zip"},
       }) {
    auto [j, perr] = ParseJson(c.in);
    ASSERT_FALSE(perr) << c.name;
    Release r;
    ASSERT_FALSE(FromJson(j, r)) << c.name;
    // Absent and null release_uri both give nullopt; only a string gives a value.
    EXPECT_EQ(r.ReleaseUri, c.uri) << c.name;
    EXPECT_EQ(r.ComponentId.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(r.ReleaseId.String(), "00000000-0000-0000-0000-0000000000ff");
    EXPECT_EQ(r.ComponentName, "Engine");
    EXPECT_TRUE(r.ReleaseDownloadMtls);
    EXPECT_EQ(r.ComponentPath, "");  // missing stays empty
  }
}

// Each input has one member of the wrong kind: a number for a string, a string for a bool, a
// number or a non-UUID string for an id, or an array for the optional address. Top-level
// non-objects are also included, and every one must fail the record.
TEST(RecordsJsonTest, WrongTypesFailTheRecord) {
  for (std::string in : {
           R"({"component_name":5})",
           R"({"release_download_mtls":"yes"})",
           R"({"release_id":12})",
           R"({"release_id":"12"})",
           R"({"release_uri":["x"]})",
           R"([1,2])",
           R"("text")",
       }) {
    auto [j, perr] = ParseJson(in);
    ASSERT_FALSE(perr) << in;
    Release r;
    EXPECT_TRUE(FromJson(j, r)) << in;
  }
  // The envelope code must be an integer that fits int64, so 1.5, "200" and 2^64-1 all fail, as
  // does a numeric message. The same env is reused because only the error is checked.
  Envelope env;
  for (std::string in : {R"({"code":1.5})", R"({"code":"200"})", R"({"code":18446744073709551615})",
                         R"({"message":5})"}) {
    auto [j, perr] = ParseJson(in);
    EXPECT_TRUE(FromJson(j, env)) << in;
  }
}

// Data stays raw JSON, so the unknown "extra" member survives in the envelope while DecodeApp
// ignores it.
TEST(EnvelopeTest, DecodeKeepsDataForTheCaller) {
  auto [env, err] = DecodeEnvelope(R"({"code":200,"data":{"id":"a1","name":"App","extra":true},"message":null})");
  ASSERT_FALSE(err);
  EXPECT_EQ(env.Code, 200);
  EXPECT_FALSE(env.Message.has_value());
  EXPECT_FALSE(env.Details.has_value());
  auto [app, aerr] = DecodeApp(env.Data);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(app.Id, "a1");
  EXPECT_EQ(app.Name, "App");
  auto [text, derr] = Dump(ToJson(env));
  // Data is a plain nlohmann::json, whose objects keep keys sorted, so "extra" comes before "id".
  // The envelope's own members keep their declared order, and the absent Message and Details are
  // written as null.
  EXPECT_EQ(text, R"({"code":200,"data":{"extra":true,"id":"a1","name":"App"},"message":null,"details":null})");
}

// Non-JSON, empty, truncated or top-level array bodies fail at DecodeEnvelope. Missing, null or
// array data passes the envelope but fails in DecodeApp.
TEST(EnvelopeTest, BadAnswersGiveErrors) {
  struct Case {
    std::string name;
    std::string body;
    bool envelopeFails;
  };
  for (const Case& c : {
           Case{"html", "<html>bad gateway</html>", true},
           Case{"empty", "", true},
           Case{"truncated", R"({"code":200,"data":{"id":)", true},
           Case{"array", "[]", true},
           Case{"no data", R"({"code":200})", false},
           Case{"null data", R"({"code":200,"data":null})", false},
           Case{"data of wrong kind", R"({"code":200,"data":[1]})", false},
       }) {
    auto [env, err] = DecodeEnvelope(c.body);
    EXPECT_EQ(static_cast<bool>(err), c.envelopeFails) << c.name << ": " << err.Text();
    if (err) continue;
    auto [app, aerr] = DecodeApp(env.Data);
    EXPECT_TRUE(aerr) << c.name;
  }
}

// 100000 unclosed brackets pass the default limit of 64 long before the text ends, and the error
// must name that limit.
TEST(EnvelopeTest, DeepNestingIsRefusedWithoutRecursion) {
  std::string deep(100000, '[');
  auto [j, err] = ParseJson(deep);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nesting deeper than 64 levels"), std::string::npos) << err.Text();
  // Sixty balanced levels stay under the default limit of 64 and parse.
  auto [ok, err2] = ParseJson(std::string(60, '[') + std::string(60, ']'));
  EXPECT_FALSE(err2);
}

// The data holds four elements: index 0 is good, index 1 has a bad id, index 2 is null, and index
// 3 is good.
TEST(ReleasesTest, ListKeepsWhatDecodesAndNamesTheFirstFailure) {
  auto [env, err] = DecodeEnvelope(
      R"({"code":200,"data":[)"
      R"({"release_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","release_version":"1"},)"
      R"({"release_id":"bad"},)"
      R"(null,)"
      R"({"release_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c9","release_version":"2"}]})");
  ASSERT_FALSE(err);
  auto [list, lerr] = DecodeReleases(env.Data);
  ASSERT_TRUE(lerr);
  // rfind with position 0 is a starts-with test. The error names the zero-based index 1 of the
  // first element that failed.
  EXPECT_EQ(lerr.Text().rfind("release 1: ", 0), 0u) << lerr.Text();
  // Only the two releases that decoded remain, in their original order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ReleaseVersion, "1");
  EXPECT_EQ(list[1].ReleaseVersion, "2");

  // Null data is an empty list without error, but an object where a list is expected fails.
  auto [none, nerr] = DecodeReleases(nlohmann::json());
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());
  auto [obj, oerr] = DecodeReleases(nlohmann::json::object());
  EXPECT_TRUE(oerr);
}

}  // namespace
}  // namespace qor::qor_client
