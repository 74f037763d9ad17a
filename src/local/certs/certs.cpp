#include "local/certs/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config/config.h"
#include "lib/files.h"
#include "lib/log.h"
#include "secretfile/secretfile.h"

namespace certs {

// ---- Platform -----------------------------------------------------------------------

namespace {

std::optional<Account> LookupUser(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return std::nullopt;
  return Account{out->pw_name, out->pw_dir ? out->pw_dir : "", out->pw_uid, out->pw_gid};
}

Platform SystemPlatform() {
  return Platform{
      .home = [] { return config::HomeDir(); },
      .getenv = [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      .euid = [] { return ::geteuid(); },
      .lookup_user = LookupUser,
      .now = [] { return std::chrono::system_clock::now(); },
  };
}

}  // namespace

Platform& CurrentPlatform() {
  static Platform p = SystemPlatform();
  return p;
}

ScopedPlatform::ScopedPlatform(Platform p) : saved_(std::move(CurrentPlatform())) {
  CurrentPlatform() = std::move(p);
}
ScopedPlatform::~ScopedPlatform() { CurrentPlatform() = std::move(saved_); }

std::optional<Account> SudoAccount() {
  const Platform& p = CurrentPlatform();
  if (p.euid() != 0) return std::nullopt;
  std::optional<std::string> user = p.getenv("SUDO_USER");
  if (!user || user->empty() || *user == "root") return std::nullopt;
  std::optional<Account> acct = p.lookup_user(*user);
  if (!acct || acct->home.empty() || acct->uid == 0) return std::nullopt;
  return acct;
}

std::string CertsDir() {
  std::optional<std::string> home;
  if (auto sudo = SudoAccount()) {
    home = sudo->home;
  } else {
    home = CurrentPlatform().home();
  }
  if (!home || home->empty()) return ".tessarin/certs";
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h == "/") return "/.tessarin/certs";
  return h + "/.tessarin/certs";
}

// ---- OpenSSL helpers ----------------------------------------------------------------

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// The newest OpenSSL error of this thread as an error; clears the queue.
lib::Error SSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return lib::Err(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return lib::Err(buf);
}

std::time_t ToTimeT(std::chrono::system_clock::time_point t) { return std::chrono::system_clock::to_time_t(t); }

// Certificates and keys are a few kilobytes.
constexpr std::size_t kMaxPEMBytes = 1u << 20;

lib::Result<std::string> ReadWholeFile(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kMaxPEMBytes);
  if (f.error) {
    lib::Error cause = f.code != 0 ? secretfile::Errno(f.code) : std::move(f.error);
    return lib::Fail(lib::WrapWith((f.opened ? "read " : "open ") + path, cause));
  }
  return std::move(f.text);
}

// The bytes of the first PEM block of data, or nullopt when there is none.
std::optional<std::string> FirstPEMBlock(const std::string& data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &bytes, &len);
  ERR_clear_error();
  std::optional<std::string> out;
  if (ok == 1) out = std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  return out;
}

lib::Result<CertPtr> ParseCert(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return lib::Fail(SSLError("x509: malformed certificate"));
  return cert;
}

// The certificate in the first PEM block of path, without the expiry check.
lib::Result<CertPtr> ReadCertFile(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return lib::Fail(data.error());
  auto der = FirstPEMBlock(*data);
  if (!der) return lib::Fail(lib::Err(fmt::format("no PEM block found in {}", path)));
  return ParseCert(*der);
}

bool Expired(X509* cert, std::chrono::system_clock::time_point at) {
  std::time_t t = ToTimeT(at);
  return X509_cmp_time(X509_get0_notAfter(cert), &t) <= 0;
}

lib::Result<KeyPtr> LoadCAKey(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return lib::Fail(data.error());
  auto der = FirstPEMBlock(*data);
  if (!der) return lib::Fail(lib::Err(fmt::format("no PEM block found in {}", path)));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  KeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der->size())));
  if (!key) return lib::Fail(SSLError("x509: failed to parse EC private key"));
  return key;
}

lib::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return lib::Fail(SSLError("EC key generation failed"));
  return key;
}

