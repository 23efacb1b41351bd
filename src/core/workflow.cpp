/*
 * Turns step definitions into a workflow that runs can share. The factories put event-type names
 * in interned form and wrap handlers and mappers in shared pointers, so that copies of a step are
 * cheap. The builder collects steps and settings in any order, and build() then moves them into a
 * Workflow whose table leads from an event type to the steps accepting it. That table is const
 * from then on, and its hash is seeded once per process.
 */
#include "core/workflow.hpp"

#include <random>

#include "core/event_registry.hpp"

namespace drovik::core {

// ---------------------------------------------------------------------------
// StepOutput

StepOutput StepOutput::single(BoxedEvent ev) {
  StepOutput o;
  o.kind_ = Kind::Single;
  o.events_.push_back(std::move(ev));
  return o;
}

// An empty list still gives Kind::Multiple, so it stays distinct from none().
StepOutput StepOutput::multiple(std::vector<BoxedEvent> events) {
  StepOutput o;
  o.kind_ = Kind::Multiple;
  o.events_ = std::move(events);
  return o;
}

// ---------------------------------------------------------------------------
// Step records

namespace {

std::vector<std::string_view> intern_all(const std::vector<std::string_view>& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (auto n : names) out.push_back(intern_event_type(n));
  return out;
}

}  // namespace

WfResult<StepRegistration> StepRegistration::create(std::string name, std::vector<std::string_view> accepts,
                                                    std::vector<std::string_view> emits, StepHandler handler,
                                                    std::size_t max_concurrency) {
  // Checked before the semaphore is made, as the limit is what its permits can hold: 2^61 - 1
  // passes, 2^61 is refused.
  if (max_concurrency > MAX_STEP_CONCURRENCY) {
    return unexpected(WorkflowError::validation_failed("step '" + name + "' max_concurrency " +
                                                       std::to_string(max_concurrency) + " exceeds the limit " +
                                                       std::to_string(MAX_STEP_CONCURRENCY)));
  }
  StepRegistration r;
  r.name = std::move(name);
  r.accepts = intern_all(accepts);
  r.emits = intern_all(emits);
  r.handler = std::move(handler);
  r.max_concurrency = max_concurrency;
  // With 0 the pointer stays null, which is how an unlimited step is told from a limited one.
  if (max_concurrency > 0) r.semaphore = std::make_shared<rt::Semaphore>(max_concurrency);
  return r;
}

WfResult<StepRegistration> StepRegistration::create(std::string name, std::vector<std::string_view> accepts,
                                                    std::vector<std::string_view> emits, StepFn fn,
                                                    std::size_t max_concurrency) {
  return create(std::move(name), std::move(accepts), std::move(emits),
                std::make_shared<const StepFn>(std::move(fn)), max_concurrency);
}

InputMapper to_json_input_mapper() {
  static const InputMapper m =
      std::make_shared<const std::function<Json(const AnyEvent&)>>([](const AnyEvent& ev) { return ev.to_json(); });
  return m;
}

OutputMapper dynamic_output_mapper(std::string_view step_name) {
  // The joined name is a temporary that dies with this statement, so the lambda must capture the
  // interned view and not a view of the argument. A step "fetch" yields events of type
  // "fetch::output".
  std::string_view type = intern_event_type(std::string(step_name) + "::output");
  return std::make_shared<const std::function<BoxedEvent(Json)>>(
      [type](Json v) -> BoxedEvent { return std::make_unique<DynamicEvent>(std::string(type), std::move(v)); });
}

SubWorkflowStep SubWorkflowStep::create(std::string name, std::vector<std::string_view> accepts,
                                        std::shared_ptr<const Workflow> workflow) {
  SubWorkflowStep s;
  // Must come before the move of `name` on the next line, which would leave the mapper an
  // unspecified name.
  s.output_mapper = dynamic_output_mapper(name);
  s.name = std::move(name);
  s.accepts = intern_all(accepts);
  s.workflow = std::move(workflow);
  s.input_mapper = to_json_input_mapper();
  return s;
}

std::string_view join_strategy_name(JoinStrategy s) {
  // Any value other than FirstCompletes reads as "WaitAll".
  return s == JoinStrategy::FirstCompletes ? "FirstCompletes" : "WaitAll";
}

const std::string& StepKind::name() const {
  // The explicit return type keeps this a reference into the variant; a deduced one would copy the
  // string and leave the caller a dangling reference.
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, v_);
}

