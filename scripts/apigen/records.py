#!/usr/bin/env python3
"""Generates the typed members of every operation group from the working form
of the API description: per operation its parameter record `<Op>Params`
(members in binding order, filled from the bound values), its handler
function type, and, where the answer has one of its own, its responder
`<Op>OK` and envelope body `<Op>OKBody`. Each group has its own namespace, so
an operation record never meets the body model of the same name.

What the description cannot tell (operations answered with another
operation's responder, the responder named after an operation the
description lacks, the text and 204 responders) is written by hand in
src/api/group_members.h.

Usage: records.py <served.json> <out.h> <out.cpp>
"""
import os
import sys
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operations import (RENAMED, body_kind, group_word, load_operations, member_name, ref_name,  # noqa: E402
                        slot_name, stem, write_lines)

# Operations whose handlers answer with another operation's responder (or
# write their own answer): they get no responder and no body of their own.
NO_RESPONDER = {
    "ImportProgress", "ImportFetch", "SaveImportProvisionSettings", "saveSafeguard", "TestAutoImport",
    "UpdateLdapBaseConfig", "UpdateLdapIntegrationConfig", "CheckLdapIntegrationConfig", "GetLdapImportConfig",
    "SearchLdapUser", "DeleteDirectoryUser", "getIdpSsoTestURL", "endpointPing", "samlSignOn", "OrgDelete",
    "SetConfig",
}
# Responders written by hand (other statuses, text, no body).
HAND_WRITTEN = {"create", "delete", "supportDump"}


def model(name):
    return "models::" + RENAMED.get(name, name)


def field(p, op_stem):
    """(C++ type, initialiser, taker) of a parameter record member."""
    if p["in"] == "body":
        kind, btype = body_kind(p["schema"])
        if kind == "kRecord":
            return f"models::Ref<{model(btype)}>", "", f"TakeRef<{model(btype)}>"
        if kind == "kArray":
            t = f"models::List<models::Ref<{model(btype)}>>"
            return t, "", f"TakeSame<{t}>"
        t = f"::tavix::api::{op_stem}Body"
        return t, "", f"TakeSame<{t}>"
    t = p["type"]
    if t == "file":
        return "std::optional<FilePart>", "", "TakeFile"
    if t == "boolean":
        return "std::optional<bool>", "", "TakeOptBool"
    if t == "integer":
        width = "int32_t" if p.get("format") == "int32" else "int64_t"
        if "default" in p:
            return width, f" = {p['default']}", "TakeInt"
        if p.get("required"):
            return width, " = 0", "TakeInt"
        return f"std::optional<{width}>", "", "TakeOptInt"
    if p["in"] == "path" or p.get("required"):
        return "std::string", "", "TakeText"
    return "std::optional<std::string>", "", "TakeOptText"


def data_type(schema):
    """The C++ type of an envelope body's "data", or None for none."""
    if "$ref" in schema:
        return f"models::Ref<{model(ref_name(schema))}>"
    if schema.get("type") == "array":
        return f"models::List<models::Ref<{model(ref_name(schema['items']))}>>"
    if schema.get("type") == "string":
        return "std::string"
    return "models::Any"


def answer(op):
    """(responder status, payload type, payload form, body declaration or None)."""
    codes = sorted(c for c in op["responses"] if c.isdigit() and 200 <= int(c) < 300)
    status = codes[0]
    schema = op["responses"][status].get("schema") or {}
    op_stem = stem(op["operationId"])
    if "allOf" in schema:
        envelope = model(ref_name(schema["allOf"][0]))
        rest = schema["allOf"][1:]
        data = rest[0].get("properties", {}).get("data") if rest else None
        if data is None:
            decl = (f"// The envelope alone.\nstruct {op_stem}OKBody : {envelope} {{}};")
        else:
            decl = f"using {op_stem}OKBody = models::DataBody<{envelope}, {data_type(data)}>;"
        return status, f"{op_stem}OKBody", "PayloadForm::kEnvelope", decl
    return status, model(ref_name(schema)), "PayloadForm::kRecord", None


