// Exact host renderings: printf-style `%` formatting, repr, str and JSON.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::host {

namespace nb = nanobind;

// `fmt % args` as the host computes it (args is a tuple; an empty tuple still
// formats, so "%%" becomes "%").  Raises the host's TypeError/ValueError.
nb::object percent_format(nb::handle fmt, nb::handle args);

// repr(obj) and str(obj).
nb::str repr(nb::handle obj);
nb::str to_str(nb::handle obj);

// json.dumps(obj, indent=4, ensure_ascii=False): the system's record text.
nb::str json_dumps(nb::handle obj);

}  // namespace velkor::host
