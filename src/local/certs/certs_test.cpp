#include "local/certs/certs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kDay = std::chrono::hours(24);

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct ShellRun {
  int rc;
  std::string out;
};

// Runs a command line of fixed words and temporary paths; stderr is folded into out.
ShellRun Shell(const std::string& cmd) {
  ShellRun r{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

CertPtr ReadCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return CertPtr(nullptr, X509_free);
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return CertPtr(c, X509_free);
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// The SANs as "DNS:x" / "IP:a.b.c.d" / "IP:::1" texts in certificate order.
std::vector<std::string> SANs(X509* c) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(gn->d.iPAddress);
      int len = ASN1_STRING_length(gn->d.iPAddress);
      char buf[64];
      if (len == 4) {
        snprintf(buf, sizeof buf, "IP:%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      } else if (len == 16) {
        bool loop = true;
        for (int k = 0; k < 15; ++k) loop = loop && b[k] == 0;
        snprintf(buf, sizeof buf, "%s", loop && b[15] == 1 ? "IP:::1" : "IP:other-v6");
      } else {
        snprintf(buf, sizeof buf, "IP:?");
      }
      out.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Seconds from t to the certificate time.
long long SecondsFrom(const ASN1_TIME* at, Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  ASN1_TIME* ref = ASN1_TIME_set(nullptr, tt);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, ref, at);
  ASN1_TIME_free(ref);
  return static_cast<long long>(days) * 86400 + secs;
}

class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/certs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/home/.tessarin/certs";
    now_ = Clock::now();
    platform_ = std::make_unique<certs::ScopedPlatform>(certs::Platform{
        .home = [this] { return home_; },
        .getenv = [this](std::string_view name) -> std::optional<std::string> {
          if (name == "SUDO_USER") return sudo_user_;
          return std::nullopt;
        },
        .euid = [this] { return euid_; },
        .lookup_user = [this](const std::string& name) -> std::optional<certs::Account> {
          if (name == "dev") return certs::Account{"dev", root_ + "/devhome", 4242, 4343};
          return std::nullopt;
        },
        .now = [this] { return now_; },
    });
  }
  void TearDown() override {
    platform_.reset();
    fs::remove_all(root_);
  }

  certs::KeyPairFiles MakeCA() {
    auto ca = certs::EnsureCA(dir_);
    EXPECT_TRUE(ca) << ca.error().Message();
    return ca.value_or(certs::KeyPairFiles{});
  }
  lib::Result<certs::KeyPairFiles> Leaf(const certs::KeyPairFiles& ca, const std::vector<std::string>& domains) {
    return certs::GenerateLeafCert(dir_, ca.cert, ca.key, domains);
  }

  std::string root_;
  std::string dir_;
  std::optional<std::string> home_;
  std::optional<std::string> sudo_user_;
  uid_t euid_ = 1000;
  Clock::time_point now_;
  std::unique_ptr<certs::ScopedPlatform> platform_;
};

TEST_F(CertsTest, CertsDirFollowsTheHomeAndSudo) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> sudo_user;
    uid_t euid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"home", "/home/ann", std::nullopt, 1000, "/home/ann/.tessarin/certs"},
      {"trailing slash", "/home/ann/", std::nullopt, 1000, "/home/ann/.tessarin/certs"},
      {"no home", std::nullopt, std::nullopt, 1000, ".tessarin/certs"},
      {"sudo user's home", "/root", "dev", 0, root_ + "/devhome/.tessarin/certs"},
      {"SUDO_USER without root", "/home/ann", "dev", 1000, "/home/ann/.tessarin/certs"},
      {"sudo to root itself", "/root", "root", 0, "/root/.tessarin/certs"},
      {"unknown sudo user", "/root", "ghost", 0, "/root/.tessarin/certs"},
  };
  for (const Case& c : cases) {
    home_ = c.home;
    sudo_user_ = c.sudo_user;
    euid_ = c.euid;
    EXPECT_EQ(certs::CertsDir(), c.want) << c.name;
  }
}

