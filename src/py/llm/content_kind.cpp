// ContentKind, ContentHandle and the content-reference schema functions.
#include <nanobind/stl/string.h>

#include "llm/content/detect.hpp"
#include "llm/content/tool_input.hpp"
#include "py/convert.hpp"
#include "py/llm/content.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "py/llm/types/support.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

using KindObject = EnumObject<ContentKindEnum>;

// The repr is built from the wire name, not the Python member name: ContentKind.ThreeDModel prints
// as "ContentKind.three_d_model".
PyObject* kind_repr(PyObject* self) {
  auto k = static_cast<llm::ContentKind>(detail::enum_index_of<ContentKindEnum>(self));
  std::string text = "ContentKind." + std::string(llm::wire_name(k));
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Gives the bare wire name. The length is passed explicitly because a string_view need not end in
// a NUL, and Python copies the characters, so the view has to last just for this call.
PyObject* kind_str(PyObject* self) {
  auto k = static_cast<llm::ContentKind>(detail::enum_index_of<ContentKindEnum>(self));
  std::string_view w = llm::wire_name(k);
  return PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size()));
}

// These slots give the enumeration its own repr() and str(), while int() and comparison come from
// the shared enum helpers. The zero entry ends the table; without it CPython would read past the
// array.
const PyType_Slot kKindSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&kind_repr)},
    {Py_tp_str, reinterpret_cast<void*>(&kind_str)},
    {Py_nb_int, reinterpret_cast<void*>(&detail::enum_int<ContentKindEnum>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&detail::enum_richcompare<ContentKindEnum>)},
    {0, nullptr},
};

// Strict counterpart of from_mime and from_extension: an unknown name raises here, where those two
// fall back to Other. The result is the shared member object, so from_str("image") yields the same
// object as ContentKind.Image.
nb::object kind_from_str(nb::handle value) {
  std::string v = arg_str(value, "value");
  auto k = llm::content_kind_from_wire(v);
  // Raised with its whole text: the name given may hold a NUL character.
  if (!k) throw_py_err(PyErrValue::lazy(PyExc_ValueError, "unknown content kind: '" + v + "'"));
  return content_kind_object(*k);
}

// The text arguments are marked `.none()` so that a None gets as far as arg_str, which is given
// the parameter's name. Without the mark nanobind would refuse None itself, before the function
// body ran.
void define_content_kind(nb_class_t<KindObject>& cls) {
  cls.def_prop_ro(
      "name_str",
      [](nb::handle self) {
        // Takes the same route as kind_str, from member index to wire name, so `name_str` and
        // str() agree for each member.
        return str_of(llm::wire_name(static_cast<llm::ContentKind>(detail::enum_index_of<ContentKindEnum>(self.ptr()))));
      },
      "Canonical short name of the kind, the same as its JSON tag (\"image\", \"three_d_model\").");
  cls.def_static("from_str", &kind_from_str, nb::arg("value").none(),
                 DROVIK_DOC("from_str(value)", "The kind of a wire name (exact, case-sensitive); ValueError otherwise."));
  cls.def_static(
      "from_mime", [](nb::handle mime) { return content_kind_object(llm::content_kind_from_mime(arg_str(mime, "mime"))); },
      nb::arg("mime").none(), DROVIK_DOC("from_mime(mime)", "The kind a MIME type maps to; Other when unknown."));
  cls.def_static(
      "from_extension",
      [](nb::handle ext) { return content_kind_object(llm::content_kind_from_extension(arg_str(ext, "ext"))); },
      nb::arg("ext").none(),
      DROVIK_DOC("from_extension(ext)",
                 "The kind of a file extension given without its dot (any letter case); Other when unknown."));
}

// The registrar at the end of the file keeps the address of this definition, so it has to stay an
// object with static storage.
constexpr ClassDef<KindObject> kContentKindDef{
    .doc = ContentKindEnum::doc,
    .define = &define_content_kind,
    .attrs = enum_attrs<ContentKindEnum>,
    .slots = kKindSlots,
};

// ---- ContentHandle ------------------------------------------------------------------------------------------

llm::ContentKind kind_arg(nb::handle v, std::string_view param) {
  // Shared by the handle constructor and the schema functions. `param` is the Python name of the
  // argument, so the mismatch error can point at the one that was wrong.
  auto k = content_kind_of(v);
  if (!k) throw_arg_mismatch(param, v, "ContentKind");
  return *k;
}

