#include "libs/ini/ini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::ini {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::shared_ptr<File> MustLoad(std::string_view text) {
  auto [f, err] = LoadSources({}, Bytes(text));
  EXPECT_FALSE(err) << err.Text() << "\n--- input ---\n" << text;
  return f ? f : Empty();
}

// Raw values as read, one case per file shape.
TEST(IniParseTest, Values) {
  struct Case {
    const char* name;
    std::string text;
    std::string section, key, want;
  } cases[] = {
      {"plain", "[s]\nk = v\n", "s", "k", "v"},
      {"blanks trimmed", "[s]\n   k   =   some value   \n", "s", "k", "some value"},
      {"colon delimiter", "[s]\nk: v\n", "s", "k", "v"},
      {"first = ends the name", "[s]\nk = a=b:c\n", "s", "k", "a=b:c"},
      {"url keeps colons", "[r]\napi_uri=https://h.example:8443/v0\n", "r", "api_uri", "https://h.example:8443/v0"},
      {"value beginning with colon", "[api]\nlisten=:8042\n", "api", "listen", ":8042"},
      {"empty value", "[s]\nk =\n", "s", "k", ""},
      {"inline ;", "[s]\nk = v ; comment\n", "s", "k", "v"},
      {"inline #", "[s]\nk = v#c\n", "s", "k", "v"},
      {"; cuts inside double quotes", "[s]\nk = \"a;b\"\n", "s", "k", "\"a"},
      {"# cuts inside single quotes", "[s]\nk = 'a#b'\n", "s", "k", "'a"},
      {"backticks protect", "[s]\nk = `a;b` trailing\n", "s", "k", "a;b"},
      {"triple quotes protect", "[s]\nk = \"\"\"a;b\"\"\"\n", "s", "k", "a;b"},
      {"backticks keep blanks", "[s]\nk = ` a b `\n", "s", "k", " a b "},
      {"double quotes removed", "[s]\nk = \"v w\"\n", "s", "k", "v w"},
      {"single quotes removed", "[s]\nk = 'v'\n", "s", "k", "v"},
      {"inner quote keeps all", "[s]\nk = \"a\"b\"\n", "s", "k", "\"a\"b\""},
      {"lone quote kept", "[s]\nk = \"\n", "s", "k", "\""},
      {"mixed quotes kept", "[s]\nk = 'v\"\n", "s", "k", "'v\""},
      {"multi-line backtick", "[s]\nk = `one\ntwo\nthree` ; c\nn = x\n", "s", "k", "one\ntwo\nthree"},
      {"multi-line triple", "[s]\nk = \"\"\"\nline\n\"\"\"\n", "s", "k", "\nline\n"},
      {"continuation no blank", "[s]\nk = ab\\\n  cd\n", "s", "k", "abcd"},
      {"continuation blank kept", "[s]\nk = ab \\\n  cd\n", "s", "k", "ab cd"},
      {"continuation chain", "[s]\nk = a\\\nb\\\nc\nn = 1\n", "s", "k", "abc"},
      {"continuation empty line ends", "[s]\nk = ab \\\n\nn = 1\n", "s", "k", "ab "},
      {"continuation keeps comment", "[s]\nk = a\\\nb ; c\n", "s", "k", "ab ; c"},
      {"continuation at end of input", "[s]\nk = a\\", "s", "k", "a"},
      {"repeated key last wins", "[s]\nk = 1\nk = 2\n", "s", "k", "2"},
      {"repeated header continues", "[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3\n", "s", "a", "1"},
      {"before any header", "k = v\n[s]\n", "DEFAULT", "k", "v"},
      {"crlf", "[s]\r\nk = v\r\n", "s", "k", "v"},
      {"crlf quoted", "[s]\r\nk = 'v'\r\n", "s", "k", "v"},
      {"utf-8 bom", "\xEF\xBB\xBF[s]\nk = v\n", "s", "k", "v"},
      {"utf-16 bom bytes dropped", "\xFF\xFEk = v\n", "DEFAULT", "k", "v"},
      {"no final line end", "[s]\nk = v", "s", "k", "v"},
      {"leading blanks", "  [s]\n\t k = v\n", "s", "k", "v"},
      {"unicode blanks", "[s]\n\xC2\xA0k = v\xE3\x80\x80\n", "s", "k", "v"},
      {"quoted key", "[s]\n\"a=b\" = v\n", "s", "a=b", "v"},
      {"backtick key", "[s]\n`a:b` : v\n", "s", "a:b", "v"},
      {"triple-quoted key", "[s]\n\"\"\"a\"b\"\"\" = v\n", "s", "a\"b", "v"},
      {"auto increment", "[s]\n- = a\n- = b\n", "s", "#2", "b"},
      {"header name untrimmed", "[ s ]\nk = v\n", " s ", "k", "v"},
      {"header to last bracket", "[a]b]\nk = v\n", "a]b", "k", "v"},
      {"comment after header", "[s] ; note\nk = v\n", "s", "k", "v"},
      {"reference kept raw", "[s]\nhome = /h\np = %(home)s/x\n", "s", "p", "%(home)s/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MustLoad(c.text);
    ASSERT_TRUE(f->HasSection(c.section));
    auto [key, err] = f->Section(c.section).GetKey(c.key);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(key->Value(), c.want);
  }
}

// Load failures, with the raw line (left-trimmed, line end included).
TEST(IniParseTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[s]\n  bare word\n", "key-value delimiter not found: bare word\n"},
      {"[s]\nlast", "key-value delimiter not found: last"},
      {"[s]\r\nbare\r\n", "key-value delimiter not found: bare\r\n"},
      {"[s]\n = v\n", "empty key name: = v\n"},
      {"[s]\n: v\n", "empty key name: : v\n"},
      {"  [open\n", "unclosed section: [open\n"},
      {"[]\n", "empty section name"},
      {"\"\" = v\n", "error creating new key: empty key name"},
      {"\"open = v\n", "missing closing key quote: \"open = v\n"},
      {"\"k\" v\n", "key-value delimiter not found: \"k\" v\n"},
      {"k = `one\ntwo\n", "missing closing key quote from \"`one\\n\" to \"\""},
      {"k = `one\ntwo", "missing closing key quote from \"`one\\n\" to \"two\""},
      {"k = \"\"\"x\xC3\xA9\t", "missing closing key quote from \"\\\"\\\"\\\"x\xC3\xA9\\t\" to \"\""},
      // A binary file: bytes that would act on a terminal come escaped, text
      // and the line's end as they are.
      {std::string("[s]\n\x1b[31mred") + '\0' + "\xff\xfe\tcl\xC3\xA9\n",
       "key-value delimiter not found: \\x1b[31mred\\x00\\xff\\xfe\tcl\xC3\xA9\n"},
      {"[\x07" "bell\rx\r\n", "unclosed section: [\\x07bell\\x0dx\r\n"},
      {"\"q\xE2\x80\xAEtxt.exe\n", "missing closing key quote: \"q\\xe2\\x80\\xaetxt.exe\n"},
      {"[s]\n\xC0\xAF\xED\xA0\x80\x7f\n", "key-value delimiter not found: \\xc0\\xaf\\xed\\xa0\\x80\\x7f\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [f, err] = LoadSources({}, Bytes(c.text));
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err.Text(), c.want);
  }
  auto [f, err] = LoadSources({}, Bytes("[s]\nword\n"));
  EXPECT_TRUE(err.Is(ErrDelimiterNotFound()));
  auto [f2, err2] = LoadSources({}, Bytes("=x\n"));
  EXPECT_TRUE(err2.Is(ErrEmptyKeyName()));
}