const std::vector<std::string_view>& StepKind::accepts() const {
  return std::visit([](const auto& s) -> const std::vector<std::string_view>& { return s.accepts; }, v_);
}

std::size_t StepTableHash::operator()(std::string_view s) const noexcept {
  // Drawn once, at the first hash, and fixed afterwards: a seed that changed would make stored
  // keys unfindable.
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ static_cast<std::size_t>(rd()) ^ 0x9E3779B97F4A7C15ull;
  }();
  std::size_t h = std::hash<std::string_view>{}(s) ^ seed;
  // Folds high bits into low ones, so that a difference high up also reaches the low bits: an h
  // with only bit 33 set comes out with bits 33 and 0 set.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// ---------------------------------------------------------------------------
// Builder

WorkflowBuilder::WorkflowBuilder(std::string name) : name_(std::move(name)) {}

WorkflowBuilder& WorkflowBuilder::step(StepRegistration s) {
  steps_.emplace_back(std::move(s));
  return *this;
}
WorkflowBuilder& WorkflowBuilder::add_subworkflow_step(SubWorkflowStep s) {
  steps_.emplace_back(std::move(s));
  return *this;
}
WorkflowBuilder& WorkflowBuilder::add_parallel_subworkflows(ParallelSubWorkflowsStep s) {
  steps_.emplace_back(std::move(s));
  return *this;
}
WorkflowBuilder& WorkflowBuilder::timeout(Duration d) {
  timeout_ = d;
  return *this;
}
WorkflowBuilder& WorkflowBuilder::no_timeout() {
  // Removes the limit altogether, including the default that a new builder starts with.
  timeout_.reset();
  return *this;
}
WorkflowBuilder& WorkflowBuilder::retry_config(RetryConfig c) {
  // Makes a new object on each call, so a holder of the earlier settings keeps them unchanged.
  retry_config_ = std::make_shared<const RetryConfig>(c);
  return *this;
}
WorkflowBuilder& WorkflowBuilder::input_handler(InputHandler h) {
  input_handler_ = std::move(h);
  return *this;
}
WorkflowBuilder& WorkflowBuilder::input_handler(InputHandlerFn f) {
  input_handler_ = std::make_shared<const InputHandlerFn>(std::move(f));
  return *this;
}
WorkflowBuilder& WorkflowBuilder::auto_publish_events(bool on) {
  auto_publish_events_ = on;
  return *this;
}
WorkflowBuilder& WorkflowBuilder::session_pause_policy(SessionPausePolicy p) {
  session_pause_policy_ = p;
  return *this;
}

// Consumes the builder: steps, name, retry settings and input handler are moved out, so a second
// call fails for want of steps unless new ones are added. The failure for an empty list comes
// first and leaves the builder as it was.
WfResult<Workflow> WorkflowBuilder::build() {
  if (steps_.empty()) return unexpected(WorkflowError::validation_failed("workflow must have at least one step"));
  Workflow wf;
  StepTable table;
  for (auto& entry : steps_) {
    auto shared = std::make_shared<const StepKind>(std::move(entry));
    // All entries for a step point to one object. If A accepts X and Y, and B, added later,
    // accepts Y, the table holds X -> [A] and Y -> [A, B]. A type listed twice by a step enters it
    // twice, and a step that accepts nothing is in no entry.
    for (auto type : shared->accepts()) table[std::string(type)].push_back(shared);
  }
  steps_.clear();
  wf.table_ = std::make_shared<const StepTable>(std::move(table));
  wf.name_ = std::move(name_);
  wf.timeout_ = timeout_;
  wf.retry_config_ = std::move(retry_config_);
  wf.input_handler_ = std::move(input_handler_);
  wf.auto_publish_events_ = auto_publish_events_;
  wf.session_pause_policy_ = session_pause_policy_;
  return wf;
}

WfResult<std::shared_ptr<const Workflow>> WorkflowBuilder::build_shared() {
  auto wf = build();
  if (!wf) return unexpected(std::move(wf).error());
  // Workflow's default constructor is private to the builder, so the finished value is moved into
  // the shared object.
  return std::make_shared<const Workflow>(std::move(*wf));
}

}  // namespace drovik::core
