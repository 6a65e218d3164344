"""One timed call on names given as a list or as a column, in a fresh process.

    python bench/child_arrow.py FUNCTION NAMES_CSV FORM

FORM is "list" (a Python list of str) or a column made from that list before
the clock starts: "pyarrow" (pa.array, type string), "polars" (pl.Series),
"pandas" (pd.Series of dtype str) or "pandas-arrow" (pd.Series of dtype
string[pyarrow], which pandas 2 exports only through __arrow_array__).
Reports the seconds of the call alone and, as build_s, those of making the
column.
"""

import sys
import time

import _lowlevel

from measure import read_names, report

function, path, form = sys.argv[1], sys.argv[2], sys.argv[3]
names = read_names(path)
started = time.perf_counter()
if form == "list":
    column = names
elif form == "pyarrow":
    import pyarrow as pa

    column = pa.array(names, pa.string())
elif form == "polars":
    import polars as pl

    column = pl.Series("name", names, dtype=pl.String)
elif form == "pandas":
    import pandas as pd

    column = pd.Series(names, dtype="str")
elif form == "pandas-arrow":
    import pandas as pd

    column = pd.Series(names, dtype="string[pyarrow]")
else:
    raise SystemExit(f"unknown form {form!r}")
build = time.perf_counter() - started

call = getattr(_lowlevel, function)
started = time.perf_counter()
call(column)
seconds = time.perf_counter() - started
report(seconds, build_s=round(build, 4))