TEST(IniParseTest, SourcesAndOptions) {
  testing::TempDir dir;
  std::string path = dir.Sub("a.ini");
  ASSERT_FALSE(fs::WriteFileAtomic(path, "[s]\nk = v\n", 0600));
  auto [f, err] = LoadSources({}, path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f->Section("s").Key("k").Value(), "v");

  auto [missing, merr] = LoadSources({}, dir.Sub("none.ini"));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(merr.Text(), "open " + dir.Sub("none.ini") + ": No such file or directory");

  auto [folder, ferr] = LoadSources({}, dir.path());
  EXPECT_EQ(folder, nullptr);
  EXPECT_EQ(ferr.Text(), "read " + dir.path() + ": not a regular file");

  // The size cap: a file of exactly kMaxFileSize loads, one byte more does not.
  const std::string padded = "[s]\nk = v\n;";
  std::string atCap = padded + std::string(kMaxFileSize - padded.size(), 'x');
  ASSERT_FALSE(fs::WriteFileAtomic(dir.Sub("cap.ini"), atCap, 0600));
  auto [capf, caperr] = LoadSources({}, dir.Sub("cap.ini"));
  ASSERT_FALSE(caperr) << caperr.Text();
  EXPECT_EQ(capf->Section("s").Key("k").Value(), "v");
  ASSERT_FALSE(fs::WriteFileAtomic(dir.Sub("cap.ini"), atCap + "x", 0600));
  auto [bigf, bigerr] = LoadSources({}, dir.Sub("cap.ini"));
  EXPECT_EQ(bigf, nullptr);
  EXPECT_EQ(bigerr.Text(), "read " + dir.Sub("cap.ini") + ": file too large (more than 1048576 bytes)");

  LoadOptions loose;
  loose.Loose = true;
  auto [lf, lerr] = LoadSources(loose, path);
  EXPECT_EQ(lf, nullptr);
  EXPECT_EQ(lerr.Text(), "unsupported load option: Loose");

  // The delimiter set may be narrowed.
  LoadOptions eq_only;
  eq_only.KeyValueDelimiters = "=";
  auto [ef, eerr] = LoadSources(eq_only, Bytes("k: a = b\n"));
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(ef->Section("").Key("k: a").Value(), "b");
}

