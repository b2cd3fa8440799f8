#include "driver-manager/pkg/unzip/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::unzip {
namespace {

struct Entry {
  explicit Entry(std::string n, std::string d = "") : name(std::move(n)), data(std::move(d)) {}
  Entry& Dir() { return dir = true, *this; }
  Entry& Mode(std::optional<zip_uint32_t> m) { return mode = m, *this; }
  Entry& Dos(zip_uint32_t attr) { return mode = attr, dos = true, *this; }
  Entry& Store() { return store = true, *this; }

  std::string name;
  std::string data;
  bool dir = false;
  // Unix mode with its type bits, or DOS attributes when `dos` is set.
  std::optional<zip_uint32_t> mode;
  bool dos = false;
  bool store = false;
};

// Writes an archive with libzip's writer, entries in the given order.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr) << code;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The buffer must outlive zip_close; the entries vector does.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      ASSERT_NE(src, nullptr);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) zip_source_free(src);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    const auto i = static_cast<zip_uint64_t>(idx);
    if (e.store) {
      ASSERT_EQ(zip_set_file_compression(za, i, ZIP_CM_STORE, 0), 0);
    }
    if (e.mode) {
      const zip_uint8_t opsys = e.dos ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX;
      const zip_uint32_t attr = e.dos ? *e.mode : (*e.mode << 16);
      ASSERT_EQ(zip_file_set_external_attributes(za, i, 0, opsys, attr), 0);
    }
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::string Read(const std::string& path) {
  auto [data, err] = fs::ReadFile(path);
  EXPECT_FALSE(err) << err.Text();
  return data;
}

void Write(const std::string& path, const std::string& data) {
  ASSERT_FALSE(fs::WriteFileAtomic(path, data, 0644));
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t Perm(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool IsRegular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(std::filesystem::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 16 + 'a');  // compressible, but not trivially
  return s;
}

// Replaces every occurrence of `from` by `to` (same length) in the file.
void Patch(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string data = Read(path);
  size_t n = 0;
  for (size_t pos = data.find(from); pos != std::string::npos; pos = data.find(from, pos + 1), ++n) {
    data.replace(pos, to.size(), to);
  }
  ASSERT_GT(n, 0u) << "nothing to patch";
  Write(path, data);
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  std::string Zip() const { return tmp_.Sub("a.zip"); }
  std::string Dest() const { return tmp_.Sub("out/dest"); }

  testing::TempDir tmp_;
  mode_t old_mask_ = 0;
};

TEST_F(UnzipTest, FoldersComeOnlyFromFiles) {
  std::vector<Entry> entries = {
      Entry("app/").Dir(),
      Entry("app/bin/tool", "#!/bin/sh\n").Mode(S_IFREG | 0755),
      Entry("readme", "hello"),
      Entry("empty/").Dir(),
      Entry("/rooted/x", "under dest"),
      Entry("./a//b/../c", "cleaned"),
  };
  MakeZip(Zip(), entries);
  ASSERT_FALSE(UnzipFileToDest(Zip(), Dest()));
  EXPECT_EQ(Tree(Dest()), (std::vector<std::string>{"a/", "a/c", "app/", "app/bin/", "app/bin/tool", "readme",
                                                    "rooted/", "rooted/x"}));
  EXPECT_EQ(Read(Dest() + "/readme"), "hello");
  EXPECT_EQ(Read(Dest() + "/rooted/x"), "under dest");
  EXPECT_EQ(Read(Dest() + "/a/c"), "cleaned");
  EXPECT_EQ(Perm(Dest()), 0755u);
  EXPECT_EQ(Perm(Dest() + "/app/bin"), 0755u);  // 0777 less the mask
}

TEST_F(UnzipTest, OnlyAnEmptyFolderGivesAnEmptyDestination) {
  MakeZip(Zip(), {Entry("nothing/").Dir(), Entry("unixdir").Mode(S_IFDIR | 0755)});
  ASSERT_FALSE(UnzipFileToDest(Zip(), Dest()));
  EXPECT_TRUE(std::filesystem::is_directory(Dest()));
  EXPECT_TRUE(Tree(Dest()).empty());
}

TEST_F(UnzipTest, PermissionBitsFollowTheRecordedMode) {
  struct Case {
    const char* name;
    std::optional<zip_uint32_t> mode;
    bool dos;
    mode_t want;
  } cases[] = {
      {"exec", S_IFREG | 0755, false, 0755},
      {"private", S_IFREG | 0600, false, 0600},
      {"group", S_IFREG | 0664, false, 0644},       // the mask applies on top
      {"setuid", S_IFREG | 04755, false, 0755},     // set-id bits are not applied
      {"unix-no-mode", 0, false, 0644},             // nothing recorded: default
      {"dos-plain", 0x20, true, 0644},              // archive bit only
      {"dos-readonly", 0x21, true, 0444},
      {"no-attributes", std::nullopt, false, 0644},  // libzip's own default
  };
  std::vector<Entry> entries;
  for (const auto& c : cases) entries.push_back(c.dos ? Entry(c.name, c.name).Dos(*c.mode) : Entry(c.name, c.name).Mode(c.mode));
  MakeZip(Zip(), entries);
  ASSERT_FALSE(UnzipFileToDest(Zip(), Dest()));
  for (const auto& c : cases) {
    EXPECT_EQ(Perm(Dest() + "/" + c.name), c.want) << c.name;
    EXPECT_EQ(Read(Dest() + "/" + c.name), c.name);
  }
}

TEST_F(UnzipTest, SymbolicLinkBecomesAFileHoldingItsTarget) {
  MakeZip(Zip(), {Entry("link", "../../etc/passwd").Mode(S_IFLNK | 0777),
                  Entry("dosdir").Dos(0x10)});
  std::vector<WrittenFile> written;
  ASSERT_FALSE(UnzipFileToDest(Zip(), Dest(), Options{0, &written}));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].name, "link");
  EXPECT_TRUE(written[0].symlink);  // so that a caller can refuse it where a real file is needed
  EXPECT_TRUE(IsRegular(Dest() + "/link"));
  EXPECT_EQ(Read(Dest() + "/link"), "../../etc/passwd");
  EXPECT_FALSE(Exists(Dest() + "/dosdir"));  // recorded as a folder by its DOS attribute
}

