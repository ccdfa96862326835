// What a few objects and classes hold, watched for change: a caller that
// looks attributes up once and keeps what it found asks `unchanged()`
// before each use instead of looking them up again.
//
// A class is watched by its type version tag, which the host renews on
// every write to the class or to one of its bases (and its metaclass's the
// same way).  An object is watched through its class (a `__class__`
// assignment is a change) and its instance dictionary: the dictionary
// itself (a `__dict__` replaced is a change) and every write to it, seen by
// a dictionary watcher (a global count of writes to the watched
// dictionaries) or, on hosts without watchers, by the dictionary's own
// version.  Where a host tells no watcher of a write to attributes kept
// inline in the object (3.13.0), the watch has the dictionary take them
// over (its content and order unchanged), so that every later write goes
// through it; an object without any attribute yet leaves the watch changed.  A value the watch cannot see change (one a descriptor of the
// class computes at each read, a property; one of an object that looks its
// attributes up its own way) leaves the watch changed: whoever keeps it
// looks it up again at every use.  Writes of a quiet name (`quiet_name`: a value a caller writes
// on every use and never looks up through the watch) are not counted.
// Everything runs under the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace velkor::host {

namespace nb = nanobind;

class AttrWatch {
public:
    // Forgets what was watched and starts anew from the present state:
    // what the caller looks up after this is valid while `unchanged()`.
    void restart();
    // Watches `cls` (and its metaclass), and an object's instance
    // dictionary.  Something that cannot be watched (a class without a
    // version tag) leaves the watch changed: it is restarted at the next
    // check.
    void watch_class(nb::handle cls);
    void watch_object(nb::handle obj);
    // Watches what `obj.name` (or the class attribute `cls.name`) is read
    // from, so that a value read from it may be kept: the object or class,
    // and whether the read is a plain one (an instance attribute, or a class
    // attribute without `__get__`).
    void watch_value(nb::handle obj, nb::handle name);
    void watch_class_value(nb::handle cls, nb::handle name);
    // True while nothing watched has changed since `restart()`.
    bool unchanged() const;
    // obj.name = value for a quiet `name` (see quiet_name): on hosts whose
    // dictionaries count their own versions, this write alone leaves a
    // watch of `obj` unchanged.
    void set_quiet(nb::handle obj, nb::handle name, nb::handle value);

    // True when `obj.name` (`cls.name`) is a plain read, whose value stays
    // while the object (class) and its class are unchanged: an instance
    // attribute, a class attribute without `__get__`, or a method.
    static bool plain_value(nb::handle obj, nb::handle name);
    static bool plain_class_value(nb::handle cls, nb::handle name);

    // Marks an interned name as quiet for every watch, for the process.
    static void quiet_name(nb::handle name);

private:
    struct Class {
        nb::object type;
        unsigned tag;
    };
    struct Object {
        PyObject *obj;     // identity only; the caller keeps it alive
        nb::object type;   // its class then
        nb::object dict;   // its instance dictionary then (held: the pointer stays its own)
        std::uint64_t version = 0;
        nb::object writtenName, written;  // set_quiet's last write to it
    };
    std::vector<Class> classes_;
    std::vector<Object> objects_;
    std::uint64_t writes_ = 0;
    bool broken_ = true;
};

}  // namespace velkor::host
