/*
 * Checks the arguments of Python sub-workflow steps, keeps them as records, and turns those
 * records into engine steps when a parent workflow is built. Each constructor fills a local record
 * and moves it into the Python object once every check has passed. The builder methods then hold
 * references to those step objects, which reach the Workflow through build(). From there
 * build_workflow calls add_sub_workflow_steps, which builds each child through build_workflow
 * again, so nesting is recursive. The depth stored in each step at construction is what bounds
 * that recursion.
 */
#include "py/workflow/subworkflow.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "core/event.hpp"
#include "core/event_registry.hpp"
#include "py/llm/retry_settings.hpp"
#include "py/workflow/workflow.hpp"

namespace drovik::py {

namespace nb = nanobind;

namespace {

// ---- argument conversion ------------------------------------------------------------------------------

[[noreturn]] void arg_error(PyObject* exc, const char* arg, const std::string& why) {
  // The error must be set before the throw, because nb::python_error takes over whatever Python
  // error is current when it is constructed.
  PyErr_Format(exc, "argument '%s': %s", arg, why.c_str());
  throw nb::python_error();
}

// _PyType_Name drops the module path, so passing 3 where a str is wanted reads "'int' object is
// not an instance of 'str'".
std::string subworkflow_not_instance(nb::handle obj, const char* expected) {
  return std::string("'") + _PyType_Name(Py_TYPE(obj.ptr())) + "' object is not an instance of '" + expected + "'";
}

// The caller must have checked that `h` is a str. The UTF-8 buffer belongs to that object, hence
// the copy, and the explicit length keeps embedded NUL characters. Text with a lone surrogate has
// no UTF-8 form and leaves as the Python error already set.
std::string subworkflow_text_of(nb::handle h) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) throw nb::python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

// Converts nothing: a bytes object, a number or None is refused with a TypeError naming the
// argument.
std::string subworkflow_text_arg(nb::handle h, const char* arg) {
  if (!PyUnicode_Check(h.ptr())) arg_error(PyExc_TypeError, arg, subworkflow_not_instance(h, "str"));
  return subworkflow_text_of(h);
}

// A list (any sequence but a str) of texts.
std::vector<std::string> text_list_arg(nb::handle h, const char* arg) {
  // A str is itself a sequence of one-character strs, so without this check "abc" would be taken
  // as the three names a, b and c.
  if (PyUnicode_Check(h.ptr())) arg_error(PyExc_TypeError, arg, "a str is not a list of str");
  // Sets, dicts and generators stop here although they could be iterated, since they are not
  // sequences.
  if (!PySequence_Check(h.ptr())) arg_error(PyExc_TypeError, arg, subworkflow_not_instance(h, "list"));
  std::vector<std::string> out;
  nb::object it = nb::steal(PyObject_GetIter(h.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  // PyIter_Next hands over a new reference. Stealing it at once releases it on every way out of
  // the loop body, the throwing ones included.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    if (!PyUnicode_Check(item.ptr())) arg_error(PyExc_TypeError, arg, "every item must be a str: " +
                                                                        subworkflow_not_instance(item, "str"));
    out.push_back(subworkflow_text_of(item));
  }
  // A null from PyIter_Next means either the end or a failure inside the iterator, and only the
  // error indicator tells them apart. Without this test a failing iterator would yield a silently
  // shortened list.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// Float seconds as a duration rounded to the nearest nanosecond; ValueError naming `timeout` for a value that
// is no duration (negative, not a number, too large).
std::optional<core::Duration> timeout_arg(nb::handle h) {
  // None is kept as "no value" and differs from 0, which is a real duration of zero.
  if (h.is_none()) return std::nullopt;
  double s = PyFloat_AsDouble(h.ptr());
  // -1.0 is both the failure result and a possible input. A caller's own -1.0 has no error set, so
  // it goes on to the negative check below.
  if (s == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is reworded. Anything else, such as an exception raised by the object's own
    // __float__, reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    arg_error(PyExc_TypeError, "timeout", subworkflow_not_instance(h, "float"));
  }
  // Negative infinity is caught here too. NaN compares false with 0 and falls through to the next
  // check.
  if (s < 0) arg_error(PyExc_ValueError, "timeout", "cannot convert float seconds to Duration: value is negative");
  // The bound is 2^64 seconds. math.inf is refused here, unlike in the timeout of Workflow, where
  // it means no limit. Finite values below the bound pass even when nanoseconds cannot hold them:
  // 1e19 is accepted and clamped_duration cuts it to its cap of about 146 years, while 1.5 becomes
  // 1,500,000,000 ns.
  if (!std::isfinite(s) || s >= 18446744073709551616.0)
    arg_error(PyExc_ValueError, "timeout", "cannot convert float seconds to Duration: value is either too big or NaN");
  return clamped_duration(s);
}

// The result owns a reference, so the child Workflow lives at least as long as the step that
// stores it.
nb::object workflow_arg(nb::handle h) {
  if (!is_instance<PyWorkflow>(h)) arg_error(PyExc_TypeError, "workflow", subworkflow_not_instance(h, "Workflow"));
  return nb::borrow(h);
}

// The levels of sub-workflow steps inside a workflow (0 for one without any); every step knows its own.
std::size_t workflow_depth(const PyWorkflow& wf) {
  // Reads the depths stored in the direct steps, with no descent into their children. A workflow
  // holding one step of depth 2 and a parallel step whose deepest branch is 3 gives 3. The casts
  // rely on the builder methods below having checked the type of each stored object.
  std::size_t d = 0;
  for (const nb::object& s : wf.sub_workflow_steps) d = std::max(d, nb::cast<const PySubWorkflowStep&>(s).depth);
  for (const nb::object& p : wf.parallel_steps)
    d = std::max(d, nb::cast<const PyParallelSubWorkflowsStep&>(p).depth);
  return d;
}

// Follows the same pattern as text_list_arg but keeps the step objects themselves, in order and
// with repeats, so a step listed twice becomes two branches.
std::vector<nb::object> branches_arg(nb::handle h) {
  if (PyUnicode_Check(h.ptr())) arg_error(PyExc_TypeError, "branches", "a str is not a sequence of SubWorkflowStep");
  if (!PySequence_Check(h.ptr())) arg_error(PyExc_TypeError, "branches", subworkflow_not_instance(h, "Sequence"));
  std::vector<nb::object> out;
  nb::object it = nb::steal(PyObject_GetIter(h.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    if (!is_instance<PySubWorkflowStep>(item))
      arg_error(PyExc_TypeError, "branches", "every item must be a SubWorkflowStep: " +
                                                 subworkflow_not_instance(item, "SubWorkflowStep"));
    out.push_back(std::move(item));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// The member index is cast straight to the engine enum, so the order of JoinStrategyEnum::members
// must match the values of core::JoinStrategy.
core::JoinStrategy join_strategy_arg(nb::handle h) {
  if (h.is_none()) return core::JoinStrategy::WaitAll;
  auto idx = enum_index<JoinStrategyEnum>(h);
  if (!idx) arg_error(PyExc_TypeError, "join_strategy", subworkflow_not_instance(h, "JoinStrategy"));
  return static_cast<core::JoinStrategy>(*idx);
}

// Builds the bracketed list shown by __repr__; an empty vector gives "[]".
std::string subworkflow_quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_quote(items[i]);
  }
  return out + "]";
}

// Makes a new list at each call, so Python code that changes the list it got from a property does
// not change the step.
nb::list subworkflow_str_list(const std::vector<std::string>& items) {
  nb::list out;
  for (const auto& s : items) out.append(nb::str(s.data(), s.size()));
  return out;
}

// The engine step takes string views, so each name is interned first rather than viewed inside the
// Python step's own strings, which would tie the views to that record's lifetime.
std::vector<std::string_view> interned(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(core::intern_event_type(n));
  return out;
}

// ---- SubWorkflowStep ----------------------------------------------------------------------------------

void sub_step_init(PySubWorkflowStep* self, nb::handle name, nb::handle accepts, nb::handle emits,
                   nb::handle workflow, nb::handle timeout, nb::handle retry_config) {
  // `self` is raw storage until the placement new at the end. Working on a local means that a
  // failed check throws with nothing half-built in the object. The order of the conversions also
  // decides which error is reported when several arguments are wrong.
  PySubWorkflowStep s;
  s.name = subworkflow_text_arg(name, "name");
  s.accepts = text_list_arg(accepts, "accepts");
  s.emits = text_list_arg(emits, "emits");
  s.workflow = workflow_arg(workflow);
  // The child's depth plus this level: a child without sub-workflows gives 1, and a step around a
  // workflow holding that step gives 2. Depth 128 is still accepted and 129 is refused. This must
  // follow workflow_arg, whose type check the cast relies on.
  s.depth = workflow_depth(nb::cast<const PyWorkflow&>(s.workflow)) + 1;
  if (s.depth > kMaxSubWorkflowDepth)
    arg_error(PyExc_ValueError, "workflow",
              "sub-workflows nest deeper than " + std::to_string(kMaxSubWorkflowDepth) + " levels");
  s.timeout = timeout_arg(timeout);
  // None leaves the step to the parent's settings (else the defaults).
  s.retry_config = read_retry_config(retry_config, "retry_config");
  new (self) PySubWorkflowStep(std::move(s));
}

// Each argument is marked none() so that None reaches the converters, which either give it a
// meaning or refuse it with a message naming the argument.
void define_sub_step(nb_class_t<PySubWorkflowStep>& cls) {
  cls.def("__init__", &sub_step_init, nb::arg("name").none(), nb::arg("accepts").none(), nb::arg("emits").none(),
          nb::arg("workflow").none(), nb::arg("timeout").none() = nb::none(),
          nb::arg("retry_config").none() = nb::none());
  cls.def_prop_ro("name", [](const PySubWorkflowStep& s) { return s.name; },
                  "The step name; its output events are named \"<name>::output\".");
  cls.def_prop_ro("accepts", [](const PySubWorkflowStep& s) { return subworkflow_str_list(s.accepts); },
                  "The event type names that start a child run.");
  cls.def_prop_ro("emits", [](const PySubWorkflowStep& s) { return subworkflow_str_list(s.emits); },
                  "The declared emitted event type names (informational).");
  // Leaves out the child workflow, the timeout and the retry settings, so two steps that differ
  // only in those print the same.
  cls.def("__repr__", [](const PySubWorkflowStep& s) {
    return "SubWorkflowStep(name='" + s.name + "', accepts=" + subworkflow_quoted_list(s.accepts) +
           ", emits=" + subworkflow_quoted_list(s.emits) + ")";
  });
}

constexpr ClassDef<PySubWorkflowStep> kSubStepDef{
    .doc = DROVIK_DOC("SubWorkflowStep(name, accepts, emits, workflow, timeout=None, retry_config=None)",
                      "A step that runs `workflow` as a child run for every accepted event.\n\n"
                      "The event's JSON form is the child's start data; the child's result comes back to the\n"
                      "parent as an event named \"<step_name>::output\". `timeout` limits each child run (seconds)."),
    .subclassable = false,
    .define = &define_sub_step};

// ---- ParallelSubWorkflowsStep -------------------------------------------------------------------------

void parallel_init(PyParallelSubWorkflowsStep* self, nb::handle name, nb::handle accepts, nb::handle emits,
                   nb::handle branches, nb::handle join_strategy) {
  PyParallelSubWorkflowsStep p;
  p.name = subworkflow_text_arg(name, "name");
  p.accepts = text_list_arg(accepts, "accepts");
  p.emits = text_list_arg(emits, "emits");
  p.branches = branches_arg(branches);
  p.join_strategy = join_strategy_arg(join_strategy);
  // Starts from 0 and takes the deepest branch without adding a level, since the parallel step is
  // not a nesting level itself. No limit check is needed here: each branch passed it in its own
  // constructor.
  for (const nb::object& b : p.branches) p.depth = std::max(p.depth, nb::cast<const PySubWorkflowStep&>(b).depth);
  new (self) PyParallelSubWorkflowsStep(std::move(p));
}

void define_parallel(nb_class_t<PyParallelSubWorkflowsStep>& cls) {
  cls.def("__init__", &parallel_init, nb::arg("name").none(), nb::arg("accepts").none(), nb::arg("emits").none(),
          nb::arg("branches").none(), nb::arg("join_strategy").none() = nb::none());
  cls.def_prop_ro("name", [](const PyParallelSubWorkflowsStep& p) { return p.name; }, "The step name.");
  cls.def_prop_ro("accepts", [](const PyParallelSubWorkflowsStep& p) { return subworkflow_str_list(p.accepts); },
                  "The event type names that start the branches.");
  cls.def_prop_ro("emits", [](const PyParallelSubWorkflowsStep& p) { return subworkflow_str_list(p.emits); },
                  "The declared emitted event type names (informational).");
  cls.def_prop_ro(
      "join_strategy",
      [](const PyParallelSubWorkflowsStep& p) {
        // The reverse of the cast in join_strategy_arg, resting on the same match between member
        // order and engine values.
        return enum_member<JoinStrategyEnum>(static_cast<std::uint8_t>(p.join_strategy));
      },
      "How the branches are joined.");
  // Shows the number of branches rather than the branches themselves, which keeps the text short
  // for wide steps.
  cls.def("__repr__", [](const PyParallelSubWorkflowsStep& p) {
    return "ParallelSubWorkflowsStep(name='" + p.name + "', branches=" + std::to_string(p.branches.size()) +
           ", join_strategy=" + std::string(core::join_strategy_name(p.join_strategy)) + ")";
  });
}

constexpr ClassDef<PyParallelSubWorkflowsStep> kParallelDef{
    .doc = DROVIK_DOC("ParallelSubWorkflowsStep(name, accepts, emits, branches, join_strategy=None)",
                      "A step that runs several sub-workflow steps at once and joins them.\n\n"
                      "With JoinStrategy.WaitAll (the default) every branch's output event reaches the parent,\n"
                      "in branch order, and one failing branch fails the step; with JoinStrategy.FirstCompletes\n"
                      "the first branch to succeed wins and the others are cancelled."),
    .subclassable = false,
    .define = &define_parallel};

// ---- WorkflowBuilder methods --------------------------------------------------------------------------

void define_builder_sub_steps(nb_class_t<PyWorkflowBuilder>& cls) {
  // Both methods check the type before storing, because later code casts the stored objects to
  // their records without a check of its own. The borrow takes a reference, so the step stays
  // alive after the caller drops it.
  cls.def(
      "add_subworkflow_step",
      [](PyWorkflowBuilder& b, nb::handle step) -> nb::object {
        if (!is_instance<PySubWorkflowStep>(step))
          arg_error(PyExc_TypeError, "step", subworkflow_not_instance(step, "SubWorkflowStep"));
        b.sub_workflow_steps.push_back(nb::borrow(step));
        // Looks up the Python object that already wraps this builder, so a chained call continues
        // on the same builder and not on a copy.
        return nb::find(&b);
      },
      nb::arg("step").none(), DROVIK_DOC("add_subworkflow_step($self, step)", "Add a sub-workflow step."));
  cls.def(
      "add_parallel_subworkflows",
      [](PyWorkflowBuilder& b, nb::handle step) -> nb::object {
        if (!is_instance<PyParallelSubWorkflowsStep>(step))
          arg_error(PyExc_TypeError, "step", subworkflow_not_instance(step, "ParallelSubWorkflowsStep"));
        b.parallel_steps.push_back(nb::borrow(step));
        return nb::find(&b);
      },
      nb::arg("step").none(),
      DROVIK_DOC("add_parallel_subworkflows($self, step)", "Add a parallel sub-workflows step."));
}

// ---- stub records ------------------------------------------------------------------------------------------

constexpr StubTypeFn kSubworkflowStrList = &stub_list<stub_str>;
constexpr StubTypeFn kWorkflowStub = &stub_class_type<PyWorkflow>;
constexpr StubTypeFn kSubStepStub = &stub_class_type<PySubWorkflowStep>;
constexpr StubTypeFn kSubworkflowRetryStub = &stub_class_type<PyRetryConfig>;
// Written by hand because JoinStrategyEnum has no bound record class to pass to stub_class_type,
// as the types above do.
StubTypeInfo join_strategy_stub() {
  StubTypeInfo t;
  t.text = JoinStrategyEnum::name;
  t.module = "drovik";
  t.refs.push_back(JoinStrategyEnum::name);
  return t;
}
constexpr StubTypeFn kJoinStub = &join_strategy_stub;

// The stub tables repeat the binding by hand. A parameter added, renamed, reordered or given
// another default in define_sub_step needs the same change here, or the described signature
// departs from the real one.
constexpr ParameterStub kSubStepParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"accepts", ParamKind::PositionalOrKeyword, kSubworkflowStrList},
    {"emits", ParamKind::PositionalOrKeyword, kSubworkflowStrList},
    {"workflow", ParamKind::PositionalOrKeyword, kWorkflowStub},
    {"timeout", ParamKind::PositionalOrKeyword, &stub_optional<stub_float>, &stub_default_none},
    {"retry_config", ParamKind::PositionalOrKeyword, &stub_optional<kSubworkflowRetryStub>, &stub_default_none}};
constexpr MemberStub kSubStepGetters[] = {
    {"name", stub_str, "The step name; its output events are named \"<name>::output\"."},
    {"accepts", kSubworkflowStrList, "The event type names that start a child run."},
    {"emits", kSubworkflowStrList, "The declared emitted event type names (informational)."}};
constexpr MethodStub kSubStepMethods[] = {{"__new__", kSubStepParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PySubWorkflowStep, .getters = kSubStepGetters, .methods = kSubStepMethods);

// Must stay in step with the argument list in define_parallel, as kSubStepParams must with
// define_sub_step.
constexpr ParameterStub kSubworkflowParallelParams[] = {
    {"name", ParamKind::PositionalOrKeyword, stub_str},
    {"accepts", ParamKind::PositionalOrKeyword, kSubworkflowStrList},
    {"emits", ParamKind::PositionalOrKeyword, kSubworkflowStrList},
    {"branches", ParamKind::PositionalOrKeyword, &stub_sequence<kSubStepStub>},
    {"join_strategy", ParamKind::PositionalOrKeyword, &stub_optional<kJoinStub>, &stub_default_none}};
constexpr MemberStub kSubworkflowParallelGetters[] = {
    {"name", stub_str, "The step name."},
    {"accepts", kSubworkflowStrList, "The event type names that start the branches."},
    {"emits", kSubworkflowStrList, "The declared emitted event type names (informational)."},
    {"join_strategy", kJoinStub, "How the branches are joined."}};
constexpr MethodStub kSubworkflowParallelMethods[] = {{"__new__", kSubworkflowParallelParams, nullptr, "", MethodKind::Constructor}};
DROVIK_STUB_METHOD_BLOCK(PyParallelSubWorkflowsStep, .getters = kSubworkflowParallelGetters, .methods = kSubworkflowParallelMethods);

}  // namespace

DROVIK_PY_CLASS(PySubWorkflowStep, kSubStepDef);
DROVIK_PY_CLASS(PyParallelSubWorkflowsStep, kParallelDef);
DROVIK_PY_ENUM(JoinStrategyEnum);
// Attaches the two add methods to WorkflowBuilder, whose other methods are bound in workflow.cpp.
DROVIK_PY_METHODS(PyWorkflowBuilder, &define_builder_sub_steps);

// One half of the recursion: building the child calls add_sub_workflow_steps for the child's own
// sub-workflow steps, which comes back here one level down. The same `locals` is passed through
// all levels.
core::SubWorkflowStep sub_workflow_step_to_engine(const PySubWorkflowStep& step, const SharedLocals& locals) {
  core::SubWorkflowStep s;
  s.accepts = interned(step.accepts);
  s.emits = interned(step.emits);
  // The child is built for this parent run, with the parent's event loop for its coroutine steps.
  s.workflow = build_workflow(nb::cast<const PyWorkflow&>(step.workflow), locals);
  // The mapper gets the step's own name, so two steps with the same name would produce output
  // events with the same name.
  s.output_mapper = core::dynamic_output_mapper(step.name);
  s.input_mapper = core::to_json_input_mapper();
  s.name = step.name;
  s.timeout = step.timeout;
  // Copies the settings into a separate constant object, so the engine step does not point into
  // the Python step. Without settings the pointer stays as the engine step initialised it.
  if (step.retry_config) s.retry_config = std::make_shared<const core::RetryConfig>(*step.retry_config);
  return s;
}

// Called by build_workflow after the regular steps have been added. If a child cannot be built,
// the exception leaves with `builder` partly filled; build_workflow holds that builder as a local,
// so it is dropped along with the steps added so far.
void add_sub_workflow_steps(core::WorkflowBuilder& builder, const PyWorkflow& wf, const SharedLocals& locals) {
  for (const nb::object& obj : wf.sub_workflow_steps)
    builder.add_subworkflow_step(sub_workflow_step_to_engine(nb::cast<const PySubWorkflowStep&>(obj), locals));
  // The record is only read here and the engine step is filled from copies, because the same
  // Python step may be used again by a later run or by another workflow.
  for (const nb::object& obj : wf.parallel_steps) {
    const auto& par = nb::cast<const PyParallelSubWorkflowsStep&>(obj);
    core::ParallelSubWorkflowsStep p;
    p.name = par.name;
    p.accepts = interned(par.accepts);
    p.emits = interned(par.emits);
    p.join_strategy = par.join_strategy;
    p.branches.reserve(par.branches.size());
    // Every branch builds a child of its own, so two branches naming the same Workflow object get
    // two separate engine workflows. The order is kept, as joined results depend on it.
    for (const nb::object& b : par.branches)
      p.branches.push_back(sub_workflow_step_to_engine(nb::cast<const PySubWorkflowStep&>(b), locals));
    builder.add_parallel_subworkflows(std::move(p));
  }
}

}  // namespace drovik::py
