"""Access to the private helper module that lives in the same shared library as drovik."""

import importlib.machinery
import importlib.util
import sys

import drovik

HELPER_MODULE = "_drovik_asyncio"

# The same loading, as source text for code that runs in a fresh interpreter.
LOAD_HELPERS = """
import importlib.machinery, importlib.util, drovik
_loader = importlib.machinery.ExtensionFileLoader("{name}", drovik.__file__)
_where = importlib.util.spec_from_file_location("{name}", drovik.__file__, loader=_loader)
helpers = importlib.util.module_from_spec(_where)
_loader.exec_module(helpers)
selftest = helpers.selftest
""".format(name=HELPER_MODULE)


def helpers():
    module = sys.modules.get(HELPER_MODULE)
    if module is None:
        loader = importlib.machinery.ExtensionFileLoader(HELPER_MODULE, drovik.__file__)
        where = importlib.util.spec_from_file_location(HELPER_MODULE, drovik.__file__, loader=loader)
        module = importlib.util.module_from_spec(where)
        loader.exec_module(module)
        sys.modules[HELPER_MODULE] = module
    return module
