// The tests' SAML identity provider as a program, to try sign-on by hand:
//   saml_signer_main --keys DIR metadata
//       prints the identity provider's metadata; its signing key is made in
//       DIR the first time and reused afterwards
//   saml_signer_main --keys DIR response --domain DOMAIN --name-id ADDRESS
//       prints, as a browser posts it (the "SAMLResponse" value), a response
//       signed with that key for the service provider of DOMAIN that signs
//       ADDRESS on; it is good from a minute ago for ten minutes and carries
//       fresh ids, so every run gives one the service has not seen.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "support/saml_documents.h"

namespace {

using tavix::testing::SamlResponseSpec;

std::string FreshId() {
  std::random_device random;
  return fmt::format("_{:08x}{:08x}", random(), random());
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --keys DIR metadata\n"
               "       %s --keys DIR response --domain DOMAIN --name-id ADDRESS\n",
               program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--") && i + 1 < argc) {
      flags[arg.substr(2)] = argv[++i];
    } else if (command.empty()) {
      command = arg;
    } else {
      return Usage(argv[0]);
    }
  }
  if (!flags.contains("keys")) return Usage(argv[0]);
  const tavix::testing::SamlSigner signer(flags["keys"]);
  if (command == "metadata") {
    std::printf("%s\n", signer.Metadata().c_str());
    return 0;
  }
  if (command != "response" || flags["domain"].empty() || flags["name-id"].empty()) {
    return Usage(argv[0]);
  }
  const std::string site = "https://" + flags["domain"];
  SamlResponseSpec spec;
  spec.id = FreshId();
  spec.destination = site + "/api/idp/sso/saml";
  auto& assertion = spec.assertions[0];
  assertion.id = FreshId();
  assertion.name_id = flags["name-id"];
  assertion.recipient = spec.destination;
  assertion.audience = site + "/saml/default";
  assertion.not_before = tavix::testing::SamlTimeFromNow(std::chrono::seconds(-60));
  assertion.not_on_or_after = tavix::testing::SamlTimeFromNow(std::chrono::minutes(10));
  assertion.bearer_not_on_or_after = tavix::testing::SamlTimeFromNow(std::chrono::minutes(10));
  std::printf("%s\n", tavix::testing::SamlPosted(signer.Sign(spec)).c_str());
  return 0;
}
