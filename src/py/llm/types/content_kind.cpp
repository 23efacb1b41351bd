// ContentKind, ProviderId and ContentHandle: the content and provider vocabulary handed to Python.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "llm/content_kind.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

using PyContentKind = EnumObject<ContentKindEnum>;

// Gives Python the content kinds, the provider ids and the handle that refers to stored content.
// Both enumerations are filled by one template, which adds name_str, the repr and from_str over
// the engine's wire names, and a member's index links it to the engine value. A handle is a plain
// value: its constructor converts the arguments into an engine struct, its getters hand out
// copies, and a JSON form serves pickling. Its kind argument and getter go through the same
// ContentKind converters that other code can call. Stub tables follow each class and repeat its
// signatures.
nb::object content_kind_to_py(llm::ContentKind k) { return enum_member<ContentKindEnum>(static_cast<std::uint8_t>(k)); }

// The member's index is cast straight to the engine enumeration, and content_kind_to_py does the
// reverse. Both directions therefore need the Python members listed in the order of the engine
// values, starting at 0. An object without an index is reported as a mismatch under the name given
// in param.
llm::ContentKind content_kind_from_py(nb::handle obj, std::string_view param) {
  (void)type_object_or_abort<PyContentKind>();
  auto idx = enum_index<ContentKindEnum>(obj);
  if (!idx) throw_arg_mismatch(param, obj, "ContentKind");
  return static_cast<llm::ContentKind>(*idx);
}

// Takes the handle by value and moves it on, so a caller that passes a temporary does not pay for
// copying its strings here.
nb::object content_handle_to_py(llm::ContentHandle h) { return make_instance<PyContentHandle>(PyContentHandle{std::move(h)}); }

// Returns a copy of the engine handle, so the result does not depend on how long the Python object
// lives. The type check has to come first, because inst_ptr reads the object without checking it.
llm::ContentHandle content_handle_from_py(nb::handle obj, std::string_view param) {
  if (!is_instance<PyContentHandle>(obj)) throw_arg_mismatch(param, obj, "ContentHandle");
  return nb::inst_ptr<PyContentHandle>(obj)->handle;
}

namespace {

// These texts feed the stub tables. The runtime docs of from_str, from_mime and from_extension
// repeat the same words inside DROVIK_DOC, so an edit belongs in both places.
constexpr const char* kNameStrDoc = "The canonical short name, the same as the JSON tag (e.g. \"three_d_model\").";
constexpr const char* kFromStrDoc = "The kind of a wire name (exact, case-sensitive); ValueError for any other text.";
constexpr const char* kFromMimeDoc =
    "The kind of a MIME type: image/audio/video/model/font by the top-level type, text and application by the "
    "subtype; unknown types give ContentKind.Other.";
constexpr const char* kFromExtDoc =
    "The kind of a file extension given without its dot, in any letter case; unknown extensions give "
    "ContentKind.Other.";

// The members of the enumerations whose text forms are wire names (ContentKind, ProviderId): `name_str`, a repr
// "<Class>.<wire name>" and `from_str` over the wire names. `E` is the engine enumeration with its wire_name().
template <class Desc, class E>
std::string wire_of(const EnumObject<Desc>& k) {
  return std::string(llm::wire_name(static_cast<E>(k.index)));
}

// `unknown` is the start of the error text, up to and including the opening quote. The from_str
// lambda keeps the bare pointer, so it must point to text that lives as long as the class, such as
// a string literal.
template <class Desc, class E>
void define_wire_enum(nb_class_t<EnumObject<Desc>>& cls, const char* name_doc, const char* unknown,
                      const char* from_str_doc) {
  cls.def_prop_ro("name_str", &wire_of<Desc, E>, name_doc);
  cls.def("__repr__", [](const EnumObject<Desc>& k) { return std::string(Desc::name) + "." + wire_of<Desc, E>(k); });
  cls.def_static(
      "from_str",
      [unknown](nb::handle value) {
        const std::string v = arg_str(value, "value");
        // Members are tried in index order, and the comparison is exact, so a different letter
        // case does not match. The 8-bit counter needs the enumeration to have fewer than 256
        // members; otherwise it would wrap to 0 before reaching the end.
        for (std::uint8_t i = 0; i < enum_size<Desc>; ++i) {
          if (llm::wire_name(static_cast<E>(i)) == v) return enum_member<Desc>(i);
        }
        // Reached when no name matched. For the value pic, the content kind prefix gives the
        // message: unknown content kind: 'pic'. The call must not return, as the lambda has no
        // member to give back here.
        raise_value_error(std::string(unknown) + v + "'");
      },
      nb::arg("value").none(), from_str_doc);
}

void define_content_kind(nb_class_t<PyContentKind>& cls) {
  define_wire_enum<ContentKindEnum, llm::ContentKind>(
      cls, kNameStrDoc, "unknown content kind: '",
      DROVIK_DOC("from_str(value)", "The kind of a wire name (exact, case-sensitive); ValueError for any other text."));
  // Makes str() give the bare wire name, three_d_model for example, while the repr keeps the class
  // name in front: ContentKind.three_d_model.
  cls.def("__str__", &wire_of<ContentKindEnum, llm::ContentKind>);
  // Unlike from_str, this has no error path of its own for unknown text: the engine classifies the
  // string, and its answer is turned into a member.
  cls.def_static(
      "from_mime",
      [](nb::handle mime) { return content_kind_to_py(llm::content_kind_from_mime(arg_str(mime, "mime"))); },
      nb::arg("mime").none(),
      DROVIK_DOC("from_mime(mime)",
                 "The kind of a MIME type: image/audio/video/model/font by the top-level type, text and application by the "
                 "subtype; unknown types give ContentKind.Other."));
  cls.def_static(
      "from_extension",
      [](nb::handle ext) { return content_kind_to_py(llm::content_kind_from_extension(arg_str(ext, "ext"))); },
      nb::arg("ext").none(),
      DROVIK_DOC("from_extension(ext)",
                 "The kind of a file extension given without its dot, in any letter case; unknown extensions give "
                 "ContentKind.Other."));
}

}  // namespace

