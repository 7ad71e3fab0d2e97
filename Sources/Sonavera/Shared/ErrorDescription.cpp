/*
 * Rethrows the captured error so that a catch can reach its dynamic type and read its message.
 */
#include "Sonavera/Shared/ErrorDescription.hpp"

namespace sonavera {

std::string localizedDescription(const std::exception_ptr& error) {
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        // A thrown value that is not a std::exception has no what() to read.
        return "Unknown error";
    }
}

}  // namespace sonavera
