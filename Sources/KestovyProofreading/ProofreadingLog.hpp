#pragma once

#include "Host/Log/Logger.hpp"

namespace kestovy {

// The "Proofreading" category under the application's log subsystem.
const host::Logger& proofreadingLogger();

}  // namespace kestovy
