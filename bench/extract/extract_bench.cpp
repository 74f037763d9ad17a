// The extraction benchmark's driver: builds a gzip tar of 100000 small files and one of a
// single 1 GiB file with GNU tar, then times, into an empty directory each run, the
// install's own extraction against `tar -xzf` of the same archive. Prints the median of
// each and the ratio (target: at most 1.5x tar).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/install/install.h"

namespace fs = std::filesystem;

namespace {

void Sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "extract_bench: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double Time(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Compare(const fs::path& work, const std::string& label, const fs::path& archive, int runs) {
  std::vector<double> ours, tar;
  for (int i = 0; i < runs; ++i) {
    fs::path a = work / "ours", b = work / "tar";
    fs::remove_all(a);
    fs::remove_all(b);
    fs::create_directories(a);
    fs::create_directories(b);
    Sh("sync");
    ours.push_back(Time([&] {
      auto r = installcmd::extractArchive(archive.string(), a.string());
      if (!r) {
        std::fprintf(stderr, "extract_bench: %s\n", r.error().Message().c_str());
        std::exit(1);
      }
    }));
    Sh("sync");
    tar.push_back(Time([&] { Sh("tar -xzf '" + archive.string() + "' -C '" + b.string() + "'"); }));
  }
  double o = Median(ours), t = Median(tar);
  std::printf("%-18s ours %.3f s   tar -xzf %.3f s   ratio %.2fx\n", label.c_str(), o, t, o / t);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  fs::path work = fs::temp_directory_path() / ("tessarin-extract-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "many");
  for (int d = 0; d < 100; ++d) {
    fs::path dir = work / "many" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "file " << d << "/" << f << "\n";
  }
  Sh("tar -czf '" + (work / "many.tgz").string() + "' -C '" + (work / "many").string() + "' $(cd '" +
     (work / "many").string() + "' && ls)");
  fs::create_directories(work / "big");
  Sh("head -c 1073741824 /dev/urandom > '" + (work / "big" / "blob").string() + "'");
  Sh("tar -czf '" + (work / "big.tgz").string() + "' -C '" + (work / "big").string() + "' blob");
  fs::remove_all(work / "many");
  fs::remove_all(work / "big");
  Compare(work, "100000 files", work / "many.tgz", runs);
  Compare(work, "one 1 GiB file", work / "big.tgz", runs);
  fs::remove_all(work);
  return 0;
}