// Python gets read-only properties and no setters, so a handle's fields are fixed by its
// constructor as far as attribute access goes.
void define_content_handle(nb_class_t<PyContentHandle>& cls) {
  cls.def(
      "__init__",
      [](PyContentHandle* self, nb::handle id, nb::handle kind, nb::handle mime_type, nb::handle byte_size,
         nb::handle display_name) {
        // The record is filled in a local first because each conversion below may throw. They run
        // in parameter order, so with several bad arguments the first one is reported.
        llm::ContentHandle h;
        h.id = arg_str(id, "id");
        h.kind = kind_arg(kind, "kind");
        h.mime_type = arg_opt_str(mime_type, "mime_type");
        h.byte_size = arg_opt_u64(byte_size, "byte_size");
        h.display_name = arg_opt_str(display_name, "display_name");
        // nanobind passes `self` as raw, unconstructed storage, hence placement new and not an
        // assignment. It comes last: if a conversion throws, no half-built object is left in that
        // storage.
        new (self) PyContentHandle{std::move(h)};
      },
      nb::arg("id").none(), nb::arg("kind").none(), nb::kw_only(), nb::arg("mime_type").none() = nb::none(),
      nb::arg("byte_size").none() = nb::none(), nb::arg("display_name").none() = nb::none());
  cls.def_prop_ro("id", [](const PyContentHandle& s) { return str_of(s.h.id); },
                  "Opaque, stable identifier defined by the store that issued the handle.");
  cls.def_prop_ro("kind", [](const PyContentHandle& s) { return content_kind_object(s.h.kind); },
                  "What kind of content this handle refers to.");
  cls.def_prop_ro("mime_type", [](const PyContentHandle& s) { return opt_str_of(s.h.mime_type); }, "MIME type if known.");
  cls.def_prop_ro(
      "byte_size",
      [](const PyContentHandle& s) -> nb::object {
        // Tests whether a size is present, not whether it is non-zero: a handle for empty content
        // reports 0, and one of unknown size reports None.
        if (!s.h.byte_size) return nb::none();
        // The unsigned 64-bit constructor keeps sizes above the signed range positive. It returns
        // a new reference, which steal takes over; borrowing it would leak one integer per read.
        return nb::steal(PyLong_FromUnsignedLongLong(*s.h.byte_size));
      },
      "Byte size if known.");
  cls.def_prop_ro("display_name", [](const PyContentHandle& s) { return opt_str_of(s.h.display_name); },
                  "Human-readable display name (e.g. original filename) if known.");
  // Three steps are handed over: copy the record out of the object, write it as JSON, and read it
  // back. to_json and read must stay inverses of each other, or a handle would change on a round
  // trip.
  def_json_pickle<PyContentHandle, [](const PyContentHandle& s) { return s.h; },
                  [](const llm::ContentHandle& h) { return h.to_json(); }, &llm::ContentHandle::read>(cls);
  // Meant for reading, not for evaluating: the kind appears as its bare wire name, as in
  // ContentHandle(id='a1', kind=image, ...), which the constructor would not accept as Python
  // source.
  cls.def("__repr__", [](const PyContentHandle& s) {
    return "ContentHandle(id='" + s.h.id + "', kind=" + std::string(llm::wire_name(s.h.kind)) +
           ", mime_type=" + opt_quoted(s.h.mime_type) + ", byte_size=" + opt_number(s.h.byte_size) +
           ", display_name=" + opt_quoted(s.h.display_name) + ")";
  });
}

constexpr ClassDef<PyContentHandle> kContentHandleDef{
    .doc = DROVIK_DOC("ContentHandle(id, kind, *, mime_type=None, byte_size=None, display_name=None)",
                      "A reference to content held by a ContentStore: an opaque id, the kind, and the metadata "
                      "captured when the content was put."),
    .subclassable = true,
    .define = &define_content_handle};

// ---- schema functions ---------------------------------------------------------------------------------------

nb::object py_content_ref_property(nb::handle kind, nb::handle description) {
  // The kind is checked before the description is converted, so a call with both wrong reports the
  // kind.
  llm::ContentKind k = kind_arg(kind, "kind");
  return json_of(llm::content_ref_property(k, arg_str(description, "description")));
}

