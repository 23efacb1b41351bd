// SubWorkflowRequest, SubWorkflowResponse, DerefRequest, DerefResponse, ReleaseRequest, ReleaseResponse,
// PeerRemoteRefDescriptor, RemoteWorkflowRequest, RemoteWorkflowResponse and PeerClient.
//
// Everything a peer sends is read as plain JSON: decoding never resolves session-reference markers against
// this process's registries and never unpickles.
#include "py/peer/records.hpp"

#include <nanobind/stl/string.h>

#include <utility>

#include "llm/record_reader.hpp"
#include "llm/redact.hpp"
#include "py/convert.hpp"
#include "py/llm/types/support.hpp"
#include "py/registration.hpp"
#include "py/stub_meta.hpp"
#include "py/workflow/session_registry.hpp"
#include "runtime/json_value.hpp"

namespace drovik::py {

namespace nb = nanobind;
using namespace llmtypes;

// Hands the error back as a value and throws nothing, for callers that store it or pass it on.
// raise_peer_error is the form that throws at once.
PyErrValue peer_error(std::string message) {
  return PyErrValue::lazy(exception_type(ExcClass::PeerError), std::move(message));
}

// Does not return, so callers may dereference an expected value right after a failed check without
// an else branch.
void raise_peer_error(std::string message) {
  PyObject* type = exception_type(ExcClass::PeerError);
  // A null type means the exception class could not be obtained. python_error then picks up the
  // Python error already set, so that failure surfaces in place of the PeerError.
  if (!type) throw nb::python_error();
  throw_py_err(PyErrValue::lazy(type, std::move(message)));
}

// Fails in two ways: an argument that arg_str refuses is reported under the parameter's name,
// while a string that does not parse becomes a PeerError that carries the parser's message and not
// the name.
rt::Uuid uuid_arg(nb::handle v, const char* param) {
  std::string text = arg_str(v, param);
  auto u = rt::parse_uuid(text);
  if (!u) raise_peer_error("invalid UUID: " + u.error().message());
  return *u;
}

namespace {

// A failure text as a repr shows it: it may come from another node and quote a URL with user info or a key
// parameter, or a credential; those are masked (the record keeps the text as it came).
std::string masked_error(const std::optional<std::string>& error) {
  // With no error there is no text to mask, so the empty optional goes straight to opt_quoted.
  if (!error) return opt_quoted(error);
  return opt_quoted(std::optional<std::string>(llm::mask_secrets(*error)));
}


// ---- plain JSON to Python -------------------------------------------------------------------------------

nb::object plain_py(const core::Json& j, int depth) {
  // The recursion uses the native stack and the sender chooses the nesting, so the depth is capped
  // here. peer_json starts at 0 and each array or object adds one: in [[1]] the outer list is at
  // depth 0, the inner at 1 and the number at 2. A value at exactly kMaxConversionDepth still
  // converts; one level deeper raises RecursionError.
  if (depth > kMaxConversionDepth) {
    PyErr_SetString(PyExc_RecursionError, "maximum nesting depth exceeded while converting peer data");
    throw nb::python_error();
  }
  // Unsigned and signed integers need separate cases because the JSON type keeps them apart.
  // 18446744073709551615 fits only the unsigned 64-bit read and would turn negative if read as
  // signed.
  switch (j.type()) {
    case core::Json::value_t::null: return nb::none();
    case core::Json::value_t::boolean: return nb::bool_(j.get<bool>());
    case core::Json::value_t::number_unsigned:
      // PyLong_FromUnsignedLongLong returns a new reference, and steal takes it over without
      // adding another, which would leak the number.
      return nb::steal(PyLong_FromUnsignedLongLong(j.get<std::uint64_t>()));
    case core::Json::value_t::number_integer: return nb::steal(PyLong_FromLongLong(j.get<std::int64_t>()));
    case core::Json::value_t::number_float: return nb::float_(j.get<double>());
    case core::Json::value_t::string: return str_of(j.get_ref<const std::string&>());
    case core::Json::value_t::array: {
      nb::list out;
      // Elements keep their order, and an error in one of them leaves by exception, so a partly
      // filled list is never returned.
      for (const auto& e : j) out.append(plain_py(e, depth + 1));
      return out;
    }
    case core::Json::value_t::object: {
      nb::dict out;
      // No key has a special meaning here: an object becomes an ordinary dict whatever its keys
      // look like. Adding a case for some key would break the plain-data rule for everything that
      // passes through peer_json.
      for (auto it = j.begin(); it != j.end(); ++it) out[str_of(it.key())] = plain_py(it.value(), depth + 1);
      return out;
    }
    // Covers the kinds that JSON text does not produce, binary and discarded, so the function
    // returns a value for every kind.
    default: return nb::none();
  }
}

// JSON text from a peer as a Python value; PeerError "<prefix>" + the reader's text when it does not parse.
nb::object peer_json(std::string_view text, const char* prefix) {
  // The path is text, parsed node, core::Json tree, then Python objects. Nothing is cached, so
  // each call parses again and returns fresh objects.
  auto node = llm::parse_json_text(text);
  // The prefix tells the caller which field was bad, for example "invalid state JSON: " followed
  // by the reader's message. Since this call does not return, the dereference below is reached
  // only with a parsed node.
  if (!node) raise_peer_error(prefix + node.error().message);
  return plain_py(llm::ValueRef(*node).to_json(), 0);
}

// Asks for invalid UTF-8 to be replaced, so the stored text may differ from the string that went
// in.
std::string compact(const core::Json& j) { return rt::json_text(j, rt::InvalidUtf8::Replace); }

// Builds a new list on every read, so a caller that changes the list does not change the record.
nb::list str_list(const std::vector<std::string>& v) {
  nb::list out;
  for (const auto& s : v) out.append(str_of(s));
  return out;
}

// ---- shared argument reading ----------------------------------------------------------------------------

std::vector<std::string> step_ids_arg(nb::handle v) {
  std::vector<std::string> out;
  // None and an empty sequence both give an empty vector, so the record cannot tell an omitted
  // argument from an empty one.
  if (v.is_none()) return out;
  // PyUnicode_Check also accepts subclasses of str.
  auto items = arg_sequence(v, "step_ids", "str", [](nb::handle h) { return PyUnicode_Check(h.ptr()) != 0; });
  out.reserve(items.size());
  for (const auto& s : items) out.push_back(utf8_of(s));
  return out;
}

core::Json input_arg(nb::handle v) {
  // None becomes an empty object and not JSON null, so whatever is stored as input is built from a
  // dict.
  if (v.is_none()) return core::Json::object();
  // Dict subclasses pass, but other mapping types are refused.
  if (!PyDict_Check(v.ptr())) throw_arg_mismatch("input", v, "dict");
  return py_dict_to_json(v);
}

// ---- SubWorkflowRequest ---------------------------------------------------------------------------------

void define_sub_request(nb_class_t<PySubWorkflowRequest>& cls) {
  // The none() marks let None through nanobind's own argument check, so the lambda's helpers
  // decide what it means: arg_str handles it for the name, while for the steps and the input it
  // stands for "not given".
  cls.def(
      "__init__",
      [](PySubWorkflowRequest* self, nb::handle name, nb::handle steps, nb::handle input, nb::handle timeout) {
        // Everything is read into a local first, and the record is constructed in the Python
        // object's storage only as the last step. If a helper throws, no half-built record exists
        // there. The envelope version is not set here and keeps the default of
        // peer::SubWorkflowRequest.
        peer::SubWorkflowRequest r;
        r.workflow_name = arg_str(name, "workflow_name");
        r.step_ids = step_ids_arg(steps);
        // The input is kept as JSON text, so input_value has to parse it back. With input=None the
        // text is that of an empty object and input_value returns an empty dict.
        r.input_json = compact(input_arg(input));
        r.timeout_secs = arg_opt_u64(timeout, "timeout_secs");
        // nanobind supplies raw storage for self, so the record must be created with placement
        // new; assigning to *self would use an object that does not exist yet.
        new (self) PySubWorkflowRequest{std::move(r)};
      },
      nb::arg("workflow_name").none(), nb::arg("step_ids").none() = nb::none(), nb::arg("input").none() = nb::none(),
      nb::arg("timeout_secs").none() = nb::none());
  cls.def_prop_ro("envelope_version", [](const PySubWorkflowRequest& s) { return s.r.envelope_version; },
                  "The envelope version the request carries.");
  cls.def_prop_ro("workflow_name", [](const PySubWorkflowRequest& s) { return str_of(s.r.workflow_name); },
                  "The name the serving node gives the workflow it builds.");
  cls.def_prop_ro("step_ids", [](const PySubWorkflowRequest& s) { return str_list(s.r.step_ids); },
                  "The ids of the steps to run, in order.");
  cls.def_prop_ro(
      "timeout_secs",
      [](const PySubWorkflowRequest& s) -> nb::object {
        // Tests whether a value is present, not whether it is nonzero: a timeout of 0 is returned
        // as 0, not as None.
        if (!s.r.timeout_secs) return nb::none();
        return nb::steal(PyLong_FromUnsignedLongLong(*s.r.timeout_secs));
      },
      "Seconds the serving node waits for the run's outcome, or None.");
  // Parses on each call, so changing the returned value leaves the request as it was.
  cls.def(
      "input_value", [](const PySubWorkflowRequest& s) { return peer_json(s.r.input_json, "invalid input JSON: "); },
      DROVIK_DOC("input_value($self)", "The start event's data as a Python value."));
  // Shows the number of steps and leaves the input out, so the length of the text does not grow
  // with either.
  cls.def("__repr__", [](const PySubWorkflowRequest& s) {
    return "SubWorkflowRequest(workflow_name=" + debug_quoted(s.r.workflow_name) +
           ", steps=" + std::to_string(s.r.step_ids.size()) + ", timeout_secs=" + opt_number(s.r.timeout_secs) + ")";
  });
}
constexpr ClassDef<PySubWorkflowRequest> kSubRequestDef{
    .doc = DROVIK_DOC("SubWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)",
                      "A request to run registered steps as a sub-workflow on a peer node."),
    .define = &define_sub_request};

// ---- SubWorkflowResponse --------------------------------------------------------------------------------

void define_sub_response(nb_class_t<PySubWorkflowResponse>& cls) {
  // No __init__ is bound for this class, so Python code cannot construct it; instances are made on
  // the C++ side.
  cls.def_prop_ro("envelope_version", [](const PySubWorkflowResponse& s) { return s.r.envelope_version; },
                  "The envelope version as received.");
  // Returned as received, unlike the repr, which masks it. Code that logs this property directly
  // gets the unmasked text.
  cls.def_prop_ro("error", [](const PySubWorkflowResponse& s) { return opt_str_of(s.r.error); },
                  "The failure text of the run, or None.");
  cls.def(
      "result_value",
      [](const PySubWorkflowResponse& s) -> nb::object {
        // A missing result and a result whose JSON is null both come out as None, so the two look
        // the same to the caller.
        if (!s.r.result_json) return nb::none();
        return peer_json(*s.r.result_json, "invalid result JSON: ");
      },
      DROVIK_DOC("result_value($self)", "The result of the run's StopEvent, or None."));
  cls.def(
      "state_values",
      [](const PySubWorkflowResponse& s) {
        // Every value is parsed before the dict is made. One value that does not parse raises
        // PeerError for the whole call, and the message does not name its key.
        std::vector<std::pair<std::string, nb::object>> parsed;
        for (const auto& [k, v] : s.r.state_json) parsed.emplace_back(k, peer_json(v, "invalid state JSON: "));
        nb::dict out;
        for (auto& [k, v] : parsed) out[str_of(k)] = v;
        return out;
      },
      DROVIK_DOC("state_values($self)", "The context state values the peer sent, by key."));
  cls.def(
      "remote_refs",
      [](const PySubWorkflowResponse& s) {
        nb::dict out;
        // Each call wraps the descriptors in new Python instances. The keys are strings and not
        // uuid.UUID objects, so look-ups must use the text form that to_string writes.
        for (const auto& [k, d] : s.r.remote_refs) out[str_of(k.to_string())] = make_instance<PyPeerRemoteRefDescriptor>(d);
        return out;
      },
      DROVIK_DOC("remote_refs($self)", "The session references the peer holds for this node, by UUID text."));
  cls.def("__repr__", [](const PySubWorkflowResponse& s) {
    return "SubWorkflowResponse(refs=" + std::to_string(s.r.remote_refs.size()) + ", error=" + masked_error(s.r.error) +
           ")";
  });
}
constexpr ClassDef<PySubWorkflowResponse> kSubResponseDef{
    .doc = "The outcome of a sub-workflow run on a peer node, as a peer client returns it.",
    .define = &define_sub_response};

// ---- DerefRequest / ReleaseRequest ----------------------------------------------------------------------

template <class T>
void define_ref_request(nb_class_t<T>& cls) {
  // Serves both DerefRequest and ReleaseRequest, which are separate Python types around the same
  // peer::RefRequest. The brace initialisation relies on T having that record as its single
  // member.
  cls.def(
      "__init__", [](T* self, nb::handle key) { new (self) T{peer::RefRequest{peer::ENVELOPE_VERSION, uuid_arg(key, "ref_uuid")}}; },
      nb::arg("ref_uuid").none());
  cls.def_prop_ro("envelope_version", [](const T& s) { return s.r.envelope_version; }, "The envelope version.");
  // Text is written from the parsed value, so it can be spelled differently from the string given
  // to the constructor.
  cls.def_prop_ro("ref_uuid", [](const T& s) { return str_of(s.r.ref_uuid.to_string()); },
                  "The key of the session reference on the origin node.");
  cls.def("__repr__", [](const T& s) {
    // The name comes from ClassInfo, which lets one template print the right class name for both
    // types.
    return std::string(ClassInfo<T>::name) + "(ref_uuid=" + s.r.ref_uuid.to_string() + ")";
  });
}
constexpr ClassDef<PyDerefRequest> kDerefRequestDef{
    .doc = DROVIK_DOC("DerefRequest(ref_uuid)", "A request for the serialised payload of a peer's session reference."),
    .define = &define_ref_request<PyDerefRequest>};
constexpr ClassDef<PyReleaseRequest> kReleaseRequestDef{
    .doc = DROVIK_DOC("ReleaseRequest(ref_uuid)", "A request to drop a session reference held by a peer."),
    .define = &define_ref_request<PyReleaseRequest>};

// ---- DerefResponse / ReleaseResponse --------------------------------------------------------------------

std::string peer_bytes_arg(nb::handle v, const char* param) {
  // Copies by length and not up to a terminator, so zero bytes inside the payload survive.
  if (PyBytes_Check(v.ptr())) return std::string(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()));
  // A bytearray can change later; the copy keeps the record independent of it.
  if (PyByteArray_Check(v.ptr())) return std::string(PyByteArray_AS_STRING(v.ptr()), PyByteArray_GET_SIZE(v.ptr()));
  // Any other argument must be a sequence of int: [1, 2, 255] becomes three bytes. PyLong_Check
  // accepts bool as well, because it is a subclass of int, so True counts as 1.
  auto items = arg_sequence(v, param, "int", [](nb::handle h) { return PyLong_Check(h.ptr()) != 0; });
  std::string out;
  out.reserve(items.size());
  for (const auto& i : items) {
    long n = PyLong_AsLong(i.ptr());
    // PyLong_AsLong returns -1 both for the number -1 and on failure, and only the pending Python
    // error tells them apart. A number too big for long, such as 2**70, leaves here as
    // OverflowError, while a real -1 goes on to the range check.
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // Must come before the cast below, which would otherwise keep only the low bits and turn 256
    // into 0.
    if (n < 0 || n > 255) throw_arg_type_error(param, "byte values must be in range(0, 256)");
    // Where char is signed, 200 is held as -56, but the byte itself is the same and the payload
    // getter gives back 200.
    out.push_back(static_cast<char>(n));
  }
  return out;
}

void define_deref_response(nb_class_t<PyDerefResponse>& cls) {
  cls.def(
      "__init__",
      [](PyDerefResponse* self, nb::handle payload) {
        // The version is filled in from ENVELOPE_VERSION and cannot be chosen from Python.
        new (self) PyDerefResponse{peer::DerefResponse{peer::ENVELOPE_VERSION, peer_bytes_arg(payload, "payload")}};
      },
      nb::arg("payload").none());
  cls.def_prop_ro("envelope_version", [](const PyDerefResponse& s) { return s.r.envelope_version; },
                  "The envelope version.");
  // Passes the size explicitly for payloads with zero bytes, and returns a new bytes object on
  // each read.
  cls.def_prop_ro("payload", [](const PyDerefResponse& s) { return nb::bytes(s.r.payload.data(), s.r.payload.size()); },
                  "The serialised session-reference payload, unchanged.");
  cls.def("__repr__", [](const PyDerefResponse& s) {
    // Reports only the length, so the payload's content stays out of the repr.
    return "DerefResponse(payload_len=" + std::to_string(s.r.payload.size()) + ")";
  });
}
constexpr ClassDef<PyDerefResponse> kDerefResponseDef{
    .doc = DROVIK_DOC("DerefResponse(payload)", "The serialised payload of a peer's session reference."),
    .define = &define_deref_response};

void define_release_response(nb_class_t<PyReleaseResponse>& cls) {
  cls.def(
      "__init__",
      [](PyReleaseResponse* self, nb::handle released) {
        // The two values are placed by position, so they must follow the member order of
        // peer::ReleaseResponse.
        new (self) PyReleaseResponse{peer::ReleaseResponse{peer::ENVELOPE_VERSION, arg_bool(released, "released")}};
      },
      nb::arg("released").none());
  cls.def_prop_ro("envelope_version", [](const PyReleaseResponse& s) { return s.r.envelope_version; },
                  "The envelope version.");
  cls.def_prop_ro("released", [](const PyReleaseResponse& s) { return s.r.released; },
                  "Whether the peer held the reference and has dropped it.");
  cls.def("__repr__", [](const PyReleaseResponse& s) {
    return "ReleaseResponse(released=" + bool_word(s.r.released) + ")";
  });
}
constexpr ClassDef<PyReleaseResponse> kReleaseResponseDef{
    .doc = DROVIK_DOC("ReleaseResponse(released)", "Whether a peer dropped a session reference."),
    .define = &define_release_response};

// ---- PeerRemoteRefDescriptor ----------------------------------------------------------------------------

void define_descriptor(nb_class_t<PyPeerRemoteRefDescriptor>& cls) {
  cls.def(
      "__init__",
      [](PyPeerRemoteRefDescriptor* self, nb::handle origin, nb::handle tag, nb::handle ms) {
        // The fields are filled by position. The first two are both strings, so swapping them, or
        // reordering the struct, would still compile and exchange their meaning. Braces evaluate
        // left to right, so with several bad arguments the leftmost one is reported.
        new (self) PyPeerRemoteRefDescriptor{peer::PeerRemoteRefDescriptor{
            arg_str(origin, "origin_node_id"), arg_str(tag, "type_tag"), arg_u64(ms, "created_at_epoch_ms")}};
      },
      nb::arg("origin_node_id").none(), nb::arg("type_tag").none(), nb::arg("created_at_epoch_ms").none());
  cls.def_prop_ro("origin_node_id", [](const PyPeerRemoteRefDescriptor& s) { return str_of(s.d.origin_node_id); },
                  "The node that holds the value.");
  cls.def_prop_ro("type_tag", [](const PyPeerRemoteRefDescriptor& s) { return str_of(s.d.type_tag); },
                  "The type tag the value reports.");
  cls.def_prop_ro("created_at_epoch_ms", [](const PyPeerRemoteRefDescriptor& s) { return s.d.created_at_epoch_ms; },
                  "Milliseconds since the Unix epoch on the origin node.");
  cls.def("__repr__", [](const PyPeerRemoteRefDescriptor& s) {
    return "PeerRemoteRefDescriptor(origin_node_id=" + debug_quoted(s.d.origin_node_id) +
           ", type_tag=" + debug_quoted(s.d.type_tag) +
           ", created_at_epoch_ms=" + std::to_string(s.d.created_at_epoch_ms) + ")";
  });
}
constexpr ClassDef<PyPeerRemoteRefDescriptor> kDescriptorDef{
    .doc = DROVIK_DOC("PeerRemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)",
                      "What a peer tells about a session reference it holds."),
    .define = &define_descriptor};

// ---- RemoteWorkflowRequest / RemoteWorkflowResponse ------------------------------------------------------

void define_remote_request(nb_class_t<PyRemoteWorkflowRequest>& cls) {
  // Takes the same four arguments as SubWorkflowRequest, but stores them directly, with no
  // envelope around them and therefore no envelope_version property.
  cls.def(
      "__init__",
      [](PyRemoteWorkflowRequest* self, nb::handle name, nb::handle steps, nb::handle input, nb::handle timeout) {
        PyRemoteWorkflowRequest r;
        r.workflow_name = arg_str(name, "workflow_name");
        r.step_ids = step_ids_arg(steps);
        // Kept as a JSON tree and not as text, so input_value has nothing to parse and cannot fail
        // with the PeerError that SubWorkflowRequest may raise.
        r.input = input_arg(input);
        r.timeout_secs = arg_opt_u64(timeout, "timeout_secs");
        new (self) PyRemoteWorkflowRequest{std::move(r)};
      },
      nb::arg("workflow_name").none(), nb::arg("step_ids").none() = nb::none(), nb::arg("input").none() = nb::none(),
      nb::arg("timeout_secs").none() = nb::none());
  cls.def_prop_ro("workflow_name", [](const PyRemoteWorkflowRequest& s) { return str_of(s.workflow_name); },
                  "The workflow name.");
  cls.def_prop_ro("step_ids", [](const PyRemoteWorkflowRequest& s) { return str_list(s.step_ids); },
                  "The step ids, in order.");
  cls.def_prop_ro(
      "timeout_secs",
      [](const PyRemoteWorkflowRequest& s) -> nb::object {
        // As in SubWorkflowRequest, this checks for presence, so a limit of 0 stays 0.
        if (!s.timeout_secs) return nb::none();
        return nb::steal(PyLong_FromUnsignedLongLong(*s.timeout_secs));
      },
      "The time limit in seconds, or None.");
  cls.def(
      "input_value", [](const PyRemoteWorkflowRequest& s) { return json_to_py_object(s.input); },
      DROVIK_DOC("input_value($self)", "The input as a Python value."));
  cls.def("__repr__", [](const PyRemoteWorkflowRequest& s) {
    return "RemoteWorkflowRequest(workflow_name=" + debug_quoted(s.workflow_name) +
           ", steps=" + std::to_string(s.step_ids.size()) + ", timeout_secs=" + opt_number(s.timeout_secs) + ")";
  });
}
constexpr ClassDef<PyRemoteWorkflowRequest> kRemoteRequestDef{
    .doc = DROVIK_DOC("RemoteWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)",
                      "A sub-workflow invocation for a transport written in Python."),
    .define = &define_remote_request};

void define_remote_response(nb_class_t<PyRemoteWorkflowResponse>& cls) {
  cls.def(
      "__init__",
      [](PyRemoteWorkflowResponse* self, nb::handle result, nb::handle refs, nb::handle error) {
        PyRemoteWorkflowResponse r;
        // Passing None is the same as leaving the result out: the optional stays empty and
        // result_value returns None.
        if (!result.is_none()) r.result = py_to_json(result);
        if (!refs.is_none()) {
          if (!PyDict_Check(refs.ptr())) throw_arg_mismatch("remote_refs", refs, "dict");
          PyObject* key;
          PyObject* value;
          Py_ssize_t pos = 0;
          // PyDict_Next lends the key and value without adding references, and the dict must not
          // be changed while the loop runs. The body only reads them. pos belongs to the iteration
          // and must start at 0.
          while (PyDict_Next(refs.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) throw_arg_mismatch("remote_refs", key, "str");
            auto u = rt::parse_uuid(utf8_of(key));
            // A malformed key such as "abc" raises ValueError here, not the PeerError that
            // uuid_arg gives, so callers need to catch a different type. PyErr_SetString makes its
            // own string from msg, so the local may go out of scope.
            if (!u) {
              std::string msg = "invalid remote_refs key (not a UUID): " + u.error().message();
              PyErr_SetString(PyExc_ValueError, msg.c_str());
              throw nb::python_error();
            }
            // Expects RemoteRefDescriptor, not the PeerRemoteRefDescriptor defined above. The
            // check has to precede inst_ptr, which returns the C++ pointer without verifying the
            // type.
            if (!is_instance<PyRemoteRefDescriptor>(value)) throw_arg_mismatch("remote_refs", value, "RemoteRefDescriptor");
            // Two differently spelled keys may parse to the same UUID; the one later in dict order
            // then replaces the earlier. The descriptor is copied into the map, so the record does
            // not depend on the Python object staying alive.
            r.remote_refs.insert_or_assign(*u, nb::inst_ptr<PyRemoteRefDescriptor>(value)->desc);
          }
        }
        r.error = arg_opt_str(error, "error");
        new (self) PyRemoteWorkflowResponse{std::move(r)};
      },
      nb::arg("result").none() = nb::none(), nb::arg("remote_refs").none() = nb::none(),
      nb::arg("error").none() = nb::none());
  cls.def_prop_ro("error", [](const PyRemoteWorkflowResponse& s) { return opt_str_of(s.error); },
                  "The failure text, or None.");
  cls.def(
      "result_value",
      [](const PyRemoteWorkflowResponse& s) -> nb::object {
        // Separates "no result" from a stored value before dereferencing the optional.
        if (!s.result) return nb::none();
        return json_to_py_object(*s.result);
      },
      DROVIK_DOC("result_value($self)", "The result as a Python value, or None."));
  cls.def(
      "remote_refs",
      [](const PyRemoteWorkflowResponse& s) {
        nb::dict out;
        // The map is ordered by UUID, so the dict comes out in that order and not in the order of
        // the dict passed to the constructor.
        for (const auto& [k, d] : s.remote_refs) out[str_of(k.to_string())] = make_instance<PyRemoteRefDescriptor>(d);
        return out;
      },
      DROVIK_DOC("remote_refs($self)", "The references the peer holds, by UUID text."));
  cls.def("__repr__", [](const PyRemoteWorkflowResponse& s) {
    return "RemoteWorkflowResponse(refs=" + std::to_string(s.remote_refs.size()) + ", error=" + masked_error(s.error) +
           ")";
  });
}
constexpr ClassDef<PyRemoteWorkflowResponse> kRemoteResponseDef{
    .doc = DROVIK_DOC("RemoteWorkflowResponse(result=None, remote_refs=None, error=None)",
                      "The outcome of a sub-workflow invocation for a transport written in Python."),
    .define = &define_remote_response};

// ---- PeerClient -----------------------------------------------------------------------------------------

void define_peer_client(nb_class_t<PyPeerClient>& cls) {
  // Construction is bound as __new__ and not __init__, which is why the stub table for this class
  // lists __new__. The struct has no members, so there is no state to set up.
  cls.def(nb::new_([]() { return PyPeerClient{}; }));
  cls.def(
      "invoke_sub_workflow",
      [](nb::handle, nb::handle request) -> nb::object {
        // The type check runs before the refusal below, so a wrong argument is reported as a
        // mismatch even on the base class.
        if (!is_instance<PyRemoteWorkflowRequest>(request)) {
          throw_arg_mismatch("request", request, "RemoteWorkflowRequest");
        }
        // The base class has no transport of its own. A subclass that forgets to override the
        // method, or calls it through super(), ends up here.
        PyErr_SetString(PyExc_NotImplementedError, "PeerClient.invoke_sub_workflow must be overridden by a subclass");
        throw nb::python_error();
      },
      nb::arg("request").none(),
      DROVIK_DOC("invoke_sub_workflow($self, request)",
                 "Run a RemoteWorkflowRequest and return a RemoteWorkflowResponse (or a coroutine of one)."));
}
// The only definition here that sets subclassable, because a Python transport is written by
// deriving from this class.
constexpr ClassDef<PyPeerClient> kPeerClientDef{
    .doc = DROVIK_DOC("PeerClient()", "Base class for a sub-workflow transport written in Python."),
    .subclassable = true,
    .define = &define_peer_client};

// ---- stub metadata --------------------------------------------------------------------------------------

constexpr StubTypeFn kRecordsOptInt = &stub_optional<stub_int>;
constexpr StubTypeFn kRecordsOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kRecordsStrList = &stub_list<stub_str>;
// Two different descriptor classes are in play: this one belongs to
// SubWorkflowResponse.remote_refs, and kDescriptorT to the references of RemoteWorkflowResponse.
constexpr StubTypeFn kPeerDescriptorT = &stub_class_type<PyPeerRemoteRefDescriptor>;
constexpr StubTypeFn kDescriptorT = &stub_class_type<PyRemoteRefDescriptor>;
constexpr StubTypeFn kRemoteResponseT = &stub_class_type<PyRemoteWorkflowResponse>;

// The constructor is typed to accept a sequence of str, while the step_ids getter is typed as a
// list, because str_list builds one.
StubTypeInfo optional_step_ids() { return stub_optional<&stub_sequence<stub_str>>(); }
StubTypeInfo optional_input() { return stub_optional<&stub_dict<stub_any, stub_any>>(); }
// Describes the argument that the RemoteWorkflowResponse constructor checks by hand: str keys and
// RemoteRefDescriptor values. That the keys must be UUID text cannot be expressed in the type.
StubTypeInfo optional_refs_in() { return stub_optional<&stub_dict<stub_str, kDescriptorT>>(); }
// The three members of the union mirror the three branches of peer_bytes_arg: bytes, bytearray and
// a sequence of int. A change to what that function accepts has to be made here too.
StubTypeInfo payload_in() {
  return detail::stub_join("typing.Union[", {stub_bytes(), stub_text<"builtins.bytearray", "builtins">(),
                                             stub_sequence<stub_int>()}, "]");
}
// What a transport's override gives back: the response, or an awaitable of it (an `async def` override).
StubTypeInfo remote_response_out() {
  return detail::stub_join("typing.Union[", {kRemoteResponseT(), stub_coroutine<kRemoteResponseT>()}, "]");
}

// Shared by SubWorkflowRequest and RemoteWorkflowRequest, whose constructors take the same
// parameters. The table is written by hand, so names, order and defaults must be kept equal to the
// nb::arg lists; an entry without a default marks a required argument.
constexpr ParameterStub kWorkflowRequestParams[] = {
    {"workflow_name", ParamKind::PositionalOrKeyword, stub_str},
    {"step_ids", ParamKind::PositionalOrKeyword, &optional_step_ids, &stub_default_none},
    {"input", ParamKind::PositionalOrKeyword, &optional_input, &stub_default_none},
    {"timeout_secs", ParamKind::PositionalOrKeyword, kRecordsOptInt, &stub_default_none}};
constexpr ParameterStub kRefUuidParams[] = {{"ref_uuid", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kPayloadParams[] = {{"payload", ParamKind::PositionalOrKeyword, &payload_in}};
constexpr ParameterStub kReleasedParams[] = {{"released", ParamKind::PositionalOrKeyword, stub_bool}};
constexpr ParameterStub kDescriptorParams[] = {{"origin_node_id", ParamKind::PositionalOrKeyword, stub_str},
                                               {"type_tag", ParamKind::PositionalOrKeyword, stub_str},
                                               {"created_at_epoch_ms", ParamKind::PositionalOrKeyword, stub_int}};
// All three default to None, so a response can be built with no arguments at all.
constexpr ParameterStub kRemoteResponseParams[] = {
    {"result", ParamKind::PositionalOrKeyword, stub_any, &stub_default_none},
    {"remote_refs", ParamKind::PositionalOrKeyword, &optional_refs_in, &stub_default_none},
    {"error", ParamKind::PositionalOrKeyword, kRecordsOptStr, &stub_default_none}};
constexpr ParameterStub kRemoteRequestParam[] = {
    {"request", ParamKind::PositionalOrKeyword, &stub_class_type<PyRemoteWorkflowRequest>}};

constexpr MemberStub kSubRequestGetters[] = {{"envelope_version", stub_int},
                                             {"workflow_name", stub_str},
                                             {"step_ids", kRecordsStrList},
                                             {"timeout_secs", kRecordsOptInt}};
// The description repeats the text given to DROVIK_DOC in define_sub_request, so an edit to one
// needs the same edit to the other. The empty braces mean no parameters besides self.
constexpr MethodStub kSubRequestMethods[] = {{"__init__", kWorkflowRequestParams, stub_none, ""},
                                             {"input_value", {}, stub_any, "The start event's data as a Python value."}};
DROVIK_STUB_METHOD_BLOCK(PySubWorkflowRequest, .getters = kSubRequestGetters, .methods = kSubRequestMethods);

constexpr MemberStub kSubResponseGetters[] = {{"envelope_version", stub_int}, {"error", kRecordsOptStr}};
// Has no __init__ entry, in line with define_sub_response, which binds none.
constexpr MethodStub kSubResponseMethods[] = {
    {"result_value", {}, stub_any, "The result of the run's StopEvent, or None."},
    {"state_values", {}, &stub_dict<stub_str, stub_any>, "The context state values the peer sent, by key."},
    {"remote_refs", {}, &stub_dict<stub_str, kPeerDescriptorT>,
     "The session references the peer holds for this node, by UUID text."}};
DROVIK_STUB_METHOD_BLOCK(PySubWorkflowResponse, .getters = kSubResponseGetters, .methods = kSubResponseMethods);

// One pair of tables describes both request types, just as define_ref_request binds both. A member
// added to only one of them would need a table of its own.
constexpr MemberStub kRefRequestGetters[] = {{"envelope_version", stub_int}, {"ref_uuid", stub_str}};
constexpr MethodStub kRefRequestMethods[] = {{"__init__", kRefUuidParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyDerefRequest, .getters = kRefRequestGetters, .methods = kRefRequestMethods);
DROVIK_STUB_METHOD_BLOCK(PyReleaseRequest, .getters = kRefRequestGetters, .methods = kRefRequestMethods);

constexpr MemberStub kDerefResponseGetters[] = {{"envelope_version", stub_int}, {"payload", stub_bytes}};
constexpr MethodStub kDerefResponseMethods[] = {{"__init__", kPayloadParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyDerefResponse, .getters = kDerefResponseGetters, .methods = kDerefResponseMethods);

constexpr MemberStub kReleaseResponseGetters[] = {{"envelope_version", stub_int}, {"released", stub_bool}};
constexpr MethodStub kReleaseResponseMethods[] = {{"__init__", kReleasedParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyReleaseResponse, .getters = kReleaseResponseGetters, .methods = kReleaseResponseMethods);

constexpr MemberStub kDescriptorGetters[] = {
    {"origin_node_id", stub_str}, {"type_tag", stub_str}, {"created_at_epoch_ms", stub_int}};
constexpr MethodStub kDescriptorMethods[] = {{"__init__", kDescriptorParams, stub_none, ""}};
DROVIK_STUB_METHOD_BLOCK(PyPeerRemoteRefDescriptor, .getters = kDescriptorGetters, .methods = kDescriptorMethods);

constexpr MemberStub kRemoteRequestGetters[] = {
    {"workflow_name", stub_str}, {"step_ids", kRecordsStrList}, {"timeout_secs", kRecordsOptInt}};
constexpr MethodStub kRemoteRequestMethods[] = {{"__init__", kWorkflowRequestParams, stub_none, ""},
                                                {"input_value", {}, stub_any, "The input as a Python value."}};
DROVIK_STUB_METHOD_BLOCK(PyRemoteWorkflowRequest, .getters = kRemoteRequestGetters, .methods = kRemoteRequestMethods);

// Only the error is a property. The result and the references are methods, since each call builds
// new Python objects.
constexpr MemberStub kRemoteResponseGetters[] = {{"error", kRecordsOptStr}};
constexpr MethodStub kRemoteResponseMethods[] = {
    {"__init__", kRemoteResponseParams, stub_none, ""},
    {"result_value", {}, stub_any, "The result as a Python value, or None."},
    {"remote_refs", {}, &stub_dict<stub_str, kDescriptorT>, "The references the peer holds, by UUID text."}};
DROVIK_STUB_METHOD_BLOCK(PyRemoteWorkflowResponse, .getters = kRemoteResponseGetters,
                         .methods = kRemoteResponseMethods);

// The constructor entry has a null return type and the Constructor kind, where the other tables
// list __init__ returning None.
constexpr MethodStub kPeerClientMethods[] = {
    {"__new__", {}, nullptr, "", MethodKind::Constructor},
    {"invoke_sub_workflow", kRemoteRequestParam, &remote_response_out,
     "Run a RemoteWorkflowRequest and return a RemoteWorkflowResponse (or a coroutine of one)."}};
DROVIK_STUB_METHOD_BLOCK(PyPeerClient, .methods = kPeerClientMethods);

}  // namespace

// Each line pairs a struct from the header with its definition above. A new record needs four
// matching pieces: a ClassInfo name in the header, a ClassDef, a stub block and a line here.
DROVIK_PY_CLASS(PySubWorkflowRequest, kSubRequestDef);
DROVIK_PY_CLASS(PySubWorkflowResponse, kSubResponseDef);
DROVIK_PY_CLASS(PyDerefRequest, kDerefRequestDef);
DROVIK_PY_CLASS(PyReleaseRequest, kReleaseRequestDef);
DROVIK_PY_CLASS(PyDerefResponse, kDerefResponseDef);
DROVIK_PY_CLASS(PyReleaseResponse, kReleaseResponseDef);
DROVIK_PY_CLASS(PyPeerRemoteRefDescriptor, kDescriptorDef);
DROVIK_PY_CLASS(PyRemoteWorkflowRequest, kRemoteRequestDef);
DROVIK_PY_CLASS(PyRemoteWorkflowResponse, kRemoteResponseDef);
DROVIK_PY_CLASS(PyPeerClient, kPeerClientDef);

}  // namespace drovik::py
