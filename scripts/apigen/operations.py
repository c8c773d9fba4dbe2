#!/usr/bin/env python3
"""Generates the per-operation tables of the API object from the working form
of the API description: one entry per operation (route, media types,
extensions, parameters in binding order) and the list of handler slots.

Usage: operations.py <served.json> <out.h> <out.cpp>
"""
import json
import os
import re
import sys
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from working_form import derive  # noqa: E402

METHODS = ["get", "put", "post", "delete", "patch", "head", "options"]


def group_word(tag):
    return "import_operations" if tag == "import" else tag


def stem(op_id):
    s = op_id[0].upper() + op_id[1:]
    if s.endswith("Id"):
        s = s[:-2] + "ID"
    return s


def slot_name(tag, op_id):
    g = "".join(w[:1].upper() + w[1:] for w in group_word(tag).split("_"))
    return g + stem(op_id) + "Handler"


def member_name(name):
    words = [w for w in re.split(r"[_-]", name) if w]
    out = []
    for w in words:
        if w.lower() in ("id", "url"):
            out.append(w.upper())
        else:
            out.append(w[0].upper() + w[1:])
    return "".join(out)


def lower_camel(name):
    words = [w for w in re.split(r"[_-]", name) if w]
    return words[0] + "".join(w[:1].upper() + w[1:] for w in words[1:])


def cstr(s):
    return json.dumps(s)


def str_list(values):
    return "{" + ", ".join(cstr(v) for v in values) + "}"


def ref_name(schema):
    return schema["$ref"].split("/")[-1]


RENAMED = {"StandardApiResponse": "StandardAPIResponse", "StandardPageApiResponse": "StandardPageAPIResponse",
           "GetIdPsResp": "GetIDPsResp", "IdPConfig": "IDPConfig", "IdPConfigCheck": "IDPConfigCheck",
           "SAMLSsoUrl": "SAMLSsoURL"}


def decoder(kind, btype, op_stem):
    """The C++ expression of a body's decoder."""
    if kind == "kRecord":
        if btype == "ResourceAttributes":
            return "&DecodeAttributesBody"
        return f"&DecodeBody<models::{RENAMED.get(btype, btype)}>"
    if kind == "kArray":
        return f"&DecodeBody<models::List<models::Ref<models::{RENAMED.get(btype, btype)}>>>"
    return f"&DecodeBody<{op_stem}Body>"


def body_kind(schema):
    if "$ref" in schema:
        return "kRecord", ref_name(schema)
    if schema.get("type") == "array":
        return "kArray", ref_name(schema["items"]) if "$ref" in schema["items"] else ""
    return "kInline", ""


def load_operations(served):
    """The working form's operations as (path, method, entry), in slot order."""
    with open(served, encoding="utf-8") as f:
        doc = derive(json.load(f, object_pairs_hook=OrderedDict))
    ops = []
    for path, item in doc["paths"].items():
        for method in METHODS:
            if method in item:
                ops.append((path, method, item[method]))
    ops.sort(key=lambda o: o[2]["operationId"].encode())
    return ops


