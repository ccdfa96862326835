"""Type stubs (.pyi) of the extension modules, written from the modules
themselves: run by the build after the modules are built (CMakeLists.txt).

    python scripts/stubgen.py <stage folder> <output folder> <module>...

The modules are imported from the stage folder; every parameter list and
return type is the one inspect.signature gives (the functions' own
declarations and the table of return types beside them), so the stubs and
help() never disagree.  Defaults whose text is not a literal are written
as "...".

When a package that the modules import at load is not installed where the
build runs (an isolated wheel build has only the build requirements), no
stubs are written and a notice says so; any other failure is an error.  The
stamp file (output folder, ".stubs") is written in both cases.
"""
import ast
import enum
import importlib
import inspect
import os
import re
import sys

INDENT = "    "
SKIPPED = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__slots__",
           "__annotations__", "__firstlineno__", "__static_attributes__"}
ENUM_MACHINERY = set(vars(enum.Enum)) | set(vars(enum.IntEnum)) | {
    "_member_names_", "_member_map_", "_value2member_map_", "_unhashable_values_", "_member_type_",
    "_value_repr_", "_new_member_", "_use_args_", "_singles_mask_", "_all_bits_", "_flag_mask_",
    "_inverted_", "_boundary_", "_hashable_values_"}


# Calls whose result depends on an argument: the stubs give one overload a
# form, (the argument's type, and its default or None, the result).  They are
# written where the union of the forms' results is what the function
# declares: a family whose call gives one type for every form declares that
# type, and gets no overloads.
MODE = "velkor.base._PortdevBase.PortmastDriver.Mode"
BRIDGE = "velkor.base._PortdevBase.PortmastBridge"
FORMS = {
    "discover": ("address", [("None", None, f"list[{BRIDGE}]"),
                             ("str", inspect.Parameter.empty, f"{BRIDGE} | list[{BRIDGE}]")]),
    "getPortModes": ("ports", [("None", None, f"list[{MODE}]"),
                               ("int", inspect.Parameter.empty, MODE),
                               ("list[int]", inspect.Parameter.empty, f"list[{MODE}]")]),
}


def union_members(text):
    """The members of a union's text, split at the " | " outside brackets."""
    members, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c == "["
        depth -= c == "]"
        if depth == 0 and text.startswith(" | ", i):
            members.append(text[start:i])
            start = i + 3
    return members + [text[start:]]


def forms_of(name, func):
    """The overloads of `func` from FORMS, or None where it declares no union of them."""
    if name not in FORMS:
        return None
    param, forms = FORMS[name]
    try:
        sig = inspect.signature(func)
    except (ValueError, TypeError):
        return None
    if param not in sig.parameters or not isinstance(sig.return_annotation, str):
        return None
    results = []
    for _, _, result in forms:
        results += [m for m in union_members(result) if m not in results]
    if sorted(results) != sorted(union_members(sig.return_annotation)):
        return None
    return param, forms


