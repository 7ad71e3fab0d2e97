#pragma once

#include "KestovyUI/Model/FileViewer.hpp"

#include <memory>

namespace kestovy::app {

// The desktop's file manager: a folder is shown selected through the
// org.freedesktop.FileManager1 service on the session bus, else its parent is opened
// with the desktop's folder handler. Safe to call from any thread; the Qt work runs on
// the application's thread.
std::shared_ptr<FileViewer> makeQtFileViewer();

}  // namespace kestovy::app
