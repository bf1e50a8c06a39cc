"""Shared by the installer suites: package layouts in a temporary folder,
install-agent archives and a clean environment for the built programs."""

import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

BOOTSTRAP = Path(os.environ.get("KAP_BOOTSTRAP_INSTALLER", ""))
INSTALL_AGENT = Path(os.environ.get("KAP_INSTALL_AGENT", ""))
PACKAGE_APP = Path(os.environ.get("KAP_PACKAGE_APP", ""))

FAILED = "Installation failed.\n"
NOT_SUCCESSFUL = "Application install was not successful.\n"

# Writes $0 and then every argument, each as hex bytes on a line of its own,
# so that blanks, quotes and line feeds survive exactly; exits with
# $AGENT_STATUS. The identity line tells which copy of the agent ran.
RECORDING_AGENT = """#!/bin/sh
{{
printf '%s\\n' '{identity}'
printf '%s' "$0" | od -An -tx1 | tr -d ' \\n'; printf '\\n'
for a in "$@"; do printf '%s' "$a" | od -An -tx1 | tr -d ' \\n'; printf '\\n'; done
}} > "$RECORD"
exit "${{AGENT_STATUS:-0}}"
"""


def recording_agent(identity="agent"):
    return RECORDING_AGENT.format(identity=identity)


def write_agent_zip(path, script, name="install"):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(name, script)


class Run:
    """One run of a program: its status, outputs and what the agent recorded."""

    def __init__(self, completed, record):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.record = record

    @property
    def agent_ran(self):
        return self.record.exists()

    @property
    def identity(self):
        return self.record.read_bytes().split(b"\n")[0].decode()

    @property
    def agent_path(self):
        return bytes.fromhex(self.record.read_bytes().split(b"\n")[1].decode()).decode("utf-8", "surrogateescape")

    @property
    def arguments(self):
        lines = self.record.read_bytes().split(b"\n")[2:-1]
        return [bytes.fromhex(line.decode()).decode("utf-8", "surrogateescape") for line in lines]


class Layout:
    """A package layout in a temporary folder with a copy of the built installer.

    bundle=True lays out <root>/<app>/Contents/{MacOS,Resources}; otherwise the
    program sits in a plain folder <root>/plain.
    """

    def __init__(self, base, root_name="pkg", app_name="Pkg.app", bundle=True, resources=True):
        if not BOOTSTRAP.is_file():
            pytest.skip(f"the installer is not built: {BOOTSTRAP}")
        self.root = base / root_name
        if bundle:
            self.app = self.root / app_name
            self.macos = self.app / "Contents" / "MacOS"
            self.resources = self.app / "Contents" / "Resources"
            self.macos.mkdir(parents=True)
            if resources:
                self.resources.mkdir()
            self.program = self.macos / "bootstrap_installer"
        else:
            self.app = None
            self.resources = self.root / "plain"
            self.resources.mkdir(parents=True)
            self.program = self.resources / "bootstrap_installer"
        shutil.copy2(BOOTSTRAP, self.program)
        self.home = base / "home dir"
        self.tmpdir = base / "tmp dir"
        self.home.mkdir(exist_ok=True)
        self.tmpdir.mkdir(exist_ok=True)
        self.record = base / "record"

    def add_agent_zip(self, name="InstallAgent.zip", identity="agent"):
        write_agent_zip(self.resources / name, recording_agent(identity))

    def run(self, *args, env=None, program=None):
        environment = clean_env(HOME=str(self.home), TMPDIR=str(self.tmpdir), RECORD=str(self.record))
        environment.update(env or {})
        completed = subprocess.run([str(program or self.program), *args], env=environment, capture_output=True,
                                   text=True, errors="surrogateescape", timeout=60)
        return Run(completed, self.record)


def clean_env(**extra):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("KV_INTERNAL_INSTALL_AGENT_URL", "__KV_BOOTSTRAP_INSTALLER_UNITTEST__", "DISPLAY",
                                "WAYLAND_DISPLAY", "AGENT_STATUS", "RECORD")}
    environment.update(extra)
    return environment


def run_agent(*args, env=None, cwd=None):
    """Runs the real install agent as the installer does: through sh."""
    if not INSTALL_AGENT.is_file():
        pytest.skip(f"no install agent at {INSTALL_AGENT}")
    return subprocess.run(["sh", str(INSTALL_AGENT), *args], env=clean_env(**(env or {})), capture_output=True,
                          text=True, cwd=cwd, timeout=60)
