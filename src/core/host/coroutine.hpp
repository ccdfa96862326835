// Host coroutines written as C++ coroutines.
//
// A function returning CoTask is a C++20 coroutine whose body can await host
// awaitables (coroutines, futures, anything with __await__):
//
//     CoTask probe(nb::object scanner) {
//         nb::object found = co_await scanner.attr("discover")(nb::arg("timeout") = 0.1);
//         co_return nb::make_tuple(true, found);
//     }
//     ...
//     return host_coroutine(probe(scanner));   // a host coroutine object
//
// The object follows the host's coroutine protocol (__await__, send, throw,
// close): an event loop runs it like a coroutine defined in Python.  Each
// `co_await` hands what the awaited object yields up to the loop and resumes
// the body with its result; an error of the awaited object is thrown at the
// `co_await` as nb::python_error.  Everything runs with the GIL held, on the
// thread that drives the coroutine.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>

namespace velkor::host {

namespace nb = nanobind;

class CoTask {
public:
    struct promise_type;
    using handle_t = std::coroutine_handle<promise_type>;

    struct Awaiter {
        promise_type *promise;
        nb::object awaitable;
        bool await_ready() const noexcept { return false; }
        void await_suspend(handle_t) const;
        nb::object await_resume() const;
    };

    struct promise_type {
        nb::object result;
        std::exception_ptr error;
        nb::object inner;   // the iterator of the awaitable being awaited
        nb::object sent;    // what the awaited object gave back
        nb::object thrown;  // or the error it raised
        CoTask get_return_object() { return CoTask(handle_t::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object v) { result = std::move(v); }
        void unhandled_exception() { error = std::current_exception(); }
        Awaiter await_transform(nb::handle awaitable) { return Awaiter{this, nb::borrow(awaitable)}; }
    };

    explicit CoTask(handle_t h) : h_(h) {}
    CoTask(CoTask &&o) noexcept : h_(o.h_) { o.h_ = {}; }
    CoTask(const CoTask &) = delete;
    ~CoTask() {
        if (h_) h_.destroy();
    }
    handle_t release() {
        handle_t h = h_;
        h_ = {};
        return h;
    }

private:
    handle_t h_;
};

// The host coroutine object that runs `task`.
nb::object host_coroutine(CoTask task);

// Makes the host coroutine class in `module` (hidden from its namespace);
// called once while the module loads, before any host_coroutine.
void define_host_coroutine(nb::handle module);

}  // namespace velkor::host
