#include "host/attr_watch.hpp"

#include <algorithm>

#include "host/classes.hpp"
#include "host/own_operation.hpp"

namespace velkor::host {

namespace {

std::vector<PyObject *> &quiet_names() {
    static auto *names = new std::vector<PyObject *>;
    return *names;
}

bool is_quiet(PyObject *key) {
    const auto &names = quiet_names();
    return std::find(names.begin(), names.end(), key) != names.end();
}

// The dictionary of an object's attributes, or null (none yet, or none
// at all).  Made now when the host keeps the attributes without one.
PyObject *instance_dict(PyObject *obj) {
    PyObject **slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

#if PY_VERSION_HEX >= 0x030C0000
std::uint64_t g_writes = 0;

bool g_moving = false;  // hold_in_dict's own writes, which change nothing

int on_dict_event(PyDict_WatchEvent, PyObject *, PyObject *key, PyObject *) {
    if (g_moving) return 0;
    if (!key || !is_quiet(key)) ++g_writes;
    return 0;
}

// The watcher of this process (-1: none to be had).
int watcher() {
    static int id = [] {
        int w = PyDict_AddWatcher(on_dict_event);
        if (w < 0) PyErr_Clear();
        return w;
    }();
    return id;
}
#endif

#ifdef Py_TPFLAGS_INLINE_VALUES
// True when a write to an object's inline values reaches the watchers of
// its dictionary.  Some hosts (3.13.0) store such an attribute beside the
// dictionary made for it and tell no watcher.  Tried once, a changed and a
// new attribute, on an object of a plain class.
bool inline_writes_seen() {
    static bool seen = [] {
        if (watcher() < 0) return false;
        bool told = false;
        PyObject *cls = host_call([] {
            return PyObject_CallFunction((PyObject *) &PyType_Type, "s(O){}", "Probe", &PyBaseObject_Type);
        });
        PyObject *obj = cls ? host_call([cls] { return PyObject_CallNoArgs(cls); }) : nullptr;
        PyObject *dict = nullptr;
        if (obj && PyObject_SetAttrString(obj, "value", Py_None) == 0)
            dict = PyObject_GenericGetDict(obj, nullptr);
        if (dict && PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES) &&
            PyDict_Watch(watcher(), dict) == 0) {
            std::uint64_t before = g_writes;
            if (PyObject_SetAttrString(obj, "value", Py_True) == 0 &&
                PyObject_SetAttrString(obj, "other", Py_True) == 0)
                told = g_writes - before == 2;
            PyDict_Unwatch(watcher(), dict);
        } else if (dict) {
            told = true;  // no inline values here
        }
        PyErr_Clear();
        Py_XDECREF(dict);
        Py_XDECREF(obj);
        Py_XDECREF(cls);
        return told;
    }();
    return seen;
}

// Makes an object's dictionary hold its attributes itself, so that every
// later write goes through it and reaches its watchers: its last item taken
// out and put back (a dictionary that shares its object's inline values
// takes them over at that), which leaves it as it was, in the same order.
// False where it cannot be done: no item to move (an empty dictionary), or
// not an exact dictionary.
bool hold_in_dict(PyObject *dict) {
    if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) == 0) return false;
    g_moving = true;
    PyObject *item = host_call([dict] { return PyObject_CallMethodNoArgs(dict, ID("popitem").ptr()); });
    // The put back takes the slot the take freed: it needs no memory.
    int put = item ? PyDict_SetItem(dict, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) : -1;
    g_moving = false;
    Py_XDECREF(item);
    if (put != 0) throw nb::python_error();
    return true;
}
#endif

// The class's version tag, given one if it has none yet (0: none to be had).
unsigned version_tag(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
#else
    // A look-up through the host's method cache tags the class.
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        _PyType_Lookup(type, ID("__class__").ptr());
        if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
    }
#endif
    return type->tp_version_tag;
}

}  // namespace

void AttrWatch::quiet_name(nb::handle name) {
    if (!is_quiet(name.ptr())) quiet_names().push_back(nb::handle(name).inc_ref().ptr());
}

void AttrWatch::restart() {
    classes_.clear();
    objects_.clear();
#if PY_VERSION_HEX >= 0x030C0000
    broken_ = watcher() < 0;
    writes_ = g_writes;
#else
    broken_ = false;
#endif
}

void AttrWatch::watch_class(nb::handle cls) {
    for (PyTypeObject *type : {(PyTypeObject *) cls.ptr(), Py_TYPE(cls.ptr())}) {
        auto known = std::find_if(classes_.begin(), classes_.end(),
                                  [&](const Class &c) { return c.type.ptr() == (PyObject *) type; });
        if (known != classes_.end()) continue;
        unsigned tag = version_tag(type);
        if (!tag) broken_ = true;
        classes_.push_back({nb::borrow((PyObject *) type), tag});
    }
}

