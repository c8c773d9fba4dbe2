#!/usr/bin/env python3
"""Derives the working (routing) form of the API description from the served one.

The working form differs in three ways: the SCIM resource operations accept
"*/*" first, the inline "directory" object of ActuatorHealth is a definition of
its own, and the empty second member of TestAutoImport's answer is one too.

Usage: working_form.py <served.json> <working.json>
"""
import json
import sys
from collections import OrderedDict

SCIM_CONSUMES = ["application/json", "application/scim+json", "*/*"]


def derive(doc):
    for item in doc["paths"].values():
        for op in item.values():
            if op.get("consumes") == SCIM_CONSUMES:
                op["consumes"] = ["*/*", "application/json", "application/scim+json"]
            if op.get("operationId") == "TestAutoImport":
                all_of = op["responses"]["200"]["schema"]["allOf"]
                extra = all_of[1]
                all_of[1] = OrderedDict([("$ref", "#/definitions/TestAutoImportOKBodyAllOf1")])
                doc["definitions"]["TestAutoImportOKBodyAllOf1"] = extra
    health = doc["definitions"]["ActuatorHealth"]["properties"]
    doc["definitions"]["ActuatorHealthDirectory"] = health["directory"]
    health["directory"] = OrderedDict([("$ref", "#/definitions/ActuatorHealthDirectory")])
    doc["definitions"] = OrderedDict(sorted(doc["definitions"].items()))
    return doc


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f, object_pairs_hook=OrderedDict)
    out = json.dumps(derive(doc), indent=2) + "\n"
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(out)


if __name__ == "__main__":
    main()
