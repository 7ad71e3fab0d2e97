/*
 * Reads one key for the integration tests through a fresh store and prints it, "absent", or
 * "error: " and a message; exits 2 on wrong arguments.
 */
#include "KestovyProofreading/KeychainAPIKeyStore.hpp"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    kestovy::KeychainAPIKeyStore store(argv[1], kestovy::KeychainAPIKeyStoreMode::automatic, std::string(),
                                       host::makeSecretServiceKeychain());
    try {
        const auto key = store.readKey(argv[2]);
        std::cout << (key ? *key : "absent");
        return 0;
    } catch (const std::exception& error) {
        std::cout << "error: " << error.what();
        return 1;
    }
}
