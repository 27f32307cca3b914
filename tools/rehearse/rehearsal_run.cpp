#include "tools/rehearse/rehearsal_run.h"

namespace qv::tools::rehearse {

namespace {

// The pre-check's verdict beside the device's: a package the check
// verified but the device refused is never shown as "verified".
std::string ReconciledVerdict(const std::string& verdict, const qv::sandbox::RunResult& run) {
  if (verdict.rfind("verified", 0) != 0 || OutcomeWord(run) != "refused") return verdict;
  return "passed this check (" + verdict.substr(std::string("verified: ").size()) +
         "), but the device refused the package: " + RefusalReason(run);
}

}  // namespace

void SignatureVerdict::AddTo(Rehearsal& told) const {
  if (lead.empty()) return;
  const std::string shown = ReconciledVerdict(verdict, told.run);
  told.setup.push_back(lead + shown);
  told.findings.insert(told.findings.begin(), "signature (upgrade-package verify): " + shown);
}

}  // namespace qv::tools::rehearse
