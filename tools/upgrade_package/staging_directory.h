// A private place beside a destination where output is written before it is
// renamed into place.
//
// upgrade-package never leaves a partly written file behind, under the name
// the user gave or any other: output goes into a hidden directory created
// next to the destination (".<name>.XXXXXX", so that the final rename stays
// on one file system), and only the complete file is renamed to the
// destination. The directory and everything in it are removed when the
// object dies, and also when the tool is stopped by SIGINT, SIGTERM or
// SIGHUP while the directory exists, whatever files the writer made there.
#pragma once

#include <string>

namespace qv::tools {

class StagingDirectory {
 public:
  StagingDirectory() = default;
  ~StagingDirectory();

  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  // Creates the directory beside `destination`. True on success; false with
  // `error` set. Only one StagingDirectory may exist at a time.
  bool Create(const std::string& destination, std::string& error);

  // Where to write the output: a file in the directory with the
  // destination's name.
  const std::string& FilePath() const { return filePath; }

  // Flushes the output file to storage and renames it to the destination.
  // Unless `replace`, a destination that appeared meanwhile is kept and the
  // commit fails. True on success; false with `error` set. The directory is
  // removed either way.
  bool Commit(std::string& error, bool replace = true);

  // The directory itself, whose files are the output so far.
  const std::string& DirectoryPath() const { return directoryPath; }

 private:
  void Remove();

  std::string directoryPath;
  std::string filePath;
  std::string destination;
};

}  // namespace qv::tools
