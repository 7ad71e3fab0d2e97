#pragma once

#include "KestovyUI/Model/FileViewer.hpp"

#include <memory>

namespace kestovy::app {

// The desktop's file manager: a folder is shown selected through the
// org.freedesktop.FileManager1 service on the session bus, else the folder itself is
// opened with the desktop's folder handler; when neither can, the call throws and the
// model says so on its status line. Safe to call from any thread; the Qt work runs on
// the application's thread.
std::shared_ptr<FileViewer> makeQtFileViewer();

}  // namespace kestovy::app