TEST(IniDocumentTest, SectionsKeysAndComments) {
  auto f = MustLoad(
      "top = 1\n"
      "# about s\n"
      "; second line\n"
      "[s] # trailing\n"
      "b = 2 ; inline\n"
      "# before a\n"
      "a = 1\n"
      "b = 3\n"
      "c = `m\n"
      "` ; after\n"
      "[default]\n"
      "x = y\n");
  EXPECT_EQ(f->SectionStrings(), (std::vector<std::string>{"DEFAULT", "s", "default"}));
  EXPECT_EQ(&f->Section(""), &f->Section("DEFAULT"));
  EXPECT_EQ(f->Section("").Key("top").Value(), "1");
  EXPECT_FALSE(f->Section("DEFAULT").HasKey("x"));  // lower-case default is its own section
  EXPECT_TRUE(f->Section("default").HasKey("x"));

  auto& s = f->Section("s");
  EXPECT_EQ(s.Name(), "s");
  EXPECT_EQ(s.KeyStrings(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(s.Comment(), "# about s\n; second line\n# trailing");
  EXPECT_EQ(s.Key("b").Value(), "3");
  EXPECT_EQ(s.Key("a").Comment(), "# before a");
  EXPECT_EQ(s.Key("c").Value(), "m\n");
  EXPECT_EQ(s.Key("c").Comment(), "; after");

  // Names are case-sensitive.
  EXPECT_FALSE(s.HasKey("B"));
  EXPECT_FALSE(f->HasSection("S"));

  // Lookups create what they do not find, in order.
  EXPECT_FALSE(f->HasSection("new"));
  auto& n = f->Section("new");
  EXPECT_EQ(&n, &f->Section("new"));
  EXPECT_EQ(f->SectionStrings().back(), "new");
  ini::Key& k = n.Key("missing");
  EXPECT_EQ(k.Value(), "");
  EXPECT_TRUE(n.HasKey("missing"));
  EXPECT_EQ(&k, &n.Key("missing"));

  auto [none, err] = n.GetKey("other");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Text(), "error when getting key of section \"new\": key \"other\" not exists");
  auto [nosec, serr] = f->GetSection("ghost");
  EXPECT_EQ(nosec, nullptr);
  EXPECT_EQ(serr.Text(), "section \"ghost\" does not exist");

  // An empty key name never fails and never joins the section's keys.
  ini::Key& unnamed = n.Key("");
  EXPECT_EQ(unnamed.MustString("d"), "d");
  EXPECT_EQ(n.KeyStrings(), (std::vector<std::string>{"missing"}));
}

TEST(IniDocumentTest, ParentSectionLookup) {
  auto f = MustLoad(
      "top = d\n"
      "[a]\nk = from-a\nonly_a = 1\n"
      "[a.b]\nk = from-ab\n"
      "[a.b.c]\n"
      "[x.y]\n");
  EXPECT_EQ(f->Section("a.b.c").Key("k").Value(), "from-ab");
  EXPECT_EQ(f->Section("a.b.c").Key("only_a").Value(), "1");
  EXPECT_FALSE(f->Section("a.b.c").HasKey("k"));
  // "DEFAULT" is not a parent.
  auto [k, err] = f->Section("a.b.c").GetKey("top");
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(err.Text(), "error when getting key of section \"a\": key \"top\" not exists");
  auto [k2, err2] = f->Section("x.y").GetKey("top");
  EXPECT_EQ(err2.Text(), "error when getting key of section \"x.y\": key \"top\" not exists");
}

TEST(IniDocumentTest, References) {
  auto f = MustLoad(
      "root = /r\n"
      "self = %(self)s!\n"
      "[s]\n"
      "home = %(root)s/home\n"
      "p = %(home)s/x and %(home)s/y\n"
      "unknown = %(nothing)s/z\n"
      "loop = %(loop)s\n"
      "a = %(b)s\n"
      "b = %(a)s\n"
      "bomb = %(self2)s%(self2)s\n"
      "self2 = %(self2)s%(self2)s\n"
      "odd = 100% %(root)s %()s\n");
  auto& s = f->Section("s");
  EXPECT_EQ(s.Key("home").String(), "/r/home");
  EXPECT_EQ(s.Key("p").String(), "/r/home/x and /r/home/y");
  EXPECT_EQ(s.Key("p").Value(), "%(home)s/x and %(home)s/y");
  EXPECT_EQ(s.Key("unknown").String(), "%(nothing)s/z");
  EXPECT_EQ(s.Key("loop").String(), "%(loop)s");  // not in "DEFAULT": left as is
  EXPECT_EQ(s.Key("a").String(), "%(a)s");  // back at itself, not in "DEFAULT": stops
  EXPECT_EQ(s.Key("odd").String(), "100% /r %()s");
  EXPECT_EQ(f->Section("").Key("self").String(), std::string("%(self)s") + std::string(100, '!'));
  // A value doubling at every round stops growing instead of eating memory.
  std::string bomb = s.Key("bomb").String();
  EXPECT_LE(bomb.size(), size_t{16} << 10);
  EXPECT_NE(bomb.find("%(self2)s"), std::string::npos);
  // A later write-back is seen through references.
  auto& t = f->Section("t");
  t.Key("ref").MustString("%(base)s/lib");
  t.Key("base").MustString("/b");
  EXPECT_EQ(t.Key("ref").String(), "/b/lib");
}

TEST(IniConvertTest, Bool) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    auto [v, err] = ParseBool(t);
    EXPECT_TRUE(v && !err) << t;
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    auto [v, err] = ParseBool(t);
    EXPECT_TRUE(!v && !err) << t;
  }
  for (const char* t : {"", "Y", "N", "oN", "tRue", "2", " true"}) {
    auto [v, err] = ParseBool(t);
    EXPECT_EQ(err.Text(), std::string("parsing \"") + t + "\": invalid syntax");
  }
}

