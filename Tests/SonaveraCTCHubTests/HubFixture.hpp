#pragma once

#include "../SonaveraHubTests/FakeHub.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sonavera::test {

// A fake hub and private data and cache folders for the library's model cache.
class HubFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Serves every file beneath `folder` at `prefix` + its relative path.
    void serveFolder(const std::string& repository, const std::filesystem::path& folder, const std::string& prefix);
    std::filesystem::path models() const { return root / "data" / "Sonavera" / "Models"; }
    std::size_t fileRequests() const { return hub.fileRequestCount(); }

    FakeHub hub;
    kestovy::test::ScopedEnvironment env;
    kestovy::test::TempDirectory root;
};

}  // namespace sonavera::test
