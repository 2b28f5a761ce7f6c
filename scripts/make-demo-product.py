#!/usr/bin/python3
"""Makes the small sample installation of the product that the demo (scripts/run.sh)
sends: C:\\ORVAN2000 in the Wine-style prefix PREFIX (drive_c, dosdevices/c:).

    /usr/bin/python3 scripts/make-demo-product.py PREFIX

It holds a parameter list PARA.DBF naming a customer number and name, the current
data folder (BETRIEB.DBF with its memo file BETRIEB.DBT, DOKUMENT.DBF) and the central
parameter list DBMASTER.DBF; a REPORT folder with a few print reports; and a settings
file. The tables are written with Debian's python3-dbf. An existing ORVAN2000 folder
in the prefix is never touched: the script then stops with an error.
"""

import datetime
import os
import sys

import dbf

PARA_FIELDS = "NR N(3,0); TYP C(12); INHALTNAME C(60)"


def table(path, fields, rows):
    t = dbf.Table(path, fields, codepage="cp1252", dbf_type="db3")
    t.open(dbf.READ_WRITE)
    for row in rows:
        t.append(row)
    t.close()


def write(path, text):
    with open(path, "w", encoding="cp1252", newline="\r\n") as f:
        f.write(text)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make-demo-product.py PREFIX")
    prefix = os.path.abspath(sys.argv[1])
    drive_c = os.path.join(prefix, "drive_c")
    if os.path.isdir(drive_c) and any(n.lower() == "orvan2000" for n in os.listdir(drive_c)):
        raise SystemExit("make-demo-product: %s already holds ORVAN2000; nothing changed" % drive_c)
    root = os.path.join(drive_c, "ORVAN2000")
    for folder in ("DATEN", "ZENTRAL", os.path.join("REPORT", "Alt")):
        os.makedirs(os.path.join(root, folder))
    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)
    if not os.path.lexists(os.path.join(dosdevices, "c:")):
        os.symlink("../drive_c", os.path.join(dosdevices, "c:"))

    table(os.path.join(root, "PARA.DBF"), PARA_FIELDS, [
        (1, "V_KDNNR", "10042"),
        (2, "V_KDNNAME", "Musterfirma Beispiel GmbH"),
        (3, "DATAAKTUELL", "C:\\ORVAN2000\\DATEN\\"),
        (4, "DBMASTER", "C:\\ORVAN2000\\ZENTRAL\\DBMASTER.DBF"),
        (5, "MANDANT", "01"),
        (6, "DRUCKER", "Standard"),
    ])
    table(os.path.join(root, "ZENTRAL", "DBMASTER.DBF"), PARA_FIELDS, [
        (1, "MANDANTEN", "01;02"),
        (2, "LIZENZ", "Demo"),
    ])
    daten = os.path.join(root, "DATEN")
    # A memo column makes python3-dbf write the memo file beside the table.
    table(os.path.join(daten, "BETRIEB.DBF"), "NAME C(40); ORT C(30); NOTIZ M", [
        ("Musterfirma Beispiel GmbH", "Hamburg", "Hauptsitz, Lager im Hof"),
        ("Musterfirma Filiale Nord", "Kiel", "Nur Abholung"),
    ])
    memo = [n for n in os.listdir(daten) if n.lower() == "betrieb.dbt"]
    if memo and memo[0] != "BETRIEB.DBT":
        os.rename(os.path.join(daten, memo[0]), os.path.join(daten, "BETRIEB.DBT"))
    table(os.path.join(daten, "DOKUMENT.DBF"), "NR N(6,0); ART C(12); DATUM D; BETRAG N(10,2)", [
        (4711, "Rechnung", datetime.date(2014, 4, 1), 1190.00),
        (4712, "Gutschrift", datetime.date(2014, 4, 3), -59.50),
        (4713, "Lieferschein", datetime.date(2014, 4, 7), 0),
    ])

    report = os.path.join(root, "REPORT")
    for name, title in (("Rechnung.rpt", "Rechnung"), ("Lieferschein.rpt", "Lieferschein"),
                        (os.path.join("Alt", "Mahnung.rpt"), "Mahnung")):
        write(os.path.join(report, name),
              "[Report]\nTitel=%s\nPapier=A4\nRand=20\n[Felder]\nKunde=KUNDE.NAME\nSumme=BELEG.BRUTTO\n"
              % title)
    write(os.path.join(root, "ORVAN.INI"),
          "[Orvan]\nDaten=C:\\ORVAN2000\\DATEN\\\nZentral=C:\\ORVAN2000\\ZENTRAL\\DBMASTER.DBF\n")


if __name__ == "__main__":
    main()
