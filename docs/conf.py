# Sphinx configuration of zuv's user guide. `make docs` builds it with -W, so a
# warning fails the build; tests/python/test_guide.py builds it too.
project = "zuv"
author = "zuv's developers"
copyright = "zuv's developers"
extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "matplotlib.sphinxext.plot_directive",
]
exclude_patterns = ["_build"]
html_theme = "alabaster"
autodoc_member_order = "bysource"
napoleon_google_docstring = False
# The spy figure: drawn by its example at build time, PNG only, shown with its source.
plot_formats = [("png", 100)]
plot_html_show_formats = False
plot_html_show_source_link = False
plot_include_source = True
