"""The package's build backend: setuptools' own, and, where the ``wheel`` package is missing
(which setuptools needs to make a wheel: "invalid command 'bdist_wheel'"), a plain wheel of the
pure-Python package made here from pyproject.toml, so that the install works either way."""
from __future__ import annotations

import base64
import hashlib
import os
import pathlib
import zipfile
from typing import Any, Dict, List, Optional

from setuptools import build_meta as _setuptools

try:
    import wheel  # noqa: F401  (setuptools makes wheels with it)
except ImportError:
    HAVE_WHEEL = False
else:
    HAVE_WHEEL = True

SOURCE = pathlib.Path(__file__).resolve().parent.parent

get_requires_for_build_sdist = _setuptools.get_requires_for_build_sdist
build_sdist = _setuptools.build_sdist

if HAVE_WHEEL:
    get_requires_for_build_wheel = _setuptools.get_requires_for_build_wheel
    prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel
    build_wheel = _setuptools.build_wheel
    get_requires_for_build_editable = _setuptools.get_requires_for_build_editable
    prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable
    build_editable = _setuptools.build_editable
else:
    def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None
                                     ) -> List[str]:
        return []

    def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                    metadata_directory: Optional[str] = None) -> str:
        return _plain_wheel(pathlib.Path(wheel_directory))


def _project() -> Dict[str, Any]:
    try:
        import tomllib
    except ImportError:  # before Python 3.11
        raise SystemExit("building vartap without the wheel package needs Python 3.11 or later; "
                         "install wheel (Debian: apt-get install python3-wheel, then make the "
                         "environment with --system-site-packages) or pip install wheel") from None
    with open(SOURCE / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


def _metadata(project: Dict[str, Any]) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    for extra, needs in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {d}; extra == "{extra}"' for d in needs]
    return "\n".join(lines) + "\n"


def _entry_points(project: Dict[str, Any]) -> str:
    out = []
    for group, points in project.get("entry-points", {}).items():
        out.append(f"[{group}]")
        out += [f"{name} = {target}" for name, target in points.items()]
        out.append("")
    return "\n".join(out)


def _plain_wheel(directory: pathlib.Path) -> str:
    project = _project()["project"]
    name, version = project["name"], project["version"]
    info = f"{name}-{version}.dist-info"
    files: Dict[str, bytes] = {}
    for path in sorted((SOURCE / name).rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
            files[path.relative_to(SOURCE).as_posix()] = path.read_bytes()
    files[f"{info}/METADATA"] = _metadata(project).encode()
    files[f"{info}/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: vartap_build\n"
                              b"Root-Is-Purelib: true\nTag: py3-none-any\n")
    files[f"{info}/entry_points.txt"] = _entry_points(project).encode()
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    filename = f"{name}-{version}-py3-none-any.whl"
    os.makedirs(directory, exist_ok=True)
    with zipfile.ZipFile(directory / filename, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return filename
