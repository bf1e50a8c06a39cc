"""kapy's modules import one another one way only."""

import ast
import pathlib

from build_tree import SOURCE_DIR

PACKAGE = pathlib.Path(SOURCE_DIR) / "python" / "kapy"


def _module_name(path):
    parts = ("kapy",) + path.relative_to(PACKAGE).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(path, name, modules):
    """The kapy modules that the file at ``path`` (module ``name``) imports,
    wherever the import stands: at the top, in a function or under a
    condition."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names if alias.name in modules)
        elif isinstance(node, ast.ImportFrom):
            base = package.rsplit(".", node.level - 1)[0] if node.level else ""
            source = ".".join(part for part in (base, node.module) if part)
            for alias in node.names:
                # "from package import module" imports the module; anything
                # else comes from the source module itself.
                target = f"{source}.{alias.name}"
                target = target if target in modules else source
                if target in modules and target != name:
                    yield target


def test_kapy_has_no_import_cycle():
    paths = {_module_name(path): path for path in PACKAGE.rglob("*.py")}
    graph = {name: sorted(set(_imports(path, name, paths))) for name, path in paths.items()}
    done, path = set(), []

    def visit(name):
        if name in path:
            cycle = path[path.index(name):] + [name]
            raise AssertionError("import cycle: " + " -> ".join(cycle))
        if name in done:
            return
        path.append(name)
        for target in graph[name]:
            visit(target)
        path.pop()
        done.add(name)

    for name in sorted(graph):
        visit(name)
    assert "kapy.lazy" in graph["kapy"] and "kapy.denoise" in graph["kapy.lazy"]
