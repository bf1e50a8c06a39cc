"""End-to-end runs of the built bootstrap_installer in package layouts made
in a temporary folder, with recording install agents."""

import os
import zipfile

import pytest

from installer_fixtures import FAILED, NOT_SUCCESSFUL, recording_agent


def bundle_zip(layout):
    return str(layout.resources / "bundle.zip")


def test_succeeding_agent_runs_from_the_temporary_folder_silently(layout):
    pkg = layout()
    pkg.add_agent_zip()
    run = pkg.run()
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert run.arguments == ["-installbundle", bundle_zip(pkg)]
    agent_folder = os.path.dirname(run.agent_path)
    assert os.path.dirname(agent_folder) == str(pkg.tmpdir)
    assert os.path.basename(agent_folder).startswith("kv")
    assert os.listdir(pkg.tmpdir) == []


def test_failing_agent_gives_two_lines_and_status_255(layout):
    pkg = layout()
    pkg.add_agent_zip()
    run = pkg.run(env={"AGENT_STATUS": "3"})
    assert run.agent_ran
    assert (run.returncode, run.stdout, run.stderr) == (255, "", NOT_SUCCESSFUL + FAILED)
    assert os.listdir(pkg.tmpdir) == []


def test_shipped_archive_is_preferred_over_numbered_archives(layout):
    pkg = layout()
    pkg.add_agent_zip("InstallAgent_1.zip", identity="numbered")
    pkg.add_agent_zip("InstallAgent.zip", identity="shipped")
    run = pkg.run()
    assert run.returncode == 0
    assert run.identity == "shipped"


# Names that look like numbered agent archives but are not.
DECOYS = ["installagent_c.zip", "InstallAgent_d.zip.old", "InstallAgent_e.ZIP", "InstallAgent-f.zip",
          "xInstallAgent_g.zip", "InstallAgent_h.zi"]


def test_first_listed_numbered_archive_is_used(layout):
    pkg = layout()
    for name in ["InstallAgent_a.zip", "InstallAgent_b.zip", "InstallAgent_.zip", *DECOYS]:
        pkg.add_agent_zip(name, identity=name)
    qualifying = [n for n in os.listdir(pkg.resources) if n.startswith("InstallAgent_") and n.endswith(".zip")]
    run = pkg.run()
    assert run.returncode == 0, run.stderr
    assert run.identity == qualifying[0]


@pytest.mark.parametrize("name", DECOYS)
def test_names_that_do_not_qualify_leave_nothing_to_run(layout, name):
    pkg = layout()
    pkg.add_agent_zip(name, identity=name)
    run = pkg.run()
    assert not run.agent_ran
    assert run.returncode == 255
    assert run.stderr.endswith(FAILED)


def test_preplaced_agent_file_is_run_as_it_is(layout):
    pkg = layout()
    (pkg.resources / "InstallerForMac").write_text(recording_agent("preplaced"))
    pkg.add_agent_zip(identity="shipped")
    run = pkg.run("--x")
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert run.identity == "preplaced"
    assert run.agent_path == str(pkg.resources / "InstallerForMac")
    assert run.arguments == ["-installbundle", bundle_zip(pkg), "--x"]
    assert not (pkg.home / ".tabrel").exists()


def test_preplaced_agent_folder_is_a_failed_launch(layout):
    pkg = layout()
    (pkg.resources / "InstallerForMac").mkdir()
    pkg.add_agent_zip(identity="shipped")
    run = pkg.run()
    assert not run.agent_ran
    assert (run.returncode, run.stdout, run.stderr) == (255, "", NOT_SUCCESSFUL + FAILED)


def test_shipped_archive_without_the_script_is_a_failed_launch(layout):
    pkg = layout()
    with zipfile.ZipFile(pkg.resources / "InstallAgent.zip", "w") as archive:
        archive.writestr("other", "exit 0\n")
    run = pkg.run()
    assert (run.returncode, run.stderr) == (255, NOT_SUCCESSFUL + FAILED)


def test_broken_shipped_archive_is_reported(layout):
    pkg = layout()
    (pkg.resources / "InstallAgent.zip").write_bytes(b"not a zip archive")
    run = pkg.run()
    assert run.returncode == 255
    # The tool's own diagnostics come first.
    assert run.stderr.endswith("\nFailed to unzip the install agent\n"
                               "Failed to initialize the install agent.\n" + FAILED)
    assert os.listdir(pkg.tmpdir) == []