def write_lines(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main():
    served, out_h, out_cpp = sys.argv[1:4]
    ops = load_operations(served)

    cpp = ["// Generated from the API description at build time; do not edit.",
           '#include "api/body_codec.h"', '#include "api/inline_bodies.h"', '#include "api/operation_info.h"',
           '#include "data/apitypes/directory.h"', '#include "data/apitypes/envelopes.h"',
           '#include "data/apitypes/idp.h"', '#include "data/apitypes/import.h"',
           '#include "data/apitypes/scim.h"', '#include "data/apitypes/system.h"', "",
           "namespace tavix::api {", "namespace {", ""]
    entries = []
    for idx, (path, method, op) in enumerate(ops):
        oid = op["operationId"]
        params = sorted(op.get("parameters", []), key=lambda p: p["name"].encode())
        pnames = []
        for pi, p in enumerate(params):
            where = {"path": "kPath", "query": "kQuery", "header": "kHeader",
                     "formData": "kFormData", "body": "kBody"}[p["in"]]
            allowed_var = "nullptr"
            allowed = p.get("enum", [])
            if allowed:
                allowed_var = f"kAllowed_{idx}_{pi}"
                cpp.append(f"constexpr std::string_view {allowed_var}[] = {str_list(allowed)};")
            if p["in"] == "body":
                ptype = "kBody"
                kind, btype = body_kind(p["schema"])
                message = p["name"][0].lower() + p["name"][1:]
            else:
                ptype = {"string": "kString", "integer": "kInteger", "boolean": "kBoolean",
                         "file": "kFile"}[p["type"]]
                kind, btype = "kNone", ""
                message = lower_camel(p["name"]) if p["type"] == "file" else p["name"]
            def opt(key):
                return f"int64_t{{{p[key]}}}" if key in p else "std::nullopt"
            pnames.append(
                "    ParamInfo{" + ", ".join([
                    cstr(p["name"]), cstr(member_name(p["name"])), f"ParamIn::{where}",
                    f"ParamType::{ptype}", "true" if p.get("format") == "int32" else "false",
                    "true" if p.get("required") else "false",
                    f"std::span<const std::string_view>({allowed_var}, {len(allowed)})" if allowed
                    else "{}",
                    opt("minimum"), opt("maximum"), opt("default"), cstr(message),
                    f"BodyKind::{kind}", cstr(btype),
                    decoder(kind, btype, stem(oid)) if p["in"] == "body" else "nullptr"]) + "},")
        pvar = "nullptr"
        if pnames:
            pvar = f"kParams_{idx}"
            cpp.append(f"const ParamInfo {pvar}[] = {{")
            cpp.extend(pnames)
            cpp.append("};")
        consumes, produces = op.get("consumes", []), op.get("produces", [])
        cpp.append(f"constexpr std::string_view kConsumes_{idx}[] = {str_list(consumes + [''])};")
        cpp.append(f"constexpr std::string_view kProduces_{idx}[] = {str_list(produces + [''])};")
        codes = sorted(int(c) for c in op["responses"] if c.isdigit() and 200 <= int(c) < 300)
        entries.append("  OperationInfo{" + ", ".join([
            str(idx), cstr(oid), cstr(stem(oid)), cstr(group_word(op["tags"][0])),
            cstr(slot_name(op["tags"][0], oid)), cstr(method.upper()), cstr(path),
            f"std::span<const std::string_view>(kConsumes_{idx}, {len(consumes)})",
            f"std::span<const std::string_view>(kProduces_{idx}, {len(produces)})",
            cstr(op.get("x-scope", "")), cstr(op.get("x-cloud-sig", "")),
            "true" if op.get("x-check-vqs-need-enabled") else "false",
            "true" if op.get("deprecated") else "false", str(codes[0] if codes else 0),
            f"std::span<const ParamInfo>({pvar}, {len(pnames)})" if pnames else "{}"]) + "},")
    cpp += ["", "const OperationInfo kOperations[] = {"] + entries + ["};", "", "}  // namespace", "",
            "std::span<const OperationInfo> Operations() { return kOperations; }", "",
            "}  // namespace tavix::api", ""]

    h = ["// Generated from the API description at build time; do not edit.",
         "// The handler slots of the API object, in slot order: X(slot name).",
         "#pragma once", "", f"#define TAVIX_API_OPERATION_COUNT {len(ops)}", "",
         "#define TAVIX_API_SLOTS(X) \\"]
    h += [f"  X({slot_name(op['tags'][0], op['operationId'])}) \\" for _, _, op in ops]
    h += ["", ""]
    write_lines(out_cpp, cpp)
    write_lines(out_h, h)


if __name__ == "__main__":
    main()
