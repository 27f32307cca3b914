// The rehearsal on a sandboxed device: the device laid out as the options
// say, once without the upgrader for the state it starts in, then with the
// host's upgrader run as the device starts it.
#pragma once

#include <string>

#include "sandbox/device_sandbox.h"
#include "tools/rehearse/rehearsal_run.h"

namespace qv::tools::rehearse {

class SandboxRun : public RehearsalRun {
 public:
  bool Run(const RehearsalInputs& inputs, ScratchDirectory& scratch, RunOutcome& outcome,
           std::string& error) override;

 protected:
  // The device as the report names it.
  virtual std::string Where() const;
  // Readies the upgrader's run on the device. False with `error` set when
  // it cannot run there.
  virtual bool PrepareProgram(qv::sandbox::ProgramRun& program, std::string& error);
  // The run's findings beside its outcome.
  virtual void AddFindings(const qv::sandbox::RunResult& run, Rehearsal& told);
};

}  // namespace qv::tools::rehearse