// Builds the whole object schema, where content_ref_property gives just the fragment for one
// property. The arguments are turned into C++ values first, so the schema builder sees no Python
// objects.
nb::object py_content_ref_required_object(nb::handle name, nb::handle kind, nb::handle description,
                                          nb::handle extra_properties) {
  std::string n = arg_str(name, "name");
  llm::ContentKind k = kind_arg(kind, "kind");
  std::string d = arg_str(description, "description");
  // Starts as an empty object, not a JSON null, so leaving `extra_properties` out means no
  // companion fields and the builder is still given an object.
  drovik::Json extra = drovik::Json::object();
  if (!extra_properties.is_none()) {
    // Checked before the conversion so that a list or string is reported as a mismatch under the
    // parameter's name. Subclasses of dict pass; other mapping types do not and must be turned
    // into a dict by the caller.
    if (!PyDict_Check(extra_properties.ptr())) throw_arg_mismatch("extra_properties", extra_properties, "dict");
    extra = py_dict_to_json(extra_properties);
  }
  return json_of(llm::content_ref_required_object(n, k, d, extra));
}

// The kind is a template argument, so each instantiation is a separate function that can be
// registered without a `kind` parameter in Python. image_input("photo", "A photo") makes the same
// call as content_ref_required_object("photo", ContentKind.Image, "A photo").
template <llm::ContentKind K>
nb::object py_kind_input(nb::handle name, nb::handle description) {
  std::string n = arg_str(name, "name");
  std::string d = arg_str(description, "description");
  return json_of(llm::content_ref_required_object(n, K, d, drovik::Json::object()));
}

int add_content_ref_property(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_content_ref_property, nb::arg("kind").none(), nb::arg("description").none(),
      DROVIK_DOC("content_ref_property(kind, description)",
                 "Build a JSON Schema property fragment for a content-reference input."));
}
// `extra_properties` follows kw_only, so passing it by position is a TypeError.
int add_content_ref_required_object(PyObject* m, const char* name) {
  return add_module_function(
      m, name, &py_content_ref_required_object, nb::arg("name").none(), nb::arg("kind").none(),
      nb::arg("description").none(), nb::kw_only(), nb::arg("extra_properties").none() = nb::none(),
      DROVIK_DOC("content_ref_required_object(name, kind, description, *, extra_properties=None)",
                 "Build a complete object-typed JSON Schema declaring a single required\ncontent-reference input "
                 "plus optional companion fields."));
}

// One use defines the add function and registers it. With FN cad_input and KIND Cad it makes
// add_cad_input, which binds py_kind_input<llm::ContentKind::Cad>, and registers it as
// "cad_input"; the same spelling begins the docstring's signature. It makes no stub entry, so a
// new shorthand also needs a DROVIK_STUB_FUNCTION below.
#define DROVIK_KIND_INPUT(FN, KIND, DOC)                                                                      \
  int add_##FN(PyObject* m, const char* name) {                                                              \
    return add_module_function(m, name, &py_kind_input<llm::ContentKind::KIND>, nb::arg("name").none(),      \
                               nb::arg("description").none(), DROVIK_DOC(#FN "(name, description)", DOC));  \
  }                                                                                                          \
  DROVIK_MODULE_ITEM(#FN, add_##FN)

DROVIK_KIND_INPUT(image_input, Image,
                  "Schema declaring a single required image input. Sugar over\n[`content_ref_required_object`] "
                  "with `kind=ContentKind.Image`.");
DROVIK_KIND_INPUT(audio_input, Audio, "Schema declaring a single required audio input.");
DROVIK_KIND_INPUT(video_input, Video, "Schema declaring a single required video input.");
// The Python name says file, but the declared kind is Document. Archive, Font, Code, Data and
// Other have no shorthand here and go through content_ref_required_object.
DROVIK_KIND_INPUT(file_input, Document, "Schema declaring a single required generic-file / document input.");
DROVIK_KIND_INPUT(three_d_input, ThreeDModel, "Schema declaring a single required 3D-model input.");
DROVIK_KIND_INPUT(cad_input, Cad, "Schema declaring a single required CAD-file input.");
#undef DROVIK_KIND_INPUT

DROVIK_MODULE_ITEM("content_ref_property", add_content_ref_property);
DROVIK_MODULE_ITEM("content_ref_required_object", add_content_ref_required_object);

// A function and not a constant, because the stub tables below hold pointers to functions that
// produce a type.
StubTypeInfo stub_kind() { return stub_enum_type<ContentKindEnum>(); }
// The stub tables restate by hand the names, order and defaults given with nb::arg above. Nothing
// here ties the two together, so a changed signature has to be changed in both places.
constexpr ParameterStub kPropertyParams[] = {{"kind", ParamKind::PositionalOrKeyword, &stub_kind},
                                             {"description", ParamKind::PositionalOrKeyword, stub_str}};
// KeywordOnly mirrors the nb::kw_only marker of the binding, and the extra last entry marks a
// parameter that has a default. The first three have none and are required.
constexpr ParameterStub kObjectParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"kind", ParamKind::PositionalOrKeyword, &stub_kind},
    {"description", ParamKind::PositionalOrKeyword, stub_str},
    {"extra_properties", ParamKind::KeywordOnly, &stub_optional<stub_dict_any>, &stub_default_none}};
