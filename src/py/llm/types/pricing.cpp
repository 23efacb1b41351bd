// ModelPricing, PricingEntry and the pricing-registry functions.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "py/llm/types.hpp"
#include "py/llm/types/support.hpp"

namespace drovik::py {

using namespace llmtypes;

// Holds the entry directly as a value, so the getters read p.entry without the borrow() that
// PyModelPricing needs. It is an aggregate, which is why it is built with braces.
struct PyPricingEntry {
  llm::PricingEntry entry;
};
// Supplies the Python name and takes everything else from ClassInfoDefaults. The specialization
// has to appear before the first use that would instantiate ClassInfo for this type, so it stands
// above the class definition, and outside the unnamed namespace.
template <>
struct ClassInfo<PyPricingEntry> : ClassInfoDefaults {
  static constexpr const char* name = "PricingEntry";
};

namespace {

void define_model_pricing(nb_class_t<PyModelPricing>& cls) {
  cls.def(
      "__init__",
      [](PyModelPricing* self, nb::handle in, nb::handle out, nb::handle image, nb::handle second) {
        // The handles are matched to the nb::arg names by position, so swapping two of them would
        // exchange prices without a compile error. All four are optional, and a price left out
        // stays empty, which is not the same as a price of 0.
        llm::ModelPricing p;
        p.input_per_million = arg_opt_f64(in, "input_per_million");
        p.output_per_million = arg_opt_f64(out, "output_per_million");
        p.per_image = arg_opt_f64(image, "per_image");
        p.per_second = arg_opt_f64(second, "per_second");
        // Constructed only after the four conversions, so a bad value raises before any object
        // exists in self.
        new (self) PyModelPricing(p);
      },
      nb::kw_only(), nb::arg("input_per_million").none() = nb::none(), nb::arg("output_per_million").none() = nb::none(),
      nb::arg("per_image").none() = nb::none(), nb::arg("per_second").none() = nb::none());
  // The getter returns a std::optional<double>, which the included nanobind converter turns into a
  // float, or into None when it is empty. The other three getters work the same way.
  cls.def_prop_ro("input_per_million", [](const PyModelPricing& p) { return p.pricing.borrow()->input_per_million; },
                  "Cost per million input tokens in USD.");
  cls.def_prop_ro("output_per_million", [](const PyModelPricing& p) { return p.pricing.borrow()->output_per_million; },
                  "Cost per million output tokens in USD.");
  cls.def_prop_ro("per_image", [](const PyModelPricing& p) { return p.pricing.borrow()->per_image; },
                  "Cost per image in USD.");
  cls.def_prop_ro("per_second", [](const PyModelPricing& p) { return p.pricing.borrow()->per_second; },
                  "Cost per second of compute in USD.");
  cls.def("__repr__", [](const PyModelPricing& p) {
    // One borrow covers all four reads, so the printed prices come from the same state of the
    // record.
    auto r = p.pricing.borrow();
    return "ModelPricing(input_per_million=" + opt_float(r->input_per_million) +
           ", output_per_million=" + opt_float(r->output_per_million) + ", per_image=" + opt_float(r->per_image) +
           ", per_second=" + opt_float(r->per_second) + ")";
  });
}

constexpr ClassDef<PyModelPricing> kModelPricingDef{
    .doc = DROVIK_DOC("ModelPricing(*, input_per_million=None, output_per_million=None, per_image=None, "
                      "per_second=None)",
                      "Pricing information for a model.\n\n"
                      "    pricing = ModelPricing(input_per_million=2.5, output_per_million=10.0)\n"
                      "    register_pricing(\"my-model\", pricing)"),
    .define = &define_model_pricing,
};
DROVIK_PY_CLASS(PyModelPricing, kModelPricingDef);

// Kept as a named constant because it is used for the parameters and getters of both classes, and
// as the return type of the three cost functions.
constexpr StubTypeFn kPricingOptFloat = &stub_optional<stub_float>;
constexpr ParameterStub kModelPricingParams[] = {
    {"input_per_million", ParamKind::KeywordOnly, kPricingOptFloat, &stub_default_none},
    {"output_per_million", ParamKind::KeywordOnly, kPricingOptFloat, &stub_default_none},
    {"per_image", ParamKind::KeywordOnly, kPricingOptFloat, &stub_default_none},
    {"per_second", ParamKind::KeywordOnly, kPricingOptFloat, &stub_default_none}};
constexpr MethodStub kModelPricingMethods[] = {{"__new__", kModelPricingParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kModelPricingGetters[] = {
    {"input_per_million", kPricingOptFloat, "Cost per million input tokens in USD."},
    {"output_per_million", kPricingOptFloat, "Cost per million output tokens in USD."},
    {"per_image", kPricingOptFloat, "Cost per image in USD."},
    {"per_second", kPricingOptFloat, "Cost per second of compute in USD."}};
// The tables above repeat the names, defaults and getter texts of define_model_pricing by hand, so
// a new price field has to be added in both places.
DROVIK_STUB_METHOD_BLOCK(PyModelPricing, .getters = kModelPricingGetters, .methods = kModelPricingMethods);

void define_pricing_entry(nb_class_t<PyPricingEntry>& cls) {
  cls.def(
      "__init__",
      [](PyPricingEntry* self, nb::handle in, nb::handle out, nb::handle image, nb::handle second) {
        // Here the two token prices are required: they go through arg_f64 and have no default.
        // This is the difference from ModelPricing, where each price may be missing.
        llm::PricingEntry e;
        e.input_per_million = arg_f64(in, "input_per_million");
        e.output_per_million = arg_f64(out, "output_per_million");
        e.per_image = arg_opt_f64(image, "per_image");
        e.per_second = arg_opt_f64(second, "per_second");
        new (self) PyPricingEntry{e};
      },
      nb::kw_only(), nb::arg("input_per_million").none(), nb::arg("output_per_million").none(),
      nb::arg("per_image").none() = nb::none(), nb::arg("per_second").none() = nb::none());
  cls.def_prop_ro("input_per_million", [](const PyPricingEntry& p) { return p.entry.input_per_million; },
                  "USD per million input (prompt) tokens.");
  cls.def_prop_ro("output_per_million", [](const PyPricingEntry& p) { return p.entry.output_per_million; },
                  "USD per million output (completion) tokens.");
  cls.def_prop_ro("per_image", [](const PyPricingEntry& p) { return p.entry.per_image; },
                  "USD per image (for image-generation / vision-input pricing).");
  cls.def_prop_ro("per_second", [](const PyPricingEntry& p) { return p.entry.per_second; },
                  "USD per second of compute (for time-billed providers).");
  cls.def("__repr__", [](const PyPricingEntry& p) {
    // The token prices are plain doubles and use float_plain, while the two that may be empty go
    // through opt_float.
    return "PricingEntry(input_per_million=" + float_plain(p.entry.input_per_million) +
           ", output_per_million=" + float_plain(p.entry.output_per_million) +
           ", per_image=" + opt_float(p.entry.per_image) + ", per_second=" + opt_float(p.entry.per_second) + ")";
  });
}

constexpr ClassDef<PyPricingEntry> kPricingEntryDef{
    .doc = DROVIK_DOC("PricingEntry(*, input_per_million, output_per_million, per_image=None, per_second=None)",
                      "A price in the shape the pricing registry keeps (US dollars)."),
    .define = &define_pricing_entry,
};
DROVIK_PY_CLASS(PyPricingEntry, kPricingEntryDef);

// The first two rows have no default, matching the required arguments in the binding; adding one
// here would promise a call that the constructor rejects.
constexpr ParameterStub kPricingEntryParams[] = {
    {"input_per_million", ParamKind::KeywordOnly, stub_float},
    {"output_per_million", ParamKind::KeywordOnly, stub_float},
    {"per_image", ParamKind::KeywordOnly, kPricingOptFloat, &stub_default_none},
    {"per_second", ParamKind::KeywordOnly, kPricingOptFloat, &stub_default_none}};
constexpr MethodStub kPricingEntryMethods[] = {{"__new__", kPricingEntryParams, nullptr, "", MethodKind::Constructor}};
constexpr MemberStub kPricingEntryGetters[] = {{"input_per_million", stub_float},
                                               {"output_per_million", stub_float},
                                               {"per_image", kPricingOptFloat},
                                               {"per_second", kPricingOptFloat}};
DROVIK_STUB_METHOD_BLOCK(PyPricingEntry, .getters = kPricingEntryGetters, .methods = kPricingEntryMethods);

// ---- module functions -------------------------------------------------------------------------------------------

nb::object opt_float_of(const std::optional<double>& d) { return d ? nb::object(nb::float_(*d)) : nb::none(); }

// Takes a ModelPricing only. Passing a PricingEntry fails the instance check in
// model_pricing_from_py, even though the registry stores that shape.
void py_register_pricing(nb::handle model_id, nb::handle pricing) {
  std::string id = arg_str(model_id, "model_id");
  llm::ModelPricing p = model_pricing_from_py(pricing, "pricing");
  // Both token prices must be set, otherwise the call returns without an error.
  // ModelPricing(per_image=0.04) therefore registers nothing, and an existing price for the model
  // is left as it was. The arguments are converted first, so wrong types still raise.
  if (!p.input_per_million || !p.output_per_million) return;
  // Because of the check above, the 0.0 fallbacks inside pricing_entry_of are not reached from
  // here.
  llm::register_pricing(id, pricing_entry_of(p));
}

nb::object py_lookup_pricing(nb::handle model_id) {
  auto e = llm::lookup_pricing(arg_str(model_id, "model_id"));
  if (!e) return nb::none();
  // The result is a ModelPricing, not a PricingEntry, so it can be passed back to
  // register_pricing. The values are given by position and must keep the field order of the
  // struct. The two token prices become optionals that are always set.
  return model_pricing_to_py(llm::ModelPricing{e->input_per_million, e->output_per_million, e->per_image, e->per_second});
}

nb::object py_compute_image_cost(nb::handle model_id, nb::handle count) {
  // The id is converted in its own statement, so a bad model_id is reported before a bad count.
  // The name "image_count" passed below is the Python argument name, not that of the C++
  // parameter.
  std::string id = arg_str(model_id, "model_id");
  return opt_float_of(llm::compute_image_cost(id, arg_u32(count, "image_count")));
}

// Serves both compute_audio_cost and compute_video_cost, so the same model and the same number of
// seconds give the same result through either name.
nb::object py_compute_seconds_cost(nb::handle model_id, nb::handle seconds) {
  std::string id = arg_str(model_id, "model_id");
  return opt_float_of(llm::compute_audio_cost(id, arg_f64(seconds, "seconds")));
}

// The name arrives as a parameter and the int from add_module_function is passed on unchanged. The
// arguments are marked .none() so that None reaches the arg_ helpers and not nanobind's own
// rejection.
int add_register_pricing(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_register_pricing, nb::arg("model_id").none(), nb::arg("pricing").none(),
                             DROVIK_DOC("register_pricing(model_id, pricing)",
                                        "Register (or replace) the price of a model in the global pricing registry.\n\n"
                                        "Nothing is registered unless both token prices are set."));
}
int add_lookup_pricing(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_lookup_pricing, nb::arg("model_id").none(),
                             DROVIK_DOC("lookup_pricing(model_id)",
                                        "The registered price of a model, or None when it has none."));
}
int add_compute_image_cost(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_compute_image_cost, nb::arg("model_id").none(),
                             nb::arg("image_count").none(),
                             DROVIK_DOC("compute_image_cost(model_id, image_count)",
                                        "The cost of `image_count` images; None when the model is unknown or has "
                                        "no per-image price."));
}
int add_compute_audio_cost(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_compute_seconds_cost, nb::arg("model_id").none(), nb::arg("seconds").none(),
                             DROVIK_DOC("compute_audio_cost(model_id, seconds)",
                                        "The cost of `seconds` of audio; None when the model is unknown or has no "
                                        "per-second price."));
}
// Binds the same function as add_compute_audio_cost; only the documentation differs. Changing the
// calculation for one of them means giving it a function of its own.
int add_compute_video_cost(PyObject* m, const char* name) {
  return add_module_function(m, name, &py_compute_seconds_cost, nb::arg("model_id").none(), nb::arg("seconds").none(),
                             DROVIK_DOC("compute_video_cost(model_id, seconds)",
                                        "The cost of `seconds` of video; None when the model is unknown or has no "
                                        "per-second price."));
}

