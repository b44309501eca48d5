# The build puts the module on PYTHONPATH; an interpreter without it fails here, once, with
# the import error, instead of in every test file.
import skimhdr  # noqa: F401