// One table serves all six shorthands, since they are instantiations of the same two-parameter
// template.
constexpr ParameterStub kInputParams[] = {{"name", ParamKind::PositionalOrKeyword, stub_str},
                                          {"description", ParamKind::PositionalOrKeyword, stub_str}};
DROVIK_STUB_FUNCTION(.name = "content_ref_property", .params = kPropertyParams, .ret = stub_dict_any,
                     .doc = "Build a JSON Schema property fragment for a content-reference input.");
DROVIK_STUB_FUNCTION(.name = "content_ref_required_object", .params = kObjectParams, .ret = stub_dict_any,
                     .doc = "Build a complete object-typed JSON Schema declaring a single required\n"
                            "content-reference input plus optional companion fields.");
DROVIK_STUB_FUNCTION(.name = "image_input", .params = kInputParams, .ret = stub_dict_any,
                     .doc = "Schema declaring a single required image input.");
DROVIK_STUB_FUNCTION(.name = "audio_input", .params = kInputParams, .ret = stub_dict_any,
                     .doc = "Schema declaring a single required audio input.");
DROVIK_STUB_FUNCTION(.name = "video_input", .params = kInputParams, .ret = stub_dict_any,
                     .doc = "Schema declaring a single required video input.");
DROVIK_STUB_FUNCTION(.name = "file_input", .params = kInputParams, .ret = stub_dict_any,
                     .doc = "Schema declaring a single required generic-file / document input.");
DROVIK_STUB_FUNCTION(.name = "three_d_input", .params = kInputParams, .ret = stub_dict_any,
                     .doc = "Schema declaring a single required 3D-model input.");
DROVIK_STUB_FUNCTION(.name = "cad_input", .params = kInputParams, .ret = stub_dict_any,
                     .doc = "Schema declaring a single required CAD-file input.");

// The last three are optional types because their getters return None when the record has no
// value; `id` and `kind` are set for each handle.
constexpr MemberStub kHandleGetters[] = {
    {"id", stub_str, "Opaque, stable identifier defined by the store that issued the handle."},
    {"kind", &stub_kind, "What kind of content this handle refers to."},
    {"mime_type", &stub_optional<stub_str>, "MIME type if known."},
    {"byte_size", &stub_optional<stub_int>, "Byte size if known."},
    {"display_name", &stub_optional<stub_str>, "Human-readable display name (e.g. original filename) if known."}};
constexpr StubTypeFn kContentKindOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kContentKindOptInt = &stub_optional<stub_int>;
constexpr ParameterStub kHandleParams[] = {{"id", ParamKind::PositionalOrKeyword, stub_str},
                                           {"kind", ParamKind::PositionalOrKeyword, &stub_kind},
                                           {"mime_type", ParamKind::KeywordOnly, kContentKindOptStr, &stub_default_none},
                                           {"byte_size", ParamKind::KeywordOnly, kContentKindOptInt, &stub_default_none},
                                           {"display_name", ParamKind::KeywordOnly, kContentKindOptStr, &stub_default_none}};