// The names in these lines have to agree with the DROVIK_STUB_FUNCTION entries below, which
// describe the same five functions to type checkers.
DROVIK_MODULE_ITEM("register_pricing", add_register_pricing);
DROVIK_MODULE_ITEM("lookup_pricing", add_lookup_pricing);
DROVIK_MODULE_ITEM("compute_image_cost", add_compute_image_cost);
DROVIK_MODULE_ITEM("compute_audio_cost", add_compute_audio_cost);
DROVIK_MODULE_ITEM("compute_video_cost", add_compute_video_cost);

constexpr StubTypeFn kPricingModelPricingStub = &stub_class_type<PyModelPricing>;
constexpr ParameterStub kRegisterParams[] = {{"model_id", ParamKind::PositionalOrKeyword, stub_str},
                                             {"pricing", ParamKind::PositionalOrKeyword, kPricingModelPricingStub}};
constexpr ParameterStub kLookupParams[] = {{"model_id", ParamKind::PositionalOrKeyword, stub_str}};
constexpr ParameterStub kImageCostParams[] = {{"model_id", ParamKind::PositionalOrKeyword, stub_str},
                                              {"image_count", ParamKind::PositionalOrKeyword, stub_int}};
// Used for both the audio and the video cost, as both take a model id and a number of seconds.
constexpr ParameterStub kSecondsCostParams[] = {{"model_id", ParamKind::PositionalOrKeyword, stub_str},
                                                {"seconds", ParamKind::PositionalOrKeyword, stub_float}};