TEST_F(CertsTest, CAIsAConstrainedP256AuthorityInOwnerOnlyFiles) {
  mode_t old = ::umask(022);
  certs::KeyPairFiles ca = MakeCA();
  ::umask(old);
  EXPECT_EQ(ca.cert, dir_ + "/tessarin-ca.pem");
  EXPECT_EQ(ca.key, dir_ + "/tessarin-ca-key.pem");
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(root_ + "/home/.tessarin"), 0700u);
  EXPECT_EQ(Mode(ca.cert), 0600u);
  EXPECT_EQ(Mode(ca.key), 0600u);

  std::string pem = ReadText(ca.cert);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << "no headers before the block";
  std::string key = ReadText(ca.key);
  EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << key.substr(0, 40);

  CertPtr c = ReadCert(ca.cert);
  ASSERT_TRUE(c);
  EXPECT_EQ(NameEntry(X509_get_subject_name(c.get()), NID_organizationName), "Tessarin");
  EXPECT_EQ(NameEntry(X509_get_subject_name(c.get()), NID_commonName), "Tessarin Local CA");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.get()), X509_get_issuer_name(c.get())), 0);
  EXPECT_EQ(X509_check_ca(c.get()), 1);
  EXPECT_EQ(X509_get_key_usage(c.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_extension_flags(c.get()) & EXFLAG_XKUSAGE, 0u) << "no extended key usage";
  EXPECT_EQ(X509_get_pathlen(c.get()), -1) << "no path-length limit";
  EXPECT_EQ(X509_get_signature_nid(c.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(c.get(), X509_get0_pubkey(c.get())), 1) << "self-signed";

  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(c.get()), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_NEAR(SecondsFrom(X509_get0_notBefore(c.get()), now_), -3600, 2);
  EXPECT_NEAR(SecondsFrom(X509_get0_notAfter(c.get()), now_), 730LL * 86400, 2);

  int crit = -1;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(c.get(), NID_name_constraints, &crit, nullptr));
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(crit, 1) << "name constraints are critical";
  EXPECT_EQ(nc->excludedSubtrees, nullptr);
  std::vector<std::string> permitted;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
    if (gn->type == GEN_DNS) {
      permitted.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      permitted.push_back("IP/" + std::to_string(ASN1_STRING_length(gn->d.iPAddress)));
    }
  }
  NAME_CONSTRAINTS_free(nc);
  EXPECT_EQ(permitted, (std::vector<std::string>{"DNS:.tessarin.local", "DNS:localhost", "IP/8", "IP/32"}));
}

TEST_F(CertsTest, CAIsReusedUntilItExpiresOrLosesItsKey) {
  certs::KeyPairFiles ca = MakeCA();
  std::string cert = ReadText(ca.cert), key = ReadText(ca.key);

  // Valid, however close its end: reused.
  now_ += 729 * kDay + 23h;
  MakeCA();
  EXPECT_EQ(ReadText(ca.cert), cert);
  EXPECT_EQ(ReadText(ca.key), key);

  // Past its end: replaced together with the key.
  now_ += 2h;
  MakeCA();
  EXPECT_NE(ReadText(ca.cert), cert);
  EXPECT_NE(ReadText(ca.key), key);

  // Key missing: a whole new CA.
  cert = ReadText(ca.cert);
  ASSERT_EQ(::unlink(ca.key.c_str()), 0);
  MakeCA();
  EXPECT_NE(ReadText(ca.cert), cert);
  EXPECT_TRUE(fs::exists(ca.key));
}

TEST_F(CertsTest, BrokenCAKeyIsKeptButStopsTheLeaf) {
  certs::KeyPairFiles ca = MakeCA();
  WriteText(ca.key, "not a key");
  std::string cert = ReadText(ca.cert);
  MakeCA();
  EXPECT_EQ(ReadText(ca.key), "not a key");
  EXPECT_EQ(ReadText(ca.cert), cert);

  auto leaf = Leaf(ca, {"api.tessarin.local"});
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Message(), "load CA key: no PEM block found in " + ca.key);

  WriteText(ca.key, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  leaf = Leaf(ca, {"api.tessarin.local"});
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Message().rfind("load CA key: ", 0), 0u) << leaf.error().Message();
}

