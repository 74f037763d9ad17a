// What one durably stored export costs the file system on its own, without any HTTP or
// JSON: the steps the receiver takes for each export (create a temporary file, write
// about 37 KB, sync it, rename it into place, sync the directory), timed one by one, and
// for comparison the create and write alone, as a writer that never syncs does them.
// It shows the floor under the receiver's time per request on one connection.
//
//   fs_probe DIR [files]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fs_probe DIR [files]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 400;
  const std::string data(37 * 1024, 'x');
  const std::string synced = root + "/synced", unsynced = root + "/unsynced";
  if (::mkdir(synced.c_str(), 0755) != 0 || ::mkdir(unsynced.c_str(), 0755) != 0) {
    std::perror("fs_probe: mkdir");
    return 1;
  }

  double create = 0, sync = 0, rename = 0, dir_sync = 0;
  for (int i = 0; i < files; ++i) {
    const std::string path = synced + "/export-" + std::to_string(i) + ".json", tmp = path + ".tmp";
    const auto t0 = Clock::now();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, data)) return std::perror("fs_probe: write"), 1;
    const auto t1 = Clock::now();
    if (::fsync(fd) != 0) return std::perror("fs_probe: fsync"), 1;
    ::close(fd);
    const auto t2 = Clock::now();
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::perror("fs_probe: rename"), 1;
    const auto t3 = Clock::now();
    const int dfd = ::open(synced.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    const auto t4 = Clock::now();
    create += Micros(t1 - t0), sync += Micros(t2 - t1), rename += Micros(t3 - t2), dir_sync += Micros(t4 - t3);
  }

  double plain = 0;
  for (int i = 0; i < files; ++i) {
    const std::string path = unsynced + "/export-" + std::to_string(i) + ".json";
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, data)) return std::perror("fs_probe: write"), 1;
    ::close(fd);
    plain += Micros(Clock::now() - t0);
  }

  const double n = files;
  std::printf("durable store, per export: create + write %.0f µs, file sync %.0f µs, rename %.0f µs, "
              "directory sync %.0f µs; total %.0f µs\n",
              create / n, sync / n, rename / n, dir_sync / n, (create + sync + rename + dir_sync) / n);
  std::printf("plain write (no sync), per export: create + write %.0f µs\n", plain / n);
  return 0;
}