TEST(IniConvertTest, Int) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;  // "" when valid
  } cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+42", 42, ""},
      {"-42", -42, ""},
      {"0x10", 16, ""},
      {"0X1f", 31, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"-0B11", -3, ""},
      {"1_000_000", 1000000, ""},
      {"0x_ff", 255, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"0x1_0000_0000_0000_0000", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"+-1", 0, "invalid syntax"},
      {"abc", 0, "invalid syntax"},
      {"12a", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"0b2", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1.5", 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt(c.in);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(v, c.want) << c.in;
    } else {
      EXPECT_EQ(err.Text(), "strconv.ParseInt: parsing " + Quote(c.in) + ": " + c.err);
      EXPECT_EQ(v, 0) << c.in;
    }
  }
}

TEST(IniConvertTest, Duration) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    std::string in;
    ns want;
    std::string err;
  } cases[] = {
      {"0", 0ns, ""},
      {"-0", 0ns, ""},
      {"+0", 0ns, ""},
      {"0s", 0ns, ""},
      {"300ms", 300ms, ""},
      {"1.5h", 90min, ""},
      {"2h45m", 2h + 45min, ""},
      {"-1.5s", -1500ms, ""},
      {"+5m", 5min, ""},
      {"1ns", 1ns, ""},
      {"3us", 3us, ""},
      {"3\xC2\xB5s", 3us, ""},
      {"3\xCE\xBCs", 3us, ""},
      {".5s", 500ms, ""},
      {"5.s", 5s, ""},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, ""},
      {"0.3333333333333333333h", 20min, ""},
      {"9223372036854775807ns", ns(INT64_MAX), ""},
      {"-9223372036854775808ns", ns(INT64_MIN), ""},
      {"2562047h47m16.854775807s", ns(INT64_MAX), ""},
      {"9223372036854775808ns", 0ns, "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", 0ns, "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", 0ns, "time: invalid duration \"99999999999999999999s\""},
      {"", 0ns, "time: invalid duration \"\""},
      {"-", 0ns, "time: invalid duration \"-\""},
      {"s", 0ns, "time: invalid duration \"s\""},
      {".s", 0ns, "time: invalid duration \".s\""},
      {"24", 0ns, "time: missing unit in duration \"24\""},
      {"1h30", 0ns, "time: missing unit in duration \"1h30\""},
      {"3x", 0ns, "time: unknown unit \"x\" in duration \"3x\""},
      {"1h 2m", 0ns, "time: unknown unit \"h \" in duration \"1h 2m\""},
      {"1d\xC3\xA9", 0ns, "time: unknown unit \"d\\xc3\\xa9\" in duration \"1d\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseDuration(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(v.count(), c.want.count()) << c.in;
    }
  }
}