// Little-endian bytes of a size field of the zip headers.
std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

TEST_F(UnzipTest, EntryStopsAtItsDeclaredSize) {
  // 10 MB of zeros deflate to a few kilobytes; the headers then claim 100.
  const uint32_t real = 10'000'000;
  MakeZip(Zip(), {Entry("small", "ok"), Entry("big", std::string(real, '\0'))});
  Patch(Zip(), Le32(real), Le32(100));
  Error err = UnzipFileToDest(Zip(), Dest());
  ASSERT_TRUE(err.Is(ErrEntryOverrun)) << err.Text();
  EXPECT_EQ(err.Text(), "unable to copy data for [big] : more data than the declared 100 bytes");
  EXPECT_EQ(std::filesystem::file_size(Dest() + "/big"), 100u);
}

TEST_F(UnzipTest, DeclaredTotalIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    uint64_t cap;
    bool claimHuge;  // every entry's header claims almost 4 GiB
    bool ok;
  } cases[] = {
      {"exactly the cap", 1000, false, true},
      {"one byte over the cap", 999, false, false},
      {"no cap", 0, false, true},
      {"more than the free disk space", 0, true, false},
  };
  // 64 entries of 500 zero bytes each, whose declared sizes can be patched.
  const uint32_t each = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries;
    for (int i = 0; i < (c.claimHuge ? 64 : 2); ++i) {
      entries.emplace_back("f" + std::to_string(i), std::string(each, '\0'));
    }
    MakeZip(Zip(), entries);
    if (c.claimHuge) Patch(Zip(), Le32(each), Le32(0xfffffff0u));
    ASSERT_FALSE(fs::RemoveAll(Dest()));
    std::vector<WrittenFile> written;
    Error err = UnzipFileToDest(Zip(), Dest(), Options{c.cap, &written});
    if (c.ok) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(written.size(), entries.size());
      continue;
    }
    EXPECT_TRUE(err.Is(ErrTooLarge)) << err.Text();
    EXPECT_EQ(err.Text().rfind("unable to unpack [" + Zip() + "] : the archive would unpack to ", 0), 0u) << err.Text();
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(std::filesystem::is_empty(Dest()));
  }
}

