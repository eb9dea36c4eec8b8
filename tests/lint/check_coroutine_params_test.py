#!/usr/bin/env python3
"""The coroutine parameter check on small sources: each case is one file's text."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "lint" / "check_coroutine_params.py"

# (name, source, parameters the check must name)
CASES = [
    ("const reference", "Task<> f(const QString& a, int b) { co_await g(); }", ["const QString& a"]),
    ("rvalue reference", "Task<> f(QString&& a) { co_return; }", ["QString&& a"]),
    ("by value", "Task<> f(QString a, std::function<void(const X&)> g) { co_await h(); }", []),
    ("object the caller owns", "Task<> f(QTcpSocket& socket) { co_await socket; }", []),
    ("no coroutine", "int f(const QString& a) { return a.size(); }", []),
    (
        "coroutine lambda inside a plain function",
        "void f(const Q& q) { run([](const QString& m) -> Task<> { co_await x; }); }",
        ["const QString& m"],
    ),
    (
        "plain lambda inside a coroutine",
        "Task<> f(Q q) { auto l = [](const Q& x) { return x; }; co_await l(q); }",
        [],
    ),
    (
        "awaited only inside if constexpr",
        "template <typename T> Task<T> f(const T& t) { if constexpr (V<T>) { co_await t; } }",
        ["const T& t"],
    ),
    (
        "digit separators and character literals before it",
        "int g() { return 1'000 + 'x' + '\\''; }\nTask<> f(const Q& q) { co_await q; }",
        ["const Q& q"],
    ),
    ("keyword in a comment or text", 'int f(const Q& q) { // co_await\n return g("co_return"); }', []),
    (
        "member function with qualifiers",
        "Task<int> A::f(const B& b) const noexcept { co_return b.n; }",
        ["const B& b"],
    ),
]


class CoroutineParams(unittest.TestCase):
    def test_cases(self):
        for name, source, named in CASES:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as tmp:
                    (pathlib.Path(tmp) / "f.cpp").write_text(source + "\n", encoding="utf-8")
                    result = subprocess.run([sys.executable, str(CHECK), tmp], capture_output=True, text=True)
                self.assertEqual(result.returncode, 1 if named else 0, result.stdout + result.stderr)
                for param in named:
                    self.assertIn(f"take it by value: {param}", result.stdout)
                self.assertEqual(result.stdout.count("take it by value"), len(named), result.stdout)


if __name__ == "__main__":
    unittest.main()
