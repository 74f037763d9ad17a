// The download benchmark's driver: serves one 200 MiB artifact from the fake registry on
// loopback and times, on a cold cache each time, `tessarin install core` against
// `curl -s -o f <url> && sha256sum f`. Prints the median throughput of each and the ratio.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "registry/testing/fake_registry.h"

namespace fs = std::filesystem;
using registry::testing::FakeArtifact;
using registry::testing::FakeManifest;
using registry::testing::FakeRegistry;

namespace {

// 200 x 1,048,576 = 209,715,200 bytes, a multiple of 8, so the eight-byte fill in main leaves no
// tail of zeros.
constexpr std::size_t kSize = 200u << 20;

// Waits for the command to end, so the time includes the start of the shell that runs it. A
// nonzero status ends the whole benchmark, which keeps a failed run out of the medians.
double Seconds(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return s;
}

// Sorts its own copy and takes the element at size / 2: index 1 of 3 runs, but index 2 of 4, the
// upper of the two middle values. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: download_bench <tessarin> [runs]\n");
    return 2;
  }
  std::string bin = argv[1];
  // atoi gives 0 for text that is no number; the floor of 1 keeps Median from an empty vector.
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::path dir = fs::temp_directory_path() / ("download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::string data(kSize, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  FakeRegistry fake;
  fake.AddFile("big", data);
  std::string keys = (dir / "keys.json").string();
  fake.WriteKeysFile(keys);
  FakeManifest m;
  m.name = "tessarin-core-runtime";
  m.version = "1.0.0";
  m.artifacts.push_back(FakeArtifact{.id = "big", .platform = "android", .path = "jniLibs/arm64-v8a/libbig.so"});
  std::string reply = fake.PlainReply(m);

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    fake.ScriptManifest("/registry/v1/releases/latest", 200, reply);
    // A new home for each run keeps what one install wrote there from serving the next.
    fs::path run = dir / ("run" + std::to_string(i));
    fs::create_directories(run / "app");
    std::string env = "env -i PATH=/usr/bin:/bin HOME=" + run.string() + " TESSARIN_API_URL=" + fake.URL() +
                      " TESSARIN_CI_KEY=bench TESSARIN_REGISTRY_PINNED_KEYS_FILE=" + keys + " TESSARIN_DISABLE_KEYRING=1 ";
    ours.push_back(Seconds(env + bin + " install core --json --project-dir " + (run / "app").string() + " > /dev/null"));
    std::string f = (run / "f").string();
    theirs.push_back(Seconds("curl -s -o " + f + " " + fake.URL() + "/dl/big && sha256sum " + f + " > /dev/null"));
    fs::remove_all(run);
  }
  double mib = static_cast<double>(kSize) / (1 << 20);
  // These are throughputs, so a higher ratio is better: 2.0 s against 1.8 s gives 100 / 111.1 =
  // 0.90x.
  double a = mib / Median(ours), b = mib / Median(theirs);
  std::printf("tessarin install : %8.1f MiB/s (median of %d)\n", a, runs);
  std::printf("curl + sha256sum : %8.1f MiB/s\n", b);
  std::printf("ratio            : %8.2fx (target >= 0.90x)\n", a / b);
  fs::remove_all(dir);
  return 0;
}
