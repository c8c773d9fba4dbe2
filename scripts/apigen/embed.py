#!/usr/bin/env python3
"""Writes a C++ source that holds files as byte arrays.

Usage: embed.py <out.cpp> <namespace> <function>=<file>...
Each <function> becomes `std::string_view <function>()` returning the file's bytes.
"""
import sys


def main():
    out, namespace, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
    lines = ["// Generated at build time; do not edit.", "#include <string_view>", "",
             f"namespace {namespace} {{", ""]
    for pair in pairs:
        name, path = pair.split("=", 1)
        with open(path, "rb") as f:
            data = f.read()
        lines.append(f"static const unsigned char k{name}[] = {{")
        for i in range(0, len(data), 20):
            lines.append("  " + ",".join(str(b) for b in data[i:i + 20]) + ",")
        lines.append("  0};")
        lines.append(f"std::string_view {name}() {{")
        lines.append(f"  return {{reinterpret_cast<const char*>(k{name}), {len(data)}}};")
        lines.append("}")
        lines.append("")
    lines.append(f"}}  // namespace {namespace}")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
