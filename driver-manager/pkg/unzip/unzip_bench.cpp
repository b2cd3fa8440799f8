// Extraction throughput and peak memory: the copy goes through one fixed
// buffer, so the resident size must not grow with the size of an entry.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zip.h>

#include <random>
#include <string>

#include "driver-manager/pkg/unzip/unzip.h"
#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace {

void MakeArchive(const std::string& zip, const std::string& data) {
  int code = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  zip_file_add(za, "big.bin", src, 0);
  zip_close(za);
}

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_UnzipOneLargeEntry(benchmark::State& state) {
  qor::testing::TempDir tmp;
  const auto size = static_cast<size_t>(state.range(0)) << 20;
  const std::string zip = tmp.Sub("big.zip");
  {
    std::string data(size, '\0');
    std::mt19937 gen(7);
    for (auto& c : data) c = static_cast<char>(gen() % 32);
    MakeArchive(zip, data);
  }
  const long rss_before = MaxRssKiB();
  for (auto _ : state) {
    const std::string dest = tmp.Sub("dest");
    if (auto err = qor::unzip::UnzipFileToDest(zip, dest)) state.SkipWithError(err.Text().c_str());
    (void)qor::fs::RemoveAll(dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(MaxRssKiB() - rss_before);
}
BENCHMARK(BM_UnzipOneLargeEntry)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
