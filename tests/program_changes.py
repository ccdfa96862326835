"""What a program does to a driver's objects while they are in use, as a
table for the tests of the driver's direct calls and kept look-ups: each
action is installed and undone again, given the object, the step's name and
a stand-in `standin(step, obj, *args, **kw)` that notes its call and calls
the step it stands for."""
from unittest import mock


def instance_write(obj, name, standin):
    orig = getattr(type(obj), name)
    setattr(obj, name, lambda *a, **kw: standin(orig, obj, *a, **kw))
    return lambda: delattr(obj, name)


def class_write(obj, name, standin):
    cls = type(obj)
    orig = cls.__dict__.get(name)
    step = getattr(cls, name)
    setattr(cls, name, lambda self, *a, **kw: standin(step, self, *a, **kw))
    return lambda: setattr(cls, name, orig) if orig is not None else delattr(cls, name)


def patch_instance(obj, name, standin):
    step = getattr(type(obj), name)
    patch = mock.patch.object(obj, name, lambda *a, **kw: standin(step, obj, *a, **kw))
    patch.start()
    return patch.stop


def patch_class(obj, name, standin):
    step = getattr(type(obj), name)
    patch = mock.patch.object(type(obj), name, lambda self, *a, **kw: standin(step, self, *a, **kw))
    patch.start()
    return patch.stop


def class_assignment(obj, name, standin):
    cls = type(obj)
    step = getattr(cls, name)
    obj.__class__ = type("Assigned" + cls.__name__, (cls,),
                         {name: lambda self, *a, **kw: standin(step, self, *a, **kw)})

    def undo():
        obj.__class__ = cls
    return undo


ACTIONS = {"instance write": instance_write, "class write": class_write,
           "patch on the instance": patch_instance, "patch on the class": patch_class,
           "class assignment": class_assignment}
