/*
 * Implements the count of launched processes that a quit waits for, and small locked accessors to
 * the server's state. A launch takes an InHand from QuitState, and its destructor gives the count
 * back.
 */
#include "main/app.h"

namespace quillmere {

QuitState::InHand::~InHand() {
  // A moved-from InHand holds null, so each process is counted down once.
  if (state_ == nullptr) return;
  bool last;
  {
    auto state = state_->state_.lock();
    last = --state->in_hand == 0;
  }
  if (last) state_->released_.notify_all();
}

bool QuitState::is_set() {
  return state_.lock()->quitting;
}

void QuitState::set() {
  state_.lock()->quitting = true;
}

std::optional<QuitState::InHand> QuitState::hold_unless_set() {
  // The check and the increment share one lock, so a quit cannot slip between them.
  auto state = state_.lock();
  if (state->quitting) return std::nullopt;
  ++state->in_hand;
  return InHand(*this);
}

QuitState::InHand QuitState::hold() {
  ++state_.lock()->in_hand;
  return InHand(*this);
}

void QuitState::wait_until_released() {
  state_.lock().wait(released_, [](const State& state) { return state.in_hand == 0; });
}

ServerStatus read_status(Server& server) {
  return *server.status.lock();
}

bool is_quitting(Server& server) {
  return server.quitting.is_set();
}

void write_status(Server& server, ServerStatus status) {
  *server.status.lock() = status;
}

void exit_app(const App& app, int code) {
  app.shell->request_exit(code);
}

}  // namespace quillmere