def main():
    served, out_h, out_cpp = sys.argv[1:4]
    groups = OrderedDict()
    for _, _, op in load_operations(served):
        groups.setdefault(group_word(op["tags"][0]), []).append(op)

    h = ["// Generated from the API description at build time; do not edit.",
         "// The typed members of each operation group: parameter records, handler",
         "// functions, responders and envelope bodies.",
         "#pragma once", "", "#include <cstdint>", "#include <optional>", "#include <string>", "",
         '#include "api/inline_bodies.h"', '#include "api/typed.h"', '#include "data/apitypes/directory.h"',
         '#include "data/apitypes/envelopes.h"', '#include "data/apitypes/idp.h"',
         '#include "data/apitypes/import.h"', '#include "data/apitypes/scim.h"',
         '#include "data/apitypes/system.h"', ""]
    cpp = ["// Generated from the API description at build time; do not edit.",
           '#include "api/operation_records.gen.h"', ""]
    bodies = responders = 0
    for group, ops in groups.items():
        h += [f"namespace tavix::api::{group} {{", ""]
        cpp += [f"namespace tavix::api::{group} {{", ""]
        for op in ops:
            oid = op["operationId"]
            op_stem = stem(oid)
            params = sorted(op.get("parameters", []), key=lambda p: p["name"].encode())
            rec = f"{op_stem}Params"
            h.append(f"// The parameters of {oid}.")
            h.append(f"struct {rec} {{")
            h.append("  Request* HTTPRequest = nullptr;")
            takes, visits = [], []
            for i, p in enumerate(params):
                ctype, init, taker = field(p, op_stem)
                member = member_name(p["name"])
                h.append(f"  {ctype} {member}{init};")
                takes.append(f"  {taker}(bound.values[{i}], r.{member});")
                visits.append(f'    v("{p["name"]}", {member});')
            h.append("")
            h.append("  // The record of the values bound for this operation.")
            # "struct": a member may carry the record's own name.
            h.append(f"  static struct {rec} From(const OperationParams& bound);")
            h.append("  // Calls v(name, member) for every member, in binding order.")
            h.append("  template <typename V>")
            h.append("  void Visit(V&& v) const {")
            h += visits or ["    (void)v;"]
            h.append("  }")
            h.append("};")
            h.append(f"using {op_stem}HandlerFunc = HandlerFunc<{rec}>;")
            if oid not in NO_RESPONDER and oid not in HAND_WRITTEN:
                status, payload, form, decl = answer(op)
                if decl:
                    h.append(decl)
                    bodies += 1
                h.append(f"using {op_stem}OK = OKResponder<{payload}, {status}, {form}>;")
                responders += 1
            h.append("")
            cpp.append(f"{rec} {rec}::From(const OperationParams& bound) {{")
            cpp.append(f"  struct {rec} r;")
            cpp.append("  r.HTTPRequest = bound.HTTPRequest;")
            cpp += takes
            cpp.append("  return r;")
            cpp.append("}")
            cpp.append("")
        h += [f"}}  // namespace tavix::api::{group}", ""]
        cpp += [f"}}  // namespace tavix::api::{group}", ""]
    h.append(f"// {responders} responders and {bodies} envelope bodies derived from the description.")
    h.append("")
    h.append("// Every operation: X(group, type stem, handler slot).")
    h.append("#define TAVIX_API_OPERATION_RECORDS(X) \\")
    for group, ops in groups.items():
        for op in ops:
            h.append(f"  X({group}, {stem(op['operationId'])}, {slot_name(op['tags'][0], op['operationId'])}) \\")
    h += ["", ""]
    write_lines(out_h, h)
    write_lines(out_cpp, cpp)


if __name__ == "__main__":
    main()