TEST_F(UnzipTest, ArchiveOfTheZipTool) {
  // A real-world archive: folders, an executable, a symbolic link kept as a
  // link (-y), an empty folder, data of several chunks, forced ZIP64 records.
  const std::string src = tmp_.Sub("src");
  ASSERT_FALSE(fs::MkdirAll(src + "/app/bin", 0755));
  ASSERT_FALSE(fs::MkdirAll(src + "/empty", 0755));
  Write(src + "/app/bin/tool", "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod((src + "/app/bin/tool").c_str(), 0755), 0);
  const std::string big = Noise(300 * 1024 + 17, 1);
  Write(src + "/app/big.bin", big);
  ASSERT_EQ(::symlink("bin/tool", (src + "/app/link").c_str()), 0);

  for (const char* flags : {"-r -y", "-r -y -fz", "-r -y -0"}) {
    SCOPED_TRACE(flags);
    const std::string zip = tmp_.Sub("tool.zip");
    std::filesystem::remove(zip);
    const std::string cmd = "cd '" + src + "' && zip -q " + flags + " '" + zip + "' app empty";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    if (std::string(flags).find("-fz") != std::string::npos) {
      ASSERT_NE(Read(zip).find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 record";
    }
    const std::string dest = tmp_.Sub(std::string("dest") + flags);
    ASSERT_FALSE(UnzipFileToDest(zip, dest));
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"app/", "app/big.bin", "app/bin/", "app/bin/tool", "app/link"}));
    EXPECT_EQ(Perm(dest + "/app/bin/tool"), 0755u);
    EXPECT_EQ(Perm(dest + "/app/big.bin"), 0644u);
    EXPECT_TRUE(IsRegular(dest + "/app/link"));
    EXPECT_EQ(Read(dest + "/app/link"), "bin/tool");
    EXPECT_EQ(Read(dest + "/app/big.bin"), big);
  }
}

TEST_F(UnzipTest, LaterEntryOfTheSameNameWins) {
  // libzip refuses to write duplicates, so the second name is patched in.
  MakeZip(Zip(), {Entry("dup", "first"), Entry("dux", "second")});
  Patch(Zip(), "dux", "dup");
  ASSERT_FALSE(UnzipFileToDest(Zip(), Dest()));
  EXPECT_EQ(Tree(Dest()), std::vector<std::string>{"dup"});
  EXPECT_EQ(Read(Dest() + "/dup"), "second");
}

TEST_F(UnzipTest, ExistingFileIsEmptiedFirst) {
  ASSERT_FALSE(fs::MkdirAll(Dest(), 0755));
  Write(Dest() + "/f", std::string(1000, 'x'));
  MakeZip(Zip(), {Entry("f", "short")});
  ASSERT_FALSE(UnzipFileToDest(Zip(), Dest()));
  EXPECT_EQ(Read(Dest() + "/f"), "short");
}

TEST_F(UnzipTest, EntriesClimbingOutAreRefused) {
  const std::string base = tmp_.Sub("out");
  for (const std::string name : {"../outside", "a/../../outside", "../dest-evil/x", "..", "a/../.."}) {
    SCOPED_TRACE(name);
    MakeZip(Zip(), {Entry("first", "1"), Entry(name, "evil"), Entry("last", "3")});
    Error err = UnzipFileToDest(Zip(), Dest());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrOutsideDest)) << err.Text();
    EXPECT_NE(err.Text().find(name), std::string::npos) << err.Text();
    EXPECT_EQ(Tree(base), (std::vector<std::string>{"dest/", "dest/first"}));  // nothing outside, stopped there
    ASSERT_FALSE(fs::RemoveAll(base));
  }
}

TEST_F(UnzipTest, AFileInThePlaceOfTheDestinationIsRefused) {
  const std::string base = tmp_.Sub("out");
  for (const std::string name : {"a/..", "./.", "x/./../."}) {
    SCOPED_TRACE(name);
    MakeZip(Zip(), {Entry("first", "1"), Entry(name, "evil"), Entry("last", "3")});
    Error err = UnzipFileToDest(Zip(), Dest());
    EXPECT_TRUE(err.Is(ErrDestItself)) << err.Text();
    EXPECT_EQ(err.Text(), "illegal file path in zip [" + name + "] : the entry names the destination folder itself");
    EXPECT_EQ(Tree(base), (std::vector<std::string>{"dest/", "dest/first"}));
    ASSERT_FALSE(fs::RemoveAll(base));
  }
}

