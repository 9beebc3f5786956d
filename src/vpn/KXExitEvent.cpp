/*
 * Holds one event for the whole process in a function-local static that all the functions here
 * share.
 */
#include "vpn/KXExitEvent.h"

#include <memory>

#include "platform/NamedEvent.h"

namespace {

std::unique_ptr<platform::NamedEvent>& TheEvent() {
  static std::unique_ptr<platform::NamedEvent> event;
  return event;
}

} // namespace

bool CreateExitEvent(std::string* error) {
  auto& event = TheEvent();
  if (event)
    return true;
  auto created = std::make_unique<platform::NamedEvent>(kExitEventName);
  // The event is stored only once Create succeeded, so after a failure the pointer stays empty and
  // a later call tries again.
  if (!created->Create(false, error))
    return false;
  event = std::move(created);
  return true;
}

bool ResetExitEvent() {
  auto& event = TheEvent();
  return !event || event->Reset();
}

bool SignalExitEvent() {
  auto& event = TheEvent();
  return !event || event->Signal();
}

void ForgetExitEvent() {
  TheEvent().reset();
}
