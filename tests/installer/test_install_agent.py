"""The real install agent: installs a checked bundle into a plug-in folder,
and leaves the previous installation intact on any failure."""

import hashlib
import os
import pathlib
import shutil
import stat
import struct
import subprocess
import tempfile
import zipfile

import pytest

from installer_fixtures import INSTALL_AGENT, clean_env, run_agent

PLUGINS = {"alpha.so": b"\x7fELF alpha", "beta.so": b"\x7fELF beta"}


def manifest(files):
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files.items())


def make_bundle(path, files=PLUGINS, manifest_text=None, extra=(), compression=zipfile.ZIP_STORED):
    """A bundle of files plus SHA256SUMS; extra entries are (ZipInfo or name, data)."""
    with zipfile.ZipFile(path, "w", compression) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
        archive.writestr("SHA256SUMS", manifest(files) if manifest_text is None else manifest_text)
        for info, data in extra:
            archive.writestr(info, data)
    return path


def snapshot(folder):
    """Every file below folder with its content, and every folder beside it."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, folder)] = open(path, "rb").read()
    return files, sorted(os.listdir(os.path.dirname(folder)))


@pytest.fixture
def installed(tmp_path):
    """A destination that already holds an older installation and a foreign plug-in."""
    dest = tmp_path / "plug ins"
    dest.mkdir()
    (dest / "alpha.so").write_bytes(b"old alpha")
    (dest / "foreign.so").write_bytes(b"someone else's")
    return dest


def test_installs_every_file_keeping_foreign_ones(tmp_path, installed):
    bundle = make_bundle(tmp_path / "bundle.zip")
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == [f"installed {installed}/{name}" for name in PLUGINS]
    files, beside = snapshot(installed)
    assert files == {**PLUGINS, "foreign.so": b"someone else's"}
    assert beside == ["bundle.zip", "plug ins"]  # no staging folder left


def test_default_destination_is_the_per_user_plugin_folder(tmp_path):
    bundle = make_bundle(tmp_path / "bundle.zip")
    home = tmp_path / "it's home"
    result = run_agent("-installbundle", str(bundle), env={"HOME": str(home)})
    assert result.returncode == 0, result.stderr
    assert snapshot(home / ".tabrel" / "plugins")[0] == PLUGINS


def test_destination_through_a_link_installs_into_its_target(tmp_path, installed):
    bundle = make_bundle(tmp_path / "bundle.zip")
    link = tmp_path / "link"
    link.symlink_to(installed)
    result = run_agent("-installbundle", str(bundle), f"--destination={link}")
    assert result.returncode == 0, result.stderr
    assert link.is_symlink()
    assert snapshot(installed)[0]["beta.so"] == PLUGINS["beta.so"]


def test_relative_destination_and_bundle(tmp_path):
    make_bundle(tmp_path / "bundle.zip")
    result = run_agent("-installbundle", "bundle.zip", "--destination", "-odd/dest", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert snapshot(tmp_path / "-odd" / "dest")[0] == PLUGINS


def symlink_entry(name):
    info = zipfile.ZipInfo(name)
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info


TAMPERED = {**PLUGINS, "beta.so": b"changed"}

# (case, bundle arguments, a phrase of the reason on standard error)
REFUSED_BUNDLES = [
    ("tampered file", dict(manifest_text=manifest(TAMPERED)), "checksum"),
    ("entry climbing out", dict(extra=[("../escape.so", b"x")]), "outside the staging folder"),
    ("entry climbing out of a folder", dict(extra=[("sub/../../escape.so", b"x")]), "outside the staging folder"),
    ("absolute entry", dict(extra=[("/tmp/escape.so", b"x")]), "outside the staging folder"),
    ("symbolic link entry", dict(extra=[(symlink_entry("link.so"), b"/etc/passwd")]), "not a plain file"),
    ("file the manifest does not list", dict(extra=[("gamma.so", b"x")]), "does not list"),
    ("manifest names a missing file", dict(manifest_text=manifest({**PLUGINS, "gone.so": b"x"})), "checksum"),
    ("manifest names a file twice", dict(manifest_text=manifest(PLUGINS) + manifest({"beta.so": PLUGINS["beta.so"]})),
     "twice"),
    ("manifest climbs out", dict(manifest_text=manifest({"../x.so": b"x"})), "unusual file name"),
    ("malformed manifest", dict(manifest_text="not a checksum line\n"), "malformed"),
    ("empty manifest", dict(manifest_text=""), "lists no files"),
]


@pytest.mark.parametrize("case, bundle_args, reason", REFUSED_BUNDLES, ids=[c[0] for c in REFUSED_BUNDLES])
def test_refused_bundle_leaves_the_previous_installation_intact(tmp_path, installed, case, bundle_args, reason):
    bundle = make_bundle(tmp_path / "bundle.zip", **bundle_args)
    before = snapshot(installed)
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert result.returncode != 0
    assert reason in result.stderr
    assert result.stdout == ""
    assert snapshot(installed) == before
    assert not (tmp_path / "escape.so").exists()
    assert not os.path.exists("/tmp/escape.so")


def test_bundle_without_manifest_is_refused(tmp_path, installed):
    bundle = tmp_path / "bundle.zip"
    with zipfile.ZipFile(bundle, "w") as archive:
        archive.writestr("alpha.so", b"x")
    before = snapshot(installed)
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert result.returncode != 0 and "no checksum manifest" in result.stderr
    assert snapshot(installed) == before


@pytest.mark.parametrize("content, reason", [(b"", "holds no files"), (b"not a zip", "not a readable zip archive")])
def test_unreadable_bundle_is_refused(tmp_path, installed, content, reason):
    bundle = tmp_path / "bundle.zip"
    if content:
        bundle.write_bytes(content)
    else:
        zipfile.ZipFile(bundle, "w").close()
    before = snapshot(installed)
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert result.returncode != 0 and reason in result.stderr
    assert snapshot(installed) == before


def test_destination_that_is_a_file_is_refused(tmp_path):
    bundle = make_bundle(tmp_path / "bundle.zip")
    (tmp_path / "dest").write_text("a file")
    result = run_agent("-installbundle", str(bundle), "--destination", str(tmp_path / "dest"))
    assert result.returncode != 0 and "is not a folder" in result.stderr
    assert (tmp_path / "dest").read_text() == "a file"


def test_bundle_file_over_an_existing_folder_is_refused(tmp_path, installed):
    (installed / "beta.so").mkdir()
    bundle = make_bundle(tmp_path / "bundle.zip")
    before = snapshot(installed)
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert result.returncode != 0 and "is a folder" in result.stderr
    assert snapshot(installed) == before
    assert (installed / "beta.so").is_dir()


@pytest.mark.parametrize("args, reason", [
    ([], "no install bundle given"),
    (["-installbundle"], "-installbundle needs"),
    (["-installbundle", "/nonexistent/bundle.zip"], "is not a file"),
    (["-installbundle", "BUNDLE", "--destination"], "--destination needs"),
    (["-installbundle", "BUNDLE", "--destination", ""], "--destination is empty"),
    (["-installbundle", "BUNDLE", "--frobnicate"], "unknown argument '--frobnicate'"),
])
def test_usage_errors_name_what_was_wrong(tmp_path, args, reason):
    bundle = make_bundle(tmp_path / "bundle.zip")
    result = run_agent(*[str(bundle) if a == "BUNDLE" else a for a in args], env={"HOME": str(tmp_path)})
    assert result.returncode != 0
    assert result.stderr.startswith("install: ") and reason in result.stderr
    assert not (tmp_path / ".tabrel").exists()


def test_missing_home_without_destination_is_refused(tmp_path):
    bundle = make_bundle(tmp_path / "bundle.zip")
    result = run_agent("-installbundle", str(bundle), env={"HOME": ""})
    assert result.returncode != 0 and "HOME is not set" in result.stderr


def test_help_names_the_default_destination(tmp_path):
    result = run_agent("-installbundle", str(tmp_path / "any.zip"), "--help")
    assert (result.returncode, result.stderr) == (0, "")
    assert "--destination DIR" in result.stdout
    assert "$HOME/.tabrel/plugins" in result.stdout


def start_agent(*args, env=None):
    return subprocess.Popen(["sh", str(INSTALL_AGENT), *args], env=clean_env(**(env or {})), text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def staging_leftovers(dest):
    return [p.name for p in dest.parent.iterdir() if p.name.startswith(f".{dest.name}.staging.")]


def test_concurrent_installs_of_one_destination_never_nest(tmp_path, installed):
    bundle = make_bundle(tmp_path / "bundle.zip")
    expected = {**PLUGINS, "foreign.so": b"someone else's"}
    for _ in range(20):
        agents = [start_agent("-installbundle", str(bundle), "--destination", str(installed)) for _ in range(2)]
        outcomes = [(agent.wait(timeout=60), agent.stderr.read()) for agent in agents]
        for agent in agents:
            agent.stdout.close()
            agent.stderr.close()
        assert [status for status, _ in outcomes] == [0, 0], outcomes
        assert snapshot(installed)[0] == expected
        assert staging_leftovers(installed) == []


# A mv that does its work and then kills the agent that called it, when its
# last argument ends as the given text: the run dies at exactly that step.
KILLING_MV = """#!/bin/sh
/bin/mv "$@"
status=$?
for last in "$@"; do :; done
case $last in *"$KILL_AFTER_MV_TO") kill -KILL "$PPID" ;; esac
exit $status
"""


@pytest.mark.parametrize("kill_after", ["/previous", "/plug ins"], ids=["old moved aside", "new moved in"])
def test_run_killed_during_the_swap_leaves_a_whole_installation(tmp_path, installed, kill_after):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "mv").write_text(KILLING_MV)
    (tools / "mv").chmod(0o755)
    new_alpha = {**PLUGINS, "alpha.so": b"new alpha"}
    bundle = make_bundle(tmp_path / "bundle.zip", files=new_alpha)
    killed = run_agent("-installbundle", str(bundle), "--destination", str(installed),
                       env={"PATH": f"{tools}:{os.environ['PATH']}", "KILL_AFTER_MV_TO": kill_after})
    assert killed.returncode == -9
    # The next run, whatever it installs, first puts back what was there.
    rerun = run_agent("-installbundle", str(make_bundle(tmp_path / "other.zip", files={"gamma.so": b"g"})),
                      "--destination", str(installed))
    assert rerun.returncode == 0, rerun.stderr
    alpha = b"old alpha" if kill_after == "/previous" else b"new alpha"
    expected = {"alpha.so": alpha, "foreign.so": b"someone else's", "gamma.so": b"g"}
    if kill_after != "/previous":
        expected["beta.so"] = PLUGINS["beta.so"]
    assert snapshot(installed)[0] == expected
    assert staging_leftovers(installed) == []


def test_leftovers_of_killed_runs_are_removed(tmp_path, installed):
    leftover = tmp_path / ".plug ins.staging.AbC123"
    (leftover / "tree" / "locked").mkdir(parents=True)
    (leftover / "tree" / "locked" / "alpha.so").write_bytes(b"half")
    (leftover / "tree" / "locked").chmod(0o555)
    not_ours = tmp_path / ".plug ins.staging.toolong"
    not_ours.mkdir()
    bundle = make_bundle(tmp_path / "bundle.zip")
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert result.returncode == 0, result.stderr
    assert staging_leftovers(installed) == [not_ours.name]
    assert snapshot(installed)[0] == {**PLUGINS, "foreign.so": b"someone else's"}


def lying_sizes(path, name, data, declared):
    """A bundle whose one file, name, unpacks to data but declares only `declared` bytes."""
    make_bundle(path, files={name: data}, compression=zipfile.ZIP_DEFLATED)
    raw = bytearray(path.read_bytes())
    # The file comes first in the archive: its local header, then its entry
    # in the central directory, each hold the uncompressed size.
    struct.pack_into("<I", raw, raw.find(b"PK\x03\x04") + 22, declared)
    struct.pack_into("<I", raw, raw.find(b"PK\x01\x02") + 24, declared)
    path.write_bytes(raw)
    return path


@pytest.mark.parametrize("declared", [None, 100], ids=["declared too large", "declared small, unpacks large"])
def test_bundle_unpacking_past_the_limit_is_refused(tmp_path, installed, declared):
    big = b"\0" * 1_000_000
    if declared is None:
        bundle = make_bundle(tmp_path / "bundle.zip", files={"big.so": big}, compression=zipfile.ZIP_DEFLATED)
        reason = "declares more than the limit of 100000 bytes"
    else:
        bundle = lying_sizes(tmp_path / "bundle.zip", "big.so", big, declared)
        reason = "unpacks to more than the limit of 100000 bytes"
    before = snapshot(installed)
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed),
                       env={"KAP_INSTALL_MAX_BYTES": "100000"})
    assert result.returncode != 0
    assert reason in result.stderr
    assert snapshot(installed) == before


def test_installed_files_get_modes_of_their_own(tmp_path, installed):
    files = {"alpha.so": b"a", "bin/tool": b"t", "setup.sh": b"s", "data/table.txt": b"d"}
    entries = []
    for name, data in files.items():
        info = zipfile.ZipInfo(name)
        info.external_attr = (stat.S_IFREG | 0o777) << 16
        entries.append((info, data))
    bundle = tmp_path / "bundle.zip"
    with zipfile.ZipFile(bundle, "w") as archive:
        for info, data in entries:
            archive.writestr(info, data)
        archive.writestr("SHA256SUMS", manifest(files))
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert result.returncode == 0, result.stderr
    modes = {name: stat.S_IMODE(os.stat(installed / name).st_mode) for name in files}
    assert modes == {"alpha.so": 0o644, "bin/tool": 0o755, "setup.sh": 0o755, "data/table.txt": 0o644}


def test_link_in_the_destination_is_never_written_through(tmp_path, installed):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (installed / "sub").symlink_to(elsewhere)
    bundle = make_bundle(tmp_path / "bundle.zip", files={**PLUGINS, "sub/x.so": b"x"})
    before = snapshot(installed)
    result = run_agent("-installbundle", str(bundle), "--destination", str(installed))
    assert result.returncode != 0
    assert f"'{installed}/sub' is a symbolic link" in result.stderr
    assert list(elsewhere.iterdir()) == []
    assert snapshot(installed) == before and (installed / "sub").is_symlink()
    assert staging_leftovers(installed) == []


@pytest.fixture
def unprivileged(tmp_path):
    """(folder, command prefix): a folder that the agent run through the
    prefix owns, without the powers of root, which reads and writes any
    folder whatever its mode."""
    if os.geteuid() != 0:
        return tmp_path, []
    if not shutil.which("setpriv"):
        pytest.skip("needs setpriv to run without root")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="agent-unprivileged-"))
    os.chmod(folder, 0o755)
    yield folder, ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    shutil.rmtree(folder)


def test_failure_over_a_read_only_folder_leaves_nothing_behind(unprivileged):
    folder, prefix = unprivileged
    bundle = make_bundle(folder / "bundle.zip", files={**PLUGINS, "sub/x.so": b"x"})
    dest = folder / "dest"
    (dest / "sub").mkdir(parents=True)
    (dest / "sub" / "mine.txt").write_bytes(b"mine")
    if prefix:
        for path in (folder, bundle, dest, dest / "sub", dest / "sub" / "mine.txt"):
            os.chown(path, 65534, 65534)
    (dest / "sub").chmod(0o555)
    before = snapshot(dest)
    result = subprocess.run([*prefix, "sh", str(INSTALL_AGENT), "-installbundle", str(bundle), "--destination",
                             str(dest)], env=clean_env(), capture_output=True, text=True, timeout=60)
    assert result.returncode != 0 and "cannot place 'sub/x.so'" in result.stderr
    assert snapshot(dest) == before
    assert staging_leftovers(dest) == []