void AttrWatch::watch_object(nb::handle obj) {
    for (const Object &o : objects_)
        if (o.obj == obj.ptr()) return;
    watch_class((PyObject *) Py_TYPE(obj.ptr()));
    Object o{obj.ptr(), nb::borrow((PyObject *) Py_TYPE(obj.ptr())), nb::borrow(instance_dict(obj.ptr()))};
    if (PyObject *dict = o.dict.ptr()) {
#if PY_VERSION_HEX >= 0x030C0000
        if (watcher() < 0 || PyDict_Watch(watcher(), dict) != 0) {
            PyErr_Clear();
            broken_ = true;
        }
#ifdef Py_TPFLAGS_INLINE_VALUES
        // Its attributes may be kept inline, where this host tells no
        // watcher of a write: they are moved into the dictionary.
        if (!broken_ && PyType_HasFeature(Py_TYPE(obj.ptr()), Py_TPFLAGS_INLINE_VALUES) && !inline_writes_seen() &&
            !hold_in_dict(dict))
            broken_ = true;
#endif
#else
        o.version = ((PyDictObject *) dict)->ma_version_tag;
#endif
    }
    objects_.push_back(std::move(o));
}

bool AttrWatch::plain_value(nb::handle obj, nb::handle name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (!default_lookup(type)) return false;
    // A data descriptor (a property) answers before the instance's own
    // value; another descriptor only where the instance has none, and a
    // name found nowhere is the class's `__getattr__`'s to answer.  A
    // method bound anew gives the same call each time.
    PyObject *entry = _PyType_Lookup(type, name.ptr());
    descrgetfunc get = entry ? Py_TYPE(entry)->tp_descr_get : nullptr;
    if (get && Py_TYPE(entry)->tp_descr_set) return false;
    if (get && PyType_HasFeature(Py_TYPE(entry), Py_TPFLAGS_METHOD_DESCRIPTOR)) return true;
    return (entry && !get) || instance_holds(obj.ptr(), name.ptr()) == 1;
}

bool AttrWatch::plain_class_value(nb::handle cls, nb::handle name) {
    PyTypeObject *meta = Py_TYPE(cls.ptr());
    static PyObject *const typeLookup = _PyType_Lookup(&PyType_Type, ID("__getattribute__").ptr());
    if (_PyType_Lookup(meta, ID("__getattribute__").ptr()) != typeLookup) return false;
    PyObject *metaEntry = _PyType_Lookup(meta, name.ptr());
    if (metaEntry && Py_TYPE(metaEntry)->tp_descr_get && Py_TYPE(metaEntry)->tp_descr_set) return false;
    PyObject *entry = _PyType_Lookup((PyTypeObject *) cls.ptr(), name.ptr());
    return entry && !Py_TYPE(entry)->tp_descr_get;
}

void AttrWatch::watch_value(nb::handle obj, nb::handle name) {
    watch_object(obj);
    if (!plain_value(obj, name)) broken_ = true;
}

void AttrWatch::watch_class_value(nb::handle cls, nb::handle name) {
    watch_class(cls);
    if (!plain_class_value(cls, name)) broken_ = true;
}

bool AttrWatch::unchanged() const {
    if (broken_) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (g_writes != writes_) return false;
#endif
    for (const Class &c : classes_)
        if (((PyTypeObject *) c.type.ptr())->tp_version_tag != c.tag) return false;
    for (const Object &o : objects_) {
        if ((PyObject *) Py_TYPE(o.obj) != o.type.ptr()) return false;
        PyObject *dict = instance_dict(o.obj);
        if (dict != o.dict.ptr()) return false;
#if PY_VERSION_HEX < 0x030C0000
        if (dict && ((PyDictObject *) dict)->ma_version_tag != o.version) return false;
#endif
    }
    return true;
}

void AttrWatch::set_quiet(nb::handle obj, nb::handle name, nb::handle value) {
#if PY_VERSION_HEX >= 0x030C0000
    set_attr(obj, name, value);
#else
    // The dictionary counts this write as any other: the watch takes on the
    // new version when the write goes straight to the dictionary (no
    // `__setattr__`, no descriptor of the name), nothing else wrote to it
    // since the last check, and no code runs meanwhile: the old value is
    // held over the write, so that its release runs nothing (the value of
    // the watch's own last write is held already).
    PyTypeObject *type = Py_TYPE(obj.ptr());
    auto o = std::find_if(objects_.begin(), objects_.end(), [&](const Object &e) { return e.obj == obj.ptr(); });
    PyObject *dict = o != objects_.end() ? instance_dict(obj.ptr()) : nullptr;
    // Only an exact dictionary is written straight: a subclass a program
    // set as `__dict__` may define what its item writes do.
    if (broken_ || !dict || !PyDict_CheckExact(dict) || dict != o->dict.ptr() ||
        ((PyDictObject *) dict)->ma_version_tag != o->version ||
        type->tp_setattro != PyObject_GenericSetAttr || _PyType_Lookup(type, name.ptr())) {
        if (o != objects_.end()) o->writtenName = o->written = nb::object();
        set_attr(obj, name, value);
        return;
    }
    nb::object old;
    if (o->writtenName.ptr() != name.ptr()) {
        old = nb::borrow(PyDict_GetItemWithError(dict, name.ptr()));
        if (!old.is_valid() && PyErr_Occurred()) throw nb::python_error();
    }
    // What the host's setattr does with an instance dictionary.
    if (PyDict_SetItem(dict, name.ptr(), value.ptr()) != 0) throw nb::python_error();
    o->version = ((PyDictObject *) dict)->ma_version_tag;
    o->writtenName = nb::borrow(name);
    o->written = nb::borrow(value);
#endif
}

}  // namespace velkor::host