// Many files spread over folders in turn, and one path written again and
// again: the folders are made once, the last entry of a path wins, and a
// failure leaves every earlier entry written whole.
TEST_F(UnzipTest, ManyEntriesKeepTheOrderRules) {
  constexpr int kCount = 2000;
  struct Case {
    const char* what;
    int badCrcAt;  // -1: none
  } cases[] = {{"all good", -1}, {"an entry failing its CRC in the middle", 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> entries;
    for (int i = 0; i < kCount; ++i) {
      const std::string name = "d" + std::to_string(i % 37) + "/f" + std::to_string(i);
      if (i == c.badCrcAt) {
        entries.emplace_back(name, "CORRUPT-" + Noise(3000, 9));
        entries.back().Store();
      } else {
        entries.emplace_back(name, "entry " + std::to_string(i));
      }
      // One path written again and again across the archive, under names
      // that differ only before cleaning: the last wins.
      if (i % 97 == 0) {
        std::string dup = "same/";
        for (int k = 0; k < i / 97; ++k) dup += "./";
        entries.emplace_back(dup + "one", "version " + std::to_string(i));
      }
    }
    ASSERT_NO_FATAL_FAILURE(MakeZip(Zip(), entries));
    if (c.badCrcAt >= 0) {
      ASSERT_NO_FATAL_FAILURE(Patch(Zip(), "CORRUPT-", "BROKEN!-"));
    }
    (void)fs::RemoveAll(Dest());

    Error err = UnzipFileToDest(Zip(), Dest());
    const int upTo = c.badCrcAt >= 0 ? c.badCrcAt : kCount;
    if (c.badCrcAt >= 0) {
      EXPECT_EQ(err.Text().rfind("unable to copy data for [d" + std::to_string(c.badCrcAt % 37) + "/f" +
                                     std::to_string(c.badCrcAt) + "] : ",
                                 0),
                0u)
          << err.Text();
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Read(Dest() + "/same/one"), "version " + std::to_string((kCount - 1) / 97 * 97));
    }
    // Every entry before the failing one is there, whole.
    for (int i = 0; i < upTo; ++i) {
      const std::string path = Dest() + "/d" + std::to_string(i % 37) + "/f" + std::to_string(i);
      ASSERT_EQ(Read(path), "entry " + std::to_string(i)) << path;
    }
  }
}

TEST_F(UnzipTest, BadArchivesEndWithAnError) {
  struct Case {
    const char* what;
    std::function<void(const std::string& zip)> make;
    std::string want_prefix;  // "%s" stands for the archive path, "@" for the destination
  };
  const std::string payload = "payload-" + Noise(5000, 2);
  std::vector<Case> cases = {
      {"missing file", [](const std::string&) {}, "unable to open zip file [%s] : "},
      {"not a zip", [](const std::string& z) { Write(z, "this is plain text, not an archive\n"); },
       "unable to open zip file [%s] : "},
      {"empty file", [](const std::string& z) { Write(z, ""); }, "unable to open zip file [%s] : "},
      {"truncated",
       [&](const std::string& z) {
         MakeZip(z, {Entry("p", payload)});
         std::string d = Read(z);
         Write(z, d.substr(0, d.size() / 2));
       },
       "unable to open zip file [%s] : "},
      {"bad crc, stored",
       [&](const std::string& z) {
         MakeZip(z, {Entry("ok", "fine"), Entry("p", payload).Store()});
         Patch(z, payload.substr(0, 8), "PAYLOAD-");
       },
       "unable to copy data for [p] : "},
      {"corrupt deflate data",
       [&](const std::string& z) {
         MakeZip(z, {Entry("p", payload)});
         std::string d = Read(z);
         d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x5a);  // inside the compressed data
         Write(z, d);
       },
       "unable to copy data for [p] : "},
      {"unsupported method",
       [&](const std::string& z) {
         // libzip compares the first entry's headers when it opens the archive,
         // so the patched entry comes second.
         MakeZip(z, {Entry("ok", "fine"), Entry("p", payload).Store()});
         std::string d = Read(z);
         // the method field of the local header (offset 8) and of the central record (offset 10)
         size_t local = d.rfind("PK\x03\x04"), central = d.rfind("PK\x01\x02");
         ASSERT_NE(central, std::string::npos);
         d[local + 8] = 97;  // WavPack; 99 would announce AES encryption
         d[central + 10] = 97;
         Write(z, d);
       },
       "unable to open file in zip [p] : "},
      {"file where a parent folder must go",
       [](const std::string& z) { MakeZip(z, {Entry("a", "file"), Entry("a/b", "x")}); },
       "unable to create parent directories [@/a] : "},
      {"64 KiB name",
       [](const std::string& z) { MakeZip(z, {Entry(std::string(65535, 'n'), "x")}); },
       "unable to create the empty file for the element [@/nnn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string zip = dir.Sub("r.zip"), dest = dir.Sub("dest");
    c.make(zip);
    if (::testing::Test::HasFatalFailure()) return;
    Error err = UnzipFileToDest(zip, dest);
    ASSERT_TRUE(err);
    std::string want = c.want_prefix;
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, zip);
    if (auto p = want.find('@'); p != std::string::npos) want.replace(p, 1, dest);
    EXPECT_EQ(err.Text().rfind(want, 0), 0u) << err.Text().substr(0, 300);
    EXPECT_TRUE(err.Cause()) << "the cause is kept";
    EXPECT_GT(err.Text().size(), want.size()) << "the cause's text follows";
  }
}

