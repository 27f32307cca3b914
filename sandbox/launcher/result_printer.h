// How the launcher shows a run: a readable report with every byte of the
// recorded texts visible, or JSON.
#pragma once

#include <string>

#include "sandbox/device_sandbox.h"

namespace qv::sandbox::launcher {

// Printable form of `bytes`: "\n", "\t", "\\" and "\xNN" for other bytes
// outside printable ASCII.
std::string Escape(const std::string& bytes);

// The readable report. Unless `fullTree`, files the sandbox itself put in
// /bin, /sbin/watchdog, /usr/bin/pkill and /lib are left out of the tree.
std::string FormatReport(const RunResult& result, bool fullTree);

// The same as one JSON document.
std::string FormatJson(const RunResult& result, bool fullTree);

}  // namespace qv::sandbox::launcher
