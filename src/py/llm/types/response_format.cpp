// ResponseFormat: the typed structured-output hint, turned into the dict that `response_format` arguments take.
#include <nanobind/stl/string.h>

#include "py/convert.hpp"
#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"
#include "runtime/json.hpp"

namespace drovik::py {

// The kind decides which other members count: name, schema and strict matter for JsonSchema alone.
// The text and json_object factories leave those three at their defaults, so such a value has no
// name, a null schema and strict false.
struct ResponseFormatFields {
  enum class Kind : std::uint8_t { Text, JsonObject, JsonSchema } kind = Kind::Text;
  std::optional<std::string> name;
  drovik::Json schema;
  bool strict = false;
};
// Python-side wrapper whose record is read through borrow(). No __init__ is bound and every
// property is read-only, so instances come from the three static factories and keep the kind they
// were built with.
struct PyResponseFormat {
  Borrowed<ResponseFormatFields> fields;
  explicit PyResponseFormat(ResponseFormatFields f) : fields(std::move(f)) {}
};
template <>
struct ClassInfo<PyResponseFormat> : ClassInfoDefaults {
  static constexpr const char* name = "ResponseFormat";
};

using namespace llmtypes;

namespace {

using Kind = ResponseFormatFields::Kind;

// The returned views point at string literals and stay valid for the whole program. JsonSchema is
// handled by the default branch, so a newly added kind would also be reported as "json_schema"
// until it gets its own case.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::JsonObject: return "json_object";
    default: return "json_schema";
  }
}

// Shared by the two factories that take no arguments; it sets nothing but the kind.
nb::object of_kind(Kind k) {
  ResponseFormatFields f;
  f.kind = k;
  return make_instance<PyResponseFormat>(std::move(f));
}

void define_response_format(nb_class_t<PyResponseFormat>& cls) {
  cls.def_static("text", []() { return of_kind(Kind::Text); }, DROVIK_DOC("text()", "Free text."));
  cls.def_static("json_object", []() { return of_kind(Kind::JsonObject); },
                 DROVIK_DOC("json_object()", "Any JSON object."));
  cls.def_static(
      "json_schema",
      [](nb::handle name, nb::handle schema, nb::handle strict) {
        // The name and strict checks run before the schema is converted, so a wrong type there is
        // reported without walking the schema. All three arguments are bound with .none(), which
        // lets None reach arg_str and arg_bool and gives an error that names the argument.
        ResponseFormatFields f;
        f.kind = Kind::JsonSchema;
        f.name = arg_str(name, "name");
        f.strict = arg_bool(strict, "strict");
        f.schema = py_to_json(schema);
        return make_instance<PyResponseFormat>(std::move(f));
      },
      nb::arg("name").none(), nb::arg("schema").none(), nb::arg("strict").none() = true,
      DROVIK_DOC("json_schema(name, schema, strict=True)", "A JSON value matching the named schema."));
  cls.def_prop_ro("kind", [](const PyResponseFormat& r) { return std::string(kind_name(r.fields.borrow()->kind)); },
                  "\"text\", \"json_object\" or \"json_schema\".");
  cls.def_prop_ro("schema_name", [](const PyResponseFormat& r) { return opt_str_of(r.fields.borrow()->name); },
                  "The schema's name (schema variant), else None.");
  cls.def_prop_ro(
      "schema",
      [](const PyResponseFormat& r) -> nb::object {
        // Holding the borrow in a local keeps the record available across both the kind test and
        // the conversion.
        auto f = r.fields.borrow();
        return f->kind == Kind::JsonSchema ? json_of(f->schema) : nb::none();
      },
      "The schema (schema variant), else None.");
  cls.def_prop_ro("strict", [](const PyResponseFormat& r) { return r.fields.borrow()->strict; },
                  "Whether the schema is enforced strictly; False for the other variants.");
  cls.def(
      "to_dict",
      [](const PyResponseFormat& r) {
        // A text hint gives {"type": "text"} and nothing more. A schema hint named "Person" with
        // the default strictness gives type "json_schema", name "Person", the schema itself and
        // strict true, all on one level.
        auto f = r.fields.borrow();
        drovik::Json j = {{"type", std::string(kind_name(f->kind))}};
        if (f->kind == Kind::JsonSchema) {
          // The json_schema factory always sets a name, so the fallback applies only to a record
          // built some other way.
          j["name"] = f->name.value_or("");
          j["schema"] = f->schema;
          j["strict"] = f->strict;
        }
        return json_of(j);
      },
      DROVIK_DOC("to_dict($self)", "The dict that response_format arguments take."));
  cls.def("__repr__", [](const PyResponseFormat& r) {
    return "ResponseFormat(kind=" + debug_quoted(kind_name(r.fields.borrow()->kind)) + ")";
  });
}

constexpr ClassDef<PyResponseFormat> kResponseFormatDef{
    .doc = "The structured-output hint of a completion: free text, any JSON object, or a named JSON schema.",
    .define = &define_response_format,
};
DROVIK_PY_CLASS(PyResponseFormat, kResponseFormatDef);

constexpr StubTypeFn kResponseFormatStub = &stub_class_type<PyResponseFormat>;
// Describes the arguments of json_schema for the stubs. Names, order and the true default repeat
// what the binding declares, so a change to one has to be made in the other.
constexpr ParameterStub kJsonSchemaParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"schema", ParamKind::PositionalOrKeyword, stub_any},
    {"strict", ParamKind::PositionalOrKeyword, stub_bool, &stub_default_bool<true>}};
// The entries without parameters use an empty list. A method bound in define_response_format
// appears in the stubs only if it is also listed here.
constexpr MethodStub kResponseFormatMethods[] = {
    {"text", {}, kResponseFormatStub, "Free text.", MethodKind::Static},
    {"json_object", {}, kResponseFormatStub, "Any JSON object.", MethodKind::Static},
    {"json_schema", kJsonSchemaParams, kResponseFormatStub, "A JSON value matching the named schema.",
     MethodKind::Static},
    {"to_dict", {}, stub_any, "The dict that response_format arguments take."},
};
constexpr MemberStub kResponseFormatGetters[] = {{"kind", stub_str},
                                                 {"schema_name", &stub_optional<stub_str>},
                                                 {"schema", stub_any},
                                                 {"strict", stub_bool}};
DROVIK_STUB_METHOD_BLOCK(PyResponseFormat, .getters = kResponseFormatGetters, .methods = kResponseFormatMethods);

}  // namespace

}  // namespace drovik::py
