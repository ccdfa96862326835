/*
 * Makes the documentation of a function out of its declared text and a constant table. call_doc
 * has row_for pick the row that fits the function, takes the declared text or else the row's
 * summary as the opening, and sets the row's lead and body after a blank line. A function without
 * a row keeps what its declaration gave. Texts that serve both the master's and the device's form
 * of an operation are constants ahead of the table, so the two cannot drift apart. Nothing is
 * written at run time, and calls may come in any order.
 */
#include "host/call_docs.hpp"

#include <string>

#include "host/checked.hpp"
#include "host/return_types.hpp"

namespace velkor::host {

namespace {

// One documented operation: its method name, the class whose methods and
// subclasses' methods it documents (as the table of return types names it),
// the first line used where the declaration carries none, and the text that
// follows: `lead` (what differs between the master's and the device's form)
// and `body`.
struct CallDoc {
    // Not unique on its own: "connect" stands in three rows, for the base driver, the master and
    // the device, and "triggerEvent" in two. Only together with `within` does it tell a row.
    const char *method;
    // Text rather than a type object, so the table is a plain constant that needs no import and
    // holds no Python reference. The compiler cannot notice a misspelt class here.
    const char *within;
    // Has no effect on a method whose declaration carries text, so a change here may not show in
    // help(). It ends without a newline, since call_doc adds the line breaks after it.
    const char *summary;
    // Joined to `body` with nothing in between, so its last character shapes the result: a newline
    // puts the body on a line of its own, a space (the getEventCollection rows) lets the body go
    // on in the same line.
    const char *lead;
    // Closes the text and so ends without a newline. Like summary and lead it must not be null:
    // call_doc hands it to std::string untested, which is undefined behaviour for a null pointer.
    const char *body;
};

// Rows under this name speak for the masters of several families, so a text has to say where one
// of them differs, as the general getPortModes row does for the simulated master.
constexpr const char *kMaster = "_PortdevBase.PortmastDriver";
// The device's calls take no port, because the driver already stands at one: read lists port,
// index and subIdx under kMaster but only index and subIdx here. Hence the shared bodies below
// leave a port argument to the master's lead.
constexpr const char *kDevice = "_PortdevBase.Portdev";
// Its connect is another operation than the one under kMaster: it finds the master by target and
// returns its driver, where the master's connect opens the line of a driver that already exists.
// That is why each has its own row.
constexpr const char *kBase = "_PortdevBase.IoddBaseDriver";

// Serves the read of the master and of the device, so it names the exception of each for a missing
// connection. The arguments differ and stay in the leads, which end in a newline so that "Returns"
// opens a line.
constexpr const char *kReadBody =
    "Returns the parameter's bytes. Raises IOLinkException carrying the\n"
    "device's error code when the device refuses the request,\n"
    "NotConnectedException (MasterNotConnectedException for the master) when\n"
    "not connected, and the transport's errors (a time-out, DriverException).";

// Opens with the entry for `data` and so continues the argument list the lead has begun. A row
// that uses it needs a lead that ends in a newline and does not describe `data` itself.
constexpr const char *kWriteBody =
    "data: the bytes to write. Returns 0. Raises IOLinkException carrying the\n"
    "device's error code when the device refuses the value,\n"
    "NotConnectedException (MasterNotConnectedException for the master) when\n"
    "not connected, and the transport's errors.";

// Describes the value of a single port. The master's lead puts the list form in front of it, one
// such value per port. The type depends on the family, so a caller has to be ready for bytes, a
// bytearray and None.
constexpr const char *kReadPdBody =
    "The process data in: bytes or a bytearray, as the family hands it out\n"
    "(the simulator a fresh bytearray; an Aerwin network master the latest\n"
    "frame it met, None before the first). Raises NotConnectedException when not\n"
    "connected and DriverException \"Process data in is not available.\" for\n"
    "a device without process data in.";

// Describes the value for a single port, the form both rows share. The master's lead adds the list
// form: for three ports and the values [a, b], the first port gets a and the other two get b, the
// last value standing for the rest.
constexpr const char *kWritePdBody =
    "pdOut: the process data out, bytes of the device's output length.\n"
    "Raises NotConnectedException when not connected and DriverException for\n"
    "a device without process data out or data of another length.";

// Starts in the middle of a line: both leads end in "first. " with a space, so the joined text
// reads "first. event is an EventTuple". A lead that ended in neither a space nor a newline would
// run two words together.
constexpr const char *kEventsBody =
    "event is an EventTuple: (code, Portdev.EventType, Portdev.EventMode,\n"
    "Portdev.EventSource, counter, time, text); dioEvent is True for an event\n"
    "of the pin-2 digital input. The collection keeps the newest events of\n"
    "each port (option \"eventCollectionSize\", default 10); the event timer\n"
    "fills it every eventCheckPeriod seconds while the master is connected.";

// Both leads say "iodd: see below" and mean the passage here on connected and _parseEvent, so it
// has to stay in the shared text. The argument rule by example: a shaped tuple of seven elements
// reaches a callback of six parameters as its first six, while a shaped value that is no tuple
// arrives as one argument. Users write callbacks against the statements on threads and locks, so
// these must change together with the event timer.
constexpr const char *kCallbackBody =
    "The event timer calls the callback on its own thread for each event it\n"
    "reads, with none of the driver's locks held: the callback may call any\n"
    "operation of this master, of another master or another family's, and\n"
    "should return promptly (the next events wait for it). iodd is the\n"
    "front-end object that shapes the event for the callback; it must offer\n"
    "connected (the callback is skipped while it is false) and\n"
    "_parseEvent(event, port, dioEvent, nParams) returning a pair (shaped,\n"
    "text): a tuple shaped is passed as separate arguments (its last element\n"
    "left out for a callback of 6 parameters), anything else as the one\n"
    "argument. event is an EventTuple (code, EventType, EventMode,\n"
    "EventSource, counter, time, text), nParams the number of parameters the\n"
    "callback declares. callback None removes the registration. Registering\n"
    "starts the event timer of a connected master. Returns None; raises\n"
    "TypeError \"Not a callable\" for a per-port callback that cannot be\n"
    "called.";

// Several promises stand both here and in kStreamStopBody: the wait of at most 1 s for a running
// callback, calls in sample order and one at a time, and no call once the stop has returned. The
// rules for Tk and Qt frames are told again in the getPlotCanvas row. Change these places
// together, or help() contradicts itself from one method to the next.
constexpr const char *kStreamStartBody =
    "filename: path of a tab-separated recording (time, then the values),\n"
    "None or \"\" for none; a function given here is taken as the callback and\n"
    "any other value as plot. sampleTimeMs: the sample time asked for (> 0;\n"
    "the master may choose another, logged as a warning). timedSampling: None\n"
    "lets the master choose, True makes the stream's thread read each sample,\n"
    "False has the master stream by itself. iodd: the device description\n"
    "that decodes the samples (None: raw bytes). format: a strftime text for\n"
    "the recording's time column (empty: no time). append: append to the\n"
    "recording.\n"
    "plot (needs matplotlib): None or False no plot; True one line of the\n"
    "values (with iodd, one subplot per record field, at most maxPlotRows\n"
    "rows; without, each raw sample as its unsigned big-endian integer); a\n"
    "field name or a list of field names; a figure number, a matplotlib\n"
    "figure or canvas, or a Tk or Qt frame to draw into: a tkinter.Frame, or\n"
    "a QtWidgets.QFrame (PySide6 or PyQt6) that is empty or holds the plot's\n"
    "canvas, in which the stream makes a canvas that the program places\n"
    "(getPlotCanvas); another widget, a window or a layout raises\n"
    "DriverException. Start and stop a plot in a frame on the GUI thread. Or\n"
    "a list of entries (target, x, y[, window]) with target one of those or None,\n"
    "x None, \"index\", \"time\", \"seconds\", \"minutes\" or a field name, y\n"
    "\"value\" or field names, window the number of points shown.\n"
    "callback: called on the stream's thread with the samples of each tick:\n"
    "callback(index, time, data) when it declares three parameters (tuples;\n"
    "data the decoded records with iodd, else the values), otherwise\n"
    "callback(series), a dict of tuples under \"index\", \"time\" and \"value\"\n"
    "or the field names; the samples the stop reads last are passed on the\n"
    "stopping thread. The callback runs in sample order, one call at a time,\n"
    "with none of the driver's locks held: it may call any operation of this\n"
    "master (reads, writes, process data, reconnect, the stream's stop and a\n"
    "new start, disconnect), of another master or another family's, and\n"
    "close the base driver; no call starts after the stream's stop has\n"
    "returned. The next sample waits while it runs; the stop waits for it at\n"
    "most 1 s. An error it raises is counted\n"
    "(streamProcessDataGetNumErrors) and issued as a RuntimeWarning, and the\n"
    "stream goes on; a warning a warnings filter turns into an error goes to\n"
    "sys.unraisablehook.\n"
    "Returns None. Raises ValueError \"Sample time should be > 0\",\n"
    "LinquoException \"Process data streaming already running\" while a stream\n"
    "runs, and DriverException when the master refuses the stream.";

// The limits count from the start of the stream and not from this call: maxNumber 100 asked for
// after 60 samples waits for 40 more, and asked for after 120 it has nothing to wait for. That the
// last callback call may be left out is told only here; the start's text mentions just the thread
// it runs on.
constexpr const char *kStreamStopBody =
    "maxNumber, maxDurationSecs: both 0 stop at once; otherwise the stop first\n"
    "waits until the stream, counted from its start, holds maxNumber samples\n"
    "or maxDurationSecs seconds of them. The same for timed and hardware\n"
    "streams: the stop waits for the callback calls of the samples taken\n"
    "before it, up to 1 s for the stream's thread; no call starts after it\n"
    "returns; calls never overlap and keep sample order (the call with the\n"
    "samples the stop reads last is left out, with a warning, while an\n"
    "earlier call still runs after that bound). A stop by count or duration\n"
    "has delivered its samples when it returns, when the calls fit in the\n"
    "bound. A hardware stream's last read takes what the master sampled\n"
    "before the stop; a master that streams on is sent the stop again as\n"
    "often as its exchanges make attempts. Returns the stream's\n"
    "ProcessDataStreamTable (its rows are the samples). Raises LinquoException\n"
    "when no stream runs, or, with a limit, when no sample came;\n"
    "DriverException \"Stream stop not confirmed: ...\" when the master\n"
    "streams on after every stop request (the stream has ended here).";

// Used by the master's and the device's getStreamTable. It tells callers to expect None before a
// first stream, and that the table can still be had after the stop.
constexpr const char *kStreamTableBody =
    "Returns the ProcessDataStreamTable of the running or the last stream\n"
    "(its rows are the samples taken so far), None before a first stream.";

// Neighbouring literals join into one string. A comma forgotten between a literal lead and a
// literal body therefore still compiles, but merges the two and leaves body null, which call_doc
// then appends. getPortModes has a row for the simulated master ahead of the general one because
// the results differ: for one port the simulator gives a list of one Mode, the hardware families
// the Mode itself.
const CallDoc kDocs[] = {
    // factories and discovery
    {"discover", kBase, "Discover masters.", "",
     "address: one master to look for (an address text), or None for every\n"
     "master the family reaches; options: a dict of driver options or None;\n"
     "match: a dict of match conditions or None. Returns a list of the\n"
     "PortmastBridge records of the masters found; with an address, the one\n"
     "record of that master when it was found (not in a list), an empty list\n"
     "when none answered there. A record's address is what getMaster takes."},
    {"getMaster", kBase, "Get master at the specified target.", "",
     "target: a master's address text or a PortmastBridge that discover\n"
     "returned; options: the master's driver options or None, in either form,\n"
     "which every family reads: the options themselves,\n"
     "{\"eventCheckPeriod\": 0.2, \"eventCollectionSize\": 3}, or option sets\n"
     "keyed by \"general\" and by the family's driverName() (a DriverOptions),\n"
     "{\"general\": {\"eventCheckPeriod\": 0.2}, \"Turck-IP\": {\"timeout\": 3}};\n"
     "the family's own section wins over \"general\", and both over options\n"
     "given beside them; other families' sections are not read. The hardware\n"
     "families read \"eventCheckPeriod\", \"eventCollectionSize\", \"timeout\" and\n"
     "their own; the simulator only \"activatePorts\" and \"portMode\".\n"
     "connect: True connects the master before it is returned.\n"
     "Returns the family's master driver (see getMasterDriverType). Raises\n"
     "CouldNotOpenMasterException when the master cannot be opened, and what\n"
     "the master's connect raises."},
    {"connect", kBase, "Connect to the specified master.", "",
     "getMaster(target, options, connect=True): returns the connected master\n"
     "driver; raises as getMaster does."},
    {"close", kBase, "Close the driver.", "",
     "Disconnects and removes every master of this base driver (forced) and\n"
     "releases the family's sockets, threads and ports. Returns None. The\n"
     "simulator's close always finishes: an error met for one master or\n"
     "device is raised once the rest are closed and the driver inactive. The\n"
     "drivers' timers run in ordinary threads: a script ends once its masters\n"
     "are disconnected and its base drivers closed."},
    {"sleep", kBase, "Wait secs seconds, keeping live plots responsive.", "",
     "secs: seconds, whole or fractional. While a live plot is open (a\n"
     "plotting stream runs, or a Tk or Qt plot refresh runs), a call on the\n"
     "GUI thread (the thread of the Tk interpreter or of the Qt application)\n"
     "processes the toolkit's events while it waits, so plots keep drawing\n"
     "and the program's own callbacks run; on any other thread, and with no\n"
     "plot open, it is a plain time.sleep. It returns after secs seconds\n"
     "whatever becomes of the windows meanwhile (closed, destroyed, the Qt\n"
     "application quit). Returns None; raises what time.sleep raises for\n"
     "secs, and the errors of the toolkit."},
    {"getMasterDriverType", kBase, "Get master driver type.", "",
     "Returns the master-driver class of this family."},
    {"getBaseDriverType", kDevice, "The family's base-driver class.", "",
     "Called on a device-driver class (an entry of _Portdev.driverlist):\n"
     "returns the base-driver class of its family, whose discover and\n"
     "getMaster find and open the family's masters."},
    {"getMasterDriverType", kDevice, "The family's master-driver class.", "",
     "Called on a device-driver class (an entry of _Portdev.driverlist):\n"
     "returns the master-driver class of its family."},
    {"createSimDevice", "_Mimicor.SimMasterDriver", "Create a simulated device at a port.", "",
     "port: the port (from 0); iodd: the device description the device\n"
     "simulates (examples/description.py builds one). Returns the new Sim,\n"
     "plugged in at the port and not yet connected (call its connect).\n"
     "Raises DriverException when the port holds a device or is beyond\n"
     "numPorts, and when iodd is the description of another simulated device\n"
     "still in the simulation: each device needs a description object of its\n"
     "own (two sensors of one type: two descriptions)."},
    {"triggerEvent", "_Mimicor.SimMasterDriver", "Trigger master event", "",
     "port: the port; code: the event code; evtype, mode, source:\n"
     "Portdev.EventType, Portdev.EventMode and Portdev.EventSource; delay:\n"
     "seconds after which a thread of its own records the event (0: at once).\n"
     "Returns None. The event timer then reads the event like a real one."},
    {"triggerEvent", "_Mimicor.Sim", "Trigger a device event.", "",
     "event: the event code; evtype, mode, source: Portdev.EventType,\n"
     "Portdev.EventMode and Portdev.EventSource; delay: seconds after which\n"
     "the event is recorded (0: at once). Returns None. The master's event\n"
     "timer then reads the event like a real one."},

    // connection of a master
    {"connect", kMaster, "Connect to the master.", "",
     "options: a dict of driver options or None; activatePorts: configure the\n"
     "ports as the options say; check: as the family reads it. Opens the\n"
     "line, reads the master's information, configures the ports and starts\n"
     "the event timer (eventCheckPeriod). Raises the family's connection\n"
     "errors (DriverException and its subclasses, the transport's errors)."},
    {"disconnect", kMaster, "Disconnect from the master.", "",
     "force: True disconnects the device drivers still connected at its\n"
     "ports first; without it such devices make it raise LinquoException\n"
     "(\"Master has active connections to devices\"). options: a dict of\n"
     "disconnect options (\"disconnectPortMode\") or None; removeDriverOrigin,\n"
     "check: used by the registry. Stops the event timer."},
    // connection of a device
    {"connect", kDevice, "Connect to the device.", "",
     "options: a dict of connect options or None (the simulator reads\n"
     "\"portMode\"); iodd: the front-end object the device is connected for, or\n"
     "None. Connects the device at its port (configuring the port) and reads\n"
     "its direct parameter page. Returns True when connected. Raises\n"
     "DriverException when the port already has a connected driver,\n"
     "MasterNotConnectedException when the master is not connected, and the\n"
     "errors of the port configuration and the page read."},
    {"disconnect", kDevice, "Disconnect from the device.", "",
     "options, iodd: as connect takes them. Leaves the port to the master;\n"
     "returns None; raises DriverException when that fails."},

    // parameters
    {"read", kMaster, "Read a parameter of the device at a port.",
     "port: the port (from 0); index, subIdx: the parameter (ISDU index\n"
     "0-65535, subindex 0-255); stat: a statistics view or None; iodd: the\n"
     "device description that names an error, or None; noLock: True when the\n"
     "caller holds the master's lock.\n",
     kReadBody},
    {"read", kDevice, "Read a parameter of the device.",
     "index, subIdx: the parameter (ISDU index 0-65535, subindex 0-255);\n"
     "simAccessRightsCheck, data: used by the simulated device only.\n",
     kReadBody},
    {"write", kMaster, "Write a parameter of the device at a port.",
     "port: the port (from 0); index, subIdx: the parameter; stat: a\n"
     "statistics view or None; iodd: the device description that names an\n"
     "error, or None.\n",
     kWriteBody},
    {"write", kDevice, "Write data to (index, sub index).",
     "index, subIdx: the parameter; simAccessRightsCheck, simWriteValueCheck:\n"
     "used by the simulated device only.\n",
     kWriteBody},

    // process data
    {"readProcessData", kMaster, "Read process data in.",
     "ports: a port (from 0), a list of ports, or None for every port; stat: a\n"
     "statistics view or None; noLock: True when the caller holds the\n"
     "master's lock. For one port number one value, otherwise a list of one\n"
     "value per port.\n",
     kReadPdBody},
    {"readProcessData", kDevice, "Read process data in.", "", kReadPdBody},
    {"writeProcessData", kMaster, "Write Process data out.",
     "ports: a port (from 0), a list of ports, or None for every port; a list\n"
     "of values gives one per port, its last standing for the rest; stat: a\n"
     "statistics view or None.\n",
     kWritePdBody},
    {"writeProcessData", kDevice, "Write Process data out.", "Returns 0.\n", kWritePdBody},

    // events
    {"getEventCollection", kMaster, "Events collected by the event timer.",
     "port: a port (from 0), or None for every port. Returns a list: for a\n"
     "port its (event, dioEvent) pairs, for None (port, event, dioEvent)\n"
     "triples, oldest first. ",
     kEventsBody},
    {"getEventCollection", kDevice, "Events collected by the event timer.",
     "Returns the list of the device's (event, dioEvent) pairs, oldest\n"
     "first. ",
     kEventsBody},
    {"setEventCallback", kMaster, "Register an event callback.",
     "port: a port (from 0) for its events, or None for the events of every\n"
     "port; callback: the callable, or None; iodd: see below.\n",
     kCallbackBody},
    {"setEventCallback", kDevice, "Register an event callback.",
     "callback: the callable for the device's events, or None; iodd: see\n"
     "below.\n",
     kCallbackBody},
    {"getEventCallback", kMaster, "The registered event callback.", "",
     "port: a port, or None for the callback of every port's events. Returns\n"
     "the callable, or None."},
    {"getEventCallback", kDevice, "The registered event callback.", "",
     "Returns the callable registered for the device's events, or None."},
    {"updateEventSettings", kMaster, "Event polling, collection and callback settings.", "",
     "period: the master's event polling period in seconds (as\n"
     "eventCheckPeriod: raised to the family's least, 0 stops polling);\n"
     "collectionSize: the events kept for the port; callback, iodd: the\n"
     "port's callback, as setEventCallback takes them; port: a port, or None\n"
     "for every port. A None argument leaves its setting unchanged (so this\n"
     "cannot remove a callback). Returns None; raises NotSupportedError for a\n"
     "period on a master without polled events."},

    // streams
    {"streamProcessDataStart", kMaster, "Start a process-data stream of a port.",
     "port: the port (from 0).\n", kStreamStartBody},
    {"streamProcessDataStart", kDevice, "Start a process-data stream of the device.", "",
     kStreamStartBody},
    {"streamProcessDataStop", kMaster, "Stop the process-data stream.",
     "port: not used (a master runs one stream).\n", kStreamStopBody},
    {"streamProcessDataStop", kDevice, "Stop the process-data stream.", "", kStreamStopBody},
    {"getStreamTable", kMaster, "The table of the stream.", "", kStreamTableBody},
    {"getPlotCanvas", kMaster, "The canvases made in the Tk and Qt frames plotted into.", "",
     "Returns a new list of the figure canvases that stream starts made for\n"
     "the frames given as plot, one per frame, oldest first (a frame keeps\n"
     "its canvas for the master's later streams; a Tk frame given again moves\n"
     "to the end); empty when none was made. The stream makes the canvas in\n"
     "the frame but does not place it: the program does, on the GUI thread,\n"
     "after the start: for a tkinter.Frame\n"
     "canvas.get_tk_widget().pack(fill=\"both\", expand=True) (or grid), for a\n"
     "QtWidgets.QFrame QtWidgets.QVBoxLayout(frame).addWidget(canvas). A frame\n"
     "is exactly a tkinter.Frame (what it held is replaced by the canvas) or a\n"
     "QFrame of PySide6 or PyQt6 that is empty, or holds the plot's canvas as\n"
     "its first child (give it a layout after the first start); a subclass, a\n"
     "window, another widget or a layout is refused at the start with\n"
     "DriverException."},
    {"getStreamTable", kDevice, "The table of the stream.", "", kStreamTableBody},

    // what a master holds
    {"getDevices", kMaster, "The devices at the master's ports.", "",
     "maxNum: not used; ports: a port, a list of ports, or None for every\n"
     "port; options: a dict or None: \"onlyConnected\" None lists every device,\n"
     "False those no device driver is connected to, True the connected ones.\n"
     "Returns a list of tuples (master, address, port, masterName,\n"
     "masterProdCode, devIdent, page1): devIdent a dict of the device's\n"
     "identification texts, page1 a dict of its direct parameter page\n"
     "(\"Vendor ID\", \"Device ID\", ...)."},
    {"getPortModes", "_Mimicor.SimMasterDriver", "The modes of the master's ports.", "",
     "ports: a port (from 0), a list of ports, or None for every port.\n"
     "Returns a list of the ports' PortmastDriver.Mode (the pin-4 mode:\n"
     "OPERATE, INACTIVE, SIO_INPUT, ...), one a port: for one port too, a\n"
     "list of one Mode (the hardware families give the Mode itself).\n"
     "Raises MasterNotConnectedException when the master is not connected."},
    {"getPortModes", kMaster, "The modes of the master's ports.", "",
     "ports: a port (from 0), a list of ports, or None for every port.\n"
     "Returns the port's PortmastDriver.Mode (the pin-4 mode: OPERATE,\n"
     "INACTIVE, SIO_INPUT, ...) for one port, a list of them for a list or\n"
     "None (the simulated master: a list for one port too). Raises what\n"
     "getPortMode raises."},
    {"getDeviceInfo", kMaster, "Identification of the devices at ports.", "",
     "ports: a port, a list of ports, or None for every port; identIndexes:\n"
     "the indexes read (16 to 24: vendorName, productName, serialNumber, ...);\n"
     "logger: a Logger for the family's debug lines, or None. Returns for one\n"
     "port a dict from name to the value read (empty where no device\n"
     "answered), otherwise a list of them; None while the master is not\n"
     "connected."},
};

}  // namespace

// Example: a master's read declared with "Read a value." gives that line, a blank line, the
// arguments from the lead ("port: the port (from 0); ...") and then "Returns the parameter's
// bytes. ..."; declared with None, it opens with "Read a parameter of the device at a port."
// instead. The GIL must be held, and a failing conversion leaves as a C++ exception.
nb::object call_doc(nb::handle fn, nb::handle declared) {
    // Handed to row_for and not read afterwards, since the text depends on the row alone. Being an
    // nb::object, it gives back any reference it holds when the function ends.
    nb::object owner;
    const CallDoc *d = row_for(fn, kDocs, owner);
    // Adds a reference to the caller's own object, so None stays None and a declared text comes
    // back as it was, not as a copy.
    if (!d) return nb::borrow(declared);
    // The type is tested first because PyUnicode_GET_LENGTH may only be used on a str, and
    // `declared` may be None. The length test sends an empty declaration to the summary, which
    // would otherwise leave the text opening with blank lines.
    bool own = PyUnicode_Check(declared.ptr()) && PyUnicode_GET_LENGTH(declared.ptr()) > 0;
    // The declared text is taken whole, not just its first line: a declaration of three lines puts
    // all three ahead of the table's text.
    std::string text = own ? text_bytes(declared) : std::string(d->summary);
    text += "\n\n";
    text += d->lead;
    text += d->body;
    // Passing the size keeps the whole text even if the declared part holds a null character,
    // where a plain C string would end.
    return nb::str(text.c_str(), text.size());
}

}  // namespace velkor::host
