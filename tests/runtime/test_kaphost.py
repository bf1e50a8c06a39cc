"""The Python host: conversions in and out, errors, ownership, thread caps,
progress and interrupts."""
import os
import threading
import time

import numpy as np
import pytest

import kaphost
from build_tree import BUILD_DIR

# The probe plug-ins built for these tests (the CTest entry names their folder).
PLUGINS = os.environ.get("KAP_TEST_PLUGIN_DIR", os.path.join(BUILD_DIR, "tests", "runtime", "plugins"))
PROBE = os.path.join(PLUGINS, "kaphost_probe.so")
PROBE_OLD = os.path.join(PLUGINS, "kaphost_probe_old.so")
PROBE_PLAIN = os.path.join(PLUGINS, "kaphost_probe_plain.so")

CLASS = {"logical": 3, "double": 6, "single": 7, "int8": 8, "uint8": 9, "int16": 10, "uint16": 11,
         "int32": 12, "uint32": 13, "int64": 14, "uint64": 15}


@pytest.fixture(scope="module")
def probe():
    return kaphost.load(PROBE)


def describe(probe, value):
    (row,) = probe(3, value)
    cls, rank = int(row[0, 0]), int(row[0, 1])
    dims = tuple(int(d) for d in row[0, 2:2 + rank])
    return cls, dims, row[0, -1]


@pytest.mark.parametrize(("value", "cls", "dims"), [
    (np.float64(2.5), "double", (1, 1)),
    (2.5, "double", (1, 1)),
    (3, "double", (1, 1)),
    (np.array([1, 2, 3], dtype=np.float32), "single", (3, 1)),
    (np.ones((2, 3), dtype=np.int8), "int8", (2, 3)),
    (np.ones((2, 3), dtype=np.uint8), "uint8", (2, 3)),
    (np.ones(4, dtype=np.int16), "int16", (4, 1)),
    (np.ones(4, dtype=np.uint16), "uint16", (4, 1)),
    (np.ones(4, dtype=np.int32), "int32", (4, 1)),
    (np.ones(4, dtype=np.uint32), "uint32", (4, 1)),
    (np.ones((1, 1, 1), dtype=np.int64), "int64", (1, 1, 1)),
    (np.ones(2, dtype=np.uint64), "uint64", (2, 1)),
    (np.array([True, False]), "logical", (2, 1)),
    ([[1.0, 2.0], [3.0, 4.0]], "double", (2, 2)),
    (np.zeros((2, 3, 4)), "double", (2, 3, 4)),
    (np.zeros((0, 5)), "double", (0, 5)),
])
def test_inputs_keep_their_class_and_shape(probe, value, cls, dims):
    got_cls, got_dims, _ = describe(probe, value)
    assert (got_cls, got_dims) == (CLASS[cls], dims)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "big-endian"])
def test_inputs_arrive_column_major_whatever_their_layout(probe, layout):
    base = np.arange(24, dtype=np.float64).reshape(2, 3, 4)
    value = {"C": np.ascontiguousarray(base), "F": np.asfortranarray(base),
             "strided": np.arange(48, dtype=np.float64).reshape(2, 3, 8)[:, :, ::2] * 0 + base,
             "big-endian": base.astype(">f8")}[layout]
    (echo,) = probe(0, value)
    assert echo.dtype == np.float64 and echo.flags.f_contiguous
    np.testing.assert_array_equal(echo, base)


def address(array):
    return array.__array_interface__["data"][0]


@pytest.mark.parametrize(("make", "in_place"), [
    (lambda a: np.asfortranarray(a), True),
    (lambda a: np.asfortranarray(a).astype(np.float32, order="F"), True),
    (lambda a: np.ascontiguousarray(a).reshape(-1, 4).T, True),  # a C-ordered cube's pixel matrix
    (lambda a: np.ascontiguousarray(a[:, :1, :1]), True),       # one column: both orders at once
    (lambda a: np.ascontiguousarray(a), False),
    (lambda a: np.asfortranarray(a)[:, ::2], False),
])
def test_column_major_inputs_are_read_in_place_and_others_copied(probe, make, in_place):
    value = make(np.arange(24, dtype=np.float64).reshape(2, 3, 4))
    value.flags.writeable = False  # borrowed buffers are only read, never written
    (seen,) = probe(8, value, value)
    assert (seen[0, 0] == address(value)) == in_place
    if in_place:
        assert seen[0, 1] == seen[0, 0]


def test_a_duplicated_borrowed_input_is_a_host_owned_copy(probe):
    value = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    value.flags.writeable = False
    before = kaphost.live_array_count()
    (copy,) = probe(0, value)
    assert address(copy) != address(value) and copy.flags.writeable
    copy[0, 0] = -1.0
    assert value[0, 0] == 0.0 and kaphost.live_array_count() == before + 1


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("order", ["C", "F"])
def test_nonfinite_count(dtype, order):
    values = np.zeros((300, 257), dtype=dtype, order=order)
    values[[0, 5, 299], [0, 100, 256]] = [np.nan, np.inf, -np.inf]
    assert kaphost.count_nonfinite(values) == 3
    assert kaphost.count_nonfinite(values[:0]) == 0
    with pytest.raises(TypeError, match="contiguous float32 or float64"):
        kaphost.count_nonfinite(values[:, ::2])


