#!/usr/bin/env python3
"""Writes a copy of libstdc++ 12's <expected> that clang 14 can compile.

libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L, which clang 14
does not claim: it lacks conditionally trivial special members (P0848), so where the
header declares a defaulted member next to a constrained one, clang 14 takes the
defaulted one, which is deleted for a non-trivial value. The copy drops the defaulted
copy/move constructors and destructors and the triviality conditions of their constrained
twins; what remains is the same expected, only never trivially copyable.

Usage: expected_for_clang14.py <libstdc++ expected header> <output file>
"""
import re
import sys

source, target = sys.argv[1], sys.argv[2]
text = open(source, encoding="utf-8").read()

steps = [
    ("__cpp_concepts >= 202002L", "__cpp_concepts >= 201907L"),
    (re.compile(r"^\s*expected\(const expected&\) = default;\n", re.M), ""),
    (re.compile(r"^\s*expected\(expected&&\) = default;\n", re.M), ""),
    (re.compile(r"^\s*constexpr ~expected\(\) = default;\n", re.M), ""),
    (re.compile(r"^\s*expected& operator=\(const expected&\) = delete;\n", re.M), ""),
    (re.compile(r"\n\s*&& \(!is_trivially_(copy|move)_constructible_v<_Tp>\n"
                r"\s*\|\| !is_trivially_\1_constructible_v<_Er>\)"), ""),
    (re.compile(r"\n\s*&& \(!is_trivially_(copy|move)_constructible_v<_Er>\)"), ""),
    (re.compile(r"\n\s*requires \(!is_trivially_destructible_v<_Tp>\)\n"
                r"\s*\|\| \(!is_trivially_destructible_v<_Er>\)"), ""),
    (re.compile(r" requires \(!is_trivially_destructible_v<_Er>\)"), ""),
]
for pattern, replacement in steps:
    if isinstance(pattern, str):
        count = text.count(pattern)
        text = text.replace(pattern, replacement)
    else:
        text, count = pattern.subn(replacement, text)
    if count == 0:
        sys.exit(f"{source}: no match for {pattern!r}; this is not libstdc++ 12's <expected>")

with open(target, "w", encoding="utf-8") as out:
    out.write(text)
