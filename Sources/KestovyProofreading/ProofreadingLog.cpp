/*
 * Creates the "Proofreading" logger once, under the main bundle identifier or a fixed fallback
 * subsystem name.
 */
#include "KestovyProofreading/ProofreadingLog.hpp"

#include "Host/Bundle/Bundle.hpp"

namespace kestovy {

const host::Logger& proofreadingLogger() {
    static const host::Logger logger(host::Bundle::main().identifier().value_or("app.kestovy.Kestovy"), "Proofreading");
    return logger;
}

}  // namespace kestovy