TEST_F(CertsTest, LeafChainVerifiesWithTheOpenSSLTool) {
  certs::KeyPairFiles ca = MakeCA();
  auto leaf = Leaf(ca, {"api.tessarin.local", "localhost"});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  EXPECT_EQ(leaf->cert, dir_ + "/leaf.pem");
  EXPECT_EQ(leaf->key, dir_ + "/leaf-key.pem");
  EXPECT_EQ(Mode(leaf->cert), 0600u);
  EXPECT_EQ(Mode(leaf->key), 0600u);

  ShellRun plain = Shell("openssl verify -CAfile " + ca.cert + " " + leaf->cert);
  EXPECT_EQ(plain.rc, 0) << plain.out;
  EXPECT_EQ(plain.out, leaf->cert + ": OK\n");

  for (std::string check : {"-verify_hostname api.tessarin.local", "-verify_hostname localhost",
                            "-verify_ip 127.0.0.1", "-verify_ip ::1", "-purpose sslserver"}) {
    ShellRun r = Shell("openssl verify " + check + " -CAfile " + ca.cert + " " + leaf->cert);
    EXPECT_EQ(r.rc, 0) << check << ": " << r.out;
  }
  ShellRun other = Shell("openssl verify -verify_hostname other.tessarin.local -CAfile " + ca.cert + " " + leaf->cert);
  EXPECT_NE(other.rc, 0) << other.out;

  // The key file holds the private half of the certificate's key.
  ShellRun match = Shell("openssl pkey -in " + leaf->key + " -pubout && openssl x509 -in " + leaf->cert + " -noout -pubkey");
  ASSERT_EQ(match.rc, 0) << match.out;
  size_t half = match.out.size() / 2;
  EXPECT_EQ(match.out.substr(0, half), match.out.substr(half));
}

TEST_F(CertsTest, LeafCarriesTheServerProfile) {
  certs::KeyPairFiles ca = MakeCA();
  auto leaf = Leaf(ca, {"b.tessarin.local", "a.tessarin.local"});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  CertPtr c = ReadCert(leaf->cert);
  CertPtr cac = ReadCert(ca.cert);
  ASSERT_TRUE(c && cac);
  EXPECT_EQ(NameEntry(X509_get_subject_name(c.get()), NID_commonName), "b.tessarin.local");
  EXPECT_EQ(NameEntry(X509_get_subject_name(c.get()), NID_organizationName), "Tessarin");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c.get()), X509_get_subject_name(cac.get())), 0);
  EXPECT_EQ(SANs(c.get()),
            (std::vector<std::string>{"DNS:b.tessarin.local", "DNS:a.tessarin.local", "IP:127.0.0.1", "IP:::1"}));
  EXPECT_EQ(X509_get_key_usage(c.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(c.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(c.get(), NID_basic_constraints, -1), -1) << "no basic constraints";
  EXPECT_EQ(X509_check_ca(c.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(c.get()), NID_ecdsa_with_SHA256);
  EXPECT_NEAR(SecondsFrom(X509_get0_notBefore(c.get()), now_), -3600, 2);
  EXPECT_NEAR(SecondsFrom(X509_get0_notAfter(c.get()), now_), 825LL * 86400, 2);

  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(c.get()), X509_get0_serialNumber(cac.get())), 0);
}

TEST_F(CertsTest, NameConstraintsRefuseNamesOutsideTheLocalSuffix) {
  // The CA's constraints are what keep a trusted local CA harmless: a leaf for a real
  // site, even one the CA signed, must not verify.
  certs::KeyPairFiles ca = MakeCA();
  auto leaf = Leaf(ca, {"www.example.com"});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  ShellRun r = Shell("openssl verify -CAfile " + ca.cert + " " + leaf->cert);
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("permitted subtree violation"), std::string::npos) << r.out;
}

