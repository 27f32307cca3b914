// What every kind of rehearsal run shares, made before it: the upgrader's
// path and facts (refused when they do not suit the place), the trusted
// keys and the device class of the signature check, the package's bytes,
// the scratch directory, the program and kept-file lines, the warnings and
// the signature pre-check.
#pragma once

#include <string>

#include "tools/rehearse/rehearsal_options.h"
#include "tools/rehearse/rehearsal_run.h"
#include "tools/rehearse/scratch_directory.h"

namespace qv::tools::rehearse {

// Fills `inputs` from `options` and creates `scratch`. The warnings are
// also said on standard error. False with `error` set when the rehearsal
// cannot run.
bool PrepareRehearsal(const RehearsalOptions& options, ScratchDirectory& scratch,
                      RehearsalInputs& inputs, std::string& error);

}  // namespace qv::tools::rehearse
