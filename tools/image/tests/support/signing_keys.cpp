/*
 * Makes key files by running the openssl command through RunOpenssl(), which records a failure in
 * the current test and also returns false so that callers can stop. GeneratePrivateKey() comes
 * first: the other two helpers read the file it wrote to derive the public key or an encrypted
 * copy.
 */
#include "signing_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace image::testing {

// `args` must hold at least the subcommand, because args[0] names it in the failure message.
bool RunOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = RunProgram(argv);
  EXPECT_EQ(r.exit_code, 0) << "openssl " << args[0] << ": " << r.err;
  return r.exit_code == 0;
}

bool GeneratePrivateKey(const std::string& path, TestKeyKind kind) {
  std::vector<std::string> args = {"genpkey"};
  switch (kind) {
    case TestKeyKind::kP256: args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}); break;
    case TestKeyKind::kP384: args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}); break;
    case TestKeyKind::kSecp256k1:
      args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"});
      break;
    case TestKeyKind::kEd25519: args.insert(args.end(), {"-algorithm", "ED25519"}); break;
    case TestKeyKind::kEd448: args.insert(args.end(), {"-algorithm", "ED448"}); break;
    case TestKeyKind::kX25519: args.insert(args.end(), {"-algorithm", "X25519"}); break;
    case TestKeyKind::kRsa: args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}); break;
  }
  args.insert(args.end(), {"-out", path});
  // The mode is set explicitly, so it does not depend on the umask, and only after openssl has
  // succeeded.
  return RunOpenssl(args) && ::chmod(path.c_str(), 0600) == 0;
}

bool WritePublicKey(const std::string& private_path, const std::string& path) {
  return RunOpenssl({"pkey", "-in", private_path, "-pubout", "-out", path});
}

bool WriteEncryptedKey(const std::string& private_path, const std::string& passphrase, const std::string& path) {
  // -topk8 makes pkcs8 write PKCS#8 rather than read it, and the "pass:" form supplies the
  // passphrase without a prompt.
  return RunOpenssl({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", private_path, "-passout", "pass:" + passphrase,
                     "-out", path}) &&
         ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace image::testing
