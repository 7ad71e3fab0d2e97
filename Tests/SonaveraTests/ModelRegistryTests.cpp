#include "Sonavera/Shared/ModelRegistry.hpp"

#include "Host/FileSystem/AppFolders.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

namespace MR = sonavera::ModelRegistry;
using kestovy::test::ScopedEnvironment;

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy"}) env.unset(name);
    }
    ScopedEnvironment env;
};

TEST_F(ModelRegistryTest, BaseAddressFromTheEnvironmentUnchanged) {
    EXPECT_EQ(MR::baseURL(), "https://huggingface.co");
    env.set("MODEL_REGISTRY_URL", "https://mirror.example");
    EXPECT_EQ(MR::baseURL(), "https://mirror.example");
    env.set("REGISTRY_URL", "https://registry.example/");
    EXPECT_EQ(MR::baseURL(), "https://registry.example/");
    EXPECT_EQ(MR::apiModels("Orlimar/silero-vad-coreml", "tree/main"),
              "https://registry.example//api/models/Orlimar/silero-vad-coreml/tree/main");
    env.set("REGISTRY_URL", "");
    EXPECT_EQ(MR::resolveModel("Orlimar/pocket-tts-coreml", "a.json"), "/Orlimar/pocket-tts-coreml/resolve/main/a.json");
}

TEST_F(ModelRegistryTest, AddressesOfEveryKind) {
    env.set("REGISTRY_URL", "https://hub.example");
    EXPECT_EQ(MR::resolveModel("Orlimar/ls-eend-coreml", "optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc/coremldata.bin"),
              "https://hub.example/Orlimar/ls-eend-coreml/resolve/main/optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc/coremldata.bin");
    EXPECT_EQ(MR::apiDatasets("o/d", "tree/main"), "https://hub.example/api/datasets/o/d/tree/main");
    EXPECT_EQ(MR::resolveDataset("o/d", "x.txt"), "https://hub.example/datasets/o/d/resolve/main/x.txt");
    EXPECT_EQ(MR::resolveDatasetBase("o/d"), "https://hub.example/datasets/o/d/resolve/main");
}

TEST_F(ModelRegistryTest, TextsThatAreNoURLAreRefused) {
    for (const char* path : {"has space.bin", "bad%zz", "a\"b", "caf\xC3\xA9"}) {
        try {
            MR::resolveModel("Orlimar/x", path);
            ADD_FAILURE() << path;
        } catch (const MR::Error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Invalid URL construction: https://huggingface.co/Orlimar/x/resolve/main/" + std::string(path));
        }
    }
    EXPECT_NO_THROW(MR::resolveModel("Orlimar/x", "a%20b/c.bin"));
}

TEST_F(ModelRegistryTest, ProxySettingsNeedHostAndPort) {
    EXPECT_EQ(MR::configureProxySettings(), std::nullopt);
    env.set("https_proxy", "http://proxy.example:3128");
    auto settings = MR::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (MR::ProxyEndpoint{"proxy.example", 3128}));
    EXPECT_FALSE(settings->http);

    env.set("https_proxy", "http://proxy.example");  // no explicit port
    env.set("http_proxy", "http://user:secret@[::1]:8080/");
    settings = MR::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->https);
    EXPECT_EQ(settings->http, (MR::ProxyEndpoint{"::1", 8080}));

    env.set("http_proxy", "proxy:3128");  // no scheme, so no host
    env.unset("https_proxy");
    EXPECT_EQ(MR::configureProxySettings(), std::nullopt);
    EXPECT_EQ(MR::parseProxyURL("http://h:70000", "HTTP"), std::nullopt);
    EXPECT_EQ(MR::parseProxyURL("HTTP://PROXY:1", "HTTP"), (MR::ProxyEndpoint{"PROXY", 1}));
}

TEST_F(ModelRegistryTest, ProxyCredentialsNeverReachTheLog) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@proxy.example/x", "http://proxy.example/x"},
        {"http://proxy.example:1/a@b", "http://proxy.example:1/a@b"},
        {"user:secret@proxy.example:3128", "proxy.example:3128"},
        {"user:secret@proxy.example:3128/path", "proxy.example:3128/path"},
        {"secret@proxy", "proxy"},
        {"us er:sec ret@host:1", "host:1"},
        {"proxy.example:3128", "proxy.example:3128"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(MR::redactingCredentials(input), expected) << input;

    // Every invalid form is logged, and never with its credentials.
    for (const char* value : {"http://user:secret@proxy.example", "user:secret@proxy.example:3128",
                              "user:secret@proxy.example", "us er:secret@proxy.example:1"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(MR::parseProxyURL(value, "HTTPS"), std::nullopt) << value;
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find("[WARN] [Sonavera.ModelRegistry] Invalid HTTPS proxy URL: "), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST_F(ModelRegistryTest, ModelsDirectoryUnderTheDataHome) {
    env.set("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(sonavera::MLModelConfigurationUtils::defaultModelsDirectory(), "/data/home/Sonavera/Models");
    EXPECT_EQ(sonavera::MLModelConfigurationUtils::defaultModelsDirectory(sonavera::Repo::zuradiDurZh),
              "/data/home/Sonavera/Models/kokoro-82m-coreml/ANE-zh");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
