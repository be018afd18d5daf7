// `inspect(blob)` and `_cli(args)`.
#include "python/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/inspect.hpp"
#include "cli/signal_watch.hpp"
#include "python/keys.hpp"

namespace quembrel::python {

namespace {

// An absent value becomes None, so the dict holds every key either way.
PyObject* optional_int(const std::optional<std::uint64_t>& v) { return v ? py_int(*v) : none(); }

void set_item(PyObject* dict, const char* key, PyObject* value) {
    // The value is owned before the insert, so it is released even when the insert fails and
    // raised() throws; the dict keeps its own reference.
    Ref owned = Ref::steal(value);
    if (PyDict_SetItemString(dict, key, owned.get()) < 0) raised();
}

// A BlobInfo as the dict `inspect` returns, keys in a fixed order.
PyObject* blob_info(const inspect::BlobInfo& info) {
    // The dict stays owned until release, so a failing set_item drops the partial dict.
    Ref dict = Ref::checked(PyDict_New());
    set_item(dict.get(), "kind", py_str(inspect::kind_name(info.kind)));
    set_item(dict.get(), "format", py_str(info.format));
    set_item(dict.get(), "bytes", py_int(info.bytes));
    set_item(dict.get(), "keys", optional_int(info.keys));
    set_item(dict.get(), "fingerprint_bits",
             optional_int(info.fingerprint_bits ? std::optional<std::uint64_t>(*info.fingerprint_bits) : std::nullopt));
    set_item(dict.get(), "mph_bytes", optional_int(info.mph_bytes));
    set_item(dict.get(), "arena_bytes", optional_int(info.arena_bytes));
    set_item(dict.get(), "side_entries", optional_int(info.side_entries));
    // A blob without an overlay still has an "overlay" key, set to None.
    if (!info.overlay) {
        set_item(dict.get(), "overlay", none());
        return dict.release();
    }
    const inspect::OverlayInfo& o = *info.overlay;
    Ref overlay = Ref::checked(PyDict_New());
    set_item(overlay.get(), "base_tag", py_int(o.base_tag));
    // The overlay's base, when present, gets the same dict shape, so nesting follows the chain of
    // bases.
    set_item(overlay.get(), "base", o.base ? blob_info(*o.base) : none());
    set_item(overlay.get(), "additions", py_int(o.additions));
    set_item(overlay.get(), "retired", py_int(o.retired));
    set_item(dict.get(), "overlay", overlay.release());
    return dict.release();
}

// The file form: only the ranges the header points to are read.
Result<inspect::BlobInfo> inspect_path(const std::string& path) { return inspect::inspect_file(path); }

PyObject* py_inspect(PyObject*, Call call) {
    static constexpr Signature<1> sig{"inspect", {"blob"}};
    auto [blob] = parse(sig, call);
    // Bytes are parsed in place while the bytes object is held; every other input is treated as a
    // path.
    if (PyBytes_Check(blob)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(blob, &data, &size) < 0) raised();
        const inspect::SliceSource source({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
        const inspect::BlobInfo info = take(inspect::parse(inspect::Window::whole(source), false));
        return blob_info(info);
    }
    // PyOS_FSPath accepts str and os.PathLike. Only a str result is encoded with the filesystem
    // encoding; any other result falls through to the TypeError.
    Ref fspath = Ref::steal(PyOS_FSPath(blob));
    Ref encoded;
    if (fspath && PyUnicode_Check(fspath.get())) encoded = Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
    if (!encoded) {
        // Whatever PyOS_FSPath or the encoder raised is replaced by one TypeError.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "inspect() takes a path or bytes");
        raised();
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) raised();
    // The path is copied into a std::string, so the unlocked call uses no Python object.
    const std::string path(data, static_cast<std::size_t>(size));
    const inspect::BlobInfo info = take(unlocked([&] { return inspect_path(path); }));
    return blob_info(info);
}

// Adds "while processing 'args'" to the pending exception.
void add_processing_note(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing turns value into an exception instance, the form that has add_note.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        const std::string note = std::string("while processing '") + name + "'";
        Ref result = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        // If add_note is missing or fails, the note is dropped and the original exception kept.
        if (!result) PyErr_Clear();
    }
    // Gives back the fetched references, so the same exception stays pending, now with its note.
    PyErr_Restore(type, value, traceback);
}

// Whether the calling thread is the interpreter's main thread.
bool on_main_thread() {
    Ref threading = Ref::checked(PyImport_ImportModule("threading"));
    Ref main = Ref::checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref main_ident = Ref::checked(PyObject_GetAttrString(main.get(), "ident"));
    Ref ident = Ref::checked(PyObject_CallMethod(threading.get(), "get_ident", nullptr));
    // The thread identities are compared as Python objects; a failing comparison raises.
    const int same = PyObject_RichCompareBool(main_ident.get(), ident.get(), Py_EQ);
    if (same < 0) raised();
    return same == 1;
}

// The command over the process's standard streams, for a program or for the
// console script.
PyObject* run_command(const Signature<1>& sig, Call call, cli::Caller caller) {
    auto [args_obj] = parse(sig, call);
    std::vector<std::string> args;
    try {
        // On failure, the error gets a note naming the argument before it propagates.
        const BorrowedKeys borrowed = key_sequence(args_obj, arg_name(sig, 0));
        // Owned copies, so the command can run without touching Python objects.
        args.assign(borrowed.begin(), borrowed.end());
    } catch (const Raised&) {
        add_processing_note(sig.names[0]);
        throw;
    }
    // Signals belong to the main thread: a command run there is the process's
    // own, and Ctrl-C stops it; on another thread the program around it
    // decides what a signal does.
    //
    // A signal the program blocks around the command is the program's to
    // take; the console blocks the stop signals only so that none can end its
    // process once the command is over: while it runs they are the command's.
    std::optional<cli::SignalWatch> watch;
    if (on_main_thread()) {
        watch.emplace(caller == cli::Caller::Console ? cli::SignalWatch::Blocked::Commands
                                                     : cli::SignalWatch::Blocked::Programs);
    }
    const int status = unlocked([&] { return cli::run(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, caller); });
    // The watch ends as soon as the command returns, before the status goes back to Python.
    watch.reset();
    return py_int(static_cast<std::uint64_t>(status));
}

// Program caller: the signals the program blocks stay the program's.
PyObject* py_cli(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_cli", {"args"}};
    return run_command(sig, call, cli::Caller::Program);
}

// Console caller: the stop signals blocked by the console's thread belong to the command while it
// runs.
PyObject* py_console(PyObject*, Call call) {
    static constexpr Signature<1> sig{"_console", {"args"}};
    return run_command(sig, call, cli::Caller::Console);
}

// ml_meth is left null here and filled in by inspect_function.
PyMethodDef inspect_def = {
    "inspect", nullptr, FASTCALL,
    "inspect(blob)\n--\n\n"
    "What a blob is, from its header alone: its kind, its format and its sizes.\n"
    "`blob` is a path (str or path-like) or bytes.\n"
    "Over a path only the header and the footer are read (and an overlay's\n"
    "tombstone words, to count its retired ids).\n"
    "Nothing is decoded or verified: the sizes are what the header claims.\n"
    "A blob of a format too old to load is a ValueError naming the type to rebuild."};

PyMethodDef cli_def = {"_cli", nullptr, FASTCALL,
                       "_cli(args)\n--\n\n"
                       "Runs the quembrel command with the arguments (without the program name)\n"
                       "over the process's standard streams; returns the exit status.\n"
                       "Run on the main thread, SIGINT, SIGTERM and SIGHUP stop the command. A signal\n"
                       "the program handles (Ctrl-C's KeyboardInterrupt, say) stays the program's: the\n"
                       "command removes the files it made and returns 1, then the handler runs. A\n"
                       "signal that would end the process removes those files and exits with\n"
                       "128 + its number. Once the command has written its target, it returns 0.\n"
                       "A signal the calling thread blocks, or ignores, is left to the program."};

PyMethodDef console_def = {"_console", nullptr, FASTCALL,
                           "_console(args)\n--\n\n"
                           "The quembrel console script's _cli: the stop signals its thread blocks\n"
                           "are the command's while it runs, and a standard output whose reader has\n"
                           "gone ends the command quietly with 141, as SIGPIPE ends a filter."};

}  // namespace

// Each call sets the method pointer on the same static definition and returns it, so every caller
// shares one PyMethodDef.
PyMethodDef* inspect_function() {
    inspect_def.ml_meth = method<py_inspect>();
    return &inspect_def;
}

PyMethodDef* cli_function() {
    cli_def.ml_meth = method<py_cli>();
    return &cli_def;
}

PyMethodDef* console_function() {
    console_def.ml_meth = method<py_console>();
    return &console_def;
}

}  // namespace quembrel::python