TEST_F(UnzipTest, WorkingFolderAsDestination) {
  MakeZip(Zip(), {Entry("d/f", "x")});
  const std::string zip = Zip();
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.path());
  Error ok = UnzipFileToDest(zip, ".");
  MakeZip(zip, {Entry("../out", "x")});
  Error refused = UnzipFileToDest(zip, "");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(ok) << ok.Text();
  EXPECT_EQ(Read(tmp_.Sub("d/f")), "x");
  EXPECT_TRUE(refused.Is(ErrOutsideDest)) << refused.Text();
}

TEST_F(UnzipTest, DestinationThatCannotBeCreated) {
  MakeZip(Zip(), {Entry("x", "x")});
  Write(tmp_.Sub("blocker"), "a file");
  const std::string dest = tmp_.Sub("blocker/dest");
  Error err = UnzipFileToDest(Zip(), dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("unable to create dest directory [" + dest + "] : ", 0), 0u) << err.Text();
}

// Keeps what an extraction makes, in memory.
class RecordingSink final : public Sink {
 public:
  uint64_t Available() override { return available; }
  Error MakeFolders(const std::string& path) override {
    folders.push_back(path);
    return {};
  }
  Error Create(const std::string& path, unsigned perm) override {
    current = &files[path];
    current->clear();
    perms[path] = perm;
    return {};
  }
  Error Write(const char* data, std::size_t size) override {
    current->append(data, size);
    return {};
  }
  Error Finish() override { return {}; }

  uint64_t available = UINT64_MAX;
  std::vector<std::string> folders;
  std::map<std::string, std::string> files;
  std::map<std::string, unsigned> perms;
  std::string* current = nullptr;
};

TEST_F(UnzipTest, AnArchiveInMemoryUnpacksIntoASinkLikeIntoFiles) {
  MakeZip(Zip(), {Entry("app/bin/tool", "#!/bin/sh\n").Mode(S_IFREG | 0755), Entry("readme", "hello"),
                  Entry("big", Noise(200000, 3))});
  const std::string archive = Read(Zip());
  RecordingSink sink;
  std::vector<WrittenFile> written;
  ASSERT_FALSE(UnzipBufferToSink(archive, "/d", sink, Options{0, &written}));
  EXPECT_EQ(sink.files["/d/app/bin/tool"], "#!/bin/sh\n");
  EXPECT_EQ(sink.perms["/d/app/bin/tool"], 0755u);
  EXPECT_EQ(sink.files["/d/readme"], "hello");
  EXPECT_EQ(sink.files["/d/big"], Noise(200000, 3));
  EXPECT_EQ(sink.files.size(), 3u);
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(sink.folders.front(), "/d");

  // The same refusals as from a file: the sink's room, a broken archive, an
  // entry climbing out.
  RecordingSink small;
  small.available = 10;
  Error full = UnzipBufferToSink(archive, "/d", small);
  EXPECT_TRUE(full.Is(ErrTooLarge)) << full.Text();
  EXPECT_NE(full.Text().find("bytes free in [/d]"), std::string::npos) << full.Text();
  EXPECT_TRUE(small.files.empty());

  RecordingSink none;
  Error broken = UnzipBufferToSink(archive.substr(0, archive.size() / 2), "/d", none);
  EXPECT_EQ(broken.Text().rfind("unable to open zip file [in memory] : ", 0), 0u) << broken.Text();

  MakeZip(Zip(), {Entry("../out", "x")});
  RecordingSink climbing;
  EXPECT_TRUE(UnzipBufferToSink(Read(Zip()), "/d", climbing).Is(ErrOutsideDest));
  EXPECT_TRUE(climbing.files.empty());
}

}  // namespace
}  // namespace qor::unzip