// A uniform random integer in [0, 2^128).
lib::Result<std::unique_ptr<ASN1_INTEGER, Free>> RandomSerial() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return lib::Fail(lib::WrapWith("generate serial", SSLError("random source failed")));
  }
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return lib::Fail(lib::WrapWith("generate serial", SSLError("bignum")));
  std::unique_ptr<ASN1_INTEGER, Free> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return lib::Fail(lib::WrapWith("generate serial", SSLError("serial encoding")));
  return serial;
}

lib::Result<std::string> MarshalKey(EVP_PKEY* key) {
  // The type-specific DER form of an EC key is SEC 1's ECPrivateKey.
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  if (len <= 0) return lib::Fail(SSLError("key encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

lib::Result<std::string> MarshalCert(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return lib::Fail(SSLError("certificate encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

lib::Error AddName(X509_NAME* name, const char* field, std::string_view value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return SSLError("bad name");
  }
  return {};
}

lib::Error AddConfExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SSLError("bad extension");
  return {};
}

// The start of a new certificate: version 3, serial, subject, validity and public key.
lib::Error Begin(X509* cert, ASN1_INTEGER* serial, std::string_view cn, EVP_PKEY* key,
                 std::chrono::system_clock::time_point now, long days) {
  std::time_t t = ToTimeT(now);
  if (X509_set_version(cert, X509_VERSION_3) != 1 || X509_set_serialNumber(cert, serial) != 1) {
    return SSLError("certificate set-up failed");
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  if (lib::Error e = AddName(subject, "O", "Tessarin")) return e;
  // A common name is at most 64 bytes; longer domains are named by the SANs alone.
  if (!cn.empty() && cn.size() <= 64) {
    if (lib::Error e = AddName(subject, "CN", cn)) return e;
  }
  if (!X509_time_adj_ex(X509_getm_notBefore(cert), 0, -3600, &t) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(days), 0, &t)) {
    return SSLError("bad validity");
  }
  if (X509_set_pubkey(cert, key) != 1) return SSLError("bad public key");
  return {};
}

lib::Result<GENERAL_NAME*> IPName(const char* text) {
  unsigned char buf[16];
  int len = 0;
  if (inet_pton(AF_INET, text, buf) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, text, buf) == 1) {
    len = 16;
  } else {
    return lib::Fail(lib::Err(fmt::format("bad IP address {}", text)));
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
  if (!gn || !ip || ASN1_OCTET_STRING_set(ip, buf, len) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_OCTET_STRING_free(ip);
    return lib::Fail(SSLError("out of memory"));
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  return gn;
}

lib::Result<GENERAL_NAME*> DNSName(const std::string& name) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!gn || !s || ASN1_STRING_set(s, name.data(), static_cast<int>(name.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(s);
    return lib::Fail(SSLError("out of memory"));
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

// The SANs are built as values, not as an extension text, so that no domain can smuggle
// further entries in through the text's separators.
lib::Error AddSANs(X509* cert, const std::vector<std::string>& domains) {
  std::unique_ptr<GENERAL_NAMES, Free> names(sk_GENERAL_NAME_new_null());
  if (!names) return SSLError("out of memory");
  auto push = [&](lib::Result<GENERAL_NAME*> gn) -> lib::Error {
    if (!gn) return gn.error();
    if (sk_GENERAL_NAME_push(names.get(), *gn) <= 0) {
      GENERAL_NAME_free(*gn);
      return SSLError("out of memory");
    }
    return {};
  };
  for (const std::string& d : domains) {
    if (lib::Error e = push(DNSName(d))) return e;
  }
  if (lib::Error e = push(IPName("127.0.0.1"))) return e;
  if (lib::Error e = push(IPName("::1"))) return e;
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return SSLError("bad subject alternative names");
  }
  return {};
}

lib::Result<CertPtr> BuildCA(EVP_PKEY* key, ASN1_INTEGER* serial, std::chrono::system_clock::time_point now) {
  CertPtr cert(X509_new());
  if (!cert) return lib::Fail(SSLError("out of memory"));
  if (lib::Error e = Begin(cert.get(), serial, "Tessarin Local CA", key, now, 730)) return lib::Fail(e);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) return lib::Fail(SSLError("issuer"));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string constraints = fmt::format(
      "critical,permitted;DNS:{},permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
      "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      kPermittedSuffix);
  for (auto [nid, value] : {std::pair<int, const char*>{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_name_constraints, constraints.c_str()}}) {
    if (lib::Error e = AddConfExt(cert.get(), &ctx, nid, value)) return lib::Fail(e);
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return lib::Fail(SSLError("signing failed"));
  return cert;
}

lib::Result<CertPtr> BuildLeaf(EVP_PKEY* key, ASN1_INTEGER* serial, X509* ca, EVP_PKEY* ca_key,
                               const std::vector<std::string>& domains, std::chrono::system_clock::time_point now) {
  CertPtr cert(X509_new());
  if (!cert) return lib::Fail(SSLError("out of memory"));
  if (lib::Error e = Begin(cert.get(), serial, domains.front(), key, now, 825)) return lib::Fail(e);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1) return lib::Fail(SSLError("issuer"));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca, cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, const char*>{NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_authority_key_identifier, "keyid:always"}}) {
    if (lib::Error e = AddConfExt(cert.get(), &ctx, nid, value)) return lib::Fail(e);
  }
  if (lib::Error e = AddSANs(cert.get(), domains)) return lib::Fail(e);
  if (X509_sign(cert.get(), ca_key, EVP_sha256()) <= 0) return lib::Fail(SSLError("signing failed"));
  return cert;
}

// Hands a file or directory made under sudo to the user who asked for it.
void GiveToSudoUser(const std::string& path) {
  std::optional<Account> acct = SudoAccount();
  if (!acct) return;
  if (::lchown(path.c_str(), acct->uid, acct->gid) != 0) {
    lib::Logf("warning: could not hand {} to {}: {}", path, acct->name, secretfile::Errno(errno).Message());
  }
}

lib::Error WritePEM(const std::string& path, const char* type, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    return lib::WrapWith("write " + path, SSLError("PEM encoding failed"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string_view pem(data, static_cast<size_t>(len));
  lib::Error err = secretfile::WritePrivate(path, pem);
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  if (err) return err;
  if (lib::Error e = secretfile::Restrict(path)) {
    lib::Logf("warning: could not restrict permissions on {}: {}", path, e.Message());
  }
  GiveToSudoUser(path);
  return {};
}

std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Whether the leaf can serve again: it parses, stays valid for 30 more days, names every
// requested domain and was signed by the CA now on disk (a replaced CA no longer vouches
// for the old leaf, so that leaf would fail every client that trusts the new CA).
bool LeafOK(const std::string& leaf_path, const std::vector<std::string>& domains, const std::string& ca_path) {
  auto leaf = ReadCertFile(leaf_path);
  if (!leaf) return false;
  auto now = CurrentPlatform().now();
  if (Expired(leaf->get(), now + std::chrono::hours(30 * 24))) return false;
  std::vector<std::string> have = DNSNames(leaf->get());
  for (const std::string& d : domains) {
    if (std::find(have.begin(), have.end(), d) == have.end()) return false;
  }
  auto ca = ReadCertFile(ca_path);
  if (!ca) return false;
  EVP_PKEY* ca_pub = X509_get0_pubkey(ca->get());
  bool signed_by_ca = ca_pub && X509_verify(leaf->get(), ca_pub) == 1;
  ERR_clear_error();
  return signed_by_ca;
}

}  // namespace

// ---- Operations ---------------------------------------------------------------------

lib::Result<Certificate> LoadCACert(const std::string& path) {
  auto cert = ReadCertFile(path);
  if (!cert) return lib::Fail(cert.error());
  if (Expired(cert->get(), CurrentPlatform().now())) return lib::Fail(lib::Err("CA certificate expired"));
  return Certificate(cert->release(), X509_free);
}

lib::Result<KeyPairFiles> EnsureCA(const std::string& dir) {
  auto created = secretfile::MkdirAllPrivate(dir);
  if (!created) return lib::Fail(lib::WrapWith("create certs dir", created.error()));
  for (const std::string& d : *created) GiveToSudoUser(d);

  KeyPairFiles files{Join(dir, kCACertFile), Join(dir, kCAKeyFile)};
  if (Exists(files.cert) && Exists(files.key) && LoadCACert(files.cert)) return files;

  auto key = NewKey();
  if (!key) return lib::Fail(lib::WrapWith("generate CA key", key.error()));
  auto serial = RandomSerial();
  if (!serial) return lib::Fail(serial.error());
  auto cert = BuildCA(key->get(), serial->get(), CurrentPlatform().now());
  if (!cert) return lib::Fail(lib::WrapWith("create CA cert", cert.error()));
  auto cert_der = MarshalCert(cert->get());
  if (!cert_der) return lib::Fail(lib::WrapWith("create CA cert", cert_der.error()));
  if (lib::Error e = WritePEM(files.cert, "CERTIFICATE", *cert_der)) return lib::Fail(e);
  auto key_der = MarshalKey(key->get());
  if (!key_der) return lib::Fail(lib::WrapWith("marshal CA key", key_der.error()));
  lib::Error e = WritePEM(files.key, "EC PRIVATE KEY", *key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (e) return lib::Fail(e);
  return files;
}

lib::Result<KeyPairFiles> GenerateLeafCert(const std::string& dir, const std::string& ca_cert,
                                           const std::string& ca_key,
                                           const std::vector<std::string>& domains) {
  if (domains.empty()) return lib::Fail(lib::Err("at least one domain is required"));
  KeyPairFiles files{Join(dir, kLeafCertFile), Join(dir, kLeafKeyFile)};
  if (Exists(files.cert) && Exists(files.key) && LeafOK(files.cert, domains, ca_cert)) return files;

  auto ca = LoadCACert(ca_cert);
  if (!ca) return lib::Fail(lib::WrapWith("load CA cert", ca.error()));
  auto signer = LoadCAKey(ca_key);
  if (!signer) return lib::Fail(lib::WrapWith("load CA key", signer.error()));
  auto key = NewKey();
  if (!key) return lib::Fail(lib::WrapWith("generate leaf key", key.error()));
  auto serial = RandomSerial();
  if (!serial) return lib::Fail(serial.error());
  auto cert = BuildLeaf(key->get(), serial->get(), ca->get(), signer->get(), domains, CurrentPlatform().now());
  if (!cert) return lib::Fail(lib::WrapWith("create leaf cert", cert.error()));
  auto cert_der = MarshalCert(cert->get());
  if (!cert_der) return lib::Fail(lib::WrapWith("create leaf cert", cert_der.error()));
  if (lib::Error e = WritePEM(files.cert, "CERTIFICATE", *cert_der)) return lib::Fail(e);
  auto key_der = MarshalKey(key->get());
  if (!key_der) return lib::Fail(lib::WrapWith("marshal leaf key", key_der.error()));
  lib::Error e = WritePEM(files.key, "EC PRIVATE KEY", *key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (e) return lib::Fail(e);
  return files;
}

lib::Error RemoveCerts(const std::string& dir) {
  for (std::string_view name : {kCACertFile, kCAKeyFile, kLeafCertFile, kLeafKeyFile}) {
    std::string path = Join(dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return lib::WrapWith(fmt::format("remove {}", name), secretfile::Errno(errno));
    }
  }
  return {};
}

lib::Error TrustCA(const std::string& ca_cert) {
  return lib::Err(fmt::format(
      "automatic CA trust is currently only supported on macOS; manually trust {} in your system certificate store",
      ca_cert));
}

lib::Error UntrustCA(const std::string&) {
  return lib::Err("automatic CA untrust is currently only supported on macOS");
}

namespace {
// The text as one word for a POSIX shell.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}
}  // namespace

std::vector<std::string> ManualTrustSteps(const std::string& ca_cert) {
  std::string q = ShellQuote(ca_cert);
  return {
      fmt::format("sudo cp {} /usr/local/share/ca-certificates/tessarin-local-ca.crt && sudo update-ca-certificates", q),
      fmt::format("certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n 'Tessarin Local CA' -i {}", q),
  };
}

}  // namespace certs
