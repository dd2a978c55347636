#pragma once

#include "cli/HostOptions.h"
#include "store/Store.h"

#include <filesystem>
#include <memory>

// The store the options name, or nothing when it cannot be used (and why, on stderr). Uploads arrive in the work
// folder. beside: for `remove`, which opens a local store without its lock, as the host that holds it may be running.
std::unique_ptr<Store> openStore(const HostOptions& options, const std::filesystem::path& work, bool beside = false);
