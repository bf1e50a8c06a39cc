"""The GTK window under a virtual X display: shown with its picture and
progress while the archive arrives, closed on success, red text on failure.
Each state is photographed; the pictures stay in the build folder."""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import time

import numpy
import pytest

from download_fixtures import BUILD_DIR, agent_archive
from https_test_server import Route

pytestmark = pytest.mark.skipif(not shutil.which("Xvfb") or not shutil.which("import"),
                                reason="needs Xvfb and imagemagick")

WIDTH, HEIGHT = 640, 600


@pytest.fixture
def display():
    read_end, write_end = os.pipe()
    # -displayfd: the server picks a free display and tells us its number.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                             "-nolisten", "tcp", "-br"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    xvfb.terminate()
    xvfb.wait(timeout=10)


def screenshot(display, name):
    path = BUILD_DIR / name
    subprocess.run(["import", "-display", display, "-window", "root", str(path)], check=True, timeout=30)
    raw = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return path, numpy.frombuffer(raw, dtype=numpy.uint8).reshape(HEIGHT, WIDTH, 3).astype(int)


def press_return(display, x, y):
    """Moves the pointer to (x, y), which gives that window the keyboard on a
    display without a window manager, and presses Return there."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    connection = x11.XOpenDisplay(display.encode())
    assert connection, f"cannot open {display}"
    try:
        xtst.XTestFakeMotionEvent(connection, -1, x, y, 0)
        x11.XFlush(connection)
        time.sleep(0.2)
        keycode = x11.XKeysymToKeycode(connection, 0xFF0D)  # XK_Return
        xtst.XTestFakeKeyEvent(connection, keycode, 1, 0)
        xtst.XTestFakeKeyEvent(connection, keycode, 0, 0)
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


def window_centre(pixels):
    rows, cols = numpy.nonzero(pixels.sum(axis=2) > 60)
    return int(cols.mean()), int(rows.mean())


def red_pixels(pixels):
    r, g, b = pixels[..., 0], pixels[..., 1], pixels[..., 2]
    return int(((r > 150) & (g < 90) & (b < 90)).sum())


# Generous: on a loaded machine the window can take many seconds to draw.
def wait_for(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(0.1)
    return None


def make_splash(path):
    # Wider than tall: the window must scale it into its 400 x 400 box.
    subprocess.run(["convert", "-size", "800x400", "gradient:#2060c0-#f0e040", str(path)], check=True)


def looks_like_the_window(pixels):
    """Not blank: on the black root, a window that shows the gradient picture."""
    lit = (pixels.sum(axis=2) > 60).mean()
    picture = ((pixels[..., 2] > 150) & (pixels[..., 0] < 100)).sum()
    return pixels.std() > 20 and 0.2 < lit < 0.95 and picture > 1000


def test_window_shows_the_download_and_closes_on_success(server, package, display):
    make_splash(package.resources / "splash.png")
    # About four seconds of transfer: time to photograph the window.
    server.route("/agent.zip", Route(body=agent_archive("v1", padding=400_000), etag='"v1"',
                                     chunk_size=8192, chunk_delay=0.08))
    package.set_address(server.url("/agent.zip"))
    process = package.start(env={"DISPLAY": display})
    try:
        assert wait_for(lambda: server.requests)
        shot = wait_for(lambda: (lambda s: s if looks_like_the_window(s[1]) else None)(
            screenshot(display, "download-window.png")))
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    assert shot, "the window never showed its picture"
    # Centred with its picture in place, not grown downward from where a
    # smaller window would have been centred.
    rows, cols = numpy.nonzero(shot[1].sum(axis=2) > 60)
    middle = ((cols.min() + cols.max()) / 2, (rows.min() + rows.max()) / 2)
    assert abs(middle[0] - WIDTH / 2) <= 4 and abs(middle[1] - HEIGHT / 2) <= 4, middle
    # The window ran the download; nothing went to the text front end.
    assert process.returncode == 0, err
    assert err == ""
    assert package.agent_runs() == [("start", "v1"), ("end", "v1")]
    # Same tag: the window closes itself with the first data.
    run = package.run(env={"DISPLAY": display})
    assert (run.returncode, run.stderr) == (0, "")
    assert package.agent_runs()[2:] == [("start", "v1"), ("end", "v1")]


def test_failure_shows_red_text_and_return_closes_the_window(server, package, display):
    server.route("/agent.zip", Route(status=404, body=b"missing"))
    package.set_address(server.url("/agent.zip"))
    process = package.start(env={"DISPLAY": display})
    try:
        shot = wait_for(lambda: (lambda s: s if red_pixels(s[1]) > 50 else None)(
            screenshot(display, "download-window-failure.png")))
        assert shot, "no red failure text appeared"
        # The window stays until the user closes it: Return presses "Close".
        time.sleep(0.5)
        assert process.poll() is None
        press_return(display, *window_centre(shot[1]))
        _, err = process.communicate(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 255
    assert err.splitlines() == ["Download failed with http error code- 404", "Installation failed."]