NASTY_ARGUMENTS = [
    ["a b"],
    ["it's", 'say "hi"'],
    ["$HOME", "`id`", "$(id)"],
    ["back\\slash", "\\"],
    ["line\nfeed", "\n"],
    ["--destination", "-x", "-installbundle"],
    [""],
    ["", "", "x"],
    ["*", "?", "[a]", "~", ";", "&", "|", "#"],
    ["caf\u00e9", "\t"],
]


@pytest.mark.parametrize("arguments", NASTY_ARGUMENTS)
def test_every_user_argument_reaches_the_agent_unchanged(layout, arguments):
    pkg = layout()
    pkg.add_agent_zip()
    run = pkg.run(*arguments)
    assert run.returncode == 0, run.stderr
    assert run.arguments == ["-installbundle", bundle_zip(pkg), *arguments]


@pytest.mark.parametrize("name", ["with blank", "it's \"quoted\"", "$x `y` \\z"])
def test_paths_with_blanks_and_quotes_work_everywhere(tmp_path, name):
    from installer_fixtures import Layout
    pkg = Layout(tmp_path, root_name=name, app_name=f"{name}.app")
    pkg.home = tmp_path / f"home {name}"
    pkg.tmpdir = tmp_path / f"tmp {name}"
    pkg.home.mkdir()
    pkg.tmpdir.mkdir()
    pkg.add_agent_zip()
    (pkg.resources / "installAgentURL.txt").write_text("https://example.com/agent.zip\n")
    run = pkg.run(name)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.arguments == ["-installbundle", bundle_zip(pkg), name]
    assert os.path.dirname(os.path.dirname(run.agent_path)) == str(pkg.tmpdir)
    assert os.listdir(pkg.tmpdir) == []


def test_missing_address_file_is_not_reported(layout):
    pkg = layout()
    pkg.add_agent_zip()
    run = pkg.run()
    assert (run.returncode, run.stderr) == (0, "")


def test_unreadable_address_file_is_reported_and_the_install_goes_on(layout):
    pkg = layout()
    pkg.add_agent_zip()
    # A folder opens but cannot be read, also for root.
    (pkg.resources / "installAgentURL.txt").mkdir()
    run = pkg.run()
    assert (run.returncode, run.stderr) == (0, "Failed to open install agent URL file\n")
    assert run.agent_ran


def test_unittest_variable_set_empty_unpacks_beside_the_program(layout):
    pkg = layout()
    pkg.add_agent_zip()
    run = pkg.run(env={"__KV_BOOTSTRAP_INSTALLER_UNITTEST__": ""})
    assert (run.returncode, run.stderr) == (0, "")
    # In a bundle the program's folder is the one that holds the bundle.
    assert run.agent_path == str(pkg.root / "install")
    assert (pkg.root / "install").is_file()
    assert os.listdir(pkg.tmpdir) == []


def test_without_a_temporary_folder_the_agent_is_unpacked_beside_the_program(layout):
    pkg = layout()
    pkg.add_agent_zip()
    # An existing folder in which no folder can be created, even by root.
    run = pkg.run(env={"TMPDIR": "/proc"})
    assert (run.returncode, run.stderr) == (0, "")
    assert run.agent_path == str(pkg.root / "install")


def test_real_path_decides_the_bundle(layout, tmp_path):
    pkg = layout()
    pkg.add_agent_zip()
    link = tmp_path / "link to installer"
    link.symlink_to(pkg.program)
    run = pkg.run(program=link)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.arguments == ["-installbundle", bundle_zip(pkg)]


@pytest.mark.parametrize("kind", ["plain folder", "bundle without resources", "not a bundle name"])
def test_without_a_resource_folder_the_package_holds_no_agent(tmp_path, kind):
    from installer_fixtures import Layout
    if kind == "plain folder":
        pkg = Layout(tmp_path, bundle=False)
    elif kind == "bundle without resources":
        pkg = Layout(tmp_path, resources=False)
        pkg.resources = pkg.app / "Contents"
    else:
        pkg = Layout(tmp_path, app_name="Pkg.bundle")
    pkg.add_agent_zip()
    (pkg.resources / "InstallerForMac").write_text(recording_agent("preplaced"))
    run = pkg.run()
    assert not run.agent_ran
    assert run.returncode == 255
    assert run.stderr.endswith(FAILED)
    assert os.listdir(pkg.tmpdir) == []
