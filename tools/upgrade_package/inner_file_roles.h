// The inner files the device installs, by the words the commands name them
// with: create's --validator, --kernel and --database, and extract's
// POSITION. Their positions are the device's own.
#pragma once

#include <cstddef>

#include "device/device_layout.h"

namespace qv::tools {

struct InnerFileRole {
  const char* name;
  std::size_t position;
};

constexpr InnerFileRole kInnerFileRoles[] = {
    {"validator", qv::upgrader::layout::kInstalledInnerFiles[0].position},
    {"kernel", qv::upgrader::layout::kInstalledInnerFiles[1].position},
    {"database", qv::upgrader::layout::kInstalledInnerFiles[2].position},
};
static_assert(sizeof kInnerFileRoles / sizeof kInnerFileRoles[0] ==
                  qv::upgrader::layout::kInstalledInnerFileCount,
              "a role for each inner file the device installs");

}  // namespace qv::tools
