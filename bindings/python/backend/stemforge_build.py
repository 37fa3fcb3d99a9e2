"""The build backend of the stemforge Python package (PEP 517), with the standard library only.

The wheel holds the package's modules and one more, stemforge/_origin.py, which names the
source tree the package was built from. Nothing is written anywhere but into pip's wheel
folder.
"""
import base64
import hashlib
import os
import re
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)  # bindings/python
PACKAGE = os.path.join(PACKAGE_ROOT, "stemforge")
NAME = "stemforge"


def _version():
    with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _source_tree():
    """The stemforge source tree this package belongs to, or None."""
    root = os.path.dirname(os.path.dirname(PACKAGE_ROOT))
    return root if os.path.isfile(os.path.join(root, "include", "stemforge.h")) else None


def _metadata(version):
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\n"
            "Summary: Split recorded music into vocals, other, bass, drums and an instrumental mix\n"
            "Requires-Python: >=3.8\n")


def _files(version):
    """(name in the wheel, bytes) of every file but RECORD."""
    files = []
    for entry in sorted(os.listdir(PACKAGE)):
        if entry.endswith(".py"):
            with open(os.path.join(PACKAGE, entry), "rb") as f:
                files.append((f"{NAME}/{entry}", f.read()))
    origin = _source_tree()
    files.append((f"{NAME}/_origin.py",
                  ('"""Where this installed package was built from (written by its build backend)."""\n'
                   f"SOURCE_TREE = {origin!r}\n").encode()))
    info = f"{NAME}-{version}.dist-info"
    files.append((f"{info}/METADATA", _metadata(version).encode()))
    files.append((f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: stemforge_build\nRoot-Is-Purelib: true\n"
                                   b"Tag: py3-none-any\n"))
    files.append((f"{info}/top_level.txt", f"{NAME}\n".encode()))
    return files, info


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    info = f"{NAME}-{version}.dist-info"
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(version))
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    files, info = _files(version)
    name = f"{NAME}-{version}-py3-none-any.whl"
    record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in files) + f"{info}/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files + [(f"{info}/RECORD", record.encode())]:
            wheel.writestr(path, data)
    return name