def test_outputs_own_the_host_buffer_and_outlive_the_call(probe):
    before = kaphost.live_array_count()
    a, b = probe(0, np.arange(6.0).reshape(2, 3), np.float32(5), nout=2)
    assert kaphost.live_array_count() == before + 2
    assert a.shape == (2, 3) and b.shape == (1, 1) and b.dtype == np.float32
    view = a[1]
    del a
    np.testing.assert_array_equal(view, [3.0, 4.0, 5.0])
    del view, b
    assert kaphost.live_array_count() == before


def test_plugin_exceptions_become_plugin_errors_and_free_everything(probe):
    before = kaphost.live_array_count()
    with pytest.raises(kaphost.PluginError, match="^probe: asked to fail$"):
        probe(1)
    assert issubclass(kaphost.PluginError, RuntimeError)
    assert kaphost.live_array_count() == before


@pytest.mark.parametrize(("call", "error", "match"), [
    (lambda p: p(0, np.ones(2, dtype=np.complex128)), TypeError, "complex128"),
    (lambda p: p(0, np.array(["a"])), TypeError, "cannot be passed"),
    (lambda p: p(0, 1.0, nout=17), ValueError, r"^kaphost: nout must be an integer from 0 to 16, got 17$"),
    (lambda p: p(0, 1.0, nout=2**31), ValueError, r"nout must be an integer from 0 to 16, got 2147483648$"),
    (lambda p: p(0, 1.0, nout=None), TypeError, r"nout must be an integer from 0 to 16, got None$"),
    (lambda p: p(0, 1.0, nout=1.5), TypeError, r"nout must be an integer from 0 to 16, got 1.5$"),
    (lambda p: p(0, 1.0, nout="x"), TypeError, r"nout must be an integer from 0 to 16, got 'x'$"),
    (lambda p: p(0, 1.0, nout=True), TypeError, r"nout must be an integer from 0 to 16, got True$"),
    (lambda p: p(0, 1.0, bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
    (lambda p: p(0, 1.0, progress=True), TypeError, "progress must be callable"),
])
def test_bad_calls_are_refused_before_the_plugin_runs(probe, call, error, match):
    with pytest.raises(error, match=match):
        call(probe)


@pytest.mark.parametrize(("name", "match"), [
    (PROBE_OLD, r"requires host API release 0x00010000 .* this host provides release 0x"),
    ("no_such_plugin", "no plug-in named 'no_such_plugin'"),
    ("bad name!", "is not a plug-in name"),
    (PROBE + "\0.txt", r"'.*kaphost_probe\.so\\x00\.txt' holds a NUL byte"),
])
def test_load_failures(name, match):
    with pytest.raises(kaphost.PluginError, match=match):
        kaphost.load(name)


def test_bare_names_follow_the_search_path(monkeypatch):
    monkeypatch.setenv("KAPHOST_PLUGIN_PATH", os.pathsep.join(["/nonexistent", os.path.dirname(PROBE)]))
    assert kaphost.find("kaphost_probe") == PROBE
    assert kaphost.search_path()[:2] == ["/nonexistent", os.path.dirname(PROBE)]
    home, installed, build = kaphost.search_path()[-3:]
    assert home.endswith("/.tabrel/plugins") and build.endswith("/plugins")
    # An installed copy looks beside its own libkaphost (here the build's lib folder).
    library = next(line.split()[-1] for line in open("/proc/self/maps") if "libkaphost" in line)
    assert installed == os.path.join(os.path.dirname(library), "kaphost", "plugins")


def workers(probe):
    return int(probe(7)[0][0, 0])


@pytest.mark.parametrize(("n", "error", "match"), [
    (0, ValueError, r"n must be an integer from 1 to 2147483647, got 0$"),
    (2**70, ValueError, r"got 1180591620717411303424$"),
    (None, TypeError, r"n must be an integer from 1 to 2147483647, got None$"),
    (2.0, TypeError, r"got 2.0$"),
])
def test_thread_caps_refuse_bad_counts(n, error, match):
    with pytest.raises(error, match=match):
        kaphost.threads(n)


def test_thread_caps_nest_and_each_context_leaves_only_its_own_cap(probe):
    uncapped = workers(probe)
    with kaphost.threads(3) as outer:
        assert outer.n == 3 and workers(probe) == 3
        with kaphost.threads(1):
            assert workers(probe) == 1
        assert workers(probe) == 3
    assert workers(probe) == uncapped

    a, b = kaphost.threads(1), kaphost.threads(2)
    a.__enter__()
    b.__enter__()
    a.__exit__(None, None, None)  # left out of order: b's cap stays in force
    assert workers(probe) == 2
    b.__exit__(None, None, None)
    assert workers(probe) == uncapped


def test_thread_caps_apply_to_the_thread_that_set_them(probe):
    uncapped = workers(probe)
    seen = []
    with kaphost.threads(1):
        other = threading.Thread(target=lambda: seen.append(workers(probe)))
        other.start()
        other.join(timeout=30)
        assert workers(probe) == 1
    assert seen == [uncapped]


def test_calls_release_the_interpreter_lock(probe):
    # Another Python thread calling the host at the same time must not deadlock.
    results = []
    workers = [threading.Thread(target=lambda: results.append(probe(0, np.ones(1000))[0].sum()))
               for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=30)
    assert results == [1000.0] * 4


def work(probe, steps, milliseconds, **kwargs):
    """The probe's work mode: `steps` steps of `milliseconds` each; returns the steps taken."""
    (taken,) = probe(20, steps, milliseconds, **kwargs)
    return taken[0, 0]


def test_progress_rises_to_the_total_a_few_times_a_second(probe):
    seen = []
    start = time.monotonic()
    assert work(probe, 400, 2, progress=lambda done, total: seen.append((done, total))) == 400
    elapsed = time.monotonic() - start
    done = [d for d, _ in seen]
    assert seen[-1] == (400, 400) and {t for _, t in seen} == {400}
    assert done == sorted(set(done)), "each callback brings news, never a step back"
    # The call takes 0.8 s at least: one look while it runs and the last count.
    assert 2 <= len(seen) <= elapsed / 0.25 + 2


def test_a_plugin_without_the_channel_runs_and_reports_nothing():
    seen = []
    assert work(kaphost.load(PROBE_PLAIN), 20, 1, progress=lambda *count: seen.append(count)) == 20
    assert seen == []


@pytest.mark.parametrize("how", ["interrupt from another thread", "callback raises"])
def test_a_stopped_call_raises_frees_everything_and_the_next_call_runs(probe, how, interrupt_main_when):
    before = kaphost.live_array_count()
    running = threading.Event()
    if how == "interrupt from another thread":
        interrupt_main_when(running)

    def progress(done, total):
        running.set()
        if how == "callback raises":
            raise ValueError("seen enough")

    # Uninterrupted the call would take a thousand seconds.
    with pytest.raises(KeyboardInterrupt if how.startswith("interrupt") else ValueError):
        work(probe, 1e6, 1, progress=progress)
    assert kaphost.live_array_count() == before
    assert work(probe, 3, 0) == 3


def test_a_forked_child_calls_plugins_on_threads_of_its_own(probe):
    assert work(probe, 2, 0) == 2  # the parent's call threads exist before the fork
    child = os.fork()
    if child == 0:
        os._exit(0 if work(probe, 3, 0) == 3 else 1)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid:
            assert os.waitstatus_to_exitcode(status) == 0
            return
        time.sleep(0.05)
    os.kill(child, 9)
    pytest.fail("the child's call never ended")


def test_each_column_gathers_one_call_per_column(probe):
    M = np.arange(12.0).reshape(3, 4)
    copies, scalars = probe.each_column(0, M, 7.0, split=(1,), nout=2)
    np.testing.assert_array_equal(copies, M)
    np.testing.assert_array_equal(scalars, np.full((1, 4), 7.0))
    (empty,) = probe.each_column(0, np.zeros((3, 0)), split=(1,))
    assert empty.shape == (0, 0)


@pytest.mark.parametrize(("modes", "match"), [
    ([0, 0, 1, 0, 1, 0], r"^kaphost: column 3 of 6: probe: asked to fail$"),
    ([0, 3, 0, 0, 0, 0], r"^kaphost: column 2 of 6: output 1 differs in class or size from that of column 1$"),
    ([2, 0, 0, 0, 0, 0], r"^kaphost: column 1 of 6: kaphost_probe: unknown exception$"),
])
def test_each_column_reports_the_lowest_failing_column_and_frees_everything(probe, modes, match):
    before = kaphost.live_array_count()
    with pytest.raises(kaphost.PluginError, match=match):
        probe.each_column(np.array(modes, float)[None, :], np.ones((2, 6)), split=(0, 1))
    assert kaphost.live_array_count() == before


@pytest.mark.parametrize(("call", "error", "match"), [
    (lambda p: p.each_column(0, np.ones((2, 3)), np.ones((2, 4)), split=(1, 2)), ValueError, "as many columns"),
    (lambda p: p.each_column(0, np.ones((2, 3)), split=(2,)), ValueError, "a split position must be an integer from 0 to 1, got 2"),
    (lambda p: p.each_column(0, np.ones((2, 3))), ValueError, "no input is split by column"),
    (lambda p: p.each_column(0, np.ones((2, 3)), split=(1,), nout=0), ValueError, "nout must be an integer from 1"),
    (lambda p: p.each_column(0, np.ones((2, 3)), split=(1,), threads=2), TypeError, "unexpected keyword"),
])
def test_each_column_refuses_bad_calls(probe, call, error, match):
    with pytest.raises(error, match=match):
        call(probe)
