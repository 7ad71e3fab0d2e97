"""Reads kestovy-app through AT-SPI, as a screen reader would, and fails on the first
thing that does not read as it should. Run by atspi-probe.sh."""
import subprocess
import sys
import time

import pyatspi

ARTIFACTS = sys.argv[1]
MODE = sys.argv[2] if len(sys.argv) > 2 else "library"


def poll(what, seconds, probe):
    deadline = time.monotonic() + seconds
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            sys.exit(f"FAIL: {what}")
        time.sleep(0.05)


def nodes(root, limit=20000):
    """Breadth first, every accessible under root."""
    queue, seen = [root], 0
    while queue and seen < limit:
        node = queue.pop(0)
        seen += 1
        yield node
        try:
            queue.extend(child for child in node if child is not None)
        except Exception:
            pass


def find(root, role, name=None):
    for node in nodes(root):
        try:
            if node.getRoleName() == role and (name is None or node.name == name):
                return node
        except Exception:
            continue
    return None


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name and "kestovy" in app.name.lower():
            return app
    return None


def states(node):
    return node.getState()


def screenshot(name):
    subprocess.run(["import", "-window", "root", f"{ARTIFACTS}/{name}.png"], check=False)


app = poll("kestovy-app never appeared on the accessibility bus", 30, application)

if MODE == "popup":
    # The tray's popup, opened by a click on the icon: a window of the application with
    # its record button, source picker and status line readable.
    popup = poll("the open popup is not among the application's windows", 10,
                 lambda: next((w for w in app if w is not None and w.name == "Kestovy"), None))
    print("popup:", popup.getRoleName(), repr(popup.name))
    if popup.getRoleName() != "frame":
        sys.exit(f"FAIL: the popup reads as {popup.getRoleName()!r}, not a window (frame)")
    for node in nodes(popup):
        try:
            if node.name or node.description:
                print(f"  {node.getRoleName()}: {node.name!r}" + (f" ({node.description!r})" if node.description else ""))
        except Exception:
            continue
    # The record button; with no microphone here it asks for permissions first.
    record = poll("no record button in the popup", 5,
                  lambda: find(popup, "push button", "録音を開始") or find(popup, "push button", "権限が必要"))
    if not states(record).contains(pyatspi.STATE_SHOWING):
        sys.exit("FAIL: the popup's record button does not read as showing")
    print("record button:", repr(record.name))
    screenshot("atspi-popup")
    sys.exit(0)

library = poll("no library window", 20, lambda: find(app, "frame", "録音一覧"))

# The library list: one selectable button per recording, named by its title.
listing = poll("no list named 録音", 10, lambda: find(library, "list", "録音"))
rows = [child for child in listing if child is not None]
buttons = [row for row in rows if row.getRoleName() == "push button"]
headings = [row for row in rows if row.getRoleName() == "heading"]
if len(buttons) < 3:
    sys.exit(f"FAIL: rows read as {[row.getRoleName() for row in rows]}, not buttons")
if not headings:
    sys.exit("FAIL: no day heading among the rows")
for button in buttons:
    if not button.name:
        sys.exit("FAIL: a row without a name")
    if not states(button).contains(pyatspi.STATE_SELECTABLE):
        sys.exit(f"FAIL: row {button.name!r} is not selectable")
print("rows:", [button.name for button in buttons])

# Pressing a row selects it, and only it reads selected.
target = buttons[1]
target.queryAction().doAction(0)
poll("the pressed row never read as selected", 5,
     lambda: states(target).contains(pyatspi.STATE_SELECTED))
others = [b.name for b in buttons if b is not target and states(b).contains(pyatspi.STATE_SELECTED)]
if others:
    sys.exit(f"FAIL: other rows read as selected too: {others}")
print("selected:", target.name)


def summarize_action():
    for node in nodes(library):
        try:
            if node.getRoleName() == "push button" and node.name in ("要約", "再要約") \
                    and "settings.summaryModelBaseURL" in (node.description or ""):
                return node
        except Exception:
            continue
    return None


# Without a summary endpoint 要約 is off, and its description says which settings to set.
summarize = poll("no 要約 action describing the settings.summaryModelBaseURL it lacks", 10, summarize_action)
if states(summarize).contains(pyatspi.STATE_SENSITIVE):
    sys.exit("FAIL: 要約 is enabled without a summary endpoint")
if "settings.summaryModelName" not in summarize.description or "defaults.json" not in summarize.description:
    sys.exit(f"FAIL: 要約 reads {summarize.description!r}")
print("summarize:", summarize.name, "-", summarize.description)
screenshot("atspi-library")

# The settings window (Ctrl+, from the library window) reads as a window.
window = subprocess.run(["xdotool", "search", "--name", "録音一覧"], capture_output=True, text=True).stdout.split()
if not window:
    sys.exit("FAIL: no X window for the library")
subprocess.run(["xdotool", "windowfocus", "--sync", window[-1]], check=False)
subprocess.run(["xdotool", "key", "--window", window[-1], "ctrl+comma"], check=True)
settings = poll("the settings window never appeared", 10,
                lambda: next((w for w in app if w is not None and w.name == "設定"), None))
if settings.getRoleName() != "frame":
    sys.exit(f"FAIL: the settings window reads as {settings.getRoleName()!r}, not a window (frame)")
print("settings window:", settings.getRoleName())

# The dictionary tab: text set through the accessibility interface enables 追加.
tab = poll("no 辞書 tab", 5, lambda: find(settings, "page tab", "辞書"))
tab.queryAction().doAction(0)
surface = poll("no 正式表記 field", 5, lambda: find(settings, "text", "正式表記（出したい表記）"))
add = poll("no 追加 button", 5, lambda: find(settings, "push button", "追加"))
if states(add).contains(pyatspi.STATE_SENSITIVE):
    sys.exit("FAIL: 追加 is enabled before any text")
surface.queryEditableText().setTextContents("名古屋")
poll("追加 stayed disabled after text was set through AT-SPI", 5,
     lambda: states(add).contains(pyatspi.STATE_SENSITIVE))
print("dictionary: 追加 enabled")
screenshot("atspi-settings-dictionary")

# The waveform of the selected recording: a slider whose value is the played fraction
# and whose text is the playback time (empty while none of its audio is loaded).
waveform = poll("no waveform slider", 5,
                lambda: find(library, "slider", "音声レベル") or find(library, "slider", "音声レベルとシーク"))
try:
    value = waveform.queryValue()
    text = waveform.queryText()
except NotImplementedError:
    sys.exit("FAIL: the waveform lacks its value or its text interface")
if value.maximumValue != 1.0 or value.currentValue != 0.0:
    sys.exit(f"FAIL: the waveform's value reads {value.currentValue} of {value.maximumValue}")
if text.getText(0, -1) != "":
    sys.exit(f"FAIL: the waveform reads {text.getText(0, -1)!r} with nothing playing")
print("waveform: value and text interfaces")
