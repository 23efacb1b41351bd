// DrovikPeerServer, DrovikPeerClient, HttpPeerClient, the TLS and token functions and the peer constants.
#include <Python.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "peer/grpc.hpp"
#include "peer/http_client.hpp"
#include "peer/security.hpp"
#include "peer/service.hpp"
#include "py/convert.hpp"
#include "py/bridge.hpp"
#include "py/gil.hpp"
#include "py/llm/types/support.hpp"
#include "py/peer/records.hpp"
#include "py/registration.hpp"
#include "py/session_payload.hpp"
#include "py/stub_meta.hpp"
#include "py/workflow/session_registry.hpp"
#include "py/workflow/step.hpp"
#include "runtime/notify.hpp"

namespace drovik::py {

namespace nb = nanobind;
using namespace llmtypes;

namespace {

// ---- shared pieces --------------------------------------------------------------------------------------

// Builds a PyOutcome from a peer result: the error as PeerError, the value through `to_py`.
template <class T, class F>
auto peer_outcome(F to_py) {
  // The closure runs when the task finishes and needs the interpreter lock, since both the error
  // and the value become Python objects. A failed result goes out through the first branch, so
  // `to_py` only ever sees a value.
  return [to_py](peer::PeerResult<T>&& r) -> PyOutcome {
    if (!r) return unexpected(peer_error(r.error().display()));
    try {
      // release() gives up nanobind's reference and steal() takes over that same one, so the
      // object's reference count does not change on the way into the outcome.
      return PyRef::steal(to_py(std::move(*r)).release().ptr());
    } catch (nb::python_error& e) {
      // A Python exception raised by the conversion is put back as the current error and fetched
      // as a value. It then becomes the awaitable's exception instead of a C++ exception leaving
      // the callback.
      e.restore();
      return unexpected(PyErrValue::fetch());
    }
  };
}

// Every awaitable that the server and the clients here hand to Python is made by this function.
// `to_py` receives the whole PeerResult, success or failure, and decides what the Python side
// sees.
template <class T, class ToPy>
nb::object awaitable(SharedLocals locals, rt::Task<T> body, ToPy to_py) {
  return future_or_throw(future_into_py(std::move(locals), std::move(body), std::move(to_py)));
}

// PyOS_FSPath accepts str, bytes and objects with __fspath__, and gives back a str or bytes
// object. For example, pathlib.Path("a.pem") becomes "a.pem" and passes, while b"a.pem" gets
// through the first step and is refused by the str check.
std::string path_arg(nb::handle v, const char* param) {
  nb::object p = nb::steal(PyOS_FSPath(v.ptr()));
  if (!p.is_valid()) {
    // A TypeError means the value is not path-like, so it is reported against the parameter by
    // name. Other exceptions, such as one raised inside a user's __fspath__, go on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) rethrow_as_arg_error(param);
    throw nb::python_error();
  }
  if (!PyUnicode_Check(p.ptr())) throw_arg_mismatch(param, p, "str");
  return fs_path_bytes(p);
}

// The three paths stand or fall together. With none given the result is nullopt and no file is
// touched; with a certificate and key but no CA, `given` is 2 and a ValueError is raised before
// any path is converted.
std::optional<peer::TlsMaterial> tls_args(peer::TlsSide side, nb::handle cert, nb::handle key, nb::handle ca) {
  const int given = !cert.is_none() + !key.is_none() + !ca.is_none();
  if (given == 0) return std::nullopt;
  if (given != 3) {
    PyErr_SetString(PyExc_ValueError, "cert_pem_path, key_pem_path and ca_pem_path are given together or not at all");
    throw nb::python_error();
  }
  // The paths are turned into C++ strings first, because the load below runs without the
  // interpreter lock and may not touch Python objects.
  std::string c = path_arg(cert, "cert_pem_path");
  std::string k = path_arg(key, "key_pem_path");
  std::string a = path_arg(ca, "ca_pem_path");
  // The lambda limits how long the interpreter lock is released: `nogil` ends with it, so the lock
  // is held again when the error below is raised as a Python exception.
  auto m = [&] {
    GilRelease nogil;
    return peer::load_tls(side, c, k, a);
  }();
  if (!m) raise_peer_error(m.error().display());
  return std::move(*m);
}

// Both clients take their node_id through this check, so a bad id raises at once from connect or
// new_http and not later through an awaitable.
std::string node_id_arg(nb::handle v) {
  std::string id = arg_str(v, "node_id");
  if (peer::has_control_chars(id)) {
    PyErr_SetString(PyExc_ValueError, "node_id must not contain control characters");
    throw nb::python_error();
  }
  return id;
}

// ---- DrovikPeerServer -----------------------------------------------------------------------------------

struct ServerCore {
  std::string node_id;
  core::SharedRegistry registry;
  bool registry_shared = false;  // given by with_session_refs: the service uses it for every peer
  // These references are held only until serve() has turned the wrappers into step registrations
  // and the serving task has cleared the map.
  std::map<std::string, PyRef> python_steps;  // _StepWrapper objects by step id
};

// Declared ahead because the two types refer to each other: the slot points weakly at its ticket,
// and the ticket holds the slot.
struct ServeTicket;

struct ServerSlot {
  std::mutex mu;  // held only to take or change the core, never while waiting for anything else
  // Empty means consumed: a ticket or a serving task has the core, or had it. The methods that
  // need a core test this and nothing else.
  std::optional<ServerCore> core;
  // Weak, because the ticket owns a shared_ptr to this slot and a strong pointer back would keep
  // both alive for good. Once the ticket is gone, lock() gives null and there is nothing left to
  // reclaim.
  std::weak_ptr<ServeTicket> pending;  // the last serve() whose task has yet to take the core
};

struct PyDrovikPeerServer {
  // Shared with the tickets, so a core can still be given back after the Python server object
  // itself has been collected.
  std::shared_ptr<ServerSlot> slot;
};

}  // namespace

DROVIK_PEER_CLASS_INFO(PyDrovikPeerServer, "DrovikPeerServer");

namespace {

// The one text for a server without a core, used by with_session_refs, register_step and serve()
// alike.
constexpr const char* kConsumed = "server already consumed by serve()";

// The core that a call of serve() has set aside for its serving task. The task takes it once the loop of the code
// that serves has had its next turn: a serve() cancelled before then (at once, in the code that called it) gives
// the core back, so the server is Ready again, as it is for any cancellation that comes before the task takes it.
// Set aside at the call, the core keeps the order of serve() calls: the first one serves, and a later serve(),
// register_step or with_session_refs meanwhile finds the server consumed.
struct ServeTicket {
  // Guards `core`, `settled` and `cancelled`. The future is guarded by the interpreter lock
  // instead, and `slot` is set before the ticket is shared with anything.
  std::mutex mu;
  std::shared_ptr<ServerSlot> slot;
  std::optional<ServerCore> core;
  PyRef future;  // the serve() awaitable, read on the loop's thread
  // The first settle() decides and later ones change nothing, so the places that settle a ticket
  // need not know of each other.
  bool settled = false;
  bool cancelled = false;
  // Wakes serve_body, which waits here before it calls take(). A ticket that was never settled
  // would leave its task waiting, so each way out of serve() and of the loop callback has to end
  // in settle().
  rt::Notify ready;

