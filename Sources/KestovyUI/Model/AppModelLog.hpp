#pragma once

namespace host {
class Logger;
}

namespace kestovy {

// The application model's log: subsystem "Kestovy", category "AppModel".
const host::Logger& appModelLog();

}  // namespace kestovy
