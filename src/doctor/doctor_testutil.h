// Test fixtures of the doctor (test code only, shared by the unit and end-to-end tests):
// an app project with pinned vendor files and its tessarin.lock, and the C source of a
// runtime library that exports chosen symbol groups.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/json.h"

namespace doctor::doctortest {

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The functions of each symbol group a runtime library may export.
inline std::string CoreLibrarySource(const std::vector<std::string>& groups) {
  static const std::map<std::string, std::vector<std::string>> kGroups = {
      {"main",
       {"tessarin_core_new", "tessarin_core_free", "tessarin_core_free_string", "tessarin_core_version",
        "tessarin_core_build_info"}},
      {"edge", {"tessarin_core_edge_version"}},
      {"lab", {"tessarin_core_lab_export_json"}},
      {"stream", {"tessarin_core_stream_start"}},
  };
  std::string src;
  for (const auto& g : groups)
    for (const auto& f : kGroups.at(g)) src += "int " + f + "(void) { return 1; }\n";
  return src;
}

struct Pin {
  std::string path;    // as the lock file records it
  std::string sha256;  // of the bytes pinned
};

struct Package {
  std::string version = "1.4.0";
  std::string channel = "stable";
  std::string abi;
  std::map<std::string, std::vector<Pin>> artifacts;  // platform -> pins
};

// An app project: vendor files written where the installer puts them, pins collected
// for the lock file.
class Project {
 public:
  explicit Project(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path VendorDir(const std::string& package) const {
    bool core = package.rfind("tessarin-core-runtime", 0) == 0;
    return root_ / "tessarin" / "vendor" / (core ? "runtime" : package);
  }

  Package& Pkg(const std::string& name) { return packages_[name]; }

  // Writes the file under the package's vendor directory and pins its digest.
  void Add(const std::string& package, const std::string& platform, const std::string& rel, const std::string& bytes) {
    WriteFile(VendorDir(package) / rel, bytes);
    packages_[package].artifacts[platform].push_back({rel, Sha256Hex(bytes)});
  }
  // Pins a path as written, with a digest, without writing anything.
  void PinOnly(const std::string& package, const std::string& platform, const std::string& path,
               const std::string& sha256) {
    packages_[package].artifacts[platform].push_back({path, sha256});
  }

  std::string LockText() const {
    using lib::json::Value;
    Value pk = Value::object();
    for (const auto& [name, p] : packages_) {
      Value o = Value::object();
      o["resolved_version"] = p.version;
      if (!p.channel.empty()) o["channel"] = p.channel;
      if (!p.abi.empty()) o["abi_version"] = p.abi;
      Value arts = Value::object();
      for (const auto& [platform, pins] : p.artifacts) {
        Value list = Value::array();
        for (const auto& pin : pins) {
          Value a = Value::object();
          a["path"] = pin.path;
          a["sha256"] = pin.sha256;
          list.push_back(std::move(a));
        }
        arts[platform] = std::move(list);
      }
      o["artifacts"] = std::move(arts);
      pk[name] = std::move(o);
    }
    Value lock = Value::object();
    lock["version"] = "2";
    lock["packages"] = std::move(pk);
    return lib::json::Dump(lock, {.indent = 2});
  }
  void WriteLock() const { WriteFile(root_ / "tessarin.lock", LockText()); }

 private:
  std::filesystem::path root_;
  std::map<std::string, Package> packages_;
};

// A listener on 127.0.0.1 held for the test's duration: a port that something uses.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

}  // namespace doctor::doctortest
