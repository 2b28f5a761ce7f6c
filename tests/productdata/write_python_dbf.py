#!/usr/bin/python3
"""Writes a dBASE III table with Debian's python3-dbf (another writer than ours),
for tst_dbfread. Usage: write_python_dbf.py <file>"""

import datetime
import sys

import dbf

table = dbf.Table(sys.argv[1], "NAME C(20); TYP C(10); WERT N(8,2); DATUM D; OK L",
                  codepage="cp1252", dbf_type="db3")
table.open(dbf.READ_WRITE)
table.append(("M\u00fcller", "v_kdnnr", 12.5, datetime.date(2014, 4, 8), True))
table.append(("Zweiter", "TYP2", -3, datetime.date(1999, 12, 31), False))
for i in range(3, 41):
    table.append(("Name%d" % i, "T%d" % i, i * 1.25, None, None))
dbf.delete(table[1])
table.close()