DROVIK_STUB_FUNCTION(.name = "register_pricing", .params = kRegisterParams, .ret = stub_none,
                     .doc = "Register (or replace) the price of a model in the global pricing registry.");
// Optional because py_lookup_pricing returns None for a model without an entry. The three cost
// functions are optional for a similar reason, as opt_float_of maps an empty result to None.
DROVIK_STUB_FUNCTION(.name = "lookup_pricing", .params = kLookupParams, .ret = &stub_optional<kPricingModelPricingStub>,
                     .doc = "The registered price of a model, or None when it has none.");
DROVIK_STUB_FUNCTION(.name = "compute_image_cost", .params = kImageCostParams, .ret = kPricingOptFloat,
                     .doc = "The cost of `image_count` images; None when unknown.");
DROVIK_STUB_FUNCTION(.name = "compute_audio_cost", .params = kSecondsCostParams, .ret = kPricingOptFloat,
                     .doc = "The cost of `seconds` of audio; None when unknown.");
DROVIK_STUB_FUNCTION(.name = "compute_video_cost", .params = kSecondsCostParams, .ret = kPricingOptFloat,
                     .doc = "The cost of `seconds` of video; None when unknown.");

}  // namespace

// ---- conversions ------------------------------------------------------------------------------------------------

llm::ModelPricing model_pricing_from_py(nb::handle obj, std::string_view param) {
  // Must come before the next line, because nb::inst_ptr does no type check itself. The pricing is
  // returned as a copy, independent of the Python object.
  if (!is_instance<PyModelPricing>(obj)) throw_arg_mismatch(param, obj, "ModelPricing");
  return *nb::inst_ptr<PyModelPricing>(obj)->pricing.borrow();
}

std::optional<llm::ModelPricing> optional_model_pricing_from_py(nb::handle obj, std::string_view param) {
  // Only None means that no pricing was given. Any other object goes through the strict
  // conversion, so a wrong type raises instead of being ignored.
  if (obj.is_none()) return std::nullopt;
  return model_pricing_from_py(obj, param);
}

nb::object model_pricing_to_py(const llm::ModelPricing& pricing) { return make_instance<PyModelPricing>(pricing); }

llm::PricingEntry pricing_entry_of(const llm::ModelPricing& p) {
  // A missing token price becomes 0.0, after which it can no longer be told from a price of zero,
  // so a caller that cares has to check first, as py_register_pricing does. The other two stay
  // optional: input 2.5 and per_second 0.01 alone give 2.5, 0.0, empty, 0.01.
  return llm::PricingEntry{p.input_per_million.value_or(0.0), p.output_per_million.value_or(0.0), p.per_image,
                           p.per_second};
}

}  // namespace drovik::py
