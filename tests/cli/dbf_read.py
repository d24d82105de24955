"""Reads a one-record DBF with dbfread and prints its encoding and fields as JSON.

dbfread picks the text encoding from the language-driver byte of the header,
so this checks that the file names its own code page.
Usage: /usr/bin/python3 dbf_read.py FILE
"""
import json
import sys

from dbfread import DBF

table = DBF(sys.argv[1], load=True)
print(json.dumps({
    "encoding": table.encoding,
    "fields": [[f.name, f.type, f.length] for f in table.fields],
    "records": [dict(r) for r in table.records],
}, ensure_ascii=False))