TEST(IniConvertTest, FormatDuration) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    ns in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {61s, "1m1s"},
      {1h, "1h0m0s"},
      {360h, "360h0m0s"},
      {2h + 45min + 1ns, "2h45m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {ns(INT64_MAX), "2562047h47m16.854775807s"},
      {ns(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    if (c.in != ns(INT64_MIN)) {
      auto [back, err] = ParseDuration(c.want);
      EXPECT_FALSE(err) << c.want;
      EXPECT_EQ(back.count(), c.in.count()) << c.want;
    }
  }
}

// Reading through the Must forms writes the default back when the value is
// missing or does not convert, and leaves good values alone.
TEST(IniConvertTest, MustFormsWriteBack) {
  auto f = MustLoad(
      "[s]\n"
      "hex = 0x10\n"
      "oct = 010\n"
      "word = abc\n"
      "yes = yes\n"
      "maybe = perhaps\n"
      "day = 24h\n"
      "bare = 24\n"
      "text = hello\n"
      "ref = %(hex)s\n");
  auto& s = f->Section("s");

  EXPECT_EQ(s.Key("missing_int").MustInt(50), 50);
  EXPECT_EQ(s.Key("missing_int").Value(), "50");
  EXPECT_EQ(s.Key("hex").MustInt(50), 16);
  EXPECT_EQ(s.Key("hex").Value(), "0x10");
  EXPECT_EQ(s.Key("oct").MustInt(50), 8);
  EXPECT_EQ(s.Key("ref").MustInt(1), 16);
  EXPECT_EQ(s.Key("word").MustInt(-7), -7);
  EXPECT_EQ(s.Key("word").Value(), "-7");
  EXPECT_EQ(s.Key("text").MustInt(), 0);  // no default: zero, nothing written
  EXPECT_EQ(s.Key("text").Value(), "hello");

  EXPECT_TRUE(s.Key("yes").MustBool(false));
  EXPECT_TRUE(s.Key("maybe").MustBool(true));
  EXPECT_EQ(s.Key("maybe").Value(), "true");
  EXPECT_FALSE(s.Key("missing_bool").MustBool(false));
  EXPECT_EQ(s.Key("missing_bool").Value(), "false");
  EXPECT_FALSE(s.Key("text").MustBool());
  EXPECT_EQ(s.Key("text").Value(), "hello");

  EXPECT_EQ(s.Key("day").MustDuration(360h), 24h);
  EXPECT_EQ(s.Key("bare").MustDuration(360h), 360h);
  EXPECT_EQ(s.Key("bare").Value(), "360h0m0s");
  EXPECT_EQ(s.Key("missing_dur").MustDuration(500ms), 500ms);
  EXPECT_EQ(s.Key("missing_dur").Value(), "500ms");
  EXPECT_EQ(s.Key("text").MustDuration().count(), 0);

  EXPECT_EQ(s.Key("text").MustString("d"), "hello");
  EXPECT_EQ(s.Key("missing_text").MustString("d"), "d");
  EXPECT_EQ(s.Key("missing_text").Value(), "d");
  EXPECT_EQ(s.Key("missing_text").MustString("other"), "d");  // the first default stays

  EXPECT_EQ(s.KeyStrings(), (std::vector<std::string>{"hex", "oct", "word", "yes", "maybe", "day", "bare", "text",
                                                      "ref", "missing_int", "missing_bool", "missing_dur",
                                                      "missing_text"}));
  auto [b, berr] = s.Key("word").Bool();
  EXPECT_EQ(berr.Text(), "parsing \"-7\": invalid syntax");
}

// Many tasks look up, create and write defaults back at once; every reader
// ends with the same document and every key object stays where it was.
TEST(IniConcurrencyTest, LookupsCreationsAndWriteBacks) {
  auto f = MustLoad("[s]\nset = 0x20\nbad = zz\n");
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<Key*> first(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string sec = "sec" + std::to_string(i % 17);
        auto& s = f->Section(sec);
        Key& k = s.Key("k" + std::to_string(i % 5));
        if (k.MustInt(50) != 50) wrong++;
        if (f->Section("s").Key("set").MustInt(1) != 32) wrong++;
        if (f->Section("s").Key("bad").MustDuration(2s) != 2s) wrong++;
        if (f->Section("s").Key("flag").MustBool(true) != true) wrong++;
        if (f->Section("s").Key("txt").MustString("x") != "x") wrong++;
        if (i == 0) first[static_cast<size_t>(t)] = &f->Section("sec0").Key("k0");
        (void)f->SectionStrings();
        (void)s.KeyStrings();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto* p : first) EXPECT_EQ(p, &f->Section("sec0").Key("k0"));
  EXPECT_EQ(f->SectionStrings().size(), 2u + 17u);  // DEFAULT, s, sec0..sec16
  for (int i = 0; i < 17; ++i) EXPECT_EQ(f->Section("sec" + std::to_string(i)).KeyStrings().size(), 5u);
  EXPECT_EQ(f->Section("s").Key("bad").Value(), "2s");
}

}  // namespace
}  // namespace qor::ini