  // Once: with `cancelled` the core goes back into the slot.
  void settle(bool was_cancelled) {
    // The core passes through this local so that the ticket's mutex is released before the slot's
    // is locked. The two are never held together, which leaves no lock order to get wrong.
    std::optional<ServerCore> back;
    {
      std::lock_guard lk(mu);
      // A usual second call is the one from ~TicketCheck after run(): run() has settled the ticket
      // with its own answer, and the destructor's settle(false) ends here.
      if (settled) return;
      settled = true;
      cancelled = was_cancelled;
      // Moved out under the same lock that take() uses, so the core goes either back to the slot
      // or to the task, never to both.
      if (cancelled) back = std::exchange(core, std::nullopt);
    }
    if (back) {
      std::lock_guard lk(slot->mu);
      // A core that is already in the slot is kept; the returned one must not overwrite it.
      if (!slot->core) slot->core = std::move(back);
    }
    // Sent for a cancellation too: the waiting task has to wake, find nothing to take and end. By
    // now the core is back in its slot and neither mutex is held.
    ready.notify();
  }

  // What the serving task takes: the core, or nothing when serve() was cancelled first.
  std::optional<ServerCore> take() {
    // Meant to be called after `ready`, when the decision has been made. The exchange empties the
    // ticket, so a second call gets nothing, and a cancellation after this point no longer returns
    // the core.
    std::lock_guard lk(mu);
    if (cancelled) return std::nullopt;
    return std::exchange(core, std::nullopt);
  }
};

// A serve() cancelled before its task took the core, seen from the code that serves (the interpreter lock held):
// the core goes back into the slot now, before the loop's next turn would have put it there.
void reclaim_cancelled(ServerSlot& slot) {
  // The ticket is copied out under the slot's mutex and used after it is released. The call into
  // Python may run other code, and settle(true) locks the same non-recursive mutex, so holding it
  // here would deadlock.
  std::shared_ptr<ServeTicket> ticket;
  {
    std::lock_guard lk(slot.mu);
    // The server still has its core, so no serve() is pending and there is nothing to take back.
    if (slot.core) return;
    ticket = slot.pending.lock();
  }
  if (!ticket || !ticket->future) return;  // the future is set and cleared with the interpreter lock held
  PyObject* r = PyObject_CallMethod(ticket->future.get(), "cancelled", nullptr);
  if (!r) {
    // If the future cannot be asked, it counts as not cancelled: the error is dropped and the
    // ticket is left for the loop callback to settle.
    PyErr_Clear();
    return;
  }
  const bool cancelled = PyObject_IsTrue(r) == 1;
  Py_DECREF(r);
  if (cancelled) {
    // With the future cleared, the loop callback that is still queued skips its question and its
    // settle(false) does nothing, because the line below has settled the ticket as cancelled.
    ticket->future.reset();
    ticket->settle(true);
  }
}

// Settles the ticket when the loop runs it; a loop that drops it unrun (it closed) lets the task serve.
struct TicketCheck {
  // Owned by the Python callable that is queued on the loop, so it lives exactly as long as
  // something can still run that callable.
  std::shared_ptr<ServeTicket> ticket;
  // Runs on the loop's thread with the interpreter lock held. If reclaim_cancelled got here first,
  // the future is gone, `cancelled` stays false and settle() returns without effect.
  void run() {
    bool cancelled = false;
    if (ticket->future) {
      PyObject* r = PyObject_CallMethod(ticket->future.get(), "cancelled", nullptr);
      if (r) {
        cancelled = PyObject_IsTrue(r) == 1;
        Py_DECREF(r);
      } else {
        // A failing cancelled() must not leave an error set in the loop's callback; the future
        // then counts as not cancelled and the task serves.
        PyErr_Clear();
      }
    }
    // The ticket is a parameter of serve_body and so lives as long as the server serves. Dropping
    // the future here keeps the ticket from holding it all that time.
    ticket->future.reset();
    ticket->settle(cancelled);
  }
  ~TicketCheck() {
    // The ticket is empty only between the creation of this object and the assignment that follows
    // it in serve().
    if (!ticket) return;
    // After run() both lines change nothing, as the future is cleared and the ticket settled.
    // Without a run() this is what lets the waiting task go ahead.
    ticket->future.reset();
    ticket->settle(false);
  }
};


void with_session_refs(PyDrovikPeerServer& self, nb::handle registry) {
  if (!is_instance<PySessionRegistryHandle>(registry)) {
    throw_arg_mismatch("registry", registry, "_SessionRegistryHandle");
  }
  core::SharedRegistry reg = nb::inst_ptr<PySessionRegistryHandle>(registry)->reg;
  // Declared outside the locked block so that the replaced registry, if this was its last owner,
  // is destroyed after the slot's mutex has been released.
  core::SharedRegistry previous;
  // Done before the lock below, since a reclaimed core goes back through the same mutex. Without
  // this call, a server whose serve() was just cancelled would still look consumed until the
  // loop's next turn.
  reclaim_cancelled(*self.slot);
  {
    // A mutex held elsewhere is answered with an error rather than a wait, unlike in
    // register_step, which waits for the short time the mutex is held.
    std::unique_lock lk(self.slot->mu, std::try_to_lock);
    if (!lk.owns_lock()) raise_peer_error("server is currently being served");
    if (!self.slot->core) {
      lk.unlock();
      raise_peer_error(kConsumed);
    }
    previous = std::exchange(self.slot->core->registry, std::move(reg));
    // This flag, not the registry pointer, tells serve_body to share the registry among peers,
    // because a core has a registry of its own from the start.
    self.slot->core->registry_shared = true;
  }
}

void register_step(PyDrovikPeerServer& self, nb::handle step_id, nb::handle step) {
  // Both arguments are checked before the lock is taken, so a wrong type raises with the server
  // unchanged.
  std::string id = arg_str(step_id, "step_id");
  if (!is_instance<PyStepWrapper>(step)) throw_arg_mismatch("step", step, "_StepWrapper");
  reclaim_cancelled(*self.slot);
  std::lock_guard lk(self.slot->mu);
  if (!self.slot->core) raise_peer_error(kConsumed);
  // The last registration under an id wins: registering "a" twice leaves only the second wrapper.
  // The borrowed reference is counted, so the wrapper lives on if the caller drops it.
  self.slot->core->python_steps.insert_or_assign(std::move(id), PyRef::borrow(step.ptr()));
}

// All parameters are taken by value, because the coroutine frame keeps them after serve() has
// returned. A null ticket stands for a consumed server and ends the task at once with an error.
rt::Task<peer::PeerResult<void>> serve_body(std::shared_ptr<ServeTicket> ticket, peer::SocketAddr addr,
                                            std::optional<peer::TlsMaterial> tls,
                                            std::shared_ptr<std::map<std::string, core::StepRegistration>> steps) {
  if (!ticket) co_return unexpected(peer::PeerError::transport(kConsumed));
  // Nothing is taken before the ticket is settled, which gives code that cancels the awaitable
  // straight away the time to get the core back.
  co_await ticket->ready.wait();
  std::optional<ServerCore> core = ticket->take();
  // Cancelled before it took the core: the awaitable is cancelled already and takes no outcome.
  if (!core) co_return unexpected(peer::PeerError::transport(kConsumed));
  // serve() has already made `steps` from these wrappers, so the references need not be held while
  // the server runs.
  core->python_steps.clear();
  // Read when the task has taken the core, not at the call of serve().
  auto token = peer::resolve_peer_token();
  peer::StepLookup lookup;
  // Without Python steps the lookup stays empty instead of being a function that finds nothing.
  if (!steps->empty()) {
    // Captures the shared_ptr by copy, so the map lives as long as the lookup that the service
    // keeps. The map is not changed after serve() has filled it.
    lookup = [steps](std::string_view id) -> std::optional<core::StepRegistration> {
      // The map compares std::string keys only, so the string_view has to be turned into a string
      // for the search.
      auto it = steps->find(std::string(id));
      if (it == steps->end()) return std::nullopt;
      return it->second;
    };
  }
  // Without a registry from with_session_refs each peer's runs get one of their own; the server's own
  // registry then holds nothing anybody can reach.
  core::SharedRegistry shared = core->registry_shared ? std::move(core->registry) : nullptr;
  // Lets go of a private registry before serving starts; a shared one has already been moved out
  // by the line above.
  core->registry.reset();
  // A Python object kept without a serialised form is named by its class, as a serialised one is.
  peer::LiveTypeTag tag_of = [](const core::AnyObject& value) -> std::optional<std::string> {
    // The result is null when the value is not a Python object, and it then has no Python type to
    // name. The interpreter is checked before its lock is requested, since a thread must not ask
    // for that lock once the interpreter is shutting down.
    std::shared_ptr<PyRef> ref = value.get<PyRef>();
    if (!ref || !interpreter_alive()) return std::nullopt;
    GilAcquire gil;
    return type_tag_of(ref->get());
  };
  auto service =
      std::make_shared<peer::PeerService>(core->node_id, std::move(lookup), std::move(shared), std::move(tag_of));
  // A named object, not a braced temporary in the co_await expression: GCC 12 destroys such a temporary's
  // members twice when the awaited call completes (a double free of the token once one is set).
  peer::ServeOptions options{std::move(token), std::move(tls)};
  co_return co_await peer::serve_grpc(std::move(service), std::move(addr), std::move(options));
}

nb::object serve(PyDrovikPeerServer& self, nb::handle addr_obj, nb::handle cert, nb::handle key, nb::handle ca) {
  // Everything that can fail because of the arguments, meaning the address, the PEM files and the
  // event loop's locals, comes before the core is taken. A serve() refused for one of these leaves
  // the server ready for another try.
  std::string text = arg_str(addr_obj, "addr");
  auto addr = peer::parse_socket_addr(text);
  if (!addr) raise_peer_error("invalid socket address " + text + ": invalid socket address syntax");
  auto tls = tls_args(peer::TlsSide::Server, cert, key, ca);
  SharedLocals locals = locals_or_throw();
  // Lets a server be served again in the same turn of the loop in which an earlier serve() was
  // cancelled.
  reclaim_cancelled(*self.slot);
  std::optional<ServerCore> core;
  {
    std::lock_guard lk(self.slot->mu);
    // Takes the core and marks the server as consumed in one step under the mutex, so of two calls
    // only one gets it. The other finds nullopt and goes the refused way below.
    core = std::exchange(self.slot->core, std::nullopt);
  }
  // Python steps run as coroutine steps on the loop of the code that serves.
  auto steps = std::make_shared<std::map<std::string, core::StepRegistration>>();
  // Built here and not in serve_body, because the registrations need the wrappers, the interpreter
  // lock and the locals of the calling code.
  if (core) {
    for (const auto& [id, wrapper] : core->python_steps) {
      steps->emplace(id, python_step_registration(*nb::inst_ptr<PyStepWrapper>(wrapper.get()), locals));
    }
  }
  // A consumed server's awaitable fails with the bare text, as every other refusal of serve does.
  if (!core) {
    // The refusal arrives when the result is awaited and not as an exception from this call. The
    // converter ignores the result and uses the constant, so nothing that display() might add
    // shows up in the message.
    return awaitable(locals, serve_body(nullptr, *addr, std::nullopt, steps), [](peer::PeerResult<void>&&) -> PyOutcome {
      return unexpected(peer_error(kConsumed));
    });
  }
  auto ticket = std::make_shared<ServeTicket>();
  // The slot and the core are set before the ticket is published as pending, so whoever finds it
  // there finds it complete.
  ticket->slot = self.slot;
  ticket->core = std::move(core);
  {
    std::lock_guard lk(self.slot->mu);
    // Replaces the previous ticket without loss: the slot had a core just now, so any earlier
    // ticket has already been settled as cancelled.
    self.slot->pending = ticket;
  }
  // Declared outside the try block on purpose. When awaitable() throws, this callable still holds
  // the TicketCheck while the catch block runs, so settle(true) comes first and returns the core;
  // the destructor's settle(false) then has no effect.
  nb::object on_turn;
  nb::object future;
  try {
    // Made before the task starts: a failure up to here leaves the core with the server.
    auto check = std::make_shared<TicketCheck>();
    check->ticket = ticket;
    // The callable shares ownership of the check, so dropping the callable, run or not, ends in
    // ~TicketCheck.
    on_turn = nb::cpp_function([check]() { check->run(); });
    // The task may start at once on another thread, but it stops at the ticket's `ready` until one
    // of the steps below settles it.
    future = awaitable(locals, serve_body(ticket, std::move(*addr), std::move(tls), std::move(steps)),
                       [](peer::PeerResult<void>&& r) -> PyOutcome {
                         if (!r) return unexpected(peer_error(r.error().display()));
                         return PyRef::borrow(Py_None);
                       });
  } catch (...) {
    // Gives the core back to the server before the exception goes on, so the caller can try again.
    ticket->settle(true);
    throw;
  }
  // Set before the callback is queued, so run() always has a future to ask unless
  // reclaim_cancelled has cleared it.
  ticket->future = PyRef::borrow(future.ptr());
  // Thread-safe: serve() may be called from a plain step, off the loop's thread.
  PyObject* queued = PyObject_CallMethod(locals->loop.get(), "call_soon_threadsafe", "O", on_turn.ptr());
  // The returned handle is not needed, because the loop keeps the queued callable alive by itself.
  if (queued) {
    Py_DECREF(queued);
  } else {
    // A loop that takes no callback (it is closing): the task serves, as it would have without the check.
    PyErr_Clear();
    ticket->future.reset();
    ticket->settle(false);
  }
  return future;
}

void define_server(nb_class_t<PyDrovikPeerServer>& cls) {
  cls.def(
      "__init__",
      [](PyDrovikPeerServer* self, nb::handle node_id) {
        std::string id = arg_str(node_id, "node_id");
        auto slot = std::make_shared<ServerSlot>();
        // The core starts with a private registry and registry_shared false; with_session_refs
        // replaces the first and sets the second.
        slot->core = ServerCore{std::move(id), core::SessionRefRegistry::create(), false, {}};
        // nanobind passes __init__ raw storage, so the object is built in place. It comes last, so
        // an exception from the lines above leaves no half-built object.
        new (self) PyDrovikPeerServer{std::move(slot)};
      },
      nb::arg("node_id").none());
  // Here and in the other bindings, .none() lets None through to the function, whose own check
  // then raises an error naming the parameter instead of nanobind's general signature error.
  cls.def("with_session_refs", &with_session_refs, nb::arg("registry").none(),
          DROVIK_DOC("with_session_refs($self, registry)",
                     "Use `registry` (a _SessionRegistryHandle) as the server's own session-reference registry.\n"
                     "The runs of every peer then keep their references in it, next to those of the in-process\n"
                     "runs that share it, and every peer can dereference and release what it holds. Without it\n"
                     "a peer reaches only the references that its own runs created."));
  cls.def("register_step", &register_step, nb::arg("step_id").none(), nb::arg("step").none(),
          DROVIK_DOC("register_step($self, step_id, step)",
                     "Offer a Python step (made with @step) to peers under `step_id`. Steps registered natively\n"
                     "under the same id take precedence."));
  // The PEM paths are keyword-only and default to None, which tls_args counts as not given.
  cls.def("serve", &serve, nb::arg("addr").none(), nb::kw_only(), nb::arg("cert_pem_path").none() = nb::none(),
          nb::arg("key_pem_path").none() = nb::none(), nb::arg("ca_pem_path").none() = nb::none(),
          DROVIK_DOC("serve($self, addr, *, cert_pem_path=None, key_pem_path=None, ca_pem_path=None)",
                     "Serve the peer service on `addr` until the awaitable is cancelled. With the three PEM paths\n"
                     "the service speaks TLS and requires client certificates signed by the CA. Off loopback a peer\n"
                     "token and TLS are both required.\n\n"
                     "Serving takes the server once the event loop has had its next turn, awaited or not: an\n"
                     "awaitable cancelled before then leaves the server ready to serve again."));
  cls.def("__repr__", [](const PyDrovikPeerServer&) { return "DrovikPeerServer(...)"; });
}
constexpr ClassDef<PyDrovikPeerServer> kServerDef{
    .doc = DROVIK_DOC("DrovikPeerServer(node_id)", "Serves registered steps as sub-workflows to peer nodes over gRPC."),
    .define = &define_server};

// ---- DrovikPeerClient -----------------------------------------------------------------------------------

struct PyDrovikPeerClient {
  // Each call copies this pointer into its coroutine, so the connection outlives a Python client
  // that is collected while a call is still running.
  std::shared_ptr<peer::GrpcPeerClient> client;
};

}  // namespace

DROVIK_PEER_CLASS_INFO(PyDrovikPeerClient, "DrovikPeerClient");

namespace {

// Bad arguments and unreadable PEM files raise from the call itself. A failure to connect comes
// through the awaitable as PeerError, and the Python client object exists only once the connection
// has succeeded.
nb::object connect(nb::handle endpoint, nb::handle node_id, nb::handle cert, nb::handle key, nb::handle ca) {
  std::string ep = arg_str(endpoint, "endpoint");
  std::string id = node_id_arg(node_id);
  auto tls = tls_args(peer::TlsSide::Client, cert, key, ca);
  SharedLocals locals = locals_or_throw();
  auto body = peer::GrpcPeerClient::connect(std::move(ep), std::move(id), peer::resolve_peer_token(), std::move(tls));
  return awaitable(locals, std::move(body),
                   peer_outcome<std::shared_ptr<peer::GrpcPeerClient>>([](std::shared_ptr<peer::GrpcPeerClient> c) {
                     return make_instance<PyDrovikPeerClient>(PyDrovikPeerClient{std::move(c)});
                   }));
}

// This and the two wrappers below take the client by value, so the coroutine frame owns a share of
// it until the call completes.
rt::Task<peer::PeerResult<peer::SubWorkflowResponse>> grpc_invoke(std::shared_ptr<peer::GrpcPeerClient> c,
                                                                 peer::SubWorkflowRequest r) {
  co_return co_await c->invoke_sub_workflow(std::move(r));
}
rt::Task<peer::PeerResult<std::string>> grpc_deref(std::shared_ptr<peer::GrpcPeerClient> c, rt::Uuid k) {
  co_return co_await c->deref_session_ref(k);
}
rt::Task<peer::PeerResult<bool>> grpc_release(std::shared_ptr<peer::GrpcPeerClient> c, rt::Uuid k) {
  co_return co_await c->release_session_ref(k);
}

nb::object sub_response_object(peer::SubWorkflowResponse r) {
  return make_instance<PySubWorkflowResponse>(PySubWorkflowResponse{std::move(r)});
}

// Returns a reference into the Python object, valid only while that object lives. Both callers
// copy it at once, so a later change to the request or its collection does not reach the running
// task.
const peer::SubWorkflowRequest& sub_request_arg(nb::handle v) {
  if (!is_instance<PySubWorkflowRequest>(v)) throw_arg_mismatch("request", v, "SubWorkflowRequest");
  return nb::inst_ptr<PySubWorkflowRequest>(v)->r;
}

void define_grpc_client(nb_class_t<PyDrovikPeerClient>& cls) {
  cls.def_static("connect", &connect, nb::arg("endpoint").none(), nb::arg("node_id").none(), nb::kw_only(),
                 nb::arg("cert_pem_path").none() = nb::none(), nb::arg("key_pem_path").none() = nb::none(),
                 nb::arg("ca_pem_path").none() = nb::none(),
                 DROVIK_DOC("connect(endpoint, node_id, *, cert_pem_path=None, key_pem_path=None, ca_pem_path=None)",
                            "Connect to a peer's gRPC service (\"http://host:port\", or \"https://host:port\" with\n"
                            "the three PEM paths for mutual TLS). A refused TLS handshake raises PeerError saying what\n"
                            "was refused: the peer's certificate not trusted, or not naming the host; this node's\n"
                            "certificate refused by the peer; a peer that does not speak TLS."));
  cls.def(
      "invoke_sub_workflow",
      [](const PyDrovikPeerClient& self, nb::handle request) {
        peer::SubWorkflowRequest r = sub_request_arg(request);
        SharedLocals locals = locals_or_throw();
        return awaitable(locals, grpc_invoke(self.client, std::move(r)),
                         peer_outcome<peer::SubWorkflowResponse>(&sub_response_object));
      },
      nb::arg("request").none(),
      DROVIK_DOC("invoke_sub_workflow($self, request)", "Run a SubWorkflowRequest on the peer."));
  cls.def(
      "deref_session_ref",
      [](const PyDrovikPeerClient& self, nb::handle ref_uuid) {
        // The id is parsed before anything is started, so a malformed one raises here and sends
        // nothing to the peer.
        rt::Uuid k = uuid_arg(ref_uuid, "ref_uuid");
        SharedLocals locals = locals_or_throw();
        // The payload travels as a std::string and becomes bytes with its explicit size, so zero
        // bytes inside it are kept and nothing is decoded as text.
        return awaitable(locals, grpc_deref(self.client, k), peer_outcome<std::string>([](std::string b) {
                           return nb::bytes(b.data(), b.size());
                         }));
      },
      nb::arg("ref_uuid").none(),
      DROVIK_DOC("deref_session_ref($self, ref_uuid)", "The serialised payload of a reference the peer holds."));
  cls.def(
      "release_session_ref",
      [](const PyDrovikPeerClient& self, nb::handle ref_uuid) {
        rt::Uuid k = uuid_arg(ref_uuid, "ref_uuid");
        SharedLocals locals = locals_or_throw();
        // A reference that the peer does not hold gives False; PeerError is left for a call that
        // failed.
        return awaitable(locals, grpc_release(self.client, k), peer_outcome<bool>([](bool b) { return nb::bool_(b); }));
      },
      nb::arg("ref_uuid").none(),
      DROVIK_DOC("release_session_ref($self, ref_uuid)", "Drop a reference the peer holds; whether it was held."));
  cls.def("__repr__", [](const PyDrovikPeerClient&) { return "DrovikPeerClient(...)"; });
}
constexpr ClassDef<PyDrovikPeerClient> kGrpcClientDef{
    .doc = "A connection to a peer node's gRPC service; made with DrovikPeerClient.connect.",
    .define = &define_grpc_client};

// ---- HttpPeerClient -------------------------------------------------------------------------------------

struct PyHttpPeerClient {
  std::shared_ptr<peer::HttpPeerClient> client;
};

}  // namespace

DROVIK_PEER_CLASS_INFO(PyHttpPeerClient, "HttpPeerClient");

namespace {

// As with the gRPC wrappers, the client and the request live in the coroutine frame, which matters
// most for the two below that pass `r` on without moving it.
rt::Task<peer::PeerResult<peer::SubWorkflowResponse>> http_invoke(std::shared_ptr<peer::HttpPeerClient> c,
                                                                 peer::SubWorkflowRequest r) {
  co_return co_await c->invoke_sub_workflow(std::move(r));
}
rt::Task<peer::PeerResult<peer::DerefResponse>> http_deref(std::shared_ptr<peer::HttpPeerClient> c, peer::RefRequest r) {
  co_return co_await c->deref_session_ref(r);
}
rt::Task<peer::PeerResult<peer::ReleaseResponse>> http_release(std::shared_ptr<peer::HttpPeerClient> c,
                                                              peer::RefRequest r) {
  co_return co_await c->release_session_ref(r);
}

void define_http_client(nb_class_t<PyHttpPeerClient>& cls) {
  cls.def_static(
      "new_http",
      [](nb::handle base_url, nb::handle node_id) {
        std::string url = arg_str(base_url, "base_url");
        std::string id = node_id_arg(node_id);
        // Read once, when the client is made; a later change to the environment does not reach a
        // client that already exists.
        auto token = peer::resolve_peer_token();
        std::shared_ptr<peer::HttpPeerClient> c;
        {
          // By now the arguments are C++ strings, so the client can be built without the
          // interpreter lock. The block ends before make_instance, which needs the lock again.
          GilRelease nogil;
          c = std::make_shared<peer::HttpPeerClient>(std::move(url), std::move(id), std::move(token));
        }
        return make_instance<PyHttpPeerClient>(PyHttpPeerClient{std::move(c)});
      },
      nb::arg("base_url").none(), nb::arg("node_id").none(),
      DROVIK_DOC("new_http(base_url, node_id)", "A client that sends peer requests as JSON over HTTP to `base_url`."));
  cls.def(
      "invoke_sub_workflow",
      [](const PyHttpPeerClient& self, nb::handle request) {
        peer::SubWorkflowRequest r = sub_request_arg(request);
        SharedLocals locals = locals_or_throw();
        return awaitable(locals, http_invoke(self.client, std::move(r)),
                         peer_outcome<peer::SubWorkflowResponse>(&sub_response_object));
      },
      nb::arg("request").none(), DROVIK_DOC("invoke_sub_workflow($self, request)", "Run a SubWorkflowRequest on the peer."));
  cls.def(
      "deref_session_ref",
      [](const PyHttpPeerClient& self, nb::handle request) {
        // This client takes request objects where the gRPC client takes a bare uuid. The type is
        // checked first, because inst_ptr reads the object as the given type without checking it.
        if (!is_instance<PyDerefRequest>(request)) throw_arg_mismatch("request", request, "DerefRequest");
        peer::RefRequest r = nb::inst_ptr<PyDerefRequest>(request)->r;
        SharedLocals locals = locals_or_throw();
        return awaitable(locals, http_deref(self.client, r), peer_outcome<peer::DerefResponse>([](peer::DerefResponse d) {
                           return make_instance<PyDerefResponse>(PyDerefResponse{std::move(d)});
                         }));
      },
      nb::arg("request").none(), DROVIK_DOC("deref_session_ref($self, request)", "Read a reference the peer holds."));
  cls.def(
      "release_session_ref",
      [](const PyHttpPeerClient& self, nb::handle request) {
        if (!is_instance<PyReleaseRequest>(request)) throw_arg_mismatch("request", request, "ReleaseRequest");
        peer::RefRequest r = nb::inst_ptr<PyReleaseRequest>(request)->r;
        SharedLocals locals = locals_or_throw();
        return awaitable(locals, http_release(self.client, r),
                         peer_outcome<peer::ReleaseResponse>([](peer::ReleaseResponse d) {
                           return make_instance<PyReleaseResponse>(PyReleaseResponse{d});
                         }));
      },
      nb::arg("request").none(), DROVIK_DOC("release_session_ref($self, request)", "Drop a reference the peer holds."));
  cls.def("__repr__", [](const PyHttpPeerClient&) { return "HttpPeerClient(...)"; });
}
constexpr ClassDef<PyHttpPeerClient> kPeerHttpClientDef{
    .doc = "A peer client that speaks JSON over HTTP; made with HttpPeerClient.new_http.",
    .define = &define_http_client};

// ---- module functions and constants ---------------------------------------------------------------------

void load_tls_fn(peer::TlsSide side, nb::handle cert, nb::handle key, nb::handle ca) {
  std::string c = path_arg(cert, "cert_pem_path");
  std::string k = path_arg(key, "key_pem_path");
  std::string a = path_arg(ca, "ca_pem_path");
  auto m = [&] {
    GilRelease nogil;
    return peer::load_tls(side, c, k, a);
  }();
  if (!m) raise_peer_error(m.error().display());
}

// These texts go into the stubs, while the bindings below repeat them in their own docstrings. A
// change to one has to be made in the other as well.
constexpr const char* kClientTlsDoc =
    "Check that a client certificate chain, its private key and a CA certificate (PEM files) can be\n"
    "read and belong together.";
constexpr const char* kServerTlsDoc =
    "Check that a server certificate chain, its private key and a CA certificate (PEM files) can be\n"
    "read and belong together.";
constexpr const char* kTokenDoc = "The peer token from DROVIK_PEER_TOKEN, or None when it is unset or empty.";

int add_load_client_tls(PyObject* m, const char* name) {
  return add_module_function(
      m, name, [](nb::handle c, nb::handle k, nb::handle a) { load_tls_fn(peer::TlsSide::Client, c, k, a); },
      nb::arg("cert_pem_path").none(), nb::arg("key_pem_path").none(), nb::arg("ca_pem_path").none(),
      DROVIK_DOC("load_client_tls(cert_pem_path, key_pem_path, ca_pem_path)",
                 "Check that a client certificate chain, its private key and a CA certificate (PEM files) can be\n"
                 "read and belong together."));
}
int add_load_server_tls(PyObject* m, const char* name) {
  return add_module_function(
      m, name, [](nb::handle c, nb::handle k, nb::handle a) { load_tls_fn(peer::TlsSide::Server, c, k, a); },
      nb::arg("cert_pem_path").none(), nb::arg("key_pem_path").none(), nb::arg("ca_pem_path").none(),
      DROVIK_DOC("load_server_tls(cert_pem_path, key_pem_path, ca_pem_path)",
                 "Check that a server certificate chain, its private key and a CA certificate (PEM files) can be\n"
                 "read and belong together."));
}
int add_resolve_peer_token(PyObject* m, const char* name) {
  // The token the process starts with is a secret from the import on: a step failure that quotes it before any
  // peer was served or called shows it masked, as one after does.
  (void)peer::resolve_peer_token();
  // The lambda resolves the token anew on each call, so it does not return the value read at
  // import. An absent token becomes None.
  return add_module_function(
      m, name, []() { return opt_str_of(peer::resolve_peer_token()); }, DROVIK_DOC("resolve_peer_token()", "The peer token from DROVIK_PEER_TOKEN, or None when it is unset or empty."));
}
int add_token_env(PyObject* m, const char* name) {
  return add_module_object(m, name, PyUnicode_FromString(peer::PEER_TOKEN_ENV));
}
int peer_add_envelope_version(PyObject* m, const char* name) {
  return add_module_object(m, name, PyLong_FromUnsignedLong(peer::ENVELOPE_VERSION));
}

// Used for the two loading functions, where the paths are positional and required; the methods use
// kTlsKeywords, which has them optional.
constexpr ParameterStub kTlsParams[] = {{"cert_pem_path", ParamKind::PositionalOrKeyword, stub_path_in},
                                        {"key_pem_path", ParamKind::PositionalOrKeyword, stub_path_in},
                                        {"ca_pem_path", ParamKind::PositionalOrKeyword, stub_path_in}};
DROVIK_STUB_FUNCTION(.name = "load_client_tls", .params = kTlsParams, .ret = stub_none, .doc = kClientTlsDoc);
DROVIK_STUB_FUNCTION(.name = "load_server_tls", .params = kTlsParams, .ret = stub_none, .doc = kServerTlsDoc);
DROVIK_STUB_FUNCTION(.name = "resolve_peer_token", .ret = &stub_optional<stub_str>, .doc = kTokenDoc);

// ---- stub metadata of the server and client methods -----------------------------------------------------

constexpr ParameterStub kTlsKeywords[] = {
    {"cert_pem_path", ParamKind::KeywordOnly, &stub_optional<stub_path_in>, &stub_default_none},
    {"key_pem_path", ParamKind::KeywordOnly, &stub_optional<stub_path_in>, &stub_default_none},
    {"ca_pem_path", ParamKind::KeywordOnly, &stub_optional<stub_path_in>, &stub_default_none}};
constexpr ParameterStub kServerNew[] = {{"node_id", ParamKind::PositionalOrKeyword, stub_str}};
// The stub accepts any object here, while with_session_refs itself refuses everything but a
// _SessionRegistryHandle.
constexpr ParameterStub kRegistryParam[] = {{"registry", ParamKind::PositionalOrKeyword, stub_any}};
constexpr ParameterStub kPeerRegisterParams[] = {{"step_id", ParamKind::PositionalOrKeyword, stub_str},
                                             {"step", ParamKind::PositionalOrKeyword, &stub_class_type<PyStepWrapper>}};
// The keyword entries are copied one by one, because an array cannot be spliced into another
// array's initialiser. kConnectParams does the same.
constexpr ParameterStub kServeParams[] = {{"addr", ParamKind::PositionalOrKeyword, stub_str}, kTlsKeywords[0],
                                          kTlsKeywords[1], kTlsKeywords[2]};
// These tables describe the bindings made in define_server a second time, for the stubs. A method,
// parameter or default changed there has to be changed here too.
constexpr MethodStub kServerMethods[] = {
    {"__new__", kServerNew, nullptr, "", MethodKind::Constructor},
    {"with_session_refs", kRegistryParam, stub_none,
     "Use `registry` as the server's own session-reference registry, shared by every peer's runs."},
    {"register_step", kPeerRegisterParams, stub_none, "Offer a Python step to peers under `step_id`."},
    {"serve", kServeParams, &stub_coroutine<stub_none>, "Serve the peer service on `addr`."}};
DROVIK_STUB_METHOD_BLOCK(PyDrovikPeerServer, .methods = kServerMethods);

constexpr ParameterStub kConnectParams[] = {{"endpoint", ParamKind::PositionalOrKeyword, stub_str},
                                            {"node_id", ParamKind::PositionalOrKeyword, stub_str},
                                            kTlsKeywords[0], kTlsKeywords[1], kTlsKeywords[2]};
constexpr ParameterStub kSubRequestParam[] = {
    {"request", ParamKind::PositionalOrKeyword, &stub_class_type<PySubWorkflowRequest>}};
constexpr ParameterStub kUuidParam[] = {{"ref_uuid", ParamKind::PositionalOrKeyword, stub_str}};
constexpr MethodStub kGrpcClientMethods[] = {
    {"connect", kConnectParams, &stub_coroutine<&stub_class_type<PyDrovikPeerClient>>,
     "Connect to a peer's gRPC service; a refused TLS handshake raises PeerError saying what was refused.",
     MethodKind::Static},
    {"invoke_sub_workflow", kSubRequestParam, &stub_coroutine<&stub_class_type<PySubWorkflowResponse>>,
     "Run a SubWorkflowRequest on the peer."},
    {"deref_session_ref", kUuidParam, &stub_coroutine<stub_bytes>,
     "The serialised payload of a reference the peer holds."},
    {"release_session_ref", kUuidParam, &stub_coroutine<stub_bool>,
     "Drop a reference the peer holds; whether it was held."}};
DROVIK_STUB_METHOD_BLOCK(PyDrovikPeerClient, .methods = kGrpcClientMethods);

constexpr ParameterStub kNewHttpParams[] = {{"base_url", ParamKind::PositionalOrKeyword, stub_str},
                                            {"node_id", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kDerefRequestParam[] = {
    {"request", ParamKind::PositionalOrKeyword, &stub_class_type<PyDerefRequest>}};
constexpr ParameterStub kReleaseRequestParam[] = {
    {"request", ParamKind::PositionalOrKeyword, &stub_class_type<PyReleaseRequest>}};
// deref and release take request objects and return response objects, so their entries differ from
// those of the gRPC client although the method names are the same.
constexpr MethodStub kPeerHttpClientMethods[] = {
    {"new_http", kNewHttpParams, &stub_class_type<PyHttpPeerClient>, "A client that sends peer requests as JSON.",
     MethodKind::Static},
    {"invoke_sub_workflow", kSubRequestParam, &stub_coroutine<&stub_class_type<PySubWorkflowResponse>>,
     "Run a SubWorkflowRequest on the peer."},
    {"deref_session_ref", kDerefRequestParam, &stub_coroutine<&stub_class_type<PyDerefResponse>>,
     "Read a reference the peer holds."},
    {"release_session_ref", kReleaseRequestParam, &stub_coroutine<&stub_class_type<PyReleaseResponse>>,
     "Drop a reference the peer holds."}};
DROVIK_STUB_METHOD_BLOCK(PyHttpPeerClient, .methods = kPeerHttpClientMethods);

}  // namespace

// The registrations stand outside the unnamed namespace and after the definitions they name.
DROVIK_PY_CLASS(PyDrovikPeerServer, kServerDef);
DROVIK_PY_CLASS(PyDrovikPeerClient, kGrpcClientDef);
DROVIK_PY_CLASS(PyHttpPeerClient, kPeerHttpClientDef);
DROVIK_MODULE_ITEM("load_client_tls", add_load_client_tls);
DROVIK_MODULE_ITEM("load_server_tls", add_load_server_tls);
DROVIK_MODULE_ITEM("resolve_peer_token", add_resolve_peer_token);
DROVIK_MODULE_ITEM("PEER_TOKEN_ENV", add_token_env);
DROVIK_MODULE_ITEM("ENVELOPE_VERSION", peer_add_envelope_version);

}  // namespace drovik::py
