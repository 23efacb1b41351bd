// Which input requests of a run can be answered, and where answers to a child run's requests go.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"

namespace drovik::core {

// The input requests of one run that still wait for an answer, as far as the run's handler can know them: those
// a step returned, those shown on the run's stream, those the run's loop paused for, and those a resumed run
// still waited for. The handler takes a request out when it sends the answer; the loop reports each answer it
// takes, and a send that failed gives the request back, so an answer can be sent again. Thread-safe; never
// calls out while it holds its lock.
class InputLedger {
 public:
  enum class Source { StepOutput, Stream };
  // Moves `request_id` from pending to answered-and-on-its-way; false when it was not pending.
  bool take(const std::string& request_id);
  // The answer taken with `take` could not be sent: the request is pending again.
  void give_back(const std::string& request_id);
  bool pending(const std::string& request_id) const;
  // Records the request id of `ev` when it is an input request (engine record or DynamicEvent); never fails. A
  // step that shows its request on the stream and then returns it makes one request, not two: the output that
  // follows a showing of the same id adds nothing (the request may have been answered in between).
  void note(const AnyEvent& ev, Source from);
  // The run's loop paused for `request_id` (or a resumed run still waits for it). An answer already on its way
  // to the loop covers it.
  void loop_waits(const std::string& request_id);
  // The run's loop took an answer to `request_id` from its control channel.
  void loop_took_answer(const std::string& request_id);
  // The request is withdrawn (the child that raised it stopped waiting): no longer pending; whether an answer to it
  // is on its way to the loop all the same.
  bool withdraw(const std::string& request_id);

 private:
  struct Books {
    std::set<std::string> pending;
    std::multiset<std::string> shown;     // shown on the stream, the step's own output of it not seen yet
    std::multiset<std::string> answered;  // taken by the handler, not yet taken by the loop
  };
  // Made for the first request noted (most runs have none); mu_ held.
  Books& books() {
    if (!books_) books_ = std::make_unique<Books>();
    return *books_;
  }
  mutable std::mutex mu_;
  std::unique_ptr<Books> books_;
};

// The input requests that a run's child runs (sub-workflow steps) raised through the run: the parent's loop
// pauses for them like for its own, and hands their answers to the child that waits, not to the parent's steps.
// A child that stops waiting without an answer (its branch cancelled, its run ended or aborted) withdraws its
// request: the parent's loop then ends its pause for it, or drops the request when it reaches the loop later.
class InputRelay {
 public:
  using Reply = rt::OneShotSender<InputResponseEvent>;
  // The ledger of the run's handler (null: nobody answers through one), set once before the run's steps start.
  // A request sent into the run (by a step, or by a child through the relay) is answerable there from the moment
  // it is sent, before the loop takes it: while the run waits for one request, the others wait in the queue.
  void set_ledger(std::shared_ptr<InputLedger> ledger) { ledger_ = std::move(ledger); }
  const std::shared_ptr<InputLedger>& ledger() const { return ledger_; }
  void add(const std::string& request_id, std::shared_ptr<Reply> reply);
  // The oldest child for `request_id` that no answer went to yet, taken out (null reply: none); `withdrawn`: that
  // child stopped waiting; `early`: the loop has not taken its request yet (it drops the request when it does).
  struct Taken {
    std::shared_ptr<Reply> reply;
    bool withdrawn = false;
    bool early = false;
  };
  Taken take(const std::string& request_id);
  // What the request `request_id` that the loop takes is: a child's that still waits (the loop pauses for it,
  // and `notify` is woken when that child withdraws it), a child's that was withdrawn before the loop took it
  // (taken out: the loop drops the request), or none of the children's.
  enum class Raised : unsigned char { Own, Waiting, Withdrawn };
  Raised raised(const std::string& request_id, const std::shared_ptr<rt::Notify>& notify);
  // The child that waits on `reply` stopped waiting without an answer; `queued`: its request reached the parent's
  // queue. A request the parent's loop never sees is simply taken out.
  void withdraw(const std::string& request_id, const std::shared_ptr<Reply>& reply, bool queued);
  // The requests the loop paused for that their children withdrew since the last call, taken out.
  std::vector<std::string> take_withdrawn();
  // How many children's requests `request_id` are still on their way through the parent's queue (the loop has not
  // taken them yet).
  std::size_t queued(const std::string& request_id);

 private:
  struct Entry {
    std::shared_ptr<Reply> reply;
    bool seen = false;       // the loop has taken the request
    bool withdrawn = false;  // the child stopped waiting
    bool answered = false;   // answered before the loop took the request (kept, withdrawn, until it does)
    bool queued = false;     // withdrawn after its request reached the parent's queue
  };
  struct Waiting {
    std::multimap<std::string, Entry> entries;
    std::shared_ptr<rt::Notify> notify;  // the loop's wake-up, given with the first request it takes
  };
  std::mutex mu_;
  std::shared_ptr<InputLedger> ledger_;
  // Made for the first child that waits (most runs have none); mu_ held.
  std::unique_ptr<Waiting> waiting_;
  std::atomic<bool> withdrawn_{false};  // take_withdrawn may find something
};

}  // namespace drovik::core