DROVIK_PY_ENUM(ContentKindEnum);
DROVIK_PY_METHODS(PyContentKind, &define_content_kind);

namespace {

constexpr StubTypeFn kKindT = &stub_enum_type<ContentKindEnum>;
// Also used by the ProviderId table below, whose from_str takes the same single argument.
constexpr ParameterStub kFromStrParams[] = {{"value", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kFromMimeParams[] = {{"mime", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kFromExtParams[] = {{"ext", ParamKind::PositionalOrKeyword, stub_str}};
// The three static rows match the def_static calls above. name_str is a property, so it sits in
// the getter table instead.
constexpr MethodStub kKindMethods[] = {
    {"from_str", kFromStrParams, kKindT, kFromStrDoc, MethodKind::Static},
    {"from_mime", kFromMimeParams, kKindT, kFromMimeDoc, MethodKind::Static},
    {"from_extension", kFromExtParams, kKindT, kFromExtDoc, MethodKind::Static},
    {"__str__", {}, stub_str, "", MethodKind::Instance},
};
constexpr MemberStub kKindGetters[] = {{"name_str", stub_str, kNameStrDoc}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyContentKind, .getters = kKindGetters, .methods = kKindMethods);

// ---- ProviderId ---------------------------------------------------------------------------------------------

namespace {

using PyProviderId = EnumObject<ProviderIdEnum>;

constexpr const char* kProviderNameDoc = "The canonical wire name (lowercase).";
constexpr const char* kProviderFromStrDoc = "Parse a provider id from its canonical wire name.";

// str() is the repr here ("ProviderId.openai"), unlike ContentKind whose str() is the bare wire name.
void define_provider_id(nb_class_t<PyProviderId>& cls) {
  define_wire_enum<ProviderIdEnum, llm::ProviderId>(cls, kProviderNameDoc, "unknown provider id: '",
                                                    DROVIK_DOC("from_str(value)",
                                                               "Parse a provider id from its canonical wire name."));
}

}  // namespace

DROVIK_PY_ENUM(ProviderIdEnum);
DROVIK_PY_METHODS(PyProviderId, &define_provider_id);

nb::object provider_id_to_py(llm::ProviderId p) { return enum_member<ProviderIdEnum>(static_cast<std::uint8_t>(p)); }

// Returns nullopt where content_kind_from_py throws, so the caller decides what an object that is
// not a ProviderId means.
std::optional<llm::ProviderId> provider_id_of_py(nb::handle obj) {
  (void)type_object_or_abort<PyProviderId>();
  auto idx = enum_index<ProviderIdEnum>(obj);
  if (!idx) return std::nullopt;
  return static_cast<llm::ProviderId>(*idx);
}

namespace {

constexpr StubTypeFn kProviderT = &stub_enum_type<ProviderIdEnum>;
// No __str__ row here, because ProviderId adds no such method of its own.
constexpr MethodStub kProviderMethods[] = {
    {"from_str", kFromStrParams, kProviderT, kProviderFromStrDoc, MethodKind::Static}};
constexpr MemberStub kProviderGetters[] = {{"name_str", stub_str, kProviderNameDoc}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyProviderId, .getters = kProviderGetters, .methods = kProviderMethods);

// ---- ContentHandle ------------------------------------------------------------------------------------------

namespace {

// id and kind may be given by position, while the three metadata fields are keyword-only. Metadata
// left out stays an unset optional, so a byte_size of 0 remains distinct from an unknown size.
void define_content_handle(nb_class_t<PyContentHandle>& cls) {
  cls.def(
      "__init__",
      [](PyContentHandle* self, nb::handle id, nb::handle kind, nb::handle mime_type, nb::handle byte_size,
         nb::handle display_name) {
        // Filled as a local first: an argument that is refused throws before the Python object has
        // been constructed.
        llm::ContentHandle h;
        h.id = arg_str(id, "id");
        h.kind = content_kind_from_py(kind, "kind");
        h.mime_type = arg_opt_str(mime_type, "mime_type");
        h.byte_size = arg_opt_u64(byte_size, "byte_size");
        h.display_name = arg_opt_str(display_name, "display_name");
        new (self) PyContentHandle{std::move(h)};
      },
      nb::arg("id").none(), nb::arg("kind").none(), nb::kw_only(), nb::arg("mime_type").none() = nb::none(),
      nb::arg("byte_size").none() = nb::none(), nb::arg("display_name").none() = nb::none());
  cls.def_prop_ro("id", [](const PyContentHandle& h) { return h.handle.id; },
                  "The handle's identifier: opaque, stable and defined by the store that issued it.");
  cls.def_prop_ro("kind", [](const PyContentHandle& h) { return content_kind_to_py(h.handle.kind); },
                  "What kind of content this handle refers to.");
  cls.def_prop_ro("mime_type", [](const PyContentHandle& h) { return h.handle.mime_type; }, "MIME type if known.");
  cls.def_prop_ro("byte_size", [](const PyContentHandle& h) { return h.handle.byte_size; }, "Byte size if known.");
  cls.def_prop_ro("display_name", [](const PyContentHandle& h) { return h.handle.display_name; },
                  "Human-readable display name (e.g. original filename) if known.");
  // The three parts take the engine struct out of the wrapper, write it as JSON and read it back.
  // Writer and reader must agree on the fields, or a pickled handle would not survive the round
  // trip.
  def_json_pickle<PyContentHandle, [](const PyContentHandle& h) { return h.handle; },
                  [](const llm::ContentHandle& h) { return h.to_json(); }, &llm::ContentHandle::read>(cls);
  // The kind is printed as its bare wire name without quotes, unlike the id: a handle a1 to a 3D
  // model starts with ContentHandle(id='a1', kind=three_d_model.
  cls.def("__repr__", [](const PyContentHandle& h) {
    return "ContentHandle(id='" + h.handle.id + "', kind=" + std::string(llm::wire_name(h.handle.kind)) +
           ", mime_type=" + opt_quoted(h.handle.mime_type) + ", byte_size=" + opt_number(h.handle.byte_size) +
           ", display_name=" + opt_quoted(h.handle.display_name) + ")";
  });
}

constexpr ClassDef<PyContentHandle> kContentHandleDef{
    .doc = DROVIK_DOC("ContentHandle(id, kind, *, mime_type=None, byte_size=None, display_name=None)",
                      "A reference to content held by a content store: what `ContentStore.put` returns and the "
                      "store's other methods take back."),
    .define = &define_content_handle,
};

}  // namespace

DROVIK_PY_CLASS(PyContentHandle, kContentHandleDef);

namespace {

constexpr StubTypeFn kOptStr = &stub_optional<stub_str>;
constexpr StubTypeFn kOptInt = &stub_optional<stub_int>;
// Mirrors the argument list of __init__, including where the keyword-only part begins; id and kind
// carry no default and so are required.
constexpr ParameterStub kHandleParams[] = {{"id", ParamKind::PositionalOrKeyword, stub_str},
                                           {"kind", ParamKind::PositionalOrKeyword, kKindT},
                                           {"mime_type", ParamKind::KeywordOnly, kOptStr, &stub_default_none},
                                           {"byte_size", ParamKind::KeywordOnly, kOptInt, &stub_default_none},
                                           {"display_name", ParamKind::KeywordOnly, kOptStr, &stub_default_none}};
constexpr MethodStub kHandleMethods[] = {{"__new__", kHandleParams, nullptr, "", MethodKind::Constructor}};
// The optional rows correspond to the fields that the engine struct keeps as optionals. id and
// kind are always set by the constructor.
constexpr MemberStub kHandleGetters[] = {{"id", stub_str},
                                         {"kind", kKindT},
                                         {"mime_type", kOptStr},
                                         {"byte_size", kOptInt},
                                         {"display_name", kOptStr}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyContentHandle, .getters = kHandleGetters, .methods = kHandleMethods);

}  // namespace drovik::py
