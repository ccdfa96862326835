"""The main job: load the driver modules and show what they offer."""
import velkor.base.Toolkin as Toolkin
import velkor.base._PortdevBase as _PortdevBase
import velkor.base._Mimicor as _Mimicor
import velkor.base._Portdev as _Portdev


def tree(root, depth=0):
    print("  " * depth + root.__name__)
    subs = [c for c in vars(Toolkin).values()
            if isinstance(c, type) and c.__bases__ == (root,)]
    for sub in sorted(subs, key=lambda c: c.__name__):
        tree(sub, depth + 1)


print("Module versions:")
print(Toolkin.getModuleVersions(["velkor-base", "urllib3", "packaging", "prettytable",
                                 "bitstring", "isodate", Toolkin.np]), end="")
print()
print("Errors a caller can catch:")
tree(Toolkin.LinquoException, 1)
print("  NotImplementedError (host)")
for cls in (Toolkin.NotImplementedAbstract, Toolkin.NotImplementedYet):
    print("    " + cls.__name__)
print()
print("Loaded:", ", ".join(m.__name__ for m in (Toolkin, _PortdevBase, _Mimicor, _Portdev)))
