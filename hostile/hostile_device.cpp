/*
 * Builds a sandbox device around one package, runs the upgrader in it and filters the file changes
 * that follow. A test passes the layout from DeviceWithPackage to RunUpgrader, then gives
 * UnexpectedChanges a baseline tree and the run's final tree. The layout is a plain value, so a
 * test may adjust it before the run.
 */
#include "hostile/hostile_device.h"

#include "sandbox/tree_diff.h"
#include "sandbox/upgrader_device.h"

namespace qv::hostile {

sandbox::DeviceLayout DeviceWithPackage(const std::string& package) {
  sandbox::DeviceLayout layout;
  layout.entries.push_back(sandbox::DeviceEntry::File(kFeederPath, sandbox::FeederScript(), 0755));
  // Keep the package last: the memory-limit test replaces entries.back() with a larger package
  // from a host file.
  layout.entries.push_back(sandbox::DeviceEntry::File(kPackagePath, package));
  layout.timeoutSeconds = 30;
  return layout;
}

sandbox::ProgramRun UpgraderRun(bool withFeeder) {
  const std::vector<std::string> arguments =
      withFeeder ? std::vector<std::string>{kFeederPath} : std::vector<std::string>{};
  return sandbox::UpgraderRun({QV_UPGRADER_PATH, ""}, arguments);
}

bool RunUpgrader(const sandbox::DeviceLayout& layout, bool withFeeder, sandbox::RunResult& result,
                 std::string& error) {
  return sandbox::RunProgram(layout, UpgraderRun(withFeeder), result, error);
}

bool MayChange(const std::string& path) {
  static const char* const kPaths[] = {"/tmp/fs-validator",  "/tmp/kernel_image",
                                       "/tmp/filesystem.db", "/etc/upgrade_started",
                                       kFeederPath,          "/tmp/ramdisk"};
  for (const char* allowed : kPaths) {
    if (path == allowed) return true;
  }
  // The trailing slash keeps out siblings such as "/tmp/ramdisk2"; the directory itself therefore
  // needs its own entry in kPaths.
  return path.rfind("/tmp/ramdisk/", 0) == 0;
}

std::vector<std::string> UnexpectedChanges(const std::vector<sandbox::FileState>& before,
                                           const std::vector<sandbox::FileState>& after) {
  const sandbox::TreeDiff diff = sandbox::DiffTrees(before, after);
  std::vector<std::string> changes;
  const auto add = [&changes](const char* what, const std::vector<sandbox::TreeChange>& list) {
    for (const sandbox::TreeChange& change : list) {
      // A new "/etc/x" gives "created /etc/x: " plus the detail; an empty result means that
      // nothing outside the allowed paths differed.
      if (!MayChange(change.path)) changes.push_back(what + change.path + ": " + change.detail);
    }
  };
  add("created ", diff.added);
  add("changed ", diff.changed);
  add("removed ", diff.removed);
  return changes;
}

}  // namespace qv::hostile
