# Installs the stemforge Python package: pip install ./bindings/python
# A pure-Python package over ctypes; it needs the stemforge library (cmake --install, or a
# build tree, or $STEMFORGE_LIBRARY) at run time, not at install time. There is no
# pyproject.toml on purpose: without one, Debian's pip builds with the system's setuptools
# and needs no download.
import os
import re

from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "stemforge", "__init__.py"), encoding="utf-8") as f:
    version = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)

setup(
    name="stemforge",
    version=version,
    description="Split recorded music into vocals, other, bass, drums and an instrumental mix",
    packages=["stemforge"],
    python_requires=">=3.8",
)
