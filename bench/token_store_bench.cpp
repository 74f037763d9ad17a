// The token store's load, paid by every command that reaches the platform: read
// credentials.enc, open it (SHA-256 key derivation and AES-256-GCM) and parse the
// record, with the keyring off as on a machine without a session bus. For scale, the
// same load of a plain JSON record, and the sealing that each refresh pays.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "auth/keyfile.h"
#include "auth/store.h"

namespace {

struct TempHome {
  TempHome() {
    char tmpl[] = "/tmp/token-store-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    setenv("HOME", path.c_str(), 1);
    setenv("TESSARIN_DISABLE_KEYRING", "1", 1);
  }
  ~TempHome() { std::filesystem::remove_all(path); }
  std::string path;
};

auth::StoredTokens Sample() {
  auth::TokenResponse r;
  r.AccessToken = std::string(900, 'a');  // a JWT of typical size
  r.RefreshToken = std::string(64, 'r');
  r.TokenType = "Bearer";
  r.ExpiresIn = 3600;
  return auth::NewStoredTokens(r);
}

void BM_LoadSealedStore(benchmark::State& state) {
  TempHome home;
  if (auth::TokenStore().Save(Sample())) state.SkipWithError("save failed");
  for (auto _ : state) {
    auth::LoadStatus st;
    auto t = auth::TokenStore().LoadWithStatus(st);
    if (!t) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LoadSealedStore);

void BM_ParseRecordOnly(benchmark::State& state) {
  std::string text = lib::json::Dump(Sample().ToJSON());
  for (auto _ : state) benchmark::DoNotOptimize(auth::StoredTokens::FromJSON(text));
}
BENCHMARK(BM_ParseRecordOnly);

void BM_SaveSealedStore(benchmark::State& state) {
  TempHome home;
  auth::StoredTokens t = Sample();
  for (auto _ : state) {
    if (auth::TokenStore().Save(t)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveSealedStore);

}  // namespace
