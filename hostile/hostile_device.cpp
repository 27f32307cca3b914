#include "hostile/hostile_device.h"

#include <map>

namespace qv::hostile {

namespace {

const char* TypeName(sandbox::EntryType type) {
  switch (type) {
    case sandbox::EntryType::File:
      return "file";
    case sandbox::EntryType::Directory:
      return "directory";
    case sandbox::EntryType::Symlink:
      return "symlink";
    case sandbox::EntryType::Other:
      return "other";
  }
  return "?";
}

std::string Describe(const sandbox::FileState& state) {
  std::string text = std::string(TypeName(state.type)) + " mode " + std::to_string(state.mode);
  if (state.type != sandbox::EntryType::Directory) text += " size " + std::to_string(state.size);
  if (state.type == sandbox::EntryType::Symlink) text += " -> " + state.linkTarget;
  return text;
}

bool Same(const sandbox::FileState& a, const sandbox::FileState& b) {
  // A tmpfs directory's size counts its entries, so it follows the allowed
  // changes inside it; only files and links are compared by size.
  if (a.type != b.type || a.mode != b.mode) return false;
  if (a.type == sandbox::EntryType::Directory) return true;
  return a.size == b.size && a.linkTarget == b.linkTarget && a.contents == b.contents;
}

}  // namespace

sandbox::DeviceLayout DeviceWithPackage(const std::string& package) {
  sandbox::DeviceLayout layout;
  layout.entries.push_back(
      sandbox::DeviceEntry::File(kFeederPath, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755));
  layout.entries.push_back(sandbox::DeviceEntry::File(kPackagePath, package));
  layout.timeoutSeconds = 30;
  return layout;
}

sandbox::ProgramRun UpgraderRun(bool withFeeder) {
  sandbox::ProgramRun run;
  run.hostPath = QV_UPGRADER_PATH;
  run.devicePath = "/usr/bin/upgrader";
  run.argv.push_back(run.devicePath);
  if (withFeeder) run.argv.push_back(kFeederPath);
  return run;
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
  return path.rfind("/tmp/ramdisk/", 0) == 0;
}

std::vector<std::string> UnexpectedChanges(const std::vector<sandbox::FileState>& before,
                                           const std::vector<sandbox::FileState>& after) {
  std::map<std::string, const sandbox::FileState*> old;
  for (const sandbox::FileState& state : before) old[state.path] = &state;
  std::vector<std::string> changes;
  for (const sandbox::FileState& state : after) {
    if (MayChange(state.path)) continue;
    const auto found = old.find(state.path);
    if (found == old.end()) {
      changes.push_back("created " + state.path + " (" + Describe(state) + ")");
      continue;
    }
    if (!Same(*found->second, state)) {
      changes.push_back("changed " + state.path + ": " + Describe(*found->second) + " -> " +
                        Describe(state) +
                        (found->second->contents != state.contents ? ", contents differ" : ""));
    }
    old.erase(found);
  }
  for (const auto& [path, state] : old) {
    if (!MayChange(path)) changes.push_back("removed " + path + " (" + Describe(*state) + ")");
  }
  return changes;
}

}  // namespace qv::hostile