class TypeText:
    """A parameter's annotation written as its text."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


class Elided:
    """A default shown as "..." (its text would not be a literal)."""

    def __repr__(self):
        return "..."


ELIDED = Elided()


def literal(value):
    try:
        ast.literal_eval(repr(value))
    except (ValueError, SyntaxError, TypeError, RecursionError):
        return False
    return True


def signature_text(func, annotation, form=None):
    """The parameter list and, where the function declares one, its return
    type (`annotation` writes that type's text for this stub); with `form`
    (parameter name, its type, its default, the result), the overload of
    that form."""
    sig = inspect.signature(func)
    params = [p.replace(default=ELIDED) if p.default is not p.empty and not literal(p.default) else p
              for p in sig.parameters.values()]
    returns = sig.return_annotation
    if form:
        name, kind, default, returns = form
        params = [inspect.Parameter(p.name, p.kind, default=default, annotation=TypeText(annotation(kind)))
                  if p.name == name else p for p in params]
    text = str(sig.replace(parameters=params, return_annotation=sig.empty))
    if isinstance(returns, str):
        text += " -> " + annotation(returns)
    return text


def docstring(obj, indent):
    doc = obj.__doc__ if isinstance(obj, type) else getattr(obj, "__doc__", None)
    if not isinstance(doc, str) or not doc:
        return []
    text = doc.replace("\\", "\\\\").replace('"', '\\"')
    # Lines after the first take the docstring's indentation, which
    # inspect.cleandoc and the tools that read stubs take off again.
    text = "\n".join(line and indent + line if i else line for i, line in enumerate(text.split("\n")))
    return [indent + '"""' + text + '"""']


class Writer:
    def __init__(self, module):
        self.module = module
        self.name = module.__name__
        self.imports = set()
        self.lines = []

    def ref(self, cls):
        """How the stub names a class (a base)."""
        if cls.__module__ == "builtins":
            return cls.__qualname__
        if cls.__module__ == self.name:
            return cls.__qualname__
        self.imports.add("import " + cls.__module__)
        return cls.__module__ + "." + cls.__qualname__

    def annotation(self, text):
        """A return type's text as this stub writes it: this module's classes
        by their own names, other modules' by module (imported), typing's
        Any imported where used."""
        own = self.name + "."
        for module in sorted(set(re.findall(r"\b(velkor\.base\.\w+)\.[A-Z_]\w*", text))):
            if module + "." != own:
                self.imports.add("import " + module)
        if re.search(r"\bAny\b", text):
            self.imports.add("from typing import Any")
        return text.replace(own, "")

    def value_type(self, value):
        t = type(value)
        if value is None or t.__module__ != "builtins":
            self.imports.add("from typing import Any")
            return "Any"
        return t.__qualname__

    def function(self, name, func, indent, decorator=None):
        overloads = forms_of(name, func)
        if overloads:
            self.imports.add("from typing import overload")
            param, forms = overloads
            for kind, default, result in forms:
                self.one_function(name, func, indent, [decorator, "overload"],
                                  signature_text(func, self.annotation, (param, kind, default, result)))
            return
        try:
            text = signature_text(func, self.annotation)
        except (ValueError, TypeError):
            text = "(*args, **kwargs)"
        self.one_function(name, func, indent, [decorator], text)

    def one_function(self, name, func, indent, decorators, text):
        for decorator in decorators:
            if decorator:
                self.lines.append(indent + "@" + decorator)
        body = docstring(func, indent + INDENT)
        if body:
            self.lines.append(f"{indent}def {name}{text}:")
            self.lines += body
        else:
            self.lines.append(f"{indent}def {name}{text}: ...")

    def cls(self, cls, indent):
        bases = [b for b in cls.__bases__ if b is not object]
        head = f"{indent}class {cls.__name__}"
        if bases:
            head += "(" + ", ".join(self.ref(b) for b in bases) + ")"
        self.lines.append(head + ":")
        inner = indent + INDENT
        start = len(self.lines)
        self.lines += docstring(cls, inner)
        is_enum = issubclass(cls, enum.Enum)
        if is_enum:
            for member_name, member in cls.__members__.items():
                value = member.value
                self.lines.append(f"{inner}{member_name} = {value!r}" if literal(value) else
                                  f"{inner}{member_name} = ...")
        for key, value in vars(cls).items():
            if key in SKIPPED or (is_enum and (key in cls.__members__ or key in ENUM_MACHINERY)):
                continue
            self.member(cls, key, value, inner)
        if len(self.lines) == start:
            self.lines.append(inner + "...")

    def member(self, owner, key, value, indent):
        if isinstance(value, staticmethod):
            self.function(key, value.__func__, indent, "staticmethod")
        elif isinstance(value, classmethod):
            self.function(key, value.__func__, indent, "classmethod")
        elif isinstance(value, property):
            self.lines.append(indent + "@property")
            self.lines.append(f"{indent}def {key}(self): ...")
            if value.fset is not None:
                self.lines.append(f"{indent}@{key}.setter")
                self.lines.append(f"{indent}def {key}(self, value): ...")
        elif isinstance(value, type) and value.__qualname__ == f"{owner.__qualname__}.{key}":
            self.cls(value, indent)
        elif callable(value) and not isinstance(value, type) and hasattr(value, "__name__"):
            self.function(key, value, indent)
        else:
            self.lines.append(f"{indent}{key}: {self.value_type(value)}")

    def export(self, key, value):
        """A class or function under `key`: defined here, or another module's."""
        home = getattr(value, "__module__", None)
        if not isinstance(value, type) and home == self.name:
            self.function(key, value, "")
        elif home == "builtins":
            self.lines.append(f"{key} = {value.__qualname__}")
        elif home and value.__qualname__ == key:
            self.imports.add(f"from {home} import {key} as {key}")
        elif home and "." not in value.__qualname__ and "<" not in value.__qualname__:
            self.imports.add(f"from {home} import {value.__qualname__}")
            self.lines.append(f"{key} = {value.__qualname__}")
        elif isinstance(value, type):
            self.lines.append(f"{key}: {self.ref(type(value))}")
        else:
            self.function(key, value, "")

    def write(self):
        for key, value in vars(self.module).items():
            if key.startswith("__") and key.endswith("__") and not callable(value):
                continue
            if inspect.ismodule(value):
                self.imports.add(f"import {value.__name__} as {key}")
            elif isinstance(value, type) and value.__module__ == self.name and value.__qualname__ == key:
                self.cls(value, "")
            elif isinstance(value, type) or (callable(value) and hasattr(value, "__name__")):
                self.export(key, value)
            else:
                self.lines.append(f"{key}: {self.value_type(value)}")
        head = [f'"""Stubs of {self.name}, written from the module by the build."""']
        return "\n".join(head + sorted(self.imports) + [""] + self.lines) + "\n"


def missing_package(error):
    """The package other than velkor whose absence made the import fail, if any
    (a module's load error carries it as its cause)."""
    while error is not None:
        if isinstance(error, ModuleNotFoundError) and error.name and error.name.split(".")[0] != "velkor":
            return error.name
        error = error.__cause__ or error.__context__
    return None


def main(stage, out, names):
    sys.path.insert(0, stage)
    try:
        modules = [importlib.import_module(n) for n in names]
    except ImportError as e:
        missing = missing_package(e)
        if not missing:
            raise
        print(f"velkor: no type stubs, {missing} is not installed where the build runs", file=sys.stderr)
        modules = []
    for m in modules:
        if not os.path.realpath(m.__file__).startswith(os.path.realpath(stage)):
            sys.exit(f"{m.__name__} was imported from {m.__file__}, not from {stage}")
    for m in modules:
        path = os.path.join(out, m.__name__.rsplit(".", 1)[-1] + ".pyi")
        text = Writer(m).write()
        compile(text, path, "exec")  # a stub is valid Python
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(out, ".stubs"), "w", encoding="utf-8") as f:
        f.write("\n".join(m.__name__ for m in modules) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
