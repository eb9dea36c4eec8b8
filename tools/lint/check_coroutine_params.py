#!/usr/bin/env python3
"""Fails when a coroutine takes a parameter by const or rvalue reference.

A coroutine keeps its reference parameters as references in its frame. A const or rvalue
reference binds to a temporary that dies at the end of the caller's statement, while the
coroutine may still be suspended and read it later. Such parameters are taken by value.
A non-const lvalue reference cannot bind to a temporary; it names an object the caller
owns and keeps alive while it awaits (a socket, a reader), and is allowed.

A coroutine is any function or lambda whose own body (lambdas inside it not counted) holds
co_await, co_return or co_yield.

Usage: check_coroutine_params.py DIR...
"""
import pathlib
import re
import sys

# Known cases, as "file: parameter", that still wait for their change; an entry whose file is
# checked and no longer has the case fails too, so the list only shrinks.
KNOWN_EXCEPTIONS: set[str] = set()
CONTROL = {"if", "constexpr", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "noexcept"}
# What may stand between a parameter list and the body: qualifiers and a trailing return type.
BETWEEN = re.compile(r"^[\w\s:<>,*&\-]*$")


# Where a comment or a literal may begin; the text between two of them is copied in one piece.
SPECIAL = re.compile(r"//|/\*|R\"|['\"]")
RAW_OPEN = re.compile(r'R"([^(]*)\(')


def strip(text: str) -> str:
    """Comments and the contents of string and character literals blanked, lengths kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i : m.start()])
        i = m.start()
        token = m.group(0)
        if token == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif token == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif token == 'R"':
            raw = RAW_OPEN.match(text, i) if i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_") else None
            end = text.find(")" + raw.group(1) + '"', i) if raw else -1
            if end < 0:
                out.append("R")  # an identifier ending in R, or no raw string after all
                i += 1
                continue
            j = end + len(raw.group(1)) + 2
            out.append('R"' + re.sub(r"[^\n]", " ", text[i + 2 : j - 1]) + '"')
            i = j
        elif token == "'" and re.search(r"\b\d[\w']*$", text[max(0, i - 40) : i]):
            out.append(token)  # a digit separator (1'000), not a character literal
            i += 1
        else:
            j = i + 1
            while j < n and text[j] != token:
                j += 2 if text[j] == "\\" else 1
            out.append(token + " " * (j - i - 1) + token)
            i = j + 1
    return "".join(out)


def matching_open(text: str, close: int) -> int:
    depth = 0
    for i in range(close, -1, -1):
        if text[i] == ")":
            depth += 1
        elif text[i] == "(":
            depth -= 1
            if depth == 0:
                return i
    return -1


def params_of(text: str, brace: int) -> tuple[int, str] | None:
    """Parameter list of the function or lambda whose body opens at `brace`, if it is one."""
    close = text.rfind(")", 0, brace)
    if close < 0 or not BETWEEN.match(text[close + 1 : brace]):
        return None
    # A trailing return type may itself hold parentheses (decltype); the scan stays simple.
    open_ = matching_open(text, close)
    if open_ < 0:
        return None
    # The word right before the parenthesis; a window keeps the search off the whole file (only
    # the short words of CONTROL matter, which a longer name never is).
    end = open_
    while end > 0 and text[end - 1].isspace():
        end -= 1
    word = re.search(r"(\w+|\])$", text[max(0, end - 64) : end])
    if not word or word.group(1) in CONTROL:
        return None
    return open_, text[open_ + 1 : close]


def nested_blanked(params: str) -> str:
    """Template arguments and nested parentheses blanked, so that only the outer types remain."""
    out, depth = [], 0
    for c in params:
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth = max(depth - 1, 0)
            out.append(" ")
            continue
        out.append(c if depth == 0 else " ")
    return "".join(out)


def reference_params(params: str) -> list[str]:
    bad = []
    blanked = nested_blanked(params)
    start = 0
    for part in blanked.split(",") + [None]:
        if part is None:
            break
        original = params[start : start + len(part)].strip()
        start += len(part) + 1
        if "&&" in part or ("&" in part and re.search(r"\bconst\b", part)):
            bad.append(" ".join(original.split()))
    return bad


def violations(text: str) -> list[tuple[int, str]]:
    code = strip(text)
    found = []
    # Bodies by their opening brace; for each, the keywords it holds outside nested bodies.
    stack: list[tuple[int, bool]] = []  # (brace position, is a function body)
    own_keywords: dict[int, bool] = {}
    for m in re.finditer(r"[{}]|\bco_(?:await|return|yield)\b", code):
        token = m.group(0)
        if token == "{":
            stack.append((m.start(), params_of(code, m.start()) is not None))
            own_keywords[m.start()] = False
        elif token == "}":
            if stack:
                stack.pop()
        else:
            for pos, is_function in reversed(stack):
                if is_function:
                    own_keywords[pos] = True
                    break
    for brace, coroutine in own_keywords.items():
        if not coroutine:
            continue
        open_, params = params_of(code, brace)
        for param in reference_params(params):
            found.append((code.count("\n", 0, open_) + 1, param))
    return found


def main() -> int:
    failed = False
    checked, seen = set(), set()
    for root in sys.argv[1:] or ["src"]:
        base = pathlib.Path(root).resolve().parent
        for file in sorted(pathlib.Path(root).rglob("*")):
            if file.suffix not in {".h", ".cpp"}:
                continue
            name = file.resolve().relative_to(base).as_posix()
            checked.add(name)
            for line, param in violations(file.read_text(encoding="utf-8", errors="replace")):
                if f"{name}: {param}" in KNOWN_EXCEPTIONS:
                    seen.add(f"{name}: {param}")
                    continue
                print(f"{name}:{line}: coroutine takes a reference parameter, take it by value: {param}")
                failed = True
    for stale in sorted(KNOWN_EXCEPTIONS - seen):
        if stale.split(": ", 1)[0] in checked:
            print(f"exception no longer occurs, remove it from the list: {stale}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
