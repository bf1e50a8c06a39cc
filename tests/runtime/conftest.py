"""Shared by the runtime's Python tests."""
import _thread
import threading

import pytest


@pytest.fixture
def interrupt_main_when():
    """interrupt_main_when(event): a Ctrl-C for the main thread, sent from
    another thread as soon as `event` is set."""
    def arm(event):
        def interrupt():
            if event.wait(timeout=60):
                _thread.interrupt_main()
        threading.Thread(target=interrupt, daemon=True).start()
    return arm
