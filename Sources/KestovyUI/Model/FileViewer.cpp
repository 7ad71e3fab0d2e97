/*
 * Fallback FileViewer for a session with no desktop: both calls throw std::runtime_error through
 * one [[noreturn]] helper, so the library window shows a description rather than failing silently.
 */
#include "KestovyUI/Model/FileViewer.hpp"

#include <stdexcept>

namespace kestovy {

namespace {

class UnavailableFileViewer final : public FileViewer {
public:
    void revealItem(const std::filesystem::path&) override { fail(); }
    void openFolder(const std::filesystem::path&) override { fail(); }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("No file viewer is available"); }
};

}  // namespace

std::shared_ptr<FileViewer> makeUnavailableFileViewer() { return std::make_shared<UnavailableFileViewer>(); }

}  // namespace kestovy
