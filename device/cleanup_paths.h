// What the staged cleanup removes, stage by stage, so that whoever sets up a
// device for it (the rehearsal) places exactly these. Stage 1 also removes
// the files an earlier run extracted (device/device_layout.h); stage 3's
// rotated logs are cleanup/log_pruning.h's.
#pragma once

namespace qv::upgrader::cleanup {

// Stage 1: unused static files, a directory removed whole.
constexpr const char* kStaticDirectories[] = {"/usr/share/gtk-doc"};

// Stage 2: a kernel's release as it is searched for in the kernel version
// text, and its module directory, removed whole unless it is the running
// kernel's. The first release is followed by " (" so that it is not found
// inside the longer releases.
struct KernelModules {
  const char* probeText;
  const char* directory;
};
constexpr KernelModules kKernelModules[] = {
    {"2.6.35.3 (", "/lib/modules/2.6.35.3/"},
    {"2.6.35.3-00108-g29117d2", "/lib/modules/2.6.35.3-00108-g29117d2/"},
    {"2.6.35.3-00131-gbe8c2d2", "/lib/modules/2.6.35.3-00131-gbe8c2d2/"},
    {"2.6.35.3-00225-gcb58267", "/lib/modules/2.6.35.3-00225-gcb58267/"},
    {"2.6.35.3-00227-geccd148", "/lib/modules/2.6.35.3-00227-geccd148/"},
};

// Stage 4: extra directories removed whole, extra programs, and older
// libraries removed when their newer version is present.
constexpr const char* kExtraDirectories[] = {"/usr/share/snmp", "/usr/share/glib-2.0"};
constexpr const char* kExtraPrograms[] = {"/usr/sbin/bgpd", "/usr/sbin/tcpdump", "/usr/bin/minicom",
                                          "/usr/bin/rsync"};
struct SupersededLibrary {
  const char* newerVersion;
  const char* olderFiles[2];  // nullptr where there is only one
};
constexpr SupersededLibrary kSupersededLibraries[] = {
    {"/usr/lib/libqmi-glib.so.5.2.0",
     {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
    {"/usr/lib/libgio-2.0.so.0.3600.4", {"/usr/lib/libgio-2.0.so.0.3200.4", nullptr}},
    {"/usr/lib/libglib-2.0.so.0.3600.4", {"/usr/lib/libglib-2.0.so.0.3200.4", nullptr}},
};

}  // namespace qv::upgrader::cleanup