// The binding defines `__init__`, but the stub lists the constructor as `__new__`, with no return
// type and marked by its method kind.
constexpr MethodStub kHandleMethods[] = {{"__new__", kHandleParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyContentHandle, .getters = kHandleGetters, .methods = kHandleMethods);

constexpr const char* kNameStrDoc = "Canonical short name of the kind, the same as its JSON tag.";
constexpr const char* kFromStrDoc = "The kind of a wire name (exact, case-sensitive); ValueError otherwise.";
constexpr const char* kFromMimeDoc = "The kind a MIME type maps to; Other when unknown.";
constexpr const char* kFromExtDoc = "The kind of a file extension given without its dot (any letter case); Other when unknown.";
constexpr ParameterStub kFromStrParams[] = {{"value", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kFromMimeParams[] = {{"mime", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kFromExtParams[] = {{"ext", ParamKind::PositionalOrKeyword, stub_str}};
// `__str__` has its own entry although define_content_kind does not define it: it comes from
// kKindSlots.
constexpr MethodStub kKindMethods[] = {
    {"from_str", kFromStrParams, &stub_kind, kFromStrDoc, MethodKind::Static},
    {"from_mime", kFromMimeParams, &stub_kind, kFromMimeDoc, MethodKind::Static},
    {"from_extension", kFromExtParams, &stub_kind, kFromExtDoc, MethodKind::Static},
    {"__str__", {}, stub_str, "", MethodKind::Instance},
};
constexpr MemberStub kKindGetters[] = {{"name_str", stub_str, kNameStrDoc}};
DROVIK_STUB_METHOD_BLOCK(KindObject, .getters = kKindGetters, .methods = kKindMethods);

}  // namespace

// The enumerator's value is used directly as the member index, so llm::ContentKind and
// ContentKindEnum::members must keep the same order. ThreeDModel is fifth in `members`, so its
// value has to be 4; a kind inserted in just one of the lists would shift those after it to wrong
// names.
nb::object content_kind_object(llm::ContentKind k) { return enum_member<ContentKindEnum>(static_cast<std::uint8_t>(k)); }

// The reverse of content_kind_object. An object that is no member gives none and not an exception,
// which leaves the choice of error to callers such as kind_arg.
std::optional<llm::ContentKind> content_kind_of(nb::handle obj) {
  auto i = enum_index<ContentKindEnum>(obj);
  if (!i) return std::nullopt;
  return static_cast<llm::ContentKind>(*i);
}

// The new object owns its record: `h` is taken by value and moved in, so a caller that passes an
// lvalue keeps its own copy.
nb::object content_handle_object(llm::ContentHandle h) { return make_instance<PyContentHandle>(PyContentHandle{std::move(h)}); }

// The type test must come first, because inst_ptr does not check what it is given. The record is
// returned as a copy, so it outlives the Python object; py_put relies on this, as it drops the
// callable's result right after the conversion. Attributes added by a Python subclass are not
// carried along.
std::optional<llm::ContentHandle> content_handle_of(nb::handle obj) {
  if (!is_instance<PyContentHandle>(obj)) return std::nullopt;
  return nb::inst_ptr<PyContentHandle>(obj)->h;
}

DROVIK_PY_CLASS(PyContentHandle, kContentHandleDef);

}  // namespace drovik::py

// The enumeration class of ContentKind with its own text forms (the wire names), registered like the
// other enumerations.
static ::drovik::py::ModuleItem g_content_kind_item{
    "ContentKind", &::drovik::py::add_class_item<::drovik::py::EnumObject<::drovik::py::ContentKindEnum>>};
// kContentKindDef lives in an unnamed namespace and can be named just within this source file, so
// this registration has to stay beside it.
static ::drovik::py::ClassRegistrar<::drovik::py::EnumObject<::drovik::py::ContentKindEnum>> g_content_kind_reg{
    &::drovik::py::kContentKindDef, &g_content_kind_item, nullptr};
// constinit makes the compiler reject run-time initialisation, so the record and the node below
// are complete before any dynamic initialiser runs.
static constinit ::drovik::py::EnumStubRecord g_content_kind_stub =
    ::drovik::py::make_enum_stub<::drovik::py::ContentKindEnum>();
// The node stores the record's address and the registrar below is given the node's, so all three
// need static storage.
static constinit ::drovik::py::StubNode<::drovik::py::EnumStubRecord> g_content_kind_sn{&g_content_kind_stub};
static ::drovik::py::StubRegistrar<::drovik::py::EnumStubRecord> g_content_kind_sreg{::drovik::py::g_stub_enums,
                                                                                     &g_content_kind_sn};
