// The computations the engines run on the tensor library and llama.cpp, counted so that the process's exit can
// stop them and wait for them: those libraries free their own static data in their exit handlers, and a
// computation still running then reads it after it is gone.
#pragma once

#include <chrono>
#include <functional>

namespace drovik::local {

// One computation on the tensor library or llama.cpp under way on this thread (a model load, a generation, a
// forward pass, a batch), which the process's exit waits for. Once the exit has begun, `stopping()` is true (token
// loops end at their next token, a decode stops at its next operation) and a computation that begins is refused
// (`admitted()` false: it touches nothing and answers an error). Nests: an inner one counts alongside its outer one.
class GgmlWork {
 public:
  GgmlWork();
  ~GgmlWork();
  GgmlWork(const GgmlWork&) = delete;
  GgmlWork& operator=(const GgmlWork&) = delete;
  bool admitted() const { return admitted_; }
  static bool stopping();
  // The text of a refused computation's error.
  static constexpr const char* kRefused = "the process is exiting";

 private:
  bool admitted_;
};

// `given_up` answers true once the caller of a computation stopped waiting for it. The libraries' abort callback
// (`abort_callback`, its data a `const std::function<bool()>*`, may be null) stops a computation at its next
// operation then, or once the process is exiting. While a GivenUpCheck lives on the thread that runs the
// computation, the error a library reports there for such a stop is nobody's to read, and is not logged.
class GivenUpCheck {
 public:
  explicit GivenUpCheck(const std::function<bool()>& given_up);
  ~GivenUpCheck();
  GivenUpCheck(const GivenUpCheck&) = delete;
  GivenUpCheck& operator=(const GivenUpCheck&) = delete;
  static bool abort_callback(void* given_up);
  // Whether the caller of this thread's computation gave it up.
  static bool given_up_here();

 private:
  const std::function<bool()>* outer_;
};

// Called as the interpreter begins to shut down: refuses new computations, tells the running ones to stop and waits
// until they have ended, at most `limit`. Later calls change nothing.
void stop_ggml_work(std::chrono::milliseconds limit);

}  // namespace drovik::local
