#!/usr/bin/env python3
# The library window's rows on the screen, timed from outside the process: from the exec
# of kestovy-app over a library until the window's first rows show what they settle on,
# against KestovyBareQtListPeer listing the same titles in a default QListView, the two
# started in turn under one X server (Xvfb without a tray host: the window opens at launch,
# as it does for a user without a tray) and on one private session bus, as a desktop has.
# The screen is polled (XGetImage of a region where the first rows appear) every 2 ms; a
# region is drawn when it first equals its final state, the one it keeps for 3 s. With --baseline, another build's kestovy-app runs in each round too.
# With --empty-home, each application also starts over an empty library in each round, which
# splits the application's own start from what the sessions add (its region then settles on
# the empty list; the ratio is still against the peer's 10,000 titles).
#
#   RowsDrawn.py --display :47 --home HOME --app build/bin/kestovy-app \
#       --peer build/benchmark-peers/KestovyBareQtListPeer [--baseline OTHER/bin/kestovy-app \
#       [--baseline-home COPY]] \
#       [--empty-home EMPTY] [--rounds 5]
#
# The X server keeps its default screen (1280x1024): the regions are placed for it, and on a
# larger screen the centred window leaves them.
# HOME holds the library (.local/share/Kestovy/Recordings), e.g. the one
# KestovyAppStartupBenchmark keeps with KESTOVY_BENCH_LIBRARY_HOME=HOME. The application
# keeps a large library's listing in HOME/.cache/Kestovy between runs, as it does for a
# user: the first run over a library makes it (the uncounted warm-up round does), the rest start from it.
import argparse, ctypes, ctypes.util, datetime, hashlib, json, os, signal, statistics, subprocess, tempfile, time

x11 = ctypes.CDLL(ctypes.util.find_library('X11'))


class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int), ('format', ctypes.c_int),
                ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
                ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int), ('red_mask', ctypes.c_ulong),
                ('green_mask', ctypes.c_ulong), ('blue_mask', ctypes.c_ulong), ('obdata', ctypes.c_void_p),
                ('create_image', ctypes.c_void_p), ('destroy_image', ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]

# Where the first rows appear: the library window opens at (110, 70), its list below the
# sidebar's filters; the peer's window is placed at the same spot.
APP_REGION = (130, 655, 280, 150)
PEER_REGION = (112, 72, 280, 150)


def titles_file(home):
    """The titles as the window shows them, newest first."""
    root = os.path.join(home, '.local/share/Kestovy/Recordings')
    listed = []
    for name in os.listdir(root):
        with open(os.path.join(root, name, 'metadata.json'), encoding='utf-8') as f:
            record = json.load(f)
        title = next((record[k] for k in ('customTitle', 'generatedTitle', 'title') if (record.get(k) or '').strip()), None)
        if title is None:
            started = datetime.datetime.fromisoformat(record['createdAt'].replace('Z', '+00:00'))
            title = f'{started.month}月{started.day}日 {started.hour}:{started.minute:02d}の録音'
        listed.append((record['createdAt'], name, title))
    listed.sort(reverse=True)
    out = tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False, encoding='utf-8')
    out.write('\n'.join(t for _, _, t in listed) + '\n')
    out.close()
    return out.name


def start_session_bus():
    """A private session bus for both programs, as a desktop session has one: without it,
    each D-Bus client of a program launches a bus of its own on first use."""
    daemon = subprocess.run(['dbus-daemon', '--session', '--fork', '--print-address=1', '--print-pid=1'],
                            check=True, capture_output=True, text=True).stdout.split()
    return daemon[0], int(daemon[1])


def time_until_drawn(display, region, program, home, bus):
    d = x11.XOpenDisplay(display.encode())
    root = x11.XDefaultRootWindow(d)
    x, y, w, h = region

    def grab():
        image = x11.XGetImage(d, root, x, y, w, h, 0xffffffff, 2)
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * h)
        image.contents.destroy_image(ctypes.cast(image, ctypes.c_void_p))
        return hashlib.md5(data).digest()

    blank = grab()
    env = {'PATH': '/usr/bin:/bin', 'DISPLAY': display, 'HOME': home, 'DBUS_SESSION_BUS_ADDRESS': bus}
    start = time.monotonic()
    process = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    changes = []
    last_change = start
    while True:
        state = grab()
        now = time.monotonic()
        if not changes or changes[-1][1] != state:
            changes.append((now, state))
            last_change = now
        if now - last_change > 3.0 or now - start > 60:
            break
        time.sleep(0.002)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    final_time, final_state = changes[-1]
    if final_state == blank:
        raise RuntimeError(f'{program[0]} drew nothing in the region')
    return final_time - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--display', required=True)
    parser.add_argument('--home', required=True)
    parser.add_argument('--app', required=True)
    parser.add_argument('--peer', required=True)
    parser.add_argument('--baseline')
    parser.add_argument('--baseline-home', help='a copy of HOME for the baseline, whose build may keep '
                        'its listing in another format (default: HOME)')
    parser.add_argument('--empty-home', help='a home whose library is empty (made if missing)')
    parser.add_argument('--rounds', type=int, default=5)
    options = parser.parse_args()
    titles = titles_file(options.home)
    runs = {'app': [], 'peer': [], 'baseline': [], 'app-empty': [], 'baseline-empty': []}
    if options.empty_home:
        os.makedirs(os.path.join(options.empty_home, '.local/share/Kestovy/Recordings'), mode=0o700, exist_ok=True)
    bus, bus_pid = start_session_bus()
    try:
        # Round 0 is a warm-up, not counted: files into the page cache, the kept listing made.
        for round_index in range(options.rounds + 1):
            timed = {name: [] for name in runs}
            for name, program, home in (('baseline', options.baseline, options.baseline_home or options.home),
                                        ('app', options.app, options.home)):
                if not program:
                    continue
                timed[name].append(time_until_drawn(options.display, APP_REGION, [program], home, bus))
                if options.empty_home:
                    timed[name + '-empty'].append(
                        time_until_drawn(options.display, APP_REGION, [program], options.empty_home, bus))
            timed['peer'].append(time_until_drawn(options.display, PEER_REGION, [options.peer, titles], options.home, bus))
            if round_index > 0:
                for name, values in timed.items():
                    runs[name].extend(values)
    finally:
        os.unlink(titles)
        os.kill(bus_pid, signal.SIGTERM)
    peer = statistics.median(runs['peer'])
    for name in ('app', 'baseline', 'app-empty', 'baseline-empty', 'peer'):
        if runs[name]:
            m = statistics.median(runs[name])
            print(f'{name:14s} median {m * 1000:7.0f} ms  ratio to peer {m / peer:5.2f}  '
                  f'runs {" ".join(f"{v * 1000:.0f}" for v in runs[name])}')


if __name__ == '__main__':
    main()
