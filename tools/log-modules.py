#!/usr/bin/env python3
"""Checks that every log module and every log line go through a layer's table.

Each layer (library, plug-in, server, platform) keeps its log modules in one
table, a header that also holds the layer's log calls (TABLES below). Outside
those headers no file of the layer
  - declares a module record of its own (c_LogModule_t initialised with a log
    file and a source name),
  - defines a log macro of its own (a #define whose body calls c_lprintf or
    c_extendedLogMsg),
  - calls c_lprintf or c_extendedLogMsg with __LINE__ (a line of the file's
    own: the layer's call writes it);
a call that carries its caller's line (a step that logs for its caller) is
not a line of its own. Within a table no two modules are the same record.
ARCHITECTURE.md names every table and lists the log's levels as the utility
layer defines them (C_LOG_LEVELS), value and name.

Prints each fault and exits 1 when there is any, 0 otherwise.

Usage: log-modules.py ROOT
"""
import os
import re
import sys

TABLES = {
    "digitizer_library": "digitizer_library/records/DravikLog.h",
    "parameter_functions": "parameter_functions/KelsorLog.h",
    "server": "server/common/SRV_Log.h",
    "platform": "platform/utility/ZarnPlatformLog.h",
}
# The log's own implementation: the utility's log call and the library's
# board-prefixed one.
IMPLEMENTATION = {"platform/utility/ZarnLog.cpp", "platform/utility/ZarnUtility.h",
                  "digitizer_library/records/ZarnTypes_Status.cpp", "digitizer_library/include/ZarnTypes.h"}

RECORD = re.compile(r'c_LogModule_t\s*&?\s*\w+\s*=\s*\{\s*"')
MACRO = re.compile(r'^[ \t]*#\s*define\s+(\w+)\([^)]*\)((?:[^\n]*\\\n)*[^\n]*)', re.M)
CALL = re.compile(r'\b(c_lprintf|c_extendedLogMsg)\s*\(([^;]*?)\b__LINE__\b')
MODULE = re.compile(r'MODULE\((\w+), "([^"]+)", "([^"]+)"\)')
LEVELS = re.compile(r'LEVEL\((\w+), (\d+)\)')


def main(root):
    faults = []
    for layer, table in TABLES.items():
        path = os.path.join(root, table)
        if not os.path.exists(path):
            faults.append(f"{table}: the table of the layer's log modules is missing")
        seen = {}
        for name, log_file, source in MODULE.findall(open(path).read() if os.path.exists(path) else ""):
            if (log_file, source) in seen:
                faults.append(f"{table}: {name} is the same record as {seen[(log_file, source)]}")
            seen[(log_file, source)] = name
        for folder, subfolders, names in os.walk(os.path.join(root, layer)):
            subfolders.sort()
            for file in sorted(names):
                if not file.endswith((".cpp", ".h")):
                    continue
                relative = os.path.relpath(os.path.join(folder, file), root)
                if relative == table or relative in IMPLEMENTATION:
                    continue
                text = open(os.path.join(folder, file)).read()
                for match in RECORD.finditer(text):
                    faults.append(f"{relative}:{text.count(chr(10), 0, match.start()) + 1}: a log module outside "
                                  f"{table}")
                for match in MACRO.finditer(text):
                    if re.search(r"\b(c_lprintf|c_extendedLogMsg)\s*\(", match.group(2)):
                        faults.append(f"{relative}:{text.count(chr(10), 0, match.start()) + 1}: log macro "
                                      f"{match.group(1)} outside {table}")
                for match in CALL.finditer(text):
                    if "#define" not in text[text.rfind("\n", 0, match.start()):match.start()]:
                        faults.append(f"{relative}:{text.count(chr(10), 0, match.start()) + 1}: {match.group(1)} "
                                      f"of a line of its own: the call of {table} writes it")
    architecture = open(os.path.join(root, "ARCHITECTURE.md")).read()
    for table in TABLES.values():
        if os.path.basename(table) not in architecture:
            faults.append(f"ARCHITECTURE.md: does not name the table {table}")
    utility = open(os.path.join(root, "platform/utility/ZarnUtility.h")).read()
    levels = re.search(r"#define C_LOG_LEVELS\(LEVEL\)((?:[^\n]*\\\n)*[^\n]*)", utility)
    levels = [(int(value), name) for name, value in LEVELS.findall(levels.group(1))] if levels else []
    if not levels:
        faults.append("platform/utility/ZarnUtility.h: no list of levels (C_LOG_LEVELS)")
    # The levels' table of the section on the log (the statuses' table has rows of the same form).
    section = re.search(r"^## The log\n(.*?)(?=^## )", architecture, re.M | re.S)
    section = section.group(1) if section else ""
    documented = [(int(value), name) for value, name in re.findall(r"^\| (\d+) \| `(\w+)` \|", section, re.M)]
    if documented != levels:
        faults.append(f"ARCHITECTURE.md: the levels it lists {documented} are not those of C_LOG_LEVELS {levels}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
