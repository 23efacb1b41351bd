// ProviderId: the wire formats the model layer addresses, handed to Python.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/llm/types.hpp"
#include "py/llm/types/json_pickle.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

namespace {

// The members of an enumeration whose text forms are wire names: `name_str`, a repr
// "<Class>.<wire name>" and `from_str` over the wire names. `E` is the engine enumeration with its wire_name().
template <class Desc, class E>
std::string wire_of(const EnumObject<Desc>& k) {
  return std::string(llm::wire_name(static_cast<E>(k.index)));
}

template <class Desc, class E>
void define_wire_enum(nb_class_t<EnumObject<Desc>>& cls, const char* name_doc, const char* unknown,
                      const char* from_str_doc) {
  cls.def_prop_ro("name_str", &wire_of<Desc, E>, name_doc);
  cls.def("__repr__", [](const EnumObject<Desc>& k) { return std::string(Desc::name) + "." + wire_of<Desc, E>(k); });
  cls.def_static(
      "from_str",
      [unknown](nb::handle value) {
        const std::string v = arg_str(value, "value");
        for (std::uint8_t i = 0; i < enum_size<Desc>; ++i) {
          if (llm::wire_name(static_cast<E>(i)) == v) return enum_member<Desc>(i);
        }
        raise_value_error(std::string(unknown) + v + "'");
      },
      nb::arg("value").none(), from_str_doc);
}

}  // namespace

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

std::optional<llm::ProviderId> provider_id_of_py(nb::handle obj) {
  (void)type_object_or_abort<PyProviderId>();
  auto idx = enum_index<ProviderIdEnum>(obj);
  if (!idx) return std::nullopt;
  return static_cast<llm::ProviderId>(*idx);
}

namespace {

constexpr StubTypeFn kProviderT = &stub_enum_type<ProviderIdEnum>;
constexpr ParameterStub kProviderIdFromStrParams[] = {{"value", ParamKind::PositionalOrKeyword, stub_str}};
constexpr MethodStub kProviderIdProviderMethods[] = {
    {"from_str", kProviderIdFromStrParams, kProviderT, kProviderFromStrDoc, MethodKind::Static}};
constexpr MemberStub kProviderGetters[] = {{"name_str", stub_str, kProviderNameDoc}};

}  // namespace

DROVIK_STUB_METHOD_BLOCK(PyProviderId, .getters = kProviderGetters, .methods = kProviderIdProviderMethods);

}  // namespace drovik::py
