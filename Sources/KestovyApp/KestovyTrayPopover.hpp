#pragma once

#include <QWidget>

namespace kestovy {

// The tray's popup: a frameless tool window rather than a Qt::Popup, because Qt leaves
// popups out of its accessible tree and screen readers would find nothing of it. It keeps
// a popup's manners by hand while shown: it holds the pointer (where the platform lets
// it), so a click anywhere outside closes it and does nothing else; a click on another
// window of the application does the same where nothing was grabbed; Escape and a loss
// of activation close it. GUI thread only.
class KestovyTrayPopover final : public QWidget {
public:
    explicit KestovyTrayPopover(QWidget* parent = nullptr);
    ~KestovyTrayPopover() override;

    // An ordinary window with none of the popup's manners: the application's last way in
    // when there is neither a tray nor a library window.
    void becomeWindow();
    bool isTransient() const { return transient_; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void grab(bool on);
    bool contains(const QWidget* widget) const;

    bool transient_ = true;
    bool filtering_ = false;
};

}  // namespace kestovy