TEST_F(CertsTest, LeafIsReusedOnlyWhileItFits) {
  certs::KeyPairFiles ca = MakeCA();
  const Clock::time_point start = now_;
  struct Case {
    const char* name;
    std::vector<std::string> first;   // issued this long before the second request
    Clock::duration earlier;
    std::vector<std::string> second;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same names", {"a.tessarin.local", "b.tessarin.local"}, 0s, {"a.tessarin.local", "b.tessarin.local"}, true},
      {"subset in another order", {"a.tessarin.local", "b.tessarin.local", "c.tessarin.local"}, 0s,
       {"c.tessarin.local", "a.tessarin.local"}, true},
      {"a name it lacks", {"a.tessarin.local"}, 0s, {"a.tessarin.local", "d.tessarin.local"}, false},
      {"names compare by case", {"a.tessarin.local"}, 0s, {"A.tessarin.local"}, false},
      {"31 days left", {"a.tessarin.local"}, (825 - 31) * kDay, {"a.tessarin.local"}, true},
      {"29 days left", {"a.tessarin.local"}, (825 - 29) * kDay, {"a.tessarin.local"}, false},
  };
  for (const Case& c : cases) {
    now_ = start - c.earlier;
    fs::remove(dir_ + "/leaf.pem");
    auto first = Leaf(ca, c.first);
    ASSERT_TRUE(first) << c.name << ": " << first.error().Message();
    std::string before = ReadText(first->cert);
    std::string key_before = ReadText(first->key);
    now_ = start;
    auto second = Leaf(ca, c.second);
    ASSERT_TRUE(second) << c.name << ": " << second.error().Message();
    if (c.reused) {
      EXPECT_EQ(ReadText(second->cert), before) << c.name;
      EXPECT_EQ(ReadText(second->key), key_before) << c.name;
    } else {
      EXPECT_NE(ReadText(second->cert), before) << c.name;
      EXPECT_NE(ReadText(second->key), key_before) << c.name;
      CertPtr cert = ReadCert(second->cert);
      ASSERT_TRUE(cert);
      std::vector<std::string> want;
      for (const auto& d : c.second) want.push_back("DNS:" + d);
      want.insert(want.end(), {"IP:127.0.0.1", "IP:::1"});
      EXPECT_EQ(SANs(cert.get()), want) << c.name;
      EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), c.second.front()) << c.name;
    }
  }
}

TEST_F(CertsTest, LeafMissingItsKeyOrUnreadableIsIssuedAgain) {
  certs::KeyPairFiles ca = MakeCA();
  auto leaf = Leaf(ca, {"a.tessarin.local"});
  ASSERT_TRUE(leaf);
  std::string before = ReadText(leaf->cert);
  ASSERT_EQ(::unlink(leaf->key.c_str()), 0);
  ASSERT_TRUE(Leaf(ca, {"a.tessarin.local"}));
  EXPECT_NE(ReadText(leaf->cert), before);
  EXPECT_TRUE(fs::exists(leaf->key));

  WriteText(leaf->cert, "garbage");
  ASSERT_TRUE(Leaf(ca, {"a.tessarin.local"}));
  EXPECT_NE(ReadText(leaf->cert), "garbage");
}

TEST_F(CertsTest, ReplacedCAIssuesTheLeafAgain) {
  certs::KeyPairFiles ca = MakeCA();
  auto leaf = Leaf(ca, {"api.tessarin.local"});
  ASSERT_TRUE(leaf);
  // A new CA (the old one expired) no longer signs the old leaf; clients that trust the
  // new CA would refuse it, so it must be issued again.
  now_ += 731 * kDay;
  ca = MakeCA();
  std::string before = ReadText(leaf->cert);
  leaf = Leaf(ca, {"api.tessarin.local"});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  EXPECT_NE(ReadText(leaf->cert), before);
  CertPtr c = ReadCert(leaf->cert), cac = ReadCert(ca.cert);
  EXPECT_EQ(X509_verify(c.get(), X509_get0_pubkey(cac.get())), 1);
}

TEST_F(CertsTest, EmptyDomainListFailsBeforeAnyFile) {
  auto leaf = certs::GenerateLeafCert(dir_, dir_ + "/tessarin-ca.pem", dir_ + "/tessarin-ca-key.pem", {});
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Message(), "at least one domain is required");
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(CertsTest, LeafWithoutCAFails) {
  fs::create_directories(dir_);
  auto leaf = Leaf({dir_ + "/tessarin-ca.pem", dir_ + "/tessarin-ca-key.pem"}, {"a.tessarin.local"});
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Message(),
            "load CA cert: open " + dir_ + "/tessarin-ca.pem: no such file or directory");
}

