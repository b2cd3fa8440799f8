// Costs of the request pieces made at each registration or renewal.

#include <benchmark/benchmark.h>

#include "libs/mtls/pkg/helper/helper.h"
#include "tools/remote-sim/proofs.h"

namespace {

using namespace qor::mtls;
using namespace qor::mtls::helper;

const PrivateKey& Key() {
  static const PrivateKey key = GeneratePrivateKey().value();
  return key;
}

void BM_GeneratePrivateKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GeneratePrivateKey());
}
BENCHMARK(BM_GeneratePrivateKey)->Unit(benchmark::kMillisecond);

void BM_GeneratePemSignedCSR(benchmark::State& state) {
  auto tmpl = GenerateCertificateRequestTemplate("device-0001");
  for (auto _ : state) benchmark::DoNotOptimize(GeneratePemSignedCSR(tmpl, Key()));
}
BENCHMARK(BM_GeneratePemSignedCSR)->Unit(benchmark::kMicrosecond);

void BM_CSR_NewSign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CSR_NewSign("device-0001"));
}
BENCHMARK(BM_CSR_NewSign);

void BM_GeneratePreviousKeySignature(benchmark::State& state) {
  const std::string sig = CSR_NewSign("device-0001").value().Signature;
  for (auto _ : state) benchmark::DoNotOptimize(GeneratePreviousKeySignature(sig, Key()));
}
BENCHMARK(BM_GeneratePreviousKeySignature)->Unit(benchmark::kMicrosecond);

void BM_VerifyPreviousKeySignature(benchmark::State& state) {
  const std::string sig = CSR_NewSign("device-0001").value().Signature;
  const std::string prev = GeneratePreviousKeySignature(sig, Key()).value();
  const PublicKey pub = Key().Public();
  for (auto _ : state) benchmark::DoNotOptimize(qor::remote_sim::VerifyPreviousKeySignature(sig, prev, pub.get()));
}
BENCHMARK(BM_VerifyPreviousKeySignature)->Unit(benchmark::kMicrosecond);

// Outside input (the service's answer) full of begin markers that lead
// nowhere: the cost must grow with the size, not with its square.
void BM_PemDecodeBrokenMarkers(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "-----BEGIN X-----\n@@\n";
  text += "-----END Y-----\n";
  for (auto _ : state) benchmark::DoNotOptimize(PemDecode(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PemDecodeBrokenMarkers)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace

BENCHMARK_MAIN();
