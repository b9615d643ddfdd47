// Certificates for the fake cloud's TLS, and children that trust them as the system does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/child_entry.hpp"
#include "support/cloud/fake_cloud.hpp"

namespace qvrn::test {
namespace {

namespace fs = std::filesystem;

}  // namespace

TestPki make_test_pki(const fs::path& folder) {
  fs::create_directories(folder);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  TestPki pki{folder / "ca.pem", {folder / "server.pem", folder / "server.key"}};
  const fs::path ca_key = folder / "ca.key";
  const fs::path csr = folder / "server.csr";
  const fs::path ext = folder / "server.ext";
  // The temporary stream is closed at the end of this statement, so the extensions are on disk
  // before openssl reads them.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  // With -nodes the keys are written unencrypted, so no command stops to ask for a passphrase.
  const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands =
      "openssl req -x509" + curve + " -keyout " + q(ca_key) + " -out " + q(pki.ca_certificate) +
      " -days 2 -subj '/CN=qvrn throw-away test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req" +
      curve + " -keyout " + q(pki.server.private_key) + " -out " + q(csr) +
      " -subj '/CN=localhost' && "
      "openssl x509 -req -in " +
      q(csr) + " -CA " + q(pki.ca_certificate) + " -CAkey " + q(ca_key) + " -CAcreateserial -out " +
      q(pki.server.certificate_chain) + " -days 2 -extfile " + q(ext);
  // The parentheses make the redirection cover all three commands, not just the last.
  if (std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("openssl could not make the test certificates");
  }
  return pki;
}

// The bind mount is made in a private mount namespace, so only the child sees the replaced bundle;
// creating one needs the matching privileges.
bool run_trusting_child(const fs::path& ca, const std::string& entry, const std::string& argument,
                        std::string& output) {
  const fs::path log = ca.parent_path() / "child.log";
  const std::string command = "unshare -m --propagation private sh -c 'mount --bind \"" +
                              ca.string() + "\" " + SYSTEM_BUNDLE + " && " + CHILD_ENTRY_VARIABLE +
                              "=" + entry + " " + CHILD_ARGUMENT_VARIABLE + "=\"" + argument +
                              "\" exec /proc/" + std::to_string(::getpid()) + "/exe' > " +
                              log.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The exit status alone is not enough: a filter that matches no test can also exit with 0. The
  // text demands exactly one passed test.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output.find("[  PASSED  ] 1 test") != std::string::npos;
}
}  // namespace qvrn::test