TEST_F(CertsTest, LoadCACertFailures) {
  fs::create_directories(dir_);
  const std::string p = dir_ + "/x.pem";
  WriteText(p, "hello, no PEM here\n");
  auto none = certs::LoadCACert(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no PEM block found in " + p);

  WriteText(p, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto bad = certs::LoadCACert(p);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Message().empty());

  // The first block counts whatever its type.
  certs::KeyPairFiles ca = MakeCA();
  std::string pem = ReadText(ca.cert);
  std::string relabelled = pem;
  for (auto [from, to] : {std::pair{"BEGIN CERTIFICATE", "BEGIN THING"}, {"END CERTIFICATE", "END THING"}}) {
    relabelled.replace(relabelled.find(from), std::string(from).size(), to);
  }
  WriteText(p, "preamble text\n" + relabelled);
  EXPECT_TRUE(certs::LoadCACert(p));

  now_ += 731 * kDay;
  auto expired = certs::LoadCACert(ca.cert);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "CA certificate expired");
}

TEST_F(CertsTest, RemoveCertsDeletesTheFourFilesOnly) {
  EXPECT_FALSE(certs::RemoveCerts(dir_)) << "missing files and even a missing directory are fine";
  certs::KeyPairFiles ca = MakeCA();
  ASSERT_TRUE(Leaf(ca, {"a.tessarin.local"}));
  WriteText(dir_ + "/notes.txt", "mine");
  EXPECT_FALSE(certs::RemoveCerts(dir_));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

  // A name that cannot be removed reports the bare file name.
  fs::create_directory(dir_ + "/leaf.pem");
  WriteText(dir_ + "/leaf.pem/x", "x");
  lib::Error e = certs::RemoveCerts(dir_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("remove leaf.pem: ", 0), 0u) << e.Message();
}

TEST_F(CertsTest, UnderSudoTheFilesBelongToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files over";
  euid_ = 0;
  sudo_user_ = "dev";
  fs::create_directories(root_ + "/devhome");
  std::string dir = certs::CertsDir();
  ASSERT_EQ(dir, root_ + "/devhome/.tessarin/certs");
  dir_ = dir;
  certs::KeyPairFiles ca = MakeCA();
  auto leaf = Leaf(ca, {"a.tessarin.local"});
  ASSERT_TRUE(leaf);
  for (const std::string& p : {root_ + "/devhome/.tessarin", dir, ca.cert, ca.key, leaf->cert, leaf->key}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 4242u) << p;
    EXPECT_EQ(st.st_gid, 4343u) << p;
  }
  struct stat home;
  ASSERT_EQ(::stat((root_ + "/devhome").c_str(), &home), 0);
  EXPECT_EQ(home.st_uid, 0u) << "directories that already existed keep their owner";
}

TEST(CertsTrust, AutomaticTrustIsNotOffered) {
  lib::Error t = certs::TrustCA("/h/.tessarin/certs/tessarin-ca.pem");
  ASSERT_TRUE(t);
  EXPECT_EQ(t.Message(),
            "automatic CA trust is currently only supported on macOS; manually trust "
            "/h/.tessarin/certs/tessarin-ca.pem in your system certificate store");
  lib::Error u = certs::UntrustCA("/h/.tessarin/certs/tessarin-ca.pem");
  ASSERT_TRUE(u);
  EXPECT_EQ(u.Message(), "automatic CA untrust is currently only supported on macOS");

  std::vector<std::string> steps = certs::ManualTrustSteps("/h/it's/ca.pem");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[0].find("update-ca-certificates"), std::string::npos);
  EXPECT_NE(steps[0].find("'/h/it'\\''s/ca.pem'"), std::string::npos) << steps[0];
  EXPECT_NE(steps[1].find("certutil -d sql:$HOME/.pki/nssdb"), std::string::npos);
}

}  // namespace
