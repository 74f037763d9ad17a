// The token store's load, paid by every command that reaches the platform: read
// credentials.enc, open it (SHA-256 key derivation and AES-256-GCM) and parse the
// record, with the keyring off as on a machine without a session bus. For scale, the
// same load of a plain JSON record, the sealing that each refresh pays, and the opening
// alone by each AES-GCM engine. A loop pays OpenSSL's first-use initialisation once only:
// what a whole process pays for it shows in bench/startup.sh's signed-in row and in
// callgrind's count of `guard status --json`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "auth/aead.h"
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

// 0: OpenSSL's EVP cipher (the fallback), 1: libsodium's (where the CPU has hardware AES).
void BM_OpenRecord(benchmark::State& state) {
  auto engine = state.range(0) ? auth::aead::Engine::kSodium : auth::aead::Engine::kOpenSSL;
  if (engine == auth::aead::Engine::kSodium && auth::aead::Preferred() != engine) {
    state.SkipWithError("no hardware AES");
    return;
  }
  auth::aead::Key key{};
  auth::aead::Nonce nonce{};
  auto sealed = auth::aead::Seal(engine, lib::json::Dump(Sample().ToJSON()), key, nonce);
  if (!sealed) state.SkipWithError("seal failed");
  for (auto _ : state) benchmark::DoNotOptimize(auth::aead::Open(engine, *sealed, key));
}
BENCHMARK(BM_OpenRecord)->Arg(0)->Arg(1);

}  // namespace
