#pragma once
// The event-loop yield. Every re-entry point of the system goes through here, so that what
// can run inside a build is visible in one place.
namespace pikora::vb {
void yieldEvents(); // handles the pending events, painting included, then returns
}
