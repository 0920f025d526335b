"""Prints what the export tests check of a workbook, as JSON, into argv[2]:
the sheet names, the first sheet's frozen panes, autofilter, header font,
every cell's value and type, and how many formula elements its XML holds."""
import json
import sys
import zipfile

import openpyxl

path, out = sys.argv[1], sys.argv[2]
workbook = openpyxl.load_workbook(path)
sheet = workbook.worksheets[0]
first = sheet.cell(row=1, column=1)
with zipfile.ZipFile(path) as z:
    xml = z.read("xl/worksheets/sheet1.xml").decode("utf-8")
result = {
    "sheets": workbook.sheetnames,
    "freeze": sheet.freeze_panes,
    "filter": sheet.auto_filter.ref,
    "font": {"bold": bool(first.font.b), "name": first.font.name, "size": first.font.sz,
             "scheme": first.font.scheme},
    "rows": [[{"v": c.value, "t": c.data_type} for c in row] for row in sheet.iter_rows()],
    "formulas": xml.count("<f>") + xml.count("<f "),
}
with open(out, "w", encoding="utf-8") as f:
    json.dump(result, f)
