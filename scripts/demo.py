"""The main job: load the driver modules and show what they offer."""
import velkor.base.Toolkin as Toolkin
import velkor.base._PortdevBase as _PortdevBase
import velkor.base._Mimicor as _Mimicor
import velkor.base._Portdev as _Portdev

print("Module versions:")
print(Toolkin.getModuleVersions(["velkor-base", "urllib3", "packaging", "prettytable", Toolkin.np]), end="")
print()
print("Errors a caller can catch:")
errors = sorted(
    (obj for obj in vars(Toolkin).values()
     if isinstance(obj, type) and issubclass(obj, BaseException)),
    key=lambda c: [b.__name__ for b in reversed(c.__mro__)])
for cls in errors:
    depth = len(cls.__mro__) - 3
    print("  " * depth + cls.__name__)
print()
print("Loaded:", ", ".join(m.__name__ for m in (Toolkin, _PortdevBase, _Mimicor, _Portdev)))
