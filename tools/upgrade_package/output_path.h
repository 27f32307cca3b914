// Where upgrade-package may write its output.
//
// The tool never overwrites a file the user did not mean it to: an existing
// output is replaced only with --force, and never when it is one of the
// command's own inputs (`create a.txt a.txt` must not destroy a.txt). A
// symbolic link, a directory or any other non-regular file at the output is
// refused outright, and so is an output whose directory does not exist, all
// before anything is read or written.
#pragma once

#include <string>
#include <vector>

namespace qv::tools {

// True when `output` may be written: it does not exist and its directory
// does, or it is a regular file, `force` is set and it is none of `inputs`
// (compared as files, so another name for the same file counts). False with
// `error` set, naming the path, otherwise. `output` must not be empty.
bool CheckOutputPath(const std::string& output, bool force, const std::vector<std::string>& inputs,
                     std::string& error);

}  // namespace qv::tools
