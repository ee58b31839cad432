/*
 * Creates, with OpenSSL, a throw-away certificate authority and a server certificate signed by it,
 * and writes both, with the server key, as PEM files. The authority is made first because the
 * server certificate takes its issuer name and authority key identifier from it. makeCertificate
 * builds and signs either kind, and pem turns an object into text through a memory BIO. Failures
 * throw std::runtime_error naming the step that failed.
 */
#include "integration/support/test_certificates.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace qmx::testing {

namespace fs = std::filesystem;

namespace {

// One deleter with an overload per OpenSSL type, so each unique_ptr frees its object with the
// matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// The context names both issuer and subject. This lets "hash" be computed from the subject's
// public key and "keyid" be copied from the issuer's subject key identifier. X509_add_ext stores a
// copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// `issuer` and `issuer_key` null make a self-signed certificate.
Cert makeCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  // Version value 2 is X.509 v3, the version that carries extensions.
  check(cert && X509_set_version(cert.get(), 2) == 1, "X509_new");
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  // The serial is 64 random bits, with the top bit allowed to be zero, so each run gets its own
  // serial.
  check(serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  // An hour of slack before now keeps a client with a slightly different clock happy.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Valid for seven days: 7 * 24 * 3600 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qmx tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so its issuer name equals its subject.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // The server certificate is not a CA and is used for signatures and server authentication. Its
  // alternative names are what clients match against "localhost" or 127.0.0.1.
  if (issuer) {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  } else {
    // The authority is a CA whose key signs certificates and revocation lists.
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check(fd >= 0, "open");
  // A short write counts as failure. The mode applies only when the file is created; O_TRUNC on an
  // existing file keeps that file's mode.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  check(ok, "write");
}

template <typename WriteFn>
std::string pem(WriteFn write_fn) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(bio && write_fn(bio.get()) == 1, "PEM write");
  char* data = nullptr;
  // data points into the BIO's memory, so it is copied into the string before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCertificates MakeTestCertificates(const fs::path& dir) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  Cert ca = makeCertificate(ca_key.get(), "qmx test authority", nullptr, nullptr);
  Cert server = makeCertificate(server_key.get(), "localhost", ca.get(), ca_key.get());

  // The three file names inside dir are fixed, and files already there are overwritten.
  TestCertificates files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  writeFile(files.ca_file, pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }), 0644);
  writeFile(files.cert_file, pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); }),
            0644);
  writeFile(files.key_file, pem([&](BIO* b) {
              return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr,
                                              nullptr);
            }),
            0600);
  return files;
}

}  // namespace qmx::testing
